// libFuzzer target of the compiler's front end: any bytes, parsed as a source, must end
// in numbered messages at worst, never a crash, a hang or a sanitizer report. Included
// files are looked up under a scratch directory (the include prefix); an input that
// names a file with a path in it (fuzz_support.h) is skipped, so that nothing outside
// the scratch directory is read. Built only with clang (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mcsource.h"
#include "compiler/front/mcstate.h"
#include "kvda.h"
#include "kvda_rt.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/defstreams.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/foundation/memblk.h"
#include "support/testmodel.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const std::string &scratch_dir() {
  static std::string name = [] {
    char dir[] = "/tmp/kvcompfuzzXXXXXX";
    const char *made = mkdtemp(dir);
    if (!made) abort();
    return std::string(made) + "/";
  }();
  return name;
}

void write_source(const uint8_t *data, size_t size) {
  FILE *f = fopen((scratch_dir() + "source.kav").c_str(), "wb");
  if (!f) abort();
  if (size) fwrite(data, 1, size, f);
  fclose(f);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    if (KVDAinit() != 0) abort();
    kvregbuiltindrv();
    return true;
  }();
  (void)started;
  if (kvfuzz::namesFilePath(data, size)) return 0;
  write_source(data, size);
  kvmodel *model = kvtest::newModel();
  if (kvinitstreams(model) != 0) abort();
  kvexecctx ctx{};
  kvinittmpctx(&ctx, model);
  model->runctx = nullptr;
  parse(&ctx, 0x10, (scratch_dir() + "source.kav").c_str(), parsemodel, nullptr, scratch_dir().c_str());
  endcompiler();
  kvendctx(&ctx);
  kvendstreams(model);
  kvfreememblks(model);
  kvtest::deleteModel(model);
  return 0;
}
