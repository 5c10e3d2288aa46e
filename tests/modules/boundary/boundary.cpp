// A module that keeps to the module boundary, built by the module rule. Each BOUNDARY_*
// case breaks the boundary once; the ctest entries module_boundary_* compile the case
// with the module rule's include paths and expect the compiler to refuse it.
#include "kvda_ni.h"
#include "kvmod_ni.h"

#if defined(BOUNDARY_RUNTIME_HEADER)
#include "runtime/exec/kvexec.h"  // the runtime's own records are not a module's to see
#endif

namespace {

int set_size(kvset *) { return 0; }
[[maybe_unused]] int64_t wrong_set_size(kvarray *) { return 0; }

// The size of a set argument, through the typed table.
int setsize(kvexecctx *ctx, void *) {
#if defined(BOUNDARY_WRONG_CALL)
  auto *arg = static_cast<kvarray *>(kvmod_popptr(ctx));  // a slot called with another argument type
#else
  auto *arg = static_cast<kvset *>(kvmod_popptr(ctx));
#endif
  kvmod_pushint(ctx, kvmod_ni()->getsetsize(arg));
  return 0;
}

kvdsofct fcts[] = {{"setsize", 1, 1, 1, "|set|", setsize}};
kvdsointer table = {0, nullptr, 1, fcts, 0, nullptr, 0, nullptr};

}  // namespace

// A stand-in table as a module's unit test would fill it.
void boundary_fake_table(kvnitable *t) {
#if defined(BOUNDARY_WRONG_SLOT)
  t->getsetsize = wrong_set_size;  // a routine of another form in a slot
#else
  t->getsetsize = set_size;
#endif
}

extern "C" __attribute__((visibility("default"))) int boundary_init(const void *const *nitable, int *ifversion,
                                                                    int *version, kvdsointer **out) {
  kvmod_setni(nitable);
  *ifversion = KVDSO_IFVER_MAX;
  *version = 1000000;
  *out = &table;
  return 0;
}
