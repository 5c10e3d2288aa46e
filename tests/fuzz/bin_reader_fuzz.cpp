// libFuzzer target of the bin driver's reader: any bytes, read as a single stream into
// items of every basic kind and container, must end as a read error at worst, never
// a crash, a fatal message or a read outside the input. Built only with clang
// (KAVRI_FUZZ); not a unit test.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kvda.h"
#include "kvda_rt.h"
#include "runtime/exec/kvexec.h"
#include "runtime/foundation/defstreams.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/foundation/stream.h"
#include "runtime/values/arrays.h"
#include "runtime/values/drv_bin.h"
#include "runtime/values/lists.h"
#include "tests/runtime/support/testmodel.h"

namespace {

std::string scratch_file() {
  static std::string name = [] {
    char dir[] = "/tmp/kvbinfuzzXXXXXX";
    const char *made = mkdtemp(dir);
    return std::string(made ? made : "/tmp") + "/input.bin";
  }();
  return name;
}

void write_input(const uint8_t *data, size_t size) {
  FILE *f = fopen(scratch_file().c_str(), "wb");
  if (!f) abort();
  if (size) fwrite(data, 1, size, f);
  fclose(f);
}

// The block's items and the values they read into.
struct Items {
  kvexecctx *ctx;
  int32_t i = 0, b = 0;
  double r = 0;
  const char *s = nullptr;
  kvset *range = nullptr, *hashed = nullptr;
  kvlist *list = nullptr, *group = nullptr;
  kvarray *dense = nullptr, *sparse = nullptr, *other = nullptr;

  explicit Items(kvexecctx *c) : ctx(c) {
    range = kvnewset(ctx, KV_TYP_INT, 1, 4);
    hashed = kvnewset(ctx, KV_TYP_STRING | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
    list = kvalloclist(ctx, KV_TYP_REAL | KV_TYP_DYNAMIC);
    kvset *over[2] = {range, hashed};
    dense = newarray(ctx, KV_TYP_BOOL, 1, over);
    sparse = newarray(ctx, KV_TYP_REAL | KVARR_STDYN, 2, over);
    other = newarray(ctx, KV_TYP_INT | KVARR_STHASH, 2, over);
    group = kvalloclist(ctx, KV_TYP_DYNAMIC);
    for (kvarray *a : {sparse, other}) {
      kvvalue v;
      v.p = a;
      kvaddlistelt(ctx, group, static_cast<int>(KV_TYP_ARRAY | kvarrbase(a)), &v);
    }
  }
  ~Items() {
    kvdellist(ctx, group);
    for (kvarray *a : {dense, sparse, other}) delrefarr(ctx, a);
    kvdellist(ctx, list);
    kvdelset(ctx, hashed);
    kvdelset(ctx, range);
  }
  int read(kvstream *s) {
    kvlexicon *lex = ctx->model->lexicon;
    const char *labels[] = {kvregstring(lex, "i"), kvregstring(lex, "r"), kvregstring(lex, "s"),
                            kvregstring(lex, "b"), kvregstring(lex, "h"), kvregstring(lex, "l"),
                            kvregstring(lex, "d"), kvregstring(lex, "a"), kvregstring(lex, "g"),
                            kvregstring(lex, "n")};
    uint32_t types[] = {KV_TYP_INT | 0x1000, KV_TYP_REAL | 0x1000, KV_TYP_STRING | 0x1000,
                        KV_TYP_BOOL | 0x1000, KV_TYP_SET | KV_TYP_STRING, KV_TYP_LIST | KV_TYP_REAL,
                        KV_TYP_ARRAY | KV_TYP_BOOL, KV_TYP_ARRAY | KV_TYP_REAL, KV_TYP_LIST,
                        KV_TYP_SET | KV_TYP_INT};
    void *values[] = {&i, &r, &s, &b, hashed, list, dense, sparse, group, range};
    int counts[10] = {};
    kvst_drvscope scope(ctx->model->streams, s);
    return kvbin_initfrom(ctx, s->handle, 10, labels, types, values, counts);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool started = [] {
    if (KVDAinit() != 0) abort();
    kvregbuiltindrv();
    return true;
  }();
  (void)started;
  write_input(data, size);
  kvmodel *model = kvtest::newModel();
  if (kvinitstreams(model) != 0) abort();
  kvexecctx ctx{};
  kvinittmpctx(&ctx, model);
  model->runctx = nullptr;
  if (kvopenfile(&ctx, F_INITBLOCK, ("bin:" + scratch_file()).c_str()) >= 0) {
    {
      Items items(&ctx);
      items.read(model->streams->curin);
    }
    kvclosefile(&ctx, F_INPUT);
  }
  kvendctx(&ctx);
  kvendstreams(model);
  kvtest::deleteModel(model);
  return 0;
}
