// Set benchmarks: 10^6 integer and string inserts into hashed sets, then lookups; union
// and difference of large hashed sets.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "runtime/exec/kvexec.h"
#include "runtime/values/setops.h"

namespace {

constexpr int kCount = 1000000;

// A model with its memory managers and a context running it.
struct Model {
  kvmodel model{};
  kvexecctx ctx{};
  Model() {
    kvinitmeman(&model.mem, 1 << 16, KVMEM_KIND_RECYCLE2);
    kvinitmeman(&model.mem3, 1 << 16, KVMEM_KIND_RECYCLE2);
    kvinitmeman(&ctx.mm, 1 << 16, KVMEM_KIND_ROUND);
    // ctx keeps the address of the model member, so a Model must stay where it was built. setop
    // therefore holds its one behind a pointer.
    ctx.model = &model;
  }
  ~Model() {
    kvclearmeman(&ctx.mm);
    kvclearmeman(&model.mem3);
    kvclearmeman(&model.mem);
  }
};

kvvalue intvalue(int i) {
  kvvalue v;
  // p is cleared before i is set: where the two share storage, the other order would wipe out the
  // integer.
  v.p = nullptr;
  v.i = i;
  return v;
}

// The lexicon and the names "n0" to "n999999" are built on the first call and kept until the
// program ends, so the pointers stay usable across Models.
const std::vector<const char *> &internedNames() {
  static kvlexicon *lex = kvnewlexicon(kCount, nullptr);
  static std::vector<const char *> names = [] {
    std::vector<const char *> out;
    for (int k = 0; k < kCount; k++) out.push_back(kvregstring(lex, ("n" + std::to_string(k)).c_str()));
    return out;
  }();
  return names;
}

// Returns a set that the caller must pass to kvdelset while m is still alive. The index stored in
// ndx is not used.
kvset *fill(Model &m, uint32_t tw, int n, kvvalue (*value)(int)) {
  kvset *s = kvnewset(&m.ctx, tw | KV_TYP_HASHED | KV_TYP_DYNAMIC, 0, 0);
  for (int k = 0; k < n; k++) {
    kvvalue v = value(k);
    int ndx;
    kvgetsetndx(&m.ctx, s, &v, &ndx);
  }
  return s;
}

// The product is taken in uint32_t, where it wraps instead of overflowing a signed int: k = 300000
// gives 2375700000, which becomes -1919267296. As 7919 is odd, different k still give different
// values, so each insert adds a new element.
kvvalue scrambledint(int k) { return intvalue(static_cast<int>(static_cast<uint32_t>(k) * 7919u)); }
kvvalue name(int k) {
  kvvalue v;
  v.s = internedNames()[static_cast<size_t>(k)];
  return v;
}

template <kvvalue (*Value)(int)>
void inserts(benchmark::State &state, uint32_t tw) {
  for (auto _ : state) {
    // The Model is set up and torn down inside the timed loop, so the result covers the memory
    // managers and kvdelset as well as the inserts.
    Model m;
    kvset *s = fill(m, tw, kCount, Value);
    benchmark::DoNotOptimize(s->size);
    kvdelset(&m.ctx, s);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
}

void BM_InsertIntegers(benchmark::State &state) { inserts<scrambledint>(state, KV_TYP_INT); }
BENCHMARK(BM_InsertIntegers)->Unit(benchmark::kMillisecond);

void BM_InsertStrings(benchmark::State &state) {
  // Builds the names before the timed loop, otherwise the first iteration would pay for a million
  // registrations.
  internedNames();
  inserts<name>(state, KV_TYP_STRING);
}
BENCHMARK(BM_InsertStrings)->Unit(benchmark::kMillisecond);

template <kvvalue (*Value)(int)>
void lookups(benchmark::State &state, uint32_t tw) {
  Model m;
  kvset *s = fill(m, tw, kCount, Value);
  for (auto _ : state) {
    int64_t sum = 0;
    // Asks for the same values that fill inserted, in the same order, so each lookup is a hit. The
    // sum keeps the results in use.
    for (int k = 0; k < kCount; k++) {
      kvvalue v = Value(k);
      sum += kvgetelsetndx(&m.ctx, s, &v);
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  kvdelset(&m.ctx, s);
}

void BM_LookupIntegers(benchmark::State &state) { lookups<scrambledint>(state, KV_TYP_INT); }
BENCHMARK(BM_LookupIntegers)->Unit(benchmark::kMillisecond);

void BM_LookupStrings(benchmark::State &state) {
  internedNames();
  lookups<name>(state, KV_TYP_STRING);
}
BENCHMARK(BM_LookupStrings)->Unit(benchmark::kMillisecond);

// Reads by index through a whole dynamic set: one ring step per element.
void BM_SequentialReadByIndex(benchmark::State &state) {
  Model m;
  kvset *s = fill(m, KV_TYP_INT, kCount, scrambledint);
  for (auto _ : state) {
    int64_t sum = 0;
    // Set indices start at 1, so the last element is at kCount.
    for (int k = 1; k <= kCount; k++) {
      kvvalue v;
      sum += kvgetelsetval(&m.ctx, s, k, &v)->i;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kCount);
  kvdelset(&m.ctx, s);
}
BENCHMARK(BM_SequentialReadByIndex)->Unit(benchmark::kMillisecond);

// The evens run to 1999998 and the triples to 2999997. They share the multiples of 6 up to
// 1999998, which are 333334 values, so the union has 1666666 elements, the difference 666666 and
// the intersection 333334.
kvvalue evenint(int k) { return intvalue(2 * k); }
kvvalue tripleint(int k) { return intvalue(3 * k); }

// Union and difference of two sets of 10^6 integers overlapping by a third: the left
// operand is changed in place, the right one consumed.
template <kvset *(*Op)(kvexecctx *, kvset *, kvset *)>
void setop(benchmark::State &state) {
  for (auto _ : state) {
    // Op uses up its operands, so each iteration needs two new sets, filled while the clock is
    // stopped.
    state.PauseTiming();
    auto m = std::make_unique<Model>();
    kvset *l = fill(*m, KV_TYP_INT, kCount, evenint);
    kvset *r = fill(*m, KV_TYP_INT, kCount, tripleint);
    state.ResumeTiming();
    kvset *res = Op(&m->ctx, l, r);
    benchmark::DoNotOptimize(res->size);
    state.PauseTiming();
    // Only the result is deleted, since l and r were handed over to Op. This must come before
    // m.reset(), which destroys the context that kvdelset works with.
    kvdelset(&m->ctx, res);
    m.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * 2 * kCount);
}

void BM_UnionLarge(benchmark::State &state) { setop<kvopsetunion>(state); }
BENCHMARK(BM_UnionLarge)->Unit(benchmark::kMillisecond);

void BM_DifferenceLarge(benchmark::State &state) { setop<kvopsetdiff>(state); }
BENCHMARK(BM_DifferenceLarge)->Unit(benchmark::kMillisecond);

void BM_IntersectionLarge(benchmark::State &state) { setop<kvopsetinter>(state); }
BENCHMARK(BM_IntersectionLarge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
