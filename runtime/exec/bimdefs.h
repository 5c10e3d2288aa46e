// Constants that the BIM writer (compiler) and the BIM reader (runtime) must agree
// on for the trailer digest and the per-file key mask. Both sides include this file;
// nothing here is defined anywhere else.
// Not for: the BIM header layout or the digest itself (runtime/foundation/md5.h).
#ifndef KV_BIMDEFS_H
#define KV_BIMDEFS_H

#include <cstdint>

// The per-file mask: its length, and the mask length that marks it as digested.
inline constexpr int KV_BIM_MASK_SIZE = 17;

// The digest of a file ends with one of these salts, chosen by the low three bits
// of the file's digest salt selector.
inline constexpr int KV_BIM_SALT_COUNT = 8;
inline constexpr int KV_BIM_SALT_SIZE = 8;
inline constexpr std::uint8_t kvbim_digest_salts[KV_BIM_SALT_COUNT][KV_BIM_SALT_SIZE] = {
    {0x4b, 0x61, 0x76, 0x72, 0x69, 0x21, 0x9d, 0x03}, {0xe1, 0x37, 0x5a, 0xc8, 0x0f, 0x92, 0x6b, 0x44},
    {0x18, 0xa5, 0xd3, 0x7e, 0x29, 0xbc, 0x01, 0xf6}, {0x73, 0x0c, 0xee, 0x4d, 0x95, 0x2a, 0xb8, 0x61},
    {0xc6, 0x59, 0x11, 0xfa, 0x83, 0x3e, 0xd7, 0x2c}, {0x2f, 0xd0, 0x84, 0x16, 0x6c, 0xe9, 0x47, 0xbb},
    {0x98, 0x43, 0xbf, 0x62, 0xf1, 0x05, 0x7a, 0xde}, {0x5d, 0xf8, 0x26, 0xab, 0x34, 0xc7, 0x90, 0x0e},
};

inline const std::uint8_t *kvbim_digest_salt(int selector) {
  return kvbim_digest_salts[selector & (KV_BIM_SALT_COUNT - 1)];
}

// Per-file mask and its start position (below KV_BIM_MASK_SIZE), derived from the
// 32-bit value that writer and reader compute from the BIM header: a xorshift
// sequence seeded from the value, so that neighbouring values give unrelated masks.
inline void kvbim_makemask(std::uint32_t value, std::uint8_t mask[KV_BIM_MASK_SIZE], int *start) {
  std::uint32_t x = (value ^ 0x6b617672u) * 0x9e3779b1u;
  if (x == 0) x = 0x2545f491u;  // xorshift never leaves 0
  const auto step = [&x] {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    return x;
  };
  for (int i = 0; i < KV_BIM_MASK_SIZE; ++i) mask[i] = static_cast<std::uint8_t>(step() >> 24);
  *start = static_cast<int>(step() % KV_BIM_MASK_SIZE);
}

#endif
