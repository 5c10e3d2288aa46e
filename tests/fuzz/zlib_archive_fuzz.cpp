// libFuzzer target of the `zlib` module's reading: arbitrary bytes opened as a zip
// archive, every member listed and its data extracted to a null stream, as kvsystem's
// ziplist and unzip call it. A member given must have a name that ends and a mode word.
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <cstring>

#include "kvzlib.h"
#include "runtime/exec/dsomgr.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int zlib_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

void check(bool ok) {
  if (!ok) abort();
}

constexpr int kMaxMembers = 256;

void *const *entries() {
  static void *const *published = [] {
    int ifv, v;
    kvdsointer *t = nullptr;
    check(zlib_init(kvgetnitable(), &ifv, &v, &t) == 0 && t);
    for (int i = 0; i < t->nsvc; ++i)
      if (t->svcs[i].code == KVDSO_SVC_INTERFACE) return static_cast<void *const *>(t->svcs[i].value);
    abort();
  }();
  return published;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvfuzz::ModelRun run;
  void *const *e = entries();
  const auto open = reinterpret_cast<kvzlib_openfn>(e[KVZLIB_OPEN]);
  const auto close = reinterpret_cast<kvzlib_closefn>(e[KVZLIB_CLOSE]);
  const auto next = reinterpret_cast<kvzlib_nextfn>(e[KVZLIB_NEXT]);
  const auto extract = reinterpret_cast<kvzlib_extractfn>(e[KVZLIB_EXTRACT]);
  const std::string path = kvfuzz::scratchFile("in.zip");
  kvfuzz::writeFile(path, data, size);
  void *h = open(&run.ctx, path.c_str(), KVZLIB_READ);
  if (!h) return 0;
  const char *name = nullptr;
  int64_t mtime = 0;
  int mode = 0;
  for (int n = 0; n < kMaxMembers && next(&run.ctx, h, &name, &mtime, &mode, QNLS_SYS) >= 0; ++n) {
    check(name != nullptr && std::strlen(name) < 65536);
    if (kvopenfile(&run.ctx, F_OUTPUT | F_BINARY, "null:") < 0) abort();
    extract(&run.ctx, h, nullptr);
    kvclosefile(&run.ctx, F_OUTPUT);
  }
  close(&run.ctx, h);
  return 0;
}
