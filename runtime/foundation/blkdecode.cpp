// Coded block decoder: header, symbol table with key mask, prefix and fixed-width
// codes, bit by bit from a byte source. Not for: the encoder (compiler side).
#include "runtime/foundation/blkdecode.h"

#include "kvda_rt.h"

#include <cassert>
#include <cstring>

namespace {

// Bits of the code bytes, least significant first, fetched one byte at a time so
// that nothing after the last needed code is consumed.
class BitReader {
 public:
  BitReader(kvblksource source, std::int64_t remaining) : source_(source), remaining_(remaining) {}

  // Next bit (0 or 1), or -1 when the block or the source has no more bytes.
  int next() {
    if (bits_left_ == 0 && !fetch()) return -1;
    const int bit = current_ & 1;
    current_ >>= 1;
    --bits_left_;
    return bit;
  }

 private:
  bool fetch() {
    if (remaining_ <= 0) return false;
    std::uint8_t byte;
    if (source_.read(source_.owner, &byte, 1) != 1) return false;
    --remaining_;
    current_ = byte;
    bits_left_ = 8;
    return true;
  }

  kvblksource source_;
  std::int64_t remaining_;
  unsigned current_ = 0;
  int bits_left_ = 0;
};

// Table index of one prefix code: k zeros, a one, then k value bits (low first);
// eight zeros name the last entry. -1 when bits run out.
int read_prefix_code(BitReader &bits, int last_entry) {
  int zeros = 0;
  for (;;) {
    const int bit = bits.next();
    if (bit < 0) return -1;
    if (bit == 1) break;
    if (++zeros == 8) return last_entry;
  }
  int value = 0;
  for (int i = 0; i < zeros; ++i) {
    const int bit = bits.next();
    if (bit < 0) return -1;
    value |= bit << i;
  }
  return (1 << zeros) - 1 + value;
}

// Table index of one fixed-width code, most significant bit first.
int read_fixed_code(BitReader &bits, int width) {
  int code = 0;
  for (int i = 0; i < width; ++i) {
    const int bit = bits.next();
    if (bit < 0) return -1;
    code = (code << 1) | bit;
  }
  return code;
}

int fixed_code_width(int entries) {
  int width = 1;
  while ((1 << width) < entries) ++width;
  return width;
}

bool read_exact(kvblksource source, void *dst, unsigned length) {
  return source.read(source.owner, dst, length) == static_cast<int>(length);
}

struct BufferCursor {
  const std::uint8_t *data;
  std::size_t size;
  std::size_t position;
};

int read_from_buffer(void *owner, void *dst, unsigned length) {
  auto *cursor = static_cast<BufferCursor *>(owner);
  const std::size_t left = cursor->size - cursor->position;
  const std::size_t count = length < left ? length : left;
  if (count == 0) return 0;
  std::memcpy(dst, cursor->data + cursor->position, count);
  cursor->position += count;
  return static_cast<int>(count);
}

int read_from_current_input(void *owner, void *dst, unsigned length) {
  return kvread_bytes(static_cast<kvexecctx *>(owner), dst, length);
}

}  // namespace

int kvblkdecode_from(kvblksource source, std::uint8_t *out, int outlen, const std::uint8_t *key, int keylen) {
  if (outlen < 0 || (outlen > 0 && out == nullptr)) return -1;
  std::uint8_t word[4];
  if (!read_exact(source, word, 4)) return -1;
  const std::int32_t w =
      static_cast<std::int32_t>(static_cast<std::uint32_t>(word[0]) | static_cast<std::uint32_t>(word[1]) << 8 |
                                static_cast<std::uint32_t>(word[2]) << 16 | static_cast<std::uint32_t>(word[3]) << 24);
  std::int64_t remaining = w < 0 ? -static_cast<std::int64_t>(w) : w;
  if (remaining < 3) return -1;

  std::uint8_t last;
  if (!read_exact(source, &last, 1)) return -1;
  const int entries = last + 1;
  std::uint8_t table[256] = {};
  if (!read_exact(source, table, static_cast<unsigned>(entries))) return -1;
  if (key != nullptr && keylen > 0)
    for (int i = 0; i < entries; ++i) table[i] ^= key[i % keylen];
  remaining -= entries + 1;

  BitReader bits(source, remaining);
  const bool prefix = w >= 0;
  const int width = fixed_code_width(entries);
  for (int i = 0; i < outlen; ++i) {
    const int entry = prefix ? read_prefix_code(bits, last) : read_fixed_code(bits, width);
    if (entry < 0) return -1;
    assert(entry < 256);
    out[i] = table[entry];  // entries past the table were cleared to 0
  }
  return outlen;
}

int kvblkdecode_buffer(const std::uint8_t *block, std::size_t size, std::uint8_t *out, int outlen,
                       const std::uint8_t *key, int keylen) {
  BufferCursor cursor{block, block ? size : 0, 0};
  return kvblkdecode_from(kvblksource{read_from_buffer, &cursor}, out, outlen, key, keylen);
}

extern "C" KAVRI_EXPORT int kvblkdecode(kvexecctx *ctx, void *out, int outlen, const void *key, int keylen) {
  return kvblkdecode_from(kvblksource{read_from_current_input, ctx}, static_cast<std::uint8_t *>(out), outlen,
                          static_cast<const std::uint8_t *>(key), keylen);
}
