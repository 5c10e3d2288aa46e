// Linear expression benchmarks: sums of 10^6 terms added one by one in ascending,
// descending and random variable order (time and term-arena bytes), and 10^6 small
// constraints posted to the main problem.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "runtime/values/problem.h"

namespace {

constexpr int kCount = 1000000;

// A model whose main problem exists, with 10^6 variables, as at the start of a run.
struct Model {
  kvmodel model{};
  kvexecctx ctx{};
  kvslot stack[8]{};
  std::vector<kvmpvar *> vars;

  Model() {
    kvinitmeman(&model.mem, 1 << 16, KVMEM_KIND_RECYCLE2);
    kvinitmeman(&model.mem2, 1 << 16, KVMEM_KIND_RECYCLE2);
    kvinitmeman(&model.mem3, 1 << 16, KVMEM_KIND_RECYCLE2);
    kvinitmeman(&model.terms.mem, 1 << 16, KVMEM_KIND_RECYCLE);
    kvinitmeman(&ctx.mm, 1 << 16, KVMEM_KIND_ROUND);
    ctx.model = &model;
    ctx.sp = ctx.stackbase = stack;
    ctx.stackend = stack + 8;
    (++ctx.sp)->i = 0;
    kvifopenpb(&ctx);
    vars.resize(kCount);
    for (auto &v : vars) v = kvnewvar(&ctx);
  }
  ~Model() {
    kvfreepbtable(&model);
    kvclearmeman(&ctx.mm);
    kvclearmeman(&model.mem3);
    kvclearmeman(&model.mem2);
    kvclearmeman(&model.terms.mem);
    kvclearmeman(&model.mem);
  }
};

enum Order { kAscending, kDescending, kRandom };

std::vector<int> order_of(Order order) {
  std::vector<int> ix(kCount);
  std::iota(ix.begin(), ix.end(), 0);
  if (order == kDescending) std::reverse(ix.begin(), ix.end());
  if (order == kRandom) std::shuffle(ix.begin(), ix.end(), std::mt19937(42));
  return ix;
}

void BM_SumOfTerms(benchmark::State &state) {
  const auto order = static_cast<Order>(state.range(0));
  Model m;
  const std::vector<int> ix = order_of(order);
  const uint64_t before =
      (kvsizememan(&m.model.mem2) + kvsizememan(&m.model.terms.mem));  // terms freed below are reused
  uint64_t arena = 0;
  for (auto _ : state) {
    kvsetmaxunsorted(&m.ctx, kvminunsorted);
    kvlinexp *e = nullptr;
    for (int i : ix) e = kvlinexpaddterm(&m.ctx, e, kvnewterm(&m.ctx, 1.5, m.vars[i]));
    if (e->nunsorted) kvtlssort(&m.ctx, e);  // a sum is used sorted
    arena = (kvsizememan(&m.model.mem2) + kvsizememan(&m.model.terms.mem)) - before;
    benchmark::DoNotOptimize(e);
    state.PauseTiming();
    kvlinexpfree(&m.ctx, e);
    state.ResumeTiming();
  }
  state.counters["arena_bytes"] = static_cast<double>(arena);
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_SumOfTerms)->Arg(kAscending)->Arg(kDescending)->Arg(kRandom)->Unit(benchmark::kMillisecond);

// sum(i) (x_i + y_i) with x and y declared one after the other: each pair overlaps
// the end of the sum built so far (internal function 11).
void BM_SumOfPairs(benchmark::State &state) {
  Model m;
  const int half = kCount / 2;
  for (auto _ : state) {
    kvsetmaxunsorted(&m.ctx, kvminunsorted);
    kvlinexp *e = nullptr;
    for (int i = 0; i < half; i++) {
      kvlinexp *pair = kvtermexp(&m.ctx, kvnewterm(&m.ctx, 1, m.vars[i]));
      pair = kvlinexpaddterm(&m.ctx, pair, kvnewterm(&m.ctx, 2, m.vars[half + i]));
      e = kvlinexpsum(&m.ctx, pair, e);
    }
    if (e->nunsorted) kvtlssort(&m.ctx, e);
    benchmark::DoNotOptimize(e);
    state.PauseTiming();
    kvlinexpfree(&m.ctx, e);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}
BENCHMARK(BM_SumOfPairs)->Unit(benchmark::kMillisecond);

// 10^6 constraints x_i + x_{i+1} >= 1 posted and released by their holders.
void BM_SmallConstraints(benchmark::State &state) {
  Model m;
  for (auto _ : state) {
    for (int i = 0; i + 1 < kCount; i++) {
      kvlinexp *e = kvtermexp(&m.ctx, kvconstterm(&m.ctx, -1));
      e = kvlinexpaddterm(&m.ctx, e, kvnewterm(&m.ctx, 1, m.vars[i]));
      e = kvlinexpaddterm(&m.ctx, e, kvnewterm(&m.ctx, 1, m.vars[i + 1]));
      kvlinctr *c = kvnewctr(&m.ctx);
      kvsetctrtype(c, CT_GEQ);
      c->expr = e;
      kvpbattach(&m.ctx, c);
      kvdelctr(&m.ctx, c);  // the problem keeps it
    }
    state.PauseTiming();
    state.counters["arena_bytes"] = static_cast<double>((kvsizememan(&m.model.mem2) + kvsizememan(&m.model.terms.mem)));
    kvproblem *main = static_cast<kvproblem *>(m.model.pbtable);
    for (kvlinctr *c = main->ctrs; c;) {
      kvlinctr *next = c->next;
      kvfreectr(&m.ctx, c);
      c = next;
    }
    main->ctrs = nullptr;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * (kCount - 1));
}
BENCHMARK(BM_SmallConstraints)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
