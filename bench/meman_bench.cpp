// Memory managers against the C heap: bump allocation, exact-size recycling of small
// and large blocks, and release of a whole arena.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "kvda_rt.h"

namespace {

constexpr int kBlocks = 1000;

void BM_MemanAllocThenClear(benchmark::State &state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  // One manager serves all passes: it is initialised once, and the clear at the end of each pass
  // leaves it ready for the next 1000 blocks.
  kvmeman mm;
  kvinitmeman(&mm, 0, KVMEM_KIND_RECYCLE);
  for (auto _ : state) {
    for (int i = 0; i < kBlocks; ++i) benchmark::DoNotOptimize(kvallocmem(&mm, size, 0));
    kvclearmeman(&mm);
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_MemanAllocThenClear)->Arg(24)->Arg(200);

void BM_MallocThenFree(benchmark::State &state) {
  const auto size = static_cast<size_t>(state.range(0));
  // The heap has no release of everything at once, so each pointer must be kept for its own free;
  // storing them is part of the measured time.
  std::vector<void *> blocks(kBlocks);
  for (auto _ : state) {
    for (auto &b : blocks) benchmark::DoNotOptimize(b = std::malloc(size));
    for (void *b : blocks) std::free(b);
  }
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_MallocThenFree)->Arg(24)->Arg(200);

// Blocks given back one by one and taken again, none of them the last block.
void BM_MemanRecycle(benchmark::State &state) {
  const auto size = static_cast<uint64_t>(state.range(0));
  kvmeman mm;
  kvinitmeman(&mm, 0, KVMEM_KIND_RECYCLE);
  std::vector<void *> blocks(kBlocks);
  for (auto &b : blocks) b = kvallocmem(&mm, size, 0);
  // This block is taken after the others and never given back during the loop, so it stays behind
  // them as the last one.
  kvallocmem(&mm, 8, 0);
  for (auto _ : state) {
    // The manager is told the size on return, and it must be the size the block was allocated
    // with.
    for (void *b : blocks) kvrecyclemem(&mm, b, size);
    // The new pointers replace the old ones, since the next pass must give back the blocks it then
    // holds, in whatever order they came.
    for (auto &b : blocks) benchmark::DoNotOptimize(b = kvallocmem(&mm, size, 0));
  }
  kvclearmeman(&mm);
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_MemanRecycle)->Arg(24)->Arg(200);

void BM_MallocRecycle(benchmark::State &state) {
  const auto size = static_cast<size_t>(state.range(0));
  std::vector<void *> blocks(kBlocks);
  for (auto &b : blocks) b = std::malloc(size);
  for (auto _ : state) {
    for (void *b : blocks) std::free(b);
    for (auto &b : blocks) benchmark::DoNotOptimize(b = std::malloc(size));
  }
  // Every pass ends with all blocks allocated again, so one last round of frees is due here.
  for (void *b : blocks) std::free(b);
  state.SetItemsProcessed(state.iterations() * kBlocks);
}
BENCHMARK(BM_MallocRecycle)->Arg(24)->Arg(200);

}  // namespace
BENCHMARK_MAIN();
