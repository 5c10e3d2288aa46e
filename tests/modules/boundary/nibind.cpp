// The runtime's side of the slot list: binding a slot to a routine as the table does.
// BOUNDARY_WRONG_BIND binds a routine of another form, which must not compile (ctest entry
// module_boundary_wrong_bind); without it the binding compiles (module_boundary_bind).
#include "runtime/exec/dsomgr.h"

namespace {

[[maybe_unused]] int set_size(kvset *) { return 0; }
[[maybe_unused]] int set_size_of_array(kvarray *) { return 0; }

#if defined(BOUNDARY_WRONG_BIND)
[[maybe_unused]] KVNI_BIND(getsetsize, set_size_of_array);
#else
[[maybe_unused]] KVNI_BIND(getsetsize, set_size);
#endif

}  // namespace
