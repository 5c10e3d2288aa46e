// Throughput of the token readers: kvread_number over a megabyte of integers and reals
// held in memory, in bytes per second.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "kvda.h"
#include "kvda_rt.h"
#include "runtime/foundation/iodrv.h"
#include "runtime/foundation/stream.h"

namespace {

// The text is borrowed: the string must outlive the reads made through mem_read.
struct MemInput {
  const std::string *text;
  size_t pos;
};

// One global input, rewound by each mem_open, so only one stream can be open on it at a time.
MemInput g_input;

void *mem_open(kvexecctx *, kvopeninfo *, const char *, int *, int *bufkb) {
  g_input.pos = 0;
  *bufkb = 64;
  return &g_input;
}

int mem_read(kvexecctx *, void *handle, char *buffer, int size) {
  auto *in = static_cast<MemInput *>(handle);
  // At the end of the text n becomes 0, and that 0 is returned to signal the end of input.
  size_t n = std::min(static_cast<size_t>(size), in->text->size() - in->pos);
  std::memcpy(buffer, in->text->data() + in->pos, n);
  in->pos += n;
  return static_cast<int>(n);
}

// The casts to void * drop the signatures, so the compiler cannot check these functions against
// the way the runtime calls them. Both tables end with a zero entry.
kviodrvop mem_ops[] = {{KVIODRV_OPEN, reinterpret_cast<void *>(mem_open)},
                       {KVIODRV_READ, reinterpret_cast<void *>(mem_read)},
                       {0, nullptr}};
kviodrvdef mem_drivers[] = {{"benchmem", mem_ops}, {nullptr, nullptr}};

// The fixed seed gives the same text each time. It stops at the first number that reaches 1 MB,
// and integers lie between -1000000 and 999999.
std::string numbers_text(bool reals) {
  std::mt19937_64 rng(42);
  std::string text;
  char buf[64];
  while (text.size() < (1u << 20)) {
    if (reals)
      std::snprintf(buf, sizeof buf, "%.10g ", std::uniform_real_distribution<double>(-1e6, 1e6)(rng));
    else
      std::snprintf(buf, sizeof buf, "%d ", static_cast<int>(rng() % 2000000) - 1000000);
    text += buf;
  }
  return text;
}

void read_numbers(benchmark::State &state, bool reals) {
  KVDAinit();
  kvregiodrvdefs(nullptr, nullptr, mem_drivers);
  const std::string text = numbers_text(reals);
  // Must be set before the first read, because mem_open resets only the position.
  g_input.text = &text;
  for (auto _ : state) {
    // The prefix before the colon is the name registered in mem_drivers. Reopening in each
    // iteration starts again from the first number.
    kvopenfile(nullptr, F_BINARY, "benchmem:");
    int integer;
    double real;
    // Each pass takes a number and its blank. The text ends with a blank too, so after the last
    // number the next look finds the end and returns 0.
    while (kvnextchar(nullptr) != 0) {
      benchmark::DoNotOptimize(kvread_number(nullptr, &integer, &real, 1));
      kvread_char(nullptr, nullptr);  // the blank between numbers
    }
    kvclosefile(nullptr, F_INPUT);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  KVDAfinish();
}

void BM_ReadNumberIntegers(benchmark::State &state) { read_numbers(state, false); }
void BM_ReadNumberReals(benchmark::State &state) { read_numbers(state, true); }

BENCHMARK(BM_ReadNumberIntegers)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadNumberReals)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
