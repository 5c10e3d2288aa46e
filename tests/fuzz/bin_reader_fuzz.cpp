// libFuzzer target of the bin driver's reader: any bytes, read as a single stream into
// items of every basic kind and container, must end as a read error at worst, never
// a crash, a fatal message or a read outside the input. Built only with clang
// (KAVRI_FUZZ); not a unit test.
#include <cstdint>

#include "runtime/foundation/stream.h"
#include "runtime/values/arrays.h"
#include "runtime/values/drv_bin.h"
#include "runtime/values/lists.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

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
    dense = kvnewarray(ctx, KV_TYP_BOOL, 1, over);
    sparse = kvnewarray(ctx, KV_TYP_REAL | KVARR_STDYN, 2, over);
    other = kvnewarray(ctx, KV_TYP_INT | KVARR_STHASH, 2, over);
    group = kvalloclist(ctx, KV_TYP_DYNAMIC);
    for (kvarray *a : {sparse, other}) {
      kvvalue v;
      v.p = a;
      kvaddlistelt(ctx, group, static_cast<int>(KV_TYP_ARRAY | kvarrbase(a)), &v);
    }
  }
  ~Items() {
    kvdellist(ctx, group);
    for (kvarray *a : {dense, sparse, other}) kvdelrefarr(ctx, a);
    kvdellist(ctx, list);
    kvdelset(ctx, hashed);
    kvdelset(ctx, range);
  }
  int read(kvstream *s) {
    kvlexicon *lex = ctx->model->lexicon;
    const char *labels[] = {kvregstring(lex, "i"), kvregstring(lex, "r"), kvregstring(lex, "s"), kvregstring(lex, "b"),
                            kvregstring(lex, "h"), kvregstring(lex, "l"), kvregstring(lex, "d"), kvregstring(lex, "a"),
                            kvregstring(lex, "g"), kvregstring(lex, "n")};
    uint32_t types[] = {KV_TYP_INT | 0x1000,        KV_TYP_REAL | 0x1000,       KV_TYP_STRING | 0x1000,
                        KV_TYP_BOOL | 0x1000,       KV_TYP_SET | KV_TYP_STRING, KV_TYP_LIST | KV_TYP_REAL,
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
  static const std::string file = kvfuzz::scratchFile("input.bin");
  kvfuzz::writeFile(file, data, size);
  kvfuzz::ModelRun run;
  if (kvopenfile(&run.ctx, F_INITBLOCK, ("bin:" + file).c_str()) >= 0) {
    {
      Items items(&run.ctx);
      items.read(run.model->streams->curin);
    }
    kvclosefile(&run.ctx, F_INPUT);
  }
  return 0;
}
