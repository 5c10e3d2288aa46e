// Internal side of the 64-bit-key hash maps: the key mix shared with other
// runtime tables. The map operations themselves are in kvda_rt.h.
#ifndef KVDA_RUNTIME_FOUNDATION_HASHMAP_H
#define KVDA_RUNTIME_FOUNDATION_HASHMAP_H

#include <cstdint>

// Thomas Wang's 64-bit to 32-bit integer hash, kept in 64 bits.
inline uint64_t kvhashint64(uint64_t key) {
  uint64_t h = ~key + (key << 18);
  h ^= h >> 31;
  h *= 21;
  h ^= h >> 11;
  h *= 65;
  h ^= h >> 22;
  return h;
}

#endif
