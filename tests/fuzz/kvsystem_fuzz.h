// kvsystem in a fuzz target: the module initialised once per process and a fresh
// per-run context on a test model's execution context.
#ifndef KAVRI_TESTS_FUZZ_KVSYSTEM_FUZZ_H
#define KAVRI_TESTS_FUZZ_KVSYSTEM_FUZZ_H

#include <stdlib.h>

#include "modules/system/sysmod.h"
#include "runtime/exec/dsomgr.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int kvsystem_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace kvfuzz {

// kvsystem's context of a run; the caller ends it with sysreset(&run.ctx, c, 0).
inline syscontext *startkvsystem(ModelRun &run) {
  static kvdsointer *table = [] {
    int ifv, v;
    kvdsointer *t = nullptr;
    kvsystem_init(kvgetnitable(), &ifv, &v, &t);
    return t;
  }();
  (void)table;
  auto *c = static_cast<syscontext *>(sysreset(&run.ctx, nullptr, 0));
  if (!c) abort();
  return c;
}

}  // namespace kvfuzz

#endif
