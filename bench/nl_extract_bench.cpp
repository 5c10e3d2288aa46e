// kvnl's extraction (nlgetprob) of 10^6 linear rows against the runtime's plain loadmat of
// the same problem to a solver that keeps nothing: the matrix generation is common to
// both, the difference is kvnl's merge into its record. Target: within 2 times; compare
// the two times of one run.
#include <benchmark/benchmark.h>

#include <vector>

#include "kvnl.h"
#include "nlsolv.h"
#include "runtime/exec/dsomgr.h"
#include "tests/runtime/values/export_fixture.h"

extern "C" int kvnl_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

int acceptload(kvexecctx *, void *, void *) { return 0; }
void releasenothing(kvexecctx *, void *) {}
double novalue(kvexecctx *, void *, int, int) { return 0.0; }

// The linear-problem fixture of the runtime's tests, run outside a test: n rows
// x_i + x_{i+1} >= 1.
class Bed : public MatrixTest {
 public:
  nlctx context{};
  kvsolveriface plain{
      {0, 1, 2, 3, 4, '1', '2', ' ', 'I', 'B', 'P', 'S', 'R'}, {}, acceptload, releasenothing, novalue, nullptr};
  int plainrecord = 0;

  explicit Bed(int n) {
    SetUp();
    KVDAinit();
    kvinitstreams(&model);
    int ifversion = 0, version = 0;
    kvdsointer *table = nullptr;
    kvnl_init(kvgetnitable(), &ifversion, &version, &table);
    context.probslot = -1;
    context.nlctrtype = -1;
    std::vector<kvmpvar *> x(static_cast<size_t>(n) + 1);
    for (auto &v : x) v = var();
    for (int i = 0; i < n; ++i)
      named(expr({{1, x[static_cast<size_t>(i)]}, {1, x[static_cast<size_t>(i) + 1]}}, -1), CT_GEQ);
  }
  ~Bed() override {
    kvunloadmat(&ctx);
    kvendstreams(&model);
    KVDAfinish();
    TearDown();
  }
  void TestBody() override {}

  int loadplain() {
    return kvloadmat(&ctx, kvresolveobj(mainpb(), reinterpret_cast<kvlinctr *>(1)), nullptr, 1, &plain, &plainrecord);
  }
  int extract() {
    nlprep prep{};  // a finished, empty preparation: every row comes from the generator
    nlsolvprob *r = nullptr;
    return nlgetprob(&ctx, &context, &r, KVNL_XF_OWNPREP, kvresolveobj(mainpb(), reinterpret_cast<kvlinctr *>(1)),
                     nullptr, &prep, nullptr, nullptr);
  }
};

void BM_PlainLoadmat(benchmark::State &state) {
  Bed bed(static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (bed.loadplain()) state.SkipWithError("loadmat failed");
}
BENCHMARK(BM_PlainLoadmat)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_NlGetProb(benchmark::State &state) {
  Bed bed(static_cast<int>(state.range(0)));
  for (auto _ : state)
    if (bed.extract()) state.SkipWithError("extraction failed");
}
BENCHMARK(BM_NlGetProb)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
