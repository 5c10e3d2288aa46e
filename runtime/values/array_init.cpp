// Arrays: bulk initialisation (the pool of entries collected between kvbeginarrinit and
// kvendarrinit and turned into dense or sorted dynamic storage at the end), the
// initialisation of an array from a list of values, and the enumeration of index
// tuples and of existing cells.
// Not for the storages themselves (array_core.cpp, array_sparse.cpp).
#include <algorithm>
#include <cassert>
#include <cstring>
#include <vector>

#include "runtime/foundation/poison.h"
#include "runtime/values/arrays.h"

namespace {

constexpr uint64_t kvpoolbytes = 131072;
// A sorting pool doubles up to this size before it starts flushing: fewer flushes
// make fewer walks through the lists.
constexpr uint64_t kvpoolmaxbytes = 4 << 20;
constexpr uint64_t kvpoolhdrbytes = 64;

// One block of the pool; the tuples and the values follow in the same block.
struct kvpool {
  uint32_t count;
  uint32_t cap;
  int32_t kind;  // 1: dynamic array, flushed when full; 0: pending array, grows
  void *saved;   // the array's storage when the pool was made
  int32_t *tuples;
  char *values;
  kvpool *newer;
  kvpool *older;
  uint64_t bytes;  // size of this block
};
static_assert(sizeof(kvpool) <= kvpoolhdrbytes);

int kvpoolcellsize(const kvarray *a) { return kvarrcellsize(kvarrbase(a)); }

// Sanitizer builds: the entries from the count to the capacity are nobody's.
void kvpoolmark(const kvarray *a, const kvpool *p) {
  const uint64_t tb = 4 * static_cast<uint64_t>(a->nbdim), cs = static_cast<uint64_t>(kvpoolcellsize(a));
  kvunpoison(p->tuples, p->count * tb);
  kvpoison(reinterpret_cast<const char *>(p->tuples) + p->count * tb, (p->cap - p->count) * tb);
  kvunpoison(p->values, p->count * cs);
  kvpoison(p->values + p->count * cs, (p->cap - p->count) * cs);
}

kvpool *kvnewpool(kvarray *a, int kind, void *saved, uint64_t bytes = kvpoolbytes) {
  auto *p = static_cast<kvpool *>(kvallocmem(kvarrmem(a), bytes, 0));
  int cs = kvpoolcellsize(a);
  p->bytes = bytes;
  p->count = 0;
  p->cap = static_cast<uint32_t>((bytes - kvpoolhdrbytes) / (4 * static_cast<uint64_t>(a->nbdim) + cs));
  p->kind = kind;
  p->saved = saved;
  p->tuples = reinterpret_cast<int32_t *>(reinterpret_cast<char *>(p) + kvpoolhdrbytes);
  uintptr_t vals = reinterpret_cast<uintptr_t>(p->tuples + static_cast<uint64_t>(p->cap) * a->nbdim);
  p->values = reinterpret_cast<char *>((vals + 7) & ~uintptr_t{7});
  assert(p->values + static_cast<uint64_t>(p->cap) * cs <= reinterpret_cast<char *>(p) + bytes);
  p->newer = p->older = nullptr;
  kvpoison(p->tuples, bytes - kvpoolhdrbytes);  // with the gaps around the values
  kvpoolmark(a, p);
  return p;
}

inline kvpool *kvpoolof(const kvarray *a) { return a->row == KVARR_INIT ? static_cast<kvpool *>(a->storage) : nullptr; }

kvpool *kvoldest(kvpool *p) {
  while (p->older) p = p->older;
  return p;
}

void *kvpoolvalue(const kvarray *a, kvpool *p, uint32_t i) {
  return p->values + static_cast<uint64_t>(i) * kvpoolcellsize(a);
}

void kvpoolrelobjs(kvexecctx *ctx, kvarray *a, kvpool *p) {
  for (uint32_t i = 0; kvarrhasobjs(a) && i < p->count; i++)
    kvarrdelobj(ctx, a, *static_cast<void **>(kvpoolvalue(a, p, i)));
  p->count = 0;
  kvpoolmark(a, p);
}

// Gives back every pool block (releasing pooled objects) and restores the saved storage.
void kvfreepool(kvexecctx *ctx, kvarray *a) {
  kvpool *p = kvoldest(static_cast<kvpool *>(a->storage));
  a->storage = p->saved;
  while (p) {
    kvpool *newer = p->newer;
    kvpoolrelobjs(ctx, a, p);
    kvrecyclemem(kvarrmem(a), p, p->bytes);
    p = newer;
  }
}

// Gives a pooled object's content to the object already in its cell.
int kvmergeobj(kvexecctx *ctx, kvarray *a, void *cellobj, void *pooled) {
  int st = 0;
  if (kvarrbase(a) != KV_TYP_MPVAR) {
    kvutype *ut = a->elemtype;
    st = ut && ut->copy && ut->copy(ctx, kvutypectx(ut), cellobj, pooled, kvtypendx(a->type, 0));
  }
  kvarrdelobj(ctx, a, pooled);
  return st;
}

// Inserts the entries of a full or final kind 1 pool into the dynamic storage.
int kvflushpool(kvexecctx *ctx, kvarray *a) {
  kvpool *p = kvpoolof(a);
  if (!p || p->kind != 1 || p->older || p->newer) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR, "flushpool", "invalid pool");
    return 1;
  }
  if (p->count == 0) return 0;
  uint32_t savedtype = a->type;
  bool objs = kvarrhasobjs(a);
  if (objs) a->type = (a->type & ~static_cast<uint32_t>(KV_TYP_BASEMASK)) | KV_TYP_STRING;
  a->storage = p->saved;
  int n = a->nbdim;
  std::vector<uint32_t> order(p->count);
  for (uint32_t i = 0; i < p->count; i++) order[i] = i;
  bool sorted = true;
  for (uint32_t i = 1; i < p->count && sorted; i++)
    sorted = KVDAcmpindices(n, p->tuples + (i - 1) * n, p->tuples + i * n) <= 0;
  if (!sorted)
    std::stable_sort(order.begin(), order.end(), [p, n](uint32_t x, uint32_t y) {
      return KVDAcmpindices(n, p->tuples + x * n, p->tuples + y * n) < 0;
    });
  int st = 0;
  for (uint32_t i : order) {
    void *place = kvarrmethods[KVARR_DYN].foc(ctx, a, p->tuples + static_cast<uint64_t>(i) * n);
    void *v = kvpoolvalue(a, p, i);
    if (!place) st = 1;
    if (!objs) {
      if (place) std::memcpy(place, v, kvarrcellsize(kvtwbase(savedtype)));
      continue;
    }
    void *pooled = *static_cast<void **>(v);
    auto *cell = static_cast<void **>(place);
    if (st) {
      kvarrdelobj(ctx, a, pooled);
    } else if (!*cell) {
      *cell = pooled;
    } else {
      a->type = savedtype;
      st = kvmergeobj(ctx, a, *cell, pooled);
      a->type = (a->type & ~static_cast<uint32_t>(KV_TYP_BASEMASK)) | KV_TYP_STRING;
    }
  }
  a->type = savedtype;
  p->saved = a->storage;
  a->storage = p;
  p->count = 0;
  kvpoolmark(a, p);
  return st;
}

// Builds the dense vector of a pending array from its kind 0 pool: 0 or 11.
int kvpooltodense(kvexecctx *ctx, kvarray *a) {
  for (int d = 0; d < a->nbdim; d++) kvfinalset(ctx, a->sets[d]);
  uint32_t n;
  if (!kvarrproduct(ctx, a, &n, true)) return KV_ST_REPORTED;
  kvpool *p = kvoldest(static_cast<kvpool *>(a->storage));
  uint32_t base = kvarrbase(a);
  bool objs = kvarrhasobjs(a);
  char *vec = nullptr;
  if (n > 0) {
    uint64_t bytes = kvarrdensebytes(objs ? KV_TYP_STRING : base, n);
    vec = static_cast<char *>(kvallocmem(kvarrmem(a), bytes, KVALLOC_ZERO | KVALLOC_QUIET));
    if (!vec) {
      kverror(ctx, KVMSG_4_NOT_ENOUGH_MEMORY);
      return KV_ST_REPORTED;
    }
  }
  uint32_t stored = 0;
  int cs = kvarrcellsize(base);
  int st = 0;
  while (p) {
    for (uint32_t i = 0; i < p->count; i++) {
      const int *t = p->tuples + static_cast<uint64_t>(i) * a->nbdim;
      void *v = kvpoolvalue(a, p, i);
      if (!vec || !kvarrinrange(a, t)) continue;  // released with the pool
      char *cell = vec + static_cast<uint64_t>(kvarroffset(a, t)) * cs;
      auto **objcell = reinterpret_cast<void **>(cell);
      if (objs && *objcell) {
        if (!st)
          st = kvmergeobj(ctx, a, *objcell, *static_cast<void **>(v)) ? KV_ST_REPORTED : 0;
        else
          kvarrdelobj(ctx, a, *static_cast<void **>(v));
      } else {
        std::memcpy(cell, v, cs);
        stored++;
      }
      if (objs) *static_cast<void **>(v) = nullptr;
    }
    kvpool *newer = p->newer;
    kvpoolrelobjs(ctx, a, p);
    if (newer) {
      newer->older = nullptr;
      newer->saved = p->saved;
      kvrecyclemem(kvarrmem(a), p, p->bytes);
    } else {
      a->storage = p;
    }
    p = newer;
  }
  if (st) {
    // The objects moved into the vector go with it.
    for (uint32_t k = 0; objs && k < n; k++) kvarrdelobj(ctx, a, reinterpret_cast<void **>(vec)[k]);
    if (vec) kvrecyclemem(kvarrmem(a), vec, kvarrdensebytes(objs ? KV_TYP_STRING : base, n));
    return st;
  }
  kvfreepool(ctx, a);
  a->storage = vec;
  a->count = n;
  if (objs && stored < n && a->elemtype && a->elemtype->create) {
    auto **cells = reinterpret_cast<void **>(vec);
    for (uint32_t k = 0; k < n; k++)
      if (!cells[k]) cells[k] = kvarrnewobj(ctx, a);
  }
  a->type &= ~KVARR_STOREMASK;
  kvarrinstall(a, KVARR_DENSE);
  return 0;
}

// A sorting pool of twice the size holding the same entries.
kvpool *kvgrowpool(kvarray *a, kvpool *p) {
  kvpool *q = kvnewpool(a, 1, p->saved, p->bytes * 2);
  q->count = p->count;
  kvpoolmark(a, q);
  std::memcpy(q->tuples, p->tuples, 4 * static_cast<uint64_t>(p->count) * a->nbdim);
  std::memcpy(q->values, p->values, static_cast<uint64_t>(p->count) * kvpoolcellsize(a));
  kvrecyclemem(kvarrmem(a), p, p->bytes);
  return q;
}

}  // namespace

void kvarrdroppool(kvexecctx *ctx, kvarray *a) {
  if (a->row != KVARR_INIT) return;
  kvfreepool(ctx, a);
  kvarrinstall(a, kvarrstore(a) == KVARR_STDYN ? KVARR_DYN : KVARR_PENDING);
}

void *kvpoolappend(kvexecctx *ctx, kvarray *a, const int *t) {
  if (!kvarrwiden(ctx, a, t)) return nullptr;
  auto *p = static_cast<kvpool *>(a->storage);
  if (p->count == p->cap) {
    if (p->kind == 1 && p->bytes < kvpoolmaxbytes) {
      a->storage = p = kvgrowpool(a, p);
    } else if (p->kind == 1) {
      if (kvflushpool(ctx, a)) return nullptr;
    } else {
      kvpool *q = kvnewpool(a, 0, nullptr);
      q->older = p;
      p->newer = q;
      a->storage = p = q;
    }
  }
  uint32_t i = p->count;
  kvunpoison(p->tuples + static_cast<uint64_t>(i) * a->nbdim, 4 * static_cast<size_t>(a->nbdim));
  kvunpoison(kvpoolvalue(a, p, i), static_cast<size_t>(kvpoolcellsize(a)));
  std::memcpy(p->tuples + static_cast<uint64_t>(i) * a->nbdim, t, 4 * static_cast<size_t>(a->nbdim));
  void *v = kvpoolvalue(a, p, i);
  std::memset(v, 0, kvpoolcellsize(a));
  if (!kvarrhasobjs(a)) {
    p->count++;
    return v;
  }
  void *obj = kvarrnewobj(ctx, a);
  if (!obj) return nullptr;
  *static_cast<void **>(v) = obj;
  p->count++;
  return obj;
}

int kvpoolfind(kvexecctx *ctx, kvarray *, const int *, kvvalue *) {
  kverror(ctx, KVMSG_2_GENERAL_ERROR, "getarrval", "not autorised during init");
  return 1;
}

namespace {

bool kvhasdynset(const kvarray *a) {
  for (int d = 0; d < a->nbdim; d++)
    if (kvsetisdynamic(a->sets[d])) return true;
  return false;
}

}  // namespace

extern "C" {

KAVRI_EXPORT int kvbeginarrinit(kvexecctx *ctx, kvarray *a) {
  if (kvarrisshared(a)) {
    kverror(ctx, KVMSG_1020_OPERATION_NOT_PERMITTED_SHARED, "init");
    return KV_ST_REPORTED;
  }
  if (a->row == KVARR_BLOCK) kvarrsetfinalised(a);
  if (a->row == KVARR_PENDING) {
    if (!kvhasdynset(a)) return kvarrtodense(ctx, a);
    if (a->storage || !(ctx->flags & KVCTX_AUTOFINAL)) {
      kvarrinstall(a, KVARR_BLOCK);
      kvarrregdyn(ctx, a);
      return 0;
    }
    a->storage = kvnewpool(a, 0, nullptr);
    kvarrinstall(a, KVARR_INIT);
    return 0;
  }
  if (a->row == KVARR_DYN && (ctx->flags & KVCTX_DYNIDXSORT)) {
    a->storage = kvnewpool(a, 1, a->storage);
    kvarrinstall(a, KVARR_INIT);
  }
  return 0;
}

KAVRI_EXPORT int kvendarrinit(kvexecctx *ctx, kvarray *a, int status) {
  auto *p = kvpoolof(a);
  if (!p) return status;
  if (status == 0 && p->kind == 0) {
    int st = kvpooltodense(ctx, a);
    if (st == 0) return 0;
    status = st;
  } else if (status == 0 && kvflushpool(ctx, a)) {
    status = KV_ST_REPORTED;
  }
  kvarrdroppool(ctx, a);
  return status;
}

}  // extern "C"

// ---- Enumeration ----

namespace {

// Odometer step over the sets' ranges: 0, or 1 after the last tuple.
int kvodometer(const kvarray *a, int *t) {
  for (int d = a->nbdim; d-- > 0;) {
    const kvset *s = a->sets[d];
    if (static_cast<int64_t>(t[d]) + 1 < static_cast<int64_t>(s->first) + s->size) {
      t[d]++;
      return 0;
    }
    t[d] = s->first;
  }
  return 1;
}

bool kvanyempty(const kvarray *a) {
  for (int d = 0; d < a->nbdim; d++)
    if (a->sets[d]->size == 0) return true;
  return false;
}

}  // namespace

extern "C" {

KAVRI_EXPORT int KVDAgetfirstarrentry(kvarray *a, int *t) {
  if (kvanyempty(a)) return 1;
  for (int d = 0; d < a->nbdim; d++) t[d] = a->sets[d]->first;
  return 0;
}

KAVRI_EXPORT int KVDAgetlastarrentry(kvarray *a, int *t) {
  if (kvanyempty(a)) return 1;
  for (int d = 0; d < a->nbdim; d++) t[d] = kvsetlast(a->sets[d]);
  return 0;
}

KAVRI_EXPORT int KVDAgetnextarrentry(kvarray *a, int *t) { return kvodometer(a, t); }

KAVRI_EXPORT int KVDAgetfirstarrtruentry(kvarray *a, int *t) {
  switch (kvarrstore(a)) {
    case KVARR_STHASH:
      return kvhashnext(a, t, true);
    case KVARR_STDYN:
      return kvdynnext(a, t, true);
    case KVARR_STDENSE:
      if (a->count == 0) return 1;
      [[fallthrough]];
    default:
      return KVDAgetfirstarrentry(a, t);
  }
}

KAVRI_EXPORT int KVDAgetnextarrtruentry(kvarray *a, int *t) {
  switch (kvarrstore(a)) {
    case KVARR_STHASH:
      return kvhashnext(a, t, false);
    case KVARR_STDYN:
      return kvdynnext(a, t, false);
    default:
      return kvodometer(a, t);
  }
}

namespace {

// The chain advances the free dimensions from the last to the first: index order.
bool kvchaindescends(const int *chain, int n) {
  for (int prev = n, d = chain[n]; d >= 0; prev = d, d = chain[d])
    if (d >= prev) return false;
  return true;
}

}  // namespace

// Next tuple with the dimensions outside mask fixed; chain orders the free dimensions
// (chain[nbdim] advances first, chain[d] when d wraps, -1 ends).
KAVRI_EXPORT int kvnextarrndx(kvarray *a, int *t, int mask, const int *chain) {
  int n = a->nbdim;
  if (kvarrstore(a) == KVARR_STHASH) {
    int lead = 0;
    while (lead < n && !(mask & (1 << lead))) lead++;
    kvtuplebuf fixed(n);
    std::copy(t, t + n, fixed.data());
    while (kvhashnext(a, t, false) == 0) {
      bool match = true;
      for (int d = 0; d < n && match; d++) {
        if (mask & (1 << d)) continue;
        match = t[d] == fixed[d];
        if (!match && d < lead) return 1;
      }
      if (match) return 0;
    }
    return 1;
  }
  if (kvarrstore(a) == KVARR_STDYN && kvchaindescends(chain, n)) return kvdynnextmasked(a, t, mask);
  for (;;) {
    int d = chain[n];
    for (;;) {
      if (d < 0) return 1;
      const kvset *s = a->sets[d];
      if (static_cast<int64_t>(t[d]) + 1 < static_cast<int64_t>(s->first) + s->size) {
        t[d]++;
        break;
      }
      t[d] = s->first;
      d = chain[d];
    }
    if (kvarrstore(a) != KVARR_STDYN || kvexistsarrcell(a, t)) return 0;
  }
}

}  // extern "C"

// ---- Initialisation from a list of values (internal function 21) ----

namespace {

// Stores value k of a constant block or of the stack into a cell place.
int kvinitcell(kvexecctx *ctx, kvarray *a, void *place, const char *block, const kvslot *slot) {
  uint32_t base = kvarrbase(a);
  kvvalue v{};
  if (block) {
    if (base > KV_TYP_BOOL) {
      kverror(ctx, KVMSG_2_GENERAL_ERROR_WRONG_TYPE, "scinitarr");
      return KV_ST_REPORTED;
    }
    std::memcpy(&v, block, base == KV_TYP_REAL || base == KV_TYP_STRING ? 8 : 4);
  } else {
    std::memcpy(&v, slot, 8);
  }
  if (!kvarrhasobjs(a)) {
    kvarrwritecell(base, place, &v);
    return 0;
  }
  kvutype *ut = a->elemtype;
  if (!ut || !ut->copy || ut->copy(ctx, kvutypectx(ut), place, v.p, kvtypendx(a->type, 0))) return KV_ST_REPORTED;
  return 0;
}

}  // namespace

// Stack, from the top: array, count n, one start index per dimension when n > 0
// (dimension 0 nearest the top), a constant block or null, and n values when null.
int kvif_arrinitvals(kvexecctx *ctx) {
  kvslot *sp = ctx->sp;
  auto *a = static_cast<kvarray *>(sp[0].p);
  int n = static_cast<int>(sp[-1].i);
  if (!a || n == 0) {
    kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "array");
    return KV_ST_REPORTED;
  }
  if (kvarrisshared(a)) {
    kverror(ctx, KVMSG_1020_OPERATION_NOT_PERMITTED_SHARED, "init");
    return KV_ST_REPORTED;
  }
  kvtuplebuf t(a->nbdim);
  kvslot *next = sp - 2;
  if (n < 0) {
    n = -n;
    bool empty = false;
    for (int d = 0; d < a->nbdim; d++) {
      empty = empty || a->sets[d]->size == 0;
      t[d] = empty ? 1 : a->sets[d]->first;
    }
  } else {
    for (int d = 0; d < a->nbdim; d++) t[d] = static_cast<int>((next--)->i);
  }
  const char *block = static_cast<const char *>(next->p);
  kvslot *values = next - 1;
  kvslot *bottom = block ? next : next - n;
  if (a->nbdim == 1 && kvsetisdynamic(a->sets[0]) && !kvsetishashed(a->sets[0])) {
    int lastndx = t[0] + n - 1;
    if (!a->foc(ctx, a, &lastndx)) return KV_ST_REPORTED;
  }
  uint32_t base = kvarrbase(a);
  int bw = base == KV_TYP_REAL || base == KV_TYP_STRING ? 8 : 4;
  int st = 0;
  for (int k = 0; k < n; k++) {
    void *place = a->foc(ctx, a, t.data());
    if (!place) {
      st = KV_ST_REPORTED;
      break;
    }
    st = kvinitcell(ctx, a, place, block ? block + static_cast<int64_t>(k) * bw : nullptr, values - k);
    if (st) break;
    if (k < n - 1 && KVDAgetnextarrentry(a, t.data())) {
      kverror(ctx, KVMSG_1009_TOO_MANY_INITIALIZERS);
      st = KV_ST_REPORTED;
      break;
    }
  }
  ctx->sp = bottom - 1;
  return st;
}

// The array's own dynamic flag is the hashmap store bit, so the store tests cover it.
static_assert((KV_TYP_DYNAMIC & KVARR_STOREMASK) == KVARR_STHASH);

bool kvarrseqwrite(uint32_t tw, const kvarray *a) {
  if ((tw & KV_TYP_DYNAMIC) || kvarrstore(a) == KVARR_STHASH || kvarrstore(a) == KVARR_STDYN) return false;
  for (int k = 0; k < a->nbdim; k++)
    if (kvsetishashed(a->sets[k])) return false;
  return true;
}

bool kvarrfollows(const int *prev, const int *cur, int n) {
  assert(n >= 1);
  for (int k = 0; k + 1 < n; k++)
    if (prev[k] != cur[k]) return false;
  return cur[n - 1] == prev[n - 1] + 1;
}
