// kvnl sums: 10^6 terms added one by one with `+=` (the routine @P) stay linear. Compare
// the time per term at 10^6 with that at 10^4 (target: within 1.5 times) and with
// appending (variable, coefficient) pairs to a vector sorted once (target: within 3
// times), both reported by the `per_term_ns` counter of the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "nlmod.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/values/mpvar.h"
#include "support/testmodel.h"

extern "C" int kvnl_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

constexpr int kMaxTerms = 1000000;

// A run's context with 10^6 variables and kvnl's per-run context.
struct Run {
  kvtest::ModelPtr model = kvtest::makeModel();
  kvexecctx ctx{};
  kvslot stack[8]{};
  std::vector<kvmpvar *> vars;
  kvdsoresetfn reset = nullptr;
  nlctx *c = nullptr;

  Run() {
    KVDAinit();
    kvinittmpctx(&ctx, model.get());
    ctx.sp = ctx.stackbase = stack;
    ctx.stackend = stack + 8;
    vars.resize(kMaxTerms);
    for (auto &v : vars) v = kvnewvar(&ctx);
    int ifversion = 0, version = 0;
    kvdsointer *table = nullptr;
    kvnl_init(kvgetnitable(), &ifversion, &version, &table);
    for (int i = 0; i < table->nsvc; ++i)
      if (table->svcs[i].code == KVDSO_SVC_RESET) reset = reinterpret_cast<kvdsoresetfn>(table->svcs[i].value);
    c = static_cast<nlctx *>(reset(&ctx, nullptr, version));
  }
  ~Run() {
    reset(&ctx, c, 0);
    kvendctx(&ctx);
    KVDAfinish();
  }
  // t += 1.5 x(i), as compiled code calls it: the source on the stack, the target on top.
  void addterm(nlctr *t, int i) {
    nlctr *s = nlnewctr(&ctx, c);
    s->root = mkterm(&ctx, c, vars[static_cast<size_t>(i)], 1.5);
    (++ctx.sp)->p = s;
    (++ctx.sp)->p = t;
    nlopaddto(&ctx, c);
  }
};

void BM_NlAddTerms(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Run run;
  for (auto _ : state) {
    nlctr *t = nlnewctr(&run.ctx, run.c);
    for (int i = 0; i < n; ++i) run.addterm(t, i);
    benchmark::DoNotOptimize(t->root);
    nlrelease(&run.ctx, run.c, t);
  }
  state.counters["per_term_ns"] = benchmark::Counter(static_cast<double>(n) * state.iterations() * 1e-9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_NlAddTerms)->Arg(10000)->Arg(kMaxTerms)->Unit(benchmark::kMillisecond);

// The floor: the pairs appended to a vector and sorted once by variable number.
void BM_PairsSortedOnce(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Run run;
  for (auto _ : state) {
    std::vector<std::pair<kvmpvar *, double>> terms;
    for (int i = 0; i < n; ++i) terms.emplace_back(run.vars[static_cast<size_t>(i)], 1.5);
    std::sort(terms.begin(), terms.end(),
              [](const auto &a, const auto &b) { return a.first->number < b.first->number; });
    benchmark::DoNotOptimize(terms.data());
  }
  state.counters["per_term_ns"] = benchmark::Counter(static_cast<double>(n) * state.iterations() * 1e-9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PairsSortedOnce)->Arg(kMaxTerms)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
