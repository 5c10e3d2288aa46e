// Hash maps from 64-bit keys to pointers, living in memory managers: chained
// buckets, doubled when the load passes one entry per bucket, never shrunk.
// Not for: string keys (lexicons and dictionaries) or locking (the user's job).
#include "runtime/foundation/hashmap.h"

#include <cassert>

#include "kvda_rt.h"
#include "runtime/foundation/kvstate.h"

namespace {

// Keys are hashed to a bucket whose chain is searched through the address of the link rather than
// the entry, so one search serves reading, updating and unlinking. The bucket array is made on the
// first call that needs it, and until then lookups treat the map as empty. Entries and buckets may
// come from different managers, and each block is recycled to the one it came from, with its
// allocation size.
constexpr int kMinBuckets = 16;
constexpr int kMaxBuckets = 1 << 30;  // the count is an int

// Rounds up to a power of two, which bucket_of needs for its mask: 0 gives 16, 100 gives 128, and
// requests above kMaxBuckets stop there.
int initial_bucket_count(unsigned size) {
  int n = kMinBuckets;
  while (static_cast<unsigned>(n) < size && n < kMaxBuckets) n *= 2;
  return n;
}

size_t bucket_bytes(int nbuckets) { return static_cast<size_t>(nbuckets) * sizeof(kvhmentry *); }

kvhmentry **bucket_of(const kvhashmap *map, uint64_t key) {
  // The mask picks a bucket only because nbuckets is a power of two; with 16 buckets it keeps the
  // low four bits of the hash.
  return &map->buckets[kvhashint64(key) & static_cast<uint64_t>(map->nbuckets - 1)];
}

// Cell that links to the entry of `key` (its predecessor's next, or the bucket);
// the cell holds null when the key is absent.
kvhmentry **find_link(const kvhashmap *map, uint64_t key) {
  kvhmentry **link = bucket_of(map, key);
  while (*link != nullptr && (*link)->key != key) link = &(*link)->next;
  return link;
}

void ensure_buckets(kvhashmap *map) {
  if (map->buckets == nullptr)
    map->buckets = static_cast<kvhmentry **>(kvallocmem(map->bucketmm, bucket_bytes(map->nbuckets), KVALLOC_ZERO));
}

// Relinks the existing entries instead of copying them, so value addresses handed out by kvhmfind
// survive growth. The new count and array must be in place before the loop, because bucket_of
// reads both from the map.
void grow(kvhashmap *map) {
  assert(map->nbuckets < kMaxBuckets);
  kvhmentry **old = map->buckets;
  const int oldcount = map->nbuckets;
  map->nbuckets = oldcount * 2;
  map->buckets = static_cast<kvhmentry **>(kvallocmem(map->bucketmm, bucket_bytes(map->nbuckets), KVALLOC_ZERO));
  for (int b = 0; b < oldcount; ++b) {
    for (kvhmentry *e = old[b], *next; e != nullptr; e = next) {
      // Saved first, since e->next is overwritten when the entry joins its new chain.
      next = e->next;
      kvhmentry **head = bucket_of(map, e->key);
      e->next = *head;
      *head = e;
    }
  }
  kvrecyclemem(map->bucketmm, old, bucket_bytes(oldcount));
}

// REQUIRES: bucket array present, key absent.
kvhmentry *insert(kvhashmap *map, uint64_t key, void *value) {
  auto *e = static_cast<kvhmentry *>(kvallocmem(map->entrymm, sizeof(kvhmentry), 0));
  kvhmentry **head = bucket_of(map, key);
  *e = kvhmentry{key, value, *head};
  *head = e;
  // Tested against the count before this entry: with 16 buckets the 17th insertion doubles them to
  // 32.
  const bool full = map->nentries >= map->nbuckets;
  map->nentries++;
  if (full) grow(map);
  return e;
}

// Afterwards *link is the successor, so a caller walking the chain goes on from the same link.
void unlink_and_recycle(kvhashmap *map, kvhmentry **link) {
  kvhmentry *e = *link;
  *link = e->next;
  map->nentries--;
  kvrecyclemem(map->entrymm, e, sizeof(kvhmentry));
}

bool is_empty(const kvhashmap *map) { return map->buckets == nullptr || map->nentries == 0; }

}  // namespace

extern "C" {

kvhashmap *kvhmnew(kvmeman *mm, unsigned int size) {
  auto *map = static_cast<kvhashmap *>(kvallocmem(mm, sizeof(kvhashmap), KVALLOC_ZERO));
  map->bucketmm = mm;
  map->entrymm = mm;
  map->nbuckets = initial_bucket_count(size);
  return map;
}

kvhashmap *kvhmnew_ctx(kvexecctx *ctx, unsigned int size) {
  if (ctx == nullptr) return nullptr;
  kvhashmap *map = kvhmnew(&ctx->model->mem, size);
  // Replaceable here because no bucket array has been allocated yet; entries and the map itself
  // stay with mem.
  map->bucketmm = &ctx->model->mem3;
  return map;
}

// KVHM_REMOVE returns the value removed, KVHM_GETORADD the one already stored if the key exists. A
// null result may mean an absent key or a stored null.
void *kvhmset(kvhashmap *map, uint64_t key, void *value, int mode) {
  if (mode == KVHM_REMOVE) {
    if (map->buckets == nullptr) return nullptr;
    kvhmentry **link = find_link(map, key);
    if (*link == nullptr) return nullptr;
    void *old = (*link)->value;
    unlink_and_recycle(map, link);
    return old;
  }
  ensure_buckets(map);
  kvhmentry *e = *find_link(map, key);
  if (e == nullptr) {
    if (mode == KVHM_UPDATE) return nullptr;
    insert(map, key, value);
    return value;
  }
  if (mode == KVHM_GETORADD) return e->value;
  e->value = value;
  return value;
}

// KVHM_UPDATE only looks up; other modes add a missing key with a null value for the caller to
// fill in. The returned address holds until the entry is removed or the map deleted.
void **kvhmfind(kvhashmap *map, uint64_t key, int mode) {
  if (mode == KVHM_UPDATE) {
    if (is_empty(map)) return nullptr;
    kvhmentry *e = *find_link(map, key);
    return e != nullptr ? &e->value : nullptr;
  }
  ensure_buckets(map);
  kvhmentry *e = *find_link(map, key);
  if (e == nullptr) e = insert(map, key, nullptr);
  return &e->value;
}

void *kvhmget(const kvhashmap *map, uint64_t key) {
  if (is_empty(map)) return nullptr;
  const kvhmentry *e = *find_link(map, key);
  return e != nullptr ? e->value : nullptr;
}

int kvhmdel(kvhashmap *map) {
  if (map == nullptr) return -1;
  if (map->buckets != nullptr) {
    for (int b = 0; b < map->nbuckets; ++b) {
      for (kvhmentry *e = map->buckets[b], *next; e != nullptr; e = next) {
        next = e->next;
        kvrecyclemem(map->entrymm, e, sizeof(kvhmentry));
      }
    }
    kvrecyclemem(map->bucketmm, map->buckets, bucket_bytes(map->nbuckets));
  }
  // entrymm is also the map's own manager, as kvhmnew sets both from mm.
  kvrecyclemem(map->entrymm, map, sizeof(kvhashmap));
  return 0;
}

// The callback answers 0 to keep an entry, -1 to remove it, and anything else to stop with -1,
// earlier removals standing. It must not add keys itself: growth would recycle the array that link
// may point into.
int kvhmenum(kvhashmap *map, void *data, kvhmenumfn fn) {
  if (is_empty(map)) return 0;
  if (fn == nullptr) return map->nentries;
  int index = 0;
  for (int b = 0; b < map->nbuckets; ++b) {
    kvhmentry **link = &map->buckets[b];
    while (*link != nullptr) {
      const int answer = fn(data, index, (*link)->key, (*link)->value);
      if (answer == 0) {
        link = &(*link)->next;
        // Counts kept entries only, so the entry after a removed one gets the same index.
        ++index;
      } else if (answer == -1) {
        unlink_and_recycle(map, link);
      } else {
        return -1;
      }
    }
  }
  return map->nentries;
}

int kvhmdump(const kvhashmap *map, uint64_t *keys, void **values, unsigned int max) {
  if (is_empty(map)) return 0;
  unsigned copied = 0;
  for (int b = 0; b < map->nbuckets && copied < max; ++b) {
    for (const kvhmentry *e = map->buckets[b]; e != nullptr && copied < max; e = e->next, ++copied) {
      if (keys != nullptr) keys[copied] = e->key;
      if (values != nullptr) values[copied] = e->value;
    }
  }
  // The full count, even when max cut the copy: 25 entries with max 10 copy 10 and return 25, so
  // max 0 just asks for the size.
  return map->nentries;
}

}  // extern "C"

int kvhmdel_ni(kvexecctx *, kvhashmap *map) { return kvhmdel(map); }

void *kvhmset_ni(kvexecctx *, kvhashmap *map, uint64_t key, void *value, int mode) {
  return kvhmset(map, key, value, mode);
}

void *kvhmget_ni(kvexecctx *, const kvhashmap *map, uint64_t key) { return kvhmget(map, key); }

int kvhmdump_ni(kvexecctx *, const kvhashmap *map, uint64_t *keys, void **values, unsigned int max) {
  return kvhmdump(map, keys, values, max);
}

void **kvhmfind_ni(kvexecctx *, kvhashmap *map, uint64_t key, int mode) { return kvhmfind(map, key, mode); }
