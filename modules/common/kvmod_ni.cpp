// The native-interface table of the module this library is linked into: one per module,
// since every module links its own copy.
#include "kvmod_ni.h"

namespace {
const kvnitable *table = nullptr;
}

void kvmod_setni(const void *const *nitable) { table = kvni_table(nitable); }

const kvnitable *kvmod_ni() { return table; }
