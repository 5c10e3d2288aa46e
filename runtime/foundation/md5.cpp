// MD5 (RFC 1321): four rounds of sixteen steps over 64-byte blocks, little-endian
// words. Not for: any digest other than MD5.
#include "runtime/foundation/md5.h"

#include <cstring>

namespace {

// Per-step shift amounts, four per round.
constexpr int kShift[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};

// floor(abs(sin(i + 1)) * 2^32).
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

// `n` must stay within 1 to 31, since a shift by 32 is undefined; the amounts in kShift run from 4
// to 23.
std::uint32_t rotate_left(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Assembles the word byte by byte, so neither the host's byte order nor the alignment of `p`
// matters. The casts come before the shifts because a promoted int would overflow at `<< 24`.
std::uint32_t load_le32(const std::uint8_t *p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

void store_le32(std::uint8_t *p, std::uint32_t x) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(x >> (8 * i));
}

// Folds one full block into `state`. The caller's chaining values change only at the end, when the
// worked copies are added to them.
void transform(std::uint32_t state[4], const std::uint8_t block[64]) {
  std::uint32_t words[16];
  for (int i = 0; i < 16; ++i) words[i] = load_le32(block + 4 * i);
  std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (int i = 0; i < 64; ++i) {
    const int round = i / 16;
    std::uint32_t f;
    int word;
    switch (round) {
      case 0:
        f = (b & c) | (~b & d);
        word = i;
        break;
      case 1:
        f = (d & b) | (~d & c);
        // Using `i` instead of the step within the round is harmless, as multiples of 16 vanish in
        // the remainder: i = 16, 17 pick words 1, 6.
        word = (5 * i + 1) % 16;
        break;
      case 2:
        f = b ^ c ^ d;
        word = (3 * i + 5) % 16;
        break;
      default:
        f = c ^ (b | ~d);
        word = (7 * i) % 16;
        break;
    }
    const std::uint32_t next = b + rotate_left(a + f + kSine[i] + words[word], kShift[round][i % 4]);
    a = d;
    d = c;
    c = b;
    b = next;
  }
  state[0] += a;
  state[1] += b;
  state[2] += c;
  state[3] += d;
}

}  // namespace

void kvmd5_init(kvmd5ctx *ctx) {
  ctx->state[0] = 0x67452301;
  ctx->state[1] = 0xefcdab89;
  ctx->state[2] = 0x98badcfe;
  ctx->state[3] = 0x10325476;
  ctx->bits = 0;
  std::memset(ctx->block, 0, sizeof ctx->block);
}

// Input may arrive in pieces of any size: a partial block waits in ctx->block until later bytes
// fill it. With length 0 `data` is not read.
void kvmd5_update(kvmd5ctx *ctx, const void *data, std::size_t length) {
  const auto *bytes = static_cast<const std::uint8_t *>(data);
  // The fill level is derived from the bit count, so it must be read before the count grows.
  std::size_t used = static_cast<std::size_t>((ctx->bits / 8) % 64);
  ctx->bits += static_cast<std::uint64_t>(length) * 8;
  while (length > 0) {
    // With 60 bytes waiting and 10 new ones, 4 complete the block and 6 start the next.
    const std::size_t take = length < 64 - used ? length : 64 - used;
    std::memcpy(ctx->block + used, bytes, take);
    used += take;
    bytes += take;
    length -= take;
    if (used == 64) {
      transform(ctx->state, ctx->block);
      used = 0;
    }
  }
}

// Leaves `ctx` padded and finished; it needs kvmd5_init before another message.
void kvmd5_final(kvmd5ctx *ctx, std::uint8_t digest[KV_MD5_SIZE]) {
  // Saved first, because the padding below goes through kvmd5_update and raises ctx->bits.
  const std::uint64_t bits = ctx->bits;
  static const std::uint8_t kPadding[64] = {0x80};
  const std::size_t used = static_cast<std::size_t>((bits / 8) % 64);
  // Pads to 56 bytes modulo 64, leaving 8 for the length. 3 used bytes take 53, 60 take 60, and 56
  // take a whole 64, the most kPadding holds.
  kvmd5_update(ctx, kPadding, used < 56 ? 56 - used : 120 - used);
  std::uint8_t length[8];
  for (int i = 0; i < 8; ++i) length[i] = static_cast<std::uint8_t>(bits >> (8 * i));
  // These 8 bytes complete the block, so the last transform runs here, before the state is stored.
  kvmd5_update(ctx, length, sizeof length);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, ctx->state[i]);
}
