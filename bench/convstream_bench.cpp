// Conversion streams: bytes per second read from UTF-16LE and written to ISO8859-1, in
// 4 KB calls through in-memory callbacks.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>

#include "kvnls.h"

namespace {

constexpr std::size_t kTextBytes = 1 << 20;
constexpr unsigned kCallBytes = 4096;

struct Memory {
  const std::string *bytes;
  std::size_t position;
};

int read_memory(void *, void *handle, char *buffer, unsigned length) {
  auto *memory = static_cast<Memory *>(handle);
  const std::size_t n = std::min<std::size_t>(length, memory->bytes->size() - memory->position);
  std::memcpy(buffer, memory->bytes->data() + memory->position, n);
  memory->position += n;
  return static_cast<int>(n);
}

int discard(void *, void *, const char *, unsigned) { return 1; }

void BM_ReadUtf16(benchmark::State &state) {
  QNLSinit();
  std::string utf16;
  while (utf16.size() < kTextBytes) utf16.append("a\0\xE9\0\xAC\x20", 6);  // "aé€"
  std::string out(kCallBytes, '\0');
  for (auto _ : state) {
    Memory memory{&utf16, 0};
    QNLSconv *conv = QNLSopenconv(QNLS_UTF16LE, 16 << 24, reinterpret_cast<void *>(&read_memory), &memory);
    while (QNLSconvread(nullptr, conv, out.data(), kCallBytes) > 0) {
    }
    QNLScloseconv(nullptr, conv);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * utf16.size()));
  QNLSfinish();
}
BENCHMARK(BM_ReadUtf16);

void BM_WriteLatin1(benchmark::State &state) {
  QNLSinit();
  std::string utf8;
  while (utf8.size() < kTextBytes) utf8.append("a\xC3\xA9 text ");
  for (auto _ : state) {
    QNLSconv *conv =
        QNLSopenconv(QNLS_ISO8859_1, QNLS_CONV_WRITE | (16 << 24), reinterpret_cast<void *>(&discard), nullptr);
    for (std::size_t at = 0; at < utf8.size(); at += kCallBytes)
      QNLSconvwrite(nullptr, conv, utf8.data() + at,
                    static_cast<unsigned>(std::min<std::size_t>(kCallBytes, utf8.size() - at)));
    QNLScloseconv(nullptr, conv);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * utf8.size()));
  QNLSfinish();
}
BENCHMARK(BM_WriteLatin1);

}  // namespace

BENCHMARK_MAIN();
