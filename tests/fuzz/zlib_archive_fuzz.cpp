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

const kvzlib_table *entries() {
  static const kvzlib_table *published = [] {
    int ifv, v;
    kvdsointer *t = nullptr;
    check(zlib_init(kvgetnitable(), &ifv, &v, &t) == 0 && t);
    for (int i = 0; i < t->nsvc; ++i)
      if (t->svcs[i].code == KVDSO_SVC_INTERFACE) return static_cast<const kvzlib_table *>(t->svcs[i].value);
    abort();
  }();
  return published;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvfuzz::ModelRun run;
  const kvzlib_table *e = entries();
  const auto open = e->open;
  const auto close = e->close;
  const auto next = e->next;
  const auto extract = e->extract;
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
