// libFuzzer target of the `zlib` module's `deflate` driver: arbitrary bytes read as a
// compressed stream give some data and then its end or a read failure, never a crash or
// a hang; and the same bytes written through the driver read back exactly. The module's
// drivers are registered under their bare names, as no module manager runs here.
// Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/exec/dsomgr.h"
#include "runtime/foundation/iodrv.h"
#include "tests/fuzz/fuzz_support.h"

extern "C" int zlib_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void registerDrivers() {
  static bool done = [] {
    int ifv, v;
    kvdsointer *t = nullptr;
    check(zlib_init(kvgetnitable(), &ifv, &v, &t) == 0 && t);
    for (int i = 0; i < t->nsvc; ++i)
      if (t->svcs[i].code == KVDSO_SVC_IODRIVERS)
        kvregiodrvdefs(nullptr, nullptr, static_cast<kviodrvdef *>(t->svcs[i].value));
    return true;
  }();
  (void)done;
}

// Everything the stream gives until its end or a failure: false on a failure.
bool readAll(kvexecctx *ctx, const std::string &name, std::vector<uint8_t> *out) {
  if (kvopenfile(ctx, F_INPUT | F_BINARY | F_SILENT, name.c_str()) < 0) return false;
  uint8_t block[4096];
  int got;
  while ((got = kvread_bytes(ctx, block, sizeof block)) > 0) out->insert(out->end(), block, block + got);
  const bool failed = got < 0 || (ctx->iostatus & IOERR_IN);
  ctx->iostatus = 0;
  kvclosefile(ctx, F_INPUT);
  return !failed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  kvfuzz::ModelRun run;
  registerDrivers();
  const std::string input = kvfuzz::scratchFile("in.z");
  kvfuzz::writeFile(input, data, size);
  std::vector<uint8_t> inflated;
  readAll(&run.ctx, "deflate:" + input, &inflated);
  check(inflated.size() <= 1032 * size + 64);  // deflate's largest ratio bounds the output

  const std::string output = kvfuzz::scratchFile("out.z");
  check(kvopenfile(&run.ctx, F_OUTPUT | F_BINARY, ("deflate:" + output).c_str()) >= 0);
  check(kvwrite_bytes(&run.ctx, data, static_cast<int>(size)) == 0);
  check(kvclosefile(&run.ctx, F_OUTPUT) == 0);
  std::vector<uint8_t> back;
  check(readAll(&run.ctx, "deflate:" + output, &back));
  check(back.size() == size && (size == 0 || std::memcmp(back.data(), data, size) == 0));
  return 0;
}
