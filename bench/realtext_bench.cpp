// Reals per second: the runtime's default real format ("%.10g" through kvfmtreal and
// the formatted writer's %r), the shortest forms, and the C library for comparison.
#include <benchmark/benchmark.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "runtime/foundation/fmtout.h"
#include "runtime/foundation/realtext.h"

namespace {

// Values of every magnitude, as a model prints them: random bit patterns (finite) and
// short decimals.
const std::vector<double> &sample_values() {
  // The lambda runs once, on the first call, and the fixed seed gives the same values in the same
  // order in each run, so the conversions are timed on equal input.
  static const std::vector<double> values = [] {
    std::vector<double> v;
    std::mt19937_64 random(42);
    while (v.size() < 4096) {
      const std::uint64_t bits = random();
      double x;
      std::memcpy(&x, &bits, sizeof x);
      // x == x drops NaN, and x - x == 0 drops the infinities, since inf - inf is NaN.
      if (x == x && x - x == 0) v.push_back(x);
      // This push happens even when the bit pattern was dropped, so at least about half the values
      // are short decimals from 0 to 999.99, for instance 12345 / 100 = 123.45.
      v.push_back(static_cast<double>(random() % 100000) / 100);
    }
    return v;
  }();
  return values;
}

template <class Convert>
void run(benchmark::State &state, Convert convert) {
  const std::vector<double> &values = sample_values();
  // The longest text of "%.17g" has 24 characters, as in -2.2250738585072014e-308, so 64 bytes
  // leave ample room.
  char buf[64];
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(convert(buf, values[i]));
    // Makes the compiler assume that the text in buf is read, so that writing it counts as work
    // even though only the returned value is used.
    benchmark::ClobberMemory();
    i = (i + 1) % values.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_SnprintfDefaultFormat(benchmark::State &state) {
  run(state, [](char *buf, double x) { return std::snprintf(buf, 64, "%.10g", x); });
}

void BM_SnprintfRoundTrip17(benchmark::State &state) {
  run(state, [](char *buf, double x) { return std::snprintf(buf, 64, "%.17g", x); });
}

void BM_FmtRealDefaultFormat(benchmark::State &state) {
  run(state, [](char *buf, double x) { return kvfmtreal(nullptr, buf, 64, nullptr, x); });
}

void BM_ShortestGeneral(benchmark::State &state) {
  // kvdbl2shortest is passed no buffer size, so the caller's buffer must be large enough for its
  // longest text.
  run(state, [](char *buf, double x) { return kvdbl2shortest(x, buf, 1); });
}

void BM_ShortestScientific(benchmark::State &state) {
  run(state, [](char *buf, double x) { return kvdbl2shortest(x, buf, 0); });
}

// The formatted writer into a buffer that is emptied when full.
int discard(kvfmtsink *sink) {
  sink->pos = 0;
  return 0;
}

int write_real(kvfmtsink *sink, const char *realfmt, const char *format, ...) {
  va_list args;
  va_start(args, format);
  // The result is held in n because va_end has to run before the return. kvrealfmtflags is
  // evaluated on each call, so its cost is part of the measured time.
  const int n = kvfmtformat(sink, realfmt, kvrealfmtflags(realfmt), -1.0, format, args);
  va_end(args);
  return n;
}

void writer_bench(benchmark::State &state, const char *realfmt, const char *format) {
  const std::vector<double> &values = sample_values();
  std::vector<char> area(4096);
  // One sink serves the whole loop: pos carries on from value to value, and the cost of discard is
  // spread over the many texts that fit in 4096 bytes.
  kvfmtsink sink{area.data(), static_cast<int>(area.size()), 0, 0, discard, nullptr};
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(write_real(&sink, realfmt, format, values[i]));
    i = (i + 1) % values.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

void BM_WriterRuntimeRealDefault(benchmark::State &state) { writer_bench(state, "%.10g", "%r "); }
// Keeps the %r directive and changes the default real format to %j. The next benchmark does the
// reverse, with %j in the format string itself.
void BM_WriterRuntimeRealShortest(benchmark::State &state) { writer_bench(state, "%j", "%r "); }
void BM_WriterShortestDirective(benchmark::State &state) { writer_bench(state, "%.10g", "%j "); }

}  // namespace

BENCHMARK(BM_SnprintfDefaultFormat);
BENCHMARK(BM_SnprintfRoundTrip17);
BENCHMARK(BM_FmtRealDefaultFormat);
BENCHMARK(BM_ShortestGeneral);
BENCHMARK(BM_ShortestScientific);
BENCHMARK(BM_WriterRuntimeRealDefault);
BENCHMARK(BM_WriterRuntimeRealShortest);
BENCHMARK(BM_WriterShortestDirective);

BENCHMARK_MAIN();
