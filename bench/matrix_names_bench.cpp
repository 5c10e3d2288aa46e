// The first request for every generated column name of a problem of 6.25 x 10^4 to 10^6
// unnamed columns, as a writer that asks the runtime for each name makes it (kvquad's LP
// objective): names made afresh in each iteration, on memory the problem has not used.
#include <benchmark/benchmark.h>

#include "tests/runtime/values/export_fixture.h"

namespace {

// The linear-problem fixture of the runtime's tests, run outside a test: one row over
// n columns, sized and named.
class Bed : public MatrixTest {
 public:
  explicit Bed(int n) {
    SetUp();
    kvlinexp *e = nullptr;
    for (int j = 0; j < n; j++) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 1, var()));
    named(e, CT_GEQ);
    kvmakenames(&ctx, nullptr, nullptr, 1);
  }
  ~Bed() override { TearDown(); }
  void TestBody() override {}

  // The names made again (the kept texts stay in the problem's memory until it goes).
  void rename() {
    mainpb()->status &= ~KVPB_NAMED;
    kvmakenames(&ctx, nullptr, nullptr, 1);
  }
  // Asks for the name of every column, in order; the number of them asked.
  size_t ask_all(int n) {
    size_t asked = 0;
    for (int j = 0; j < n; j++) asked += kvgetmatname(&ctx, 0, j)[1] == 'C';
    return asked;
  }
};

void BM_FirstNameRequests(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  Bed bed(n);
  for (auto _ : state) {
    state.PauseTiming();
    bed.rename();
    state.ResumeTiming();
    benchmark::DoNotOptimize(bed.ask_all(n));
  }
}
// Few iterations: each leaves its names in the problem's memory.
BENCHMARK(BM_FirstNameRequests)
    ->Arg(62500)
    ->Arg(250000)
    ->Arg(1000000)
    ->Iterations(8)
    ->Repetitions(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
