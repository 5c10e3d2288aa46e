// Arrays: dense access, hashmap insertion and lookup with 1 to 3 dimensions, ascending
// insertion into dynamic arrays, bulk initialisation of 10^6 random cells and sorted
// enumeration of a hashmap array.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "runtime/values/arrays.h"
#include "support/testmodel.h"

namespace {

// A test model and a context running it.
struct BenchModel {
  kvtest::ModelPtr owner = kvtest::makeModel();
  kvmodel &model = *owner;
  kvexecctx ctx{};
  std::vector<kvset *> sets;

  BenchModel() {
    kvinitmeman(&ctx.mm, 1 << 16, KVMEM_KIND_ROUND);
    ctx.model = &model;
    ctx.zerotol = kvdefzerotol;
  }
  ~BenchModel() { kvclearmeman(&ctx.mm); }
  kvset *set(uint32_t tw, int first, int last) {
    sets.push_back(kvnewset(&ctx, tw, first, last));
    return sets.back();
  }
  kvarray *array(uint32_t tw, std::vector<kvset *> over) {
    return kvnewarray(&ctx, static_cast<int>(tw), static_cast<int>(over.size()), over.data());
  }
};

std::vector<int> randomTuples(size_t n, int dims, int range, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(1, range);
  std::vector<int> t(n * static_cast<size_t>(dims));
  for (int &x : t) x = pick(rng);
  return t;
}

void BM_DenseAccess(benchmark::State &state) {
  BenchModel m;
  kvset *s = m.set(KV_TYP_INT, 1, 1000);
  kvarray *a = m.array(KV_TYP_REAL, {s, s});
  for (auto _ : state) {
    double sum = 0;
    int t[2];
    for (t[0] = 1; t[0] <= 1000; t[0]++)
      for (t[1] = 1; t[1] <= 1000; t[1]++) {
        *static_cast<double *>(a->foc(&m.ctx, a, t)) += 1;
        kvvalue v;
        a->find(&m.ctx, a, t, &v);
        sum += v.r;
      }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_DenseAccess)->Unit(benchmark::kMillisecond);

void BM_HashmapInsertFind(benchmark::State &state) {
  int dims = static_cast<int>(state.range(0));
  const size_t n = 200000;
  std::vector<int> tuples = randomTuples(n, dims, dims == 1 ? 1000000 : 1000, 7);
  for (auto _ : state) {
    BenchModel m;
    kvset *s = m.set(KV_TYP_INT, 1, 1000000);
    kvarray *a = m.array(KV_TYP_INT | KVARR_STHASH, std::vector<kvset *>(static_cast<size_t>(dims), s));
    for (size_t k = 0; k < n; k++) *static_cast<int *>(a->foc(&m.ctx, a, &tuples[k * dims])) = 1;
    int64_t found = 0;
    for (size_t k = 0; k < n; k++) {
      kvvalue v;
      a->find(&m.ctx, a, &tuples[k * dims], &v);
      found += v.i;
    }
    benchmark::DoNotOptimize(found);
    kvdelrefarr(&m.ctx, a);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n) * 2);
}
BENCHMARK(BM_HashmapInsertFind)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond);

void BM_DynamicAscendingInsert(benchmark::State &state) {
  for (auto _ : state) {
    BenchModel m;
    kvset *s = m.set(KV_TYP_INT | KV_TYP_DYNAMIC, 0, 0);
    kvarray *a = m.array(KV_TYP_INT | KVARR_STDYN, {s, s});
    int t[2];
    for (t[0] = 1; t[0] <= 1000; t[0]++)
      for (t[1] = 1; t[1] <= 1000; t[1]++) *static_cast<int *>(a->foc(&m.ctx, a, t)) = t[1];
    kvdelrefarr(&m.ctx, a);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_DynamicAscendingInsert)->Unit(benchmark::kMillisecond);

// Bulk initialisation of 10^6 random cells: a pending array made dense at the end
// (autofinal), or a dynamic array filled in sorted order (dynidxsort).
void BM_BulkInit(benchmark::State &state) {
  bool dynamic = state.range(0) != 0;
  const size_t n = 1000000;
  std::vector<int> tuples = randomTuples(n, 2, 2000, 11);
  for (auto _ : state) {
    BenchModel m;
    m.ctx.flags = dynamic ? KVCTX_DYNIDXSORT : KVCTX_AUTOFINAL;
    kvset *s = m.set(KV_TYP_INT | KV_TYP_DYNAMIC, 0, 0);
    kvarray *a = m.array(KV_TYP_REAL | (dynamic ? uint32_t{KVARR_STDYN} : 0u), {s, s});
    kvbeginarrinit(&m.ctx, a);
    for (size_t k = 0; k < n; k++) *static_cast<double *>(a->foc(&m.ctx, a, &tuples[2 * k])) = 1.0;
    kvendarrinit(&m.ctx, a, 0);
    kvdelrefarr(&m.ctx, a);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_BulkInit)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_SortedEnumeration(benchmark::State &state) {
  BenchModel m;
  kvset *s = m.set(KV_TYP_INT, 1, 1000);
  kvarray *a = m.array(KV_TYP_INT | KVARR_STHASH, {s, s});
  std::vector<int> tuples = randomTuples(300000, 2, 1000, 3);
  for (size_t k = 0; k < 300000; k++) *static_cast<int *>(a->foc(&m.ctx, a, &tuples[2 * k])) = 1;
  for (auto _ : state) {
    kvdroparrhash(&m.ctx, a);  // every pass sorts again
    int t[2];
    int64_t cells = 0;
    for (int r = KVDAgetfirstarrtruentry(a, t); r == 0; r = KVDAgetnextarrtruentry(a, t)) cells++;
    benchmark::DoNotOptimize(cells);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(a->count));
}
BENCHMARK(BM_SortedEnumeration)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
