// Internal side of the 64-bit-key hash maps: the key mixes shared with other
// runtime tables, and the module-interface forms that take an execution context
// first (ignored). The map operations themselves are in kvda_rt.h.
#ifndef KVDA_RUNTIME_FOUNDATION_HASHMAP_H
#define KVDA_RUNTIME_FOUNDATION_HASHMAP_H

#include <cstdint>

#include "kvda_rt.h"

// Thomas Wang's 32-bit integer hash.
inline uint32_t kvhashint32(uint32_t key) {
  key = ~key + (key << 15);
  key ^= key >> 12;
  key *= 5;
  key ^= key >> 4;
  key *= 2057;
  key ^= key >> 16;
  return key;
}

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

// Native-interface slots 114 hmdel, 115 hmset, 116 hmget, 117 hmdump, 127 hmfind.
int kvhmdel_ni(kvexecctx *ctx, kvhashmap *map);
void *kvhmset_ni(kvexecctx *ctx, kvhashmap *map, uint64_t key, void *value, int mode);
void *kvhmget_ni(kvexecctx *ctx, const kvhashmap *map, uint64_t key);
int kvhmdump_ni(kvexecctx *ctx, const kvhashmap *map, uint64_t *keys, void **values, unsigned int max);
void **kvhmfind_ni(kvexecctx *ctx, kvhashmap *map, uint64_t key, int mode);

#endif
