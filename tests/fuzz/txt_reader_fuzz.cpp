// libFuzzer target of the text data format reader: any bytes, as a data file read by an
// initialisations block into scalars, integer, real and string arrays (dense, sparse,
// hashed), sets, a list, a group of arrays and a record, must end as reported read
// errors at worst, never a crash, a fatal message or a read outside the input; then
// what was read is written back, merged into the same file, and to a new file that
// must read back whole and, written again, give the same text. Inputs longer than a
// stream block (2 KB) cross block boundaries. Built only with clang (KAVRI_FUZZ); not a
// unit test.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/exec/scfinit.h"
#include "runtime/values/arrays.h"
#include "runtime/values/lists.h"
#include "runtime/values/records.h"
#include "runtime/values/valmodel.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr uint32_t kScalar = 0x1000;

// The block's items, the values they read into, and the record type they use.
struct Items {
  kvfuzz::ModelRun &run;
  kvexecctx *ctx;
  std::vector<kvutype> utypes = std::vector<kvutype>(1);
  uint32_t rec = 0;
  kvvalue i, r, s, b;  // scalar cells, as the interpreter gives them
  kvset *range = nullptr, *texts = nullptr, *numbers = nullptr;
  kvarray *dense = nullptr, *hashed = nullptr, *sparse = nullptr, *strings = nullptr, *g1 = nullptr, *g2 = nullptr;
  kvlist *list = nullptr, *group = nullptr;
  void *record = nullptr;

  explicit Items(kvfuzz::ModelRun &r) : run(r), ctx(&r.ctx) {
    i.p = this->r.p = s.p = b.p = nullptr;  // all 8 bytes: {} may clear the first member only
    run.model->types = utypes.data();
    run.model->nbtypes = static_cast<int>(utypes.size());
    rec = KV_TYP_FIRSTUSER;
    utypes[0].type = KV_TYP_RECORD | rec << KV_TYP_CODESHIFT;
    utypes[0].index = -1;
    static const uint32_t ftypes[] = {KV_TYP_INT, KV_TYP_STRING, KV_TYP_BOOL, KV_TYP_REAL};  // kept by the layout
    if (kvrecordlayout(run.model, &utypes[0], 4, ftypes, nullptr) != 0) abort();
    record = kvvalcreate(ctx, rec, nullptr, 0);

    range = kvnewset(ctx, KV_TYP_INT, 1, 4);
    texts = kvnewset(ctx, KV_TYP_STRING | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
    numbers = kvnewset(ctx, KV_TYP_INT | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
    kvset *rt[2] = {range, texts};
    dense = kvnewarray(ctx, KV_TYP_INT, 1, rt);
    hashed = kvnewarray(ctx, KV_TYP_INT | KVARR_STHASH, 2, rt);
    sparse = kvnewarray(ctx, KV_TYP_REAL | KVARR_STDYN, 1, &texts);
    strings = kvnewarray(ctx, KV_TYP_STRING, 1, rt);
    g1 = kvnewarray(ctx, KV_TYP_INT | KVARR_STHASH, 1, rt);
    g2 = kvnewarray(ctx, KV_TYP_REAL | KVARR_STHASH, 1, rt);
    list = kvalloclist(ctx, KV_TYP_REAL | KV_TYP_DYNAMIC);
    group = kvalloclist(ctx, KV_TYP_DYNAMIC);
    for (kvarray *a : {g1, g2}) {
      kvvalue v;
      v.p = a;
      kvaddlistelt(ctx, group, static_cast<int>(KV_TYP_ARRAY | kvarrbase(a)), &v);
    }
  }
  ~Items() {
    kvdellist(ctx, group);
    kvdellist(ctx, list);
    for (kvarray *a : {dense, hashed, sparse, strings, g1, g2}) kvdelrefarr(ctx, a);
    for (kvset *set : {numbers, texts, range}) kvdelset(ctx, set);
    kvvaldelete(ctx, rec, record);
    run.model->types = nullptr;
    run.model->nbtypes = 0;
  }

  // Runs the block: reading, or writing merged into the file's old content.
  int transfer(const char *file, bool write) {
    auto field = [](uint32_t base, uint32_t number) { return base | number << 12; };
    // T first: written back, the text set's order is read before the arrays add to it.
    const char *labels[] = {run.label("T"), run.label("i"), run.label("r"), run.label("s"), run.label("b"),
                            run.label("A"), run.label("H"), run.label("P"), run.label("S"), run.label("N"),
                            run.label("L"), run.label("G"), run.label("C")};
    constexpr int n = sizeof labels / sizeof labels[0];
    // The record's field list follows the items' type words (its index in bits 22 on).
    uint32_t types[] = {KV_TYP_SET | KV_TYP_STRING,
                        KV_TYP_INT | kScalar,
                        KV_TYP_REAL | kScalar,
                        KV_TYP_STRING | kScalar,
                        KV_TYP_BOOL | kScalar,
                        KV_TYP_ARRAY | KV_TYP_INT,
                        KV_TYP_ARRAY | KV_TYP_INT | KV_TYP_DYNAMIC,
                        KV_TYP_ARRAY | KV_TYP_REAL | KV_TYP_DYNAMIC,
                        KV_TYP_ARRAY | KV_TYP_STRING,
                        KV_TYP_SET | KV_TYP_INT,
                        KV_TYP_LIST | KV_TYP_REAL,
                        KV_TYP_LIST,
                        rec | kScalar | uint32_t{n} << 22,
                        4,
                        field(KV_TYP_INT, 0),
                        field(KV_TYP_STRING, 1),
                        field(KV_TYP_BOOL, 2),
                        field(KV_TYP_REAL, 3)};
    void *values[] = {texts, &i, &r, &s, &b, dense, hashed, sparse, strings, numbers, list, group, record};
    static_assert(sizeof values / sizeof values[0] == n);
    int counts[n] = {};
    return kvinitblock(ctx, file, write, n, labels, types, values, write ? nullptr : counts);
  }

  // Writes the items to a new file: its content.
  std::string written(const std::string &file) {
    std::remove(file.c_str());
    if (transfer(file.c_str(), true) != 0) abort();  // every value can be written
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static const std::string file = kvfuzz::scratchFile("input.txt");
  static const std::string once = kvfuzz::scratchFile("once.txt"), twice = kvfuzz::scratchFile("twice.txt");
  kvfuzz::writeFile(file, data, size);
  kvfuzz::ModelRun run;
  std::string first, second;
  {
    Items items(run);
    items.transfer(file.c_str(), false);
    first = items.written(once);
    items.transfer(file.c_str(), true);  // the writer reads the old content to merge into it
  }
  {
    // What the writer wrote reads back whole, and written again it is the same text.
    Items again(run);
    if (again.transfer(once.c_str(), false) != 0) abort();
    second = again.written(twice);
  }
  if (first != second) abort();
  return 0;
}
