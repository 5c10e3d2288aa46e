// Conversion throughput of kvnls: bytes per second through the string conversions for
// the common encodings and a code page.
#include "kvnls.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Mixed text: mostly ASCII with some accented letters and a euro sign per line.
std::string sample_utf8() {
  std::string line = "Kavri model line 42: caf\xC3\xA9, na\xC3\xAFve, 10 \xE2\x82\xAC\n";
  std::string text;
  while (text.size() < (1 << 20)) text += line;
  return text;
}

struct Library {
  Library() { QNLSinit(); }
  ~Library() { QNLSfinish(); }
};

void encode_then_decode(benchmark::State &state, const char *encoding) {
  Library library;
  const int enc = QNLSgetencid(encoding);
  const std::string utf8 = sample_utf8();
  int length = 0;
  const auto *result =
      static_cast<const char *>(QNLSconvstrto(enc, utf8.data(), static_cast<int>(utf8.size()), &length));
  const std::string encoded(result, static_cast<std::size_t>(length));
  for (auto _ : state) {
    benchmark::DoNotOptimize(QNLSconvstrto(enc, utf8.data(), static_cast<int>(utf8.size()), &length));
    benchmark::DoNotOptimize(QNLSconvstrfrom(enc, encoded.data(), static_cast<int>(encoded.size()), &length));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(utf8.size()));
}

void BM_Utf8(benchmark::State &state) { encode_then_decode(state, "UTF-8"); }
void BM_Utf16(benchmark::State &state) { encode_then_decode(state, "UTF-16LE"); }
void BM_Cp1252(benchmark::State &state) { encode_then_decode(state, "CP1252"); }
void BM_Cp850(benchmark::State &state) { encode_then_decode(state, "CP850"); }
void BM_ShiftJis(benchmark::State &state) { encode_then_decode(state, "Shift_JIS"); }

BENCHMARK(BM_Utf8);
BENCHMARK(BM_Utf16);
BENCHMARK(BM_Cp1252);
BENCHMARK(BM_Cp850);
BENCHMARK(BM_ShiftJis);

}  // namespace

BENCHMARK_MAIN();
