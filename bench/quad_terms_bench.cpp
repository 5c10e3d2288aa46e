// kvquad term lists: 10^6 quadratic terms added in random key order (qaddterm, the tail
// sorted in batches) and then sorted, against the floor of appending (key, coefficient)
// triples to a vector, sorting it once and merging equal keys. Target: within 3 times,
// compared through the `per_term_ns` counter of the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <tuple>
#include <vector>

#include "quadmod.h"
#include "runtime/exec/dsomgr.h"
#include "runtime/exec/kvexec.h"
#include "runtime/values/mpvar.h"
#include "support/testmodel.h"

extern "C" int kvquad_init(const void *const *nitable, int *ifversion, int *version, kvdsointer **table);

namespace {

constexpr int kVars = 2000;

// A run's context with its variables, kvquad's per-run context, and the terms to add
// (variable indices in random order).
struct Run {
  kvtest::ModelPtr model = kvtest::makeModel();
  kvexecctx ctx{};
  kvslot stack[8]{};
  std::vector<kvmpvar *> vars;
  kvdsoresetfn reset = nullptr;
  quadcontext *c = nullptr;
  std::vector<std::pair<int, int>> keys;

  explicit Run(int n) {
    KVDAinit();
    kvinittmpctx(&ctx, model.get());
    ctx.sp = ctx.stackbase = stack;
    ctx.stackend = stack + 8;
    vars.resize(kVars);
    for (auto &v : vars) v = kvnewvar(&ctx);
    int ifversion = 0, version = 0;
    kvdsointer *table = nullptr;
    kvquad_init(kvgetnitable(), &ifversion, &version, &table);
    for (int i = 0; i < table->nsvc; ++i)
      if (table->svcs[i].code == KVDSO_SVC_RESET) reset = reinterpret_cast<kvdsoresetfn>(table->svcs[i].value);
    c = static_cast<quadcontext *>(reset(&ctx, nullptr, version));
    std::mt19937 random(1);
    std::uniform_int_distribution<int> pick(0, kVars - 1);
    keys.resize(static_cast<size_t>(n));
    for (auto &k : keys) k = {pick(random), pick(random)};
  }
  ~Run() {
    reset(&ctx, c, 0);
    kvendctx(&ctx);
    KVDAfinish();
  }
};

void rate(benchmark::State &state, int n) {
  state.counters["per_term_ns"] = benchmark::Counter(static_cast<double>(n) * state.iterations() * 1e-9,
                                                     benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_QuadAddTermsRandomOrder(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Run run(n);
  for (auto _ : state) {
    qexprec *e = qnewrec(&run.ctx, run.c);
    for (const auto &[i, j] : run.keys) qaddterm(&run.ctx, run.c, e, 1.5, run.vars[i], run.vars[j]);
    qsortterms(&run.ctx, run.c, e);
    benchmark::DoNotOptimize(e->head);
    qrelease(&run.ctx, run.c, e);
  }
  rate(state, n);
}
BENCHMARK(BM_QuadAddTermsRandomOrder)->Arg(1000000)->Unit(benchmark::kMillisecond);

// The floor: triples in a vector, sorted once by variable number, equal keys merged.
void BM_TriplesSortedAndMerged(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Run run(n);
  for (auto _ : state) {
    std::vector<std::tuple<kvmpvar *, kvmpvar *, double>> terms;
    for (const auto &[i, j] : run.keys) {
      kvmpvar *a = run.vars[i], *b = run.vars[j];
      if (b->number < a->number) std::swap(a, b);
      terms.emplace_back(a, b, 1.5);
    }
    std::sort(terms.begin(), terms.end(), [](const auto &s, const auto &t) {
      const kvmpvar *s1 = std::get<0>(s), *t1 = std::get<0>(t);
      if (s1 != t1) return s1->number < t1->number;
      return std::get<1>(s)->number < std::get<1>(t)->number;
    });
    size_t out = 0;
    for (size_t k = 0; k < terms.size(); ++k) {
      if (out > 0 && std::get<0>(terms[out - 1]) == std::get<0>(terms[k]) &&
          std::get<1>(terms[out - 1]) == std::get<1>(terms[k]))
        std::get<2>(terms[out - 1]) += std::get<2>(terms[k]);
      else
        terms[out++] = terms[k];
    }
    terms.resize(out);
    benchmark::DoNotOptimize(terms.data());
  }
  rate(state, n);
}
BENCHMARK(BM_TriplesSortedAndMerged)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
