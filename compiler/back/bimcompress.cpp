// The block coder of compressed BIM files: counts, ranks, the choice between the prefix
// code and fixed-width ranks, and the bits packed least significant first.
#include "compiler/back/bimcompress.h"

#include <cstdlib>

namespace {

struct FreqEntry {
  uint32_t count;
  uint8_t value;
};

// Bits of the prefix code of rank r in a table of n entries.
int prefix_length(int rank, int n) {
  if (n > 15 && rank == n - 1) return 8;
  int g = 0;
  while ((rank + 1) >> (g + 1)) ++g;
  return 2 * g + 1;
}

int fixed_width(int n) {
  int k = 1;
  while ((1 << k) < n) ++k;
  return k;
}

// Collects bits least significant first and hands full bytes to the sink through a
// small buffer; counts the data bytes and refuses more than `limit`.
class BitWriter {
 public:
  BitWriter(kvbytesink sink, int64_t limit) : sink_(sink), limit_(limit) {}

  bool put(uint32_t bits, int count) {  // bits[0] first
    for (int i = 0; i < count; ++i) {
      current_ |= ((bits >> i) & 1u) << used_;
      if (++used_ == 8 && !emit()) return false;
    }
    return true;
  }
  // Writes the pending partial byte and what is buffered: the data byte count or -1.
  int64_t finish() {
    if (used_ > 0 && !emit()) return -1;
    if (!flush()) return -1;
    return written_;
  }

 private:
  bool emit() {
    if (written_ >= limit_) return false;
    buffer_[buffered_++] = static_cast<uint8_t>(current_);
    ++written_;
    current_ = 0;
    used_ = 0;
    return buffered_ < static_cast<int>(sizeof buffer_) || flush();
  }
  bool flush() {
    if (buffered_ == 0) return true;
    const int n = buffered_;
    buffered_ = 0;
    return sink_.put(sink_.owner, buffer_, n) == 0;
  }

  kvbytesink sink_;
  int64_t limit_;
  int64_t written_ = 0;
  uint32_t current_ = 0;
  int used_ = 0;
  uint8_t buffer_[256];
  int buffered_ = 0;
};

int put_stream(void *owner, const void *data, int length) {
  return kvwrite_bytes(static_cast<kvexecctx *>(owner), data, length) == 0 ? 0 : 1;
}

}  // namespace

int cmpfreq(const void *a, const void *b) {
  const uint32_t ca = static_cast<const FreqEntry *>(a)->count, cb = static_cast<const FreqEntry *>(b)->count;
  return ca > cb ? -1 : ca < cb ? 1 : 0;
}

int compressblk_to(kvbytesink sink, const uint8_t *in, int len, const uint8_t *mask, int masklen) {
  if (!in || len < 1) return 1;
  uint32_t counts[256] = {};
  for (int i = 0; i < len; ++i) ++counts[in[i]];
  FreqEntry entries[256];
  int n = 0;
  for (int v = 0; v < 256; ++v)
    if (counts[v]) entries[n++] = FreqEntry{counts[v], static_cast<uint8_t>(v)};
  std::qsort(entries, static_cast<size_t>(n), sizeof entries[0], cmpfreq);

  // The table in rank order; beyond 16 values the sixteenth goes last, so that the
  // eight-zero code takes a value of middling frequency.
  uint8_t table[256];
  for (int i = 0; i < n; ++i) table[i] = entries[i].value;
  if (n > 16) {
    const uint8_t moved = table[15];
    for (int i = 15; i < n - 1; ++i) table[i] = table[i + 1];
    table[n - 1] = moved;
  }
  int rank[256] = {};
  for (int i = 0; i < n; ++i) rank[table[i]] = i;

  uint64_t prefixbits = 0;
  for (int v = 0; v < 256; ++v)
    if (counts[v]) prefixbits += uint64_t{counts[v]} * static_cast<uint64_t>(prefix_length(rank[v], n));
  const int k = fixed_width(n);
  const int64_t dprefix = static_cast<int64_t>((prefixbits + 7) / 8);
  const int64_t dfixed = (int64_t{k} * len + 7) / 8;
  const bool prefix = dprefix <= dfixed;
  const int64_t data = prefix ? dprefix : dfixed;
  const int64_t total = 1 + n + data;
  if (total > INT32_MAX) return 1;

  uint8_t head[5];
  const uint32_t h = prefix ? static_cast<uint32_t>(total) : static_cast<uint32_t>(-static_cast<int32_t>(total));
  for (int i = 0; i < 4; ++i) head[i] = static_cast<uint8_t>(h >> (8 * i));
  head[4] = static_cast<uint8_t>(n - 1);
  if (sink.put(sink.owner, head, 5) != 0) return 1;
  uint8_t masked[256];
  for (int i = 0; i < n; ++i)
    masked[i] = mask && masklen >= 1 ? static_cast<uint8_t>(table[i] ^ mask[i % masklen]) : table[i];
  if (sink.put(sink.owner, masked, n) != 0) return 1;

  BitWriter bits(sink, data);
  for (int i = 0; i < len; ++i) {
    const int r = rank[in[i]];
    bool ok;
    if (!prefix) {
      uint32_t reversed = 0;  // k bits, most significant first
      for (int b = 0; b < k; ++b) reversed |= ((static_cast<uint32_t>(r) >> (k - 1 - b)) & 1u) << b;
      ok = bits.put(reversed, k);
    } else if (n > 15 && r == n - 1) {
      ok = bits.put(0, 8);
    } else {
      const int g = (prefix_length(r, n) - 1) / 2;
      ok = bits.put(1u << g, g + 1) && bits.put(static_cast<uint32_t>(r + 1), g);
    }
    if (!ok) return 1;
  }
  return bits.finish() == data ? 0 : 1;
}

int compressblk(kvexecctx *ctx, const uint8_t *in, int len, const uint8_t *mask, int masklen) {
  return compressblk_to(kvbytesink{put_stream, ctx}, in, len, mask, masklen);
}
