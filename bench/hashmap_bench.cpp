// Hash maps with 64-bit keys against std::unordered_map<uint64_t, void *>:
// inserting into a fresh map, and finding present keys.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "kvda_rt.h"

namespace {

std::vector<uint64_t> make_keys(int n) {
  std::mt19937_64 rng(42);
  std::vector<uint64_t> keys(n);
  for (auto &k : keys) k = rng() & ~uint64_t{7};  // address-like keys
  return keys;
}

void *value_of(uint64_t key) { return reinterpret_cast<void *>(key | 1); }

void BM_HashMapInsert(benchmark::State &state) {
  const auto keys = make_keys(static_cast<int>(state.range(0)));
  kvmeman mm;
  kvinitmeman(&mm, 0, KVMEM_KIND_RECYCLE);
  for (auto _ : state) {
    kvhashmap *map = kvhmnew(&mm, 0);
    for (uint64_t k : keys) kvhmset(map, k, value_of(k), KVHM_SET);
    benchmark::DoNotOptimize(map);
    kvclearmeman(&mm);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_HashMapInsert)->Arg(1000)->Arg(100000);

void BM_UnorderedMapInsert(benchmark::State &state) {
  const auto keys = make_keys(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::unordered_map<uint64_t, void *> map;
    for (uint64_t k : keys) map[k] = value_of(k);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnorderedMapInsert)->Arg(1000)->Arg(100000);

void BM_HashMapFind(benchmark::State &state) {
  const auto keys = make_keys(static_cast<int>(state.range(0)));
  kvmeman mm;
  kvinitmeman(&mm, 0, KVMEM_KIND_RECYCLE);
  kvhashmap *map = kvhmnew(&mm, 0);
  for (uint64_t k : keys) kvhmset(map, k, value_of(k), KVHM_SET);
  for (auto _ : state)
    for (uint64_t k : keys) benchmark::DoNotOptimize(kvhmget(map, k));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  kvclearmeman(&mm);
}
BENCHMARK(BM_HashMapFind)->Arg(1000)->Arg(100000);

void BM_UnorderedMapFind(benchmark::State &state) {
  const auto keys = make_keys(static_cast<int>(state.range(0)));
  std::unordered_map<uint64_t, void *> map;
  for (uint64_t k : keys) map[k] = value_of(k);
  for (auto _ : state)
    for (uint64_t k : keys) benchmark::DoNotOptimize(map.find(k));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_UnorderedMapFind)->Arg(1000)->Arg(100000);

}  // namespace

BENCHMARK_MAIN();
