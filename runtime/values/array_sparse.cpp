// Arrays: the three sparse storages with their access methods. Hashmap storage (keys
// of one or two indices, or interned index tuples), dynamic storage (one sorted list
// per dimension, walked with cursors, or with fingers once shared) and block storage
// (chains of contiguous blocks per dimension), with removal, clearing, the conversion
// of block storage to dense storage and the memory accounting.
// Not for dense storage or the record (array_core.cpp).
#include <algorithm>
#include <cassert>
#include <cstring>

#include "runtime/foundation/hashmap.h"
#include "runtime/values/arrays.h"

namespace {

// ---- Hashmap storage ----

struct kvhashnode {
  uint64_t key;
  kvhashnode *next;
  kvvalue val;
};

struct kvhashhdr {
  uint32_t nbuckets;
  int32_t cursor;
  kvhashnode **buckets;
  uint64_t *sorted;
  uint64_t sortedbytes;
};
static_assert(sizeof(kvhashhdr) == 32 && sizeof(kvhashnode) == 24);

// Interned index tuple of three or more indices, shared by a model's hashmap arrays.
struct kvituple {
  int32_t nbdim;
  int32_t nref;
  uint64_t hash;
  kvituple *next;
  int32_t ndx[];
};

inline kvhashhdr *kvhdr(const kvarray *a) { return static_cast<kvhashhdr *>(a->storage); }

inline uint64_t kvmix(uint64_t k) { return kvhashint64(k); }

uint64_t kvpair(int lo, int hi) {
  return static_cast<uint32_t>(lo) | static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32;
}

uint64_t kvtuplehash(const int *t, int n) {
  uint64_t h = 0;
  if (n & 1) h = kvmix(static_cast<uint64_t>(static_cast<int64_t>(t[--n])));
  for (int i = 0; i < n; i += 2) h = kvmix(h ^ kvpair(t[i], t[i + 1]));
  return h;
}

uint64_t kvituplebytes(int nbdim) { return sizeof(kvituple) + 4 * static_cast<uint64_t>(nbdim); }

kvituple *kvlookuptuple(const kvmodel *m, const int *t, int n, uint64_t h) {
  if (!m->idxtuples.nbuckets) return nullptr;
  auto *b = static_cast<kvituple *>(m->idxtuples.buckets[h & (m->idxtuples.nbuckets - 1)]);
  for (; b; b = b->next)
    if (b->hash == h && b->nbdim == n && std::memcmp(b->ndx, t, 4 * static_cast<size_t>(n)) == 0) return b;
  return nullptr;
}

void kvtuplebuckets(kvmodel *m, uint32_t nb) {
  auto **nbk = static_cast<void **>(kvallocmem(&m->mem3, nb * sizeof(void *), KVALLOC_ZERO));
  for (uint32_t k = 0; k < m->idxtuples.nbuckets; k++) {
    for (auto *t = static_cast<kvituple *>(m->idxtuples.buckets[k]); t;) {
      kvituple *next = t->next;
      t->next = static_cast<kvituple *>(nbk[t->hash & (nb - 1)]);
      nbk[t->hash & (nb - 1)] = t;
      t = next;
    }
  }
  if (m->idxtuples.buckets) kvrecyclemem(&m->mem3, m->idxtuples.buckets, m->idxtuples.nbuckets * sizeof(void *));
  m->idxtuples.buckets = nbk;
  m->idxtuples.nbuckets = nb;
}

kvituple *kvinterntuple(kvmodel *m, const int *t, int n, uint64_t h) {
  if (kvituple *old = kvlookuptuple(m, t, n, h)) {
    old->nref++;
    return old;
  }
  if (!m->idxtuples.nbuckets) kvtuplebuckets(m, 64);
  if (m->idxtuples.ntuples >= m->idxtuples.nbuckets) kvtuplebuckets(m, m->idxtuples.nbuckets * 2);
  auto *u = static_cast<kvituple *>(kvallocmem(&m->mem, kvituplebytes(n), 0));
  u->nbdim = n;
  u->nref = 1;
  u->hash = h;
  std::memcpy(u->ndx, t, 4 * static_cast<size_t>(n));
  void **bucket = &m->idxtuples.buckets[h & (m->idxtuples.nbuckets - 1)];
  u->next = static_cast<kvituple *>(*bucket);
  *bucket = u;
  m->idxtuples.ntuples++;
  return u;
}

void kvreltuple(kvmodel *m, kvituple *u) {
  if (--u->nref > 0) return;
  for (void **link = &m->idxtuples.buckets[u->hash & (m->idxtuples.nbuckets - 1)]; *link;
       link = reinterpret_cast<void **>(&static_cast<kvituple *>(*link)->next)) {
    if (*link != u) continue;
    *link = u->next;
    break;
  }
  m->idxtuples.ntuples--;
  kvrecyclemem(&m->mem, u, kvituplebytes(u->nbdim));
}

const kvituple *kvkeytuple(uint64_t key) { return reinterpret_cast<const kvituple *>(key); }

uint64_t kvkeyhash(const kvarray *a, uint64_t key) {
  if (a->nbdim > 2) return kvkeytuple(key)->hash;
  if (a->nbdim == 1) return kvmix(static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(key))));
  return kvmix(key);
}

// Key and hash of a tuple without interning; false when a long tuple is not interned.
bool kvfindkey(const kvarray *a, const int *t, uint64_t *key, uint64_t *h) {
  *h = kvtuplehash(t, a->nbdim);
  if (a->nbdim == 1)
    *key = static_cast<uint32_t>(t[0]);
  else if (a->nbdim == 2)
    *key = kvpair(t[0], t[1]);
  else if (const kvituple *u = kvlookuptuple(a->model, t, a->nbdim, *h))
    *key = reinterpret_cast<uintptr_t>(u);
  else
    return false;
  return true;
}

kvhashnode **kvhashlink(const kvarray *a, const int *t) {
  kvhashhdr *hh = kvhdr(a);
  uint64_t key, h;
  if (!hh || !hh->nbuckets || !kvfindkey(a, t, &key, &h)) return nullptr;
  for (kvhashnode **link = &hh->buckets[h & (hh->nbuckets - 1)]; *link; link = &(*link)->next)
    if ((*link)->key == key) return link;
  return nullptr;
}

void kvhashgrow(kvarray *a, uint32_t nb) {
  kvhashhdr *hh = kvhdr(a);
  auto **nbk = static_cast<kvhashnode **>(kvallocmem(kvarrtabmem(a), nb * sizeof(void *), KVALLOC_ZERO));
  for (uint32_t k = 0; k < hh->nbuckets; k++) {
    for (kvhashnode *n = hh->buckets[k]; n;) {
      kvhashnode *next = n->next;
      kvhashnode **b = &nbk[kvkeyhash(a, n->key) & (nb - 1)];
      n->next = *b;
      *b = n;
      n = next;
    }
  }
  if (hh->buckets) kvrecyclemem(kvarrtabmem(a), hh->buckets, hh->nbuckets * sizeof(void *));
  hh->buckets = nbk;
  hh->nbuckets = nb;
  hh->cursor = 0;
}

void *kvhashplace(kvexecctx *ctx, kvarray *a, kvhashnode *n) {
  if (!kvarrhasobjs(a)) return &n->val;
  if (!n->val.p) n->val.p = kvarrnewobj(ctx, a);
  return n->val.p;
}

void kvhashrelnode(kvexecctx *ctx, kvarray *a, kvhashnode *n) {
  if (a->nbdim > 2) kvreltuple(a->model, reinterpret_cast<kvituple *>(n->key));
  if (kvarrhasobjs(a)) kvarrdelobj(ctx, a, n->val.p);
  kvrecyclemem(kvarrmem(a), n, sizeof *n);
}

int kvcmpkeys(int nbdim, uint64_t x, uint64_t y) {
  int tx[2], ty[2];
  const int *px = tx, *py = ty;
  if (nbdim > 2) {
    px = kvkeytuple(x)->ndx;
    py = kvkeytuple(y)->ndx;
  } else {
    tx[0] = static_cast<int32_t>(x);
    tx[1] = static_cast<int32_t>(x >> 32);
    ty[0] = static_cast<int32_t>(y);
    ty[1] = static_cast<int32_t>(y >> 32);
  }
  for (int d = 0; d < nbdim; d++)
    if (px[d] != py[d]) return px[d] < py[d] ? -1 : 1;
  return 0;
}

int kvcmptuplekey(const kvarray *a, const int *t, uint64_t key) {
  int k[2];
  const int *pk = k;
  if (a->nbdim > 2) {
    pk = kvkeytuple(key)->ndx;
  } else {
    k[0] = static_cast<int32_t>(key);
    k[1] = static_cast<int32_t>(key >> 32);
  }
  for (int d = 0; d < a->nbdim; d++)
    if (t[d] != pk[d]) return t[d] < pk[d] ? -1 : 1;
  return 0;
}

}  // namespace

bool kvhashdropsorted(kvarray *a) {
  kvhashhdr *hh = kvhdr(a);
  if (!hh || !hh->sorted) return false;
  kvrecyclemem(kvarrtabmem(a), hh->sorted, hh->sortedbytes);
  hh->sorted = nullptr;
  hh->sortedbytes = 0;
  hh->cursor = 0;
  return true;
}

const uint64_t *kvhashsorted(kvarray *a) {
  kvhashhdr *hh = kvhdr(a);
  if (!hh || a->count == 0) return nullptr;
  if (hh->sorted) return hh->sorted;
  hh->sortedbytes = 8 * static_cast<uint64_t>(a->count);
  hh->sorted = static_cast<uint64_t *>(kvallocmem(kvarrtabmem(a), hh->sortedbytes, 0));
  uint32_t k = 0;
  for (uint32_t b = 0; b < hh->nbuckets; b++)
    for (kvhashnode *n = hh->buckets[b]; n; n = n->next) hh->sorted[k++] = n->key;
  assert(k == a->count);
  int nbdim = a->nbdim;
  std::sort(hh->sorted, hh->sorted + k, [nbdim](uint64_t x, uint64_t y) { return kvcmpkeys(nbdim, x, y) < 0; });
  hh->cursor = 0;
  return hh->sorted;
}

void kvhashkeytuple(const kvarray *a, uint64_t key, int *tuple) {
  if (a->nbdim > 2) {
    std::memcpy(tuple, kvkeytuple(key)->ndx, 4 * static_cast<size_t>(a->nbdim));
    return;
  }
  tuple[0] = static_cast<int32_t>(key);
  if (a->nbdim == 2) tuple[1] = static_cast<int32_t>(key >> 32);
}

// Next stored key after *tuple in ascending order (the first with first): 0, or 1.
int kvhashnext(kvarray *a, int *tuple, bool first) {
  const uint64_t *keys = kvhashsorted(a);
  if (!keys) return 1;
  kvhashhdr *hh = kvhdr(a);
  uint32_t n = a->count;
  uint32_t c = first ? 0 : static_cast<uint32_t>(hh->cursor);
  if (!first) {
    if (c >= n) c = n - 1;
    bool belowc = kvcmptuplekey(a, tuple, keys[c]) < 0;
    if (!(belowc && (c == 0 || kvcmptuplekey(a, tuple, keys[c - 1]) >= 0))) {
      if (belowc) c = 0;
      while (c < n && kvcmptuplekey(a, tuple, keys[c]) >= 0) c++;
      if (c == n) return 1;
    }
  }
  hh->cursor = static_cast<int32_t>(c);
  kvhashkeytuple(a, keys[c], tuple);
  return 0;
}

kvvalue *kvhashslot(const kvarray *a, const int *tuple) {
  kvhashnode **link = kvhashlink(a, tuple);
  return link ? &(*link)->val : nullptr;
}

void *kvhashfoc(kvexecctx *ctx, kvarray *a, const int *t) {
  if (!kvarrwiden(ctx, a, t)) return nullptr;
  if (kvhashnode **link = kvhashlink(a, t)) return kvhashplace(ctx, a, *link);
  kvhashhdr *hh = kvhdr(a);
  if (!hh->nbuckets) kvhashgrow(a, 16);
  kvhashdropsorted(a);
  auto *n = static_cast<kvhashnode *>(kvallocmem(kvarrmem(a), sizeof(kvhashnode), KVALLOC_ZERO));
  uint64_t h = kvtuplehash(t, a->nbdim);
  if (a->nbdim == 1)
    n->key = static_cast<uint32_t>(t[0]);
  else if (a->nbdim == 2)
    n->key = kvpair(t[0], t[1]);
  else
    n->key = reinterpret_cast<uintptr_t>(kvinterntuple(a->model, t, a->nbdim, h));
  kvhashnode **b = &hh->buckets[h & (hh->nbuckets - 1)];
  n->next = *b;
  *b = n;
  if (a->count++ >= hh->nbuckets) kvhashgrow(a, hh->nbuckets * 2);
  return kvhashplace(ctx, a, n);
}

int kvhashfind(kvexecctx *ctx, kvarray *a, const int *t, kvvalue *out) {
  if (!kvarrcheckrange(ctx, a, t, true)) return KV_ST_REPORTED;
  const kvvalue *v = kvhashslot(a, t);
  if (kvarrbase(a) == KV_TYP_INT || kvarrbase(a) == KV_TYP_BOOL)
    out->i = v ? v->i : 0;
  else
    out->p = v ? v->p : nullptr;
  return 0;
}

void *kvhashsharedfoc(kvexecctx *ctx, kvarray *a, const int *t) {
  if (!kvarrwiden(ctx, a, t)) return nullptr;
  kvhashnode **link = kvhashlink(a, t);
  if (!link) {
    kverror(ctx, KVMSG_1020_OPERATION_NOT_PERMITTED_SHARED, ":=");
    return nullptr;
  }
  return kvarrhasobjs(a) ? (*link)->val.p : &(*link)->val;
}

int kvhashdelcell(kvexecctx *ctx, kvarray *a, const int *t) {
  kvhashnode **link = a->count ? kvhashlink(a, t) : nullptr;
  if (!link) return 0;
  kvhashnode *n = *link;
  kvhashhdr *hh = kvhdr(a);
  if (hh->sorted) {
    uint32_t len = a->count;
    uint32_t c = static_cast<uint32_t>(hh->cursor);
    uint32_t pos;
    if (c < len && hh->sorted[c] == n->key) {
      pos = c;
    } else {
      const uint64_t *p = std::lower_bound(hh->sorted, hh->sorted + len, n->key,
                                           [a](uint64_t x, uint64_t y) { return kvcmpkeys(a->nbdim, x, y) < 0; });
      pos = static_cast<uint32_t>(p - hh->sorted);
    }
    assert(pos < len && hh->sorted[pos] == n->key);
    std::memmove(hh->sorted + pos, hh->sorted + pos + 1, 8 * static_cast<size_t>(len - pos - 1));
    if (c > 0 && c >= pos) hh->cursor--;
  }
  *link = n->next;
  kvhashrelnode(ctx, a, n);
  a->count--;
  return 0;
}

void kvhashclear(kvexecctx *ctx, kvarray *a) {
  kvhashhdr *hh = kvhdr(a);
  if (!hh) return;
  kvhashdropsorted(a);
  for (uint32_t b = 0; b < hh->nbuckets; b++) {
    for (kvhashnode *n = hh->buckets[b]; n;) {
      kvhashnode *next = n->next;
      kvhashrelnode(ctx, a, n);
      n = next;
    }
  }
  if (hh->buckets) kvrecyclemem(kvarrtabmem(a), hh->buckets, hh->nbuckets * sizeof(void *));
  hh->buckets = nullptr;
  hh->nbuckets = 0;
  a->count = 0;
}

void kvhashview(kvarray *view, const kvarray *owner) {
  auto *hh = static_cast<kvhashhdr *>(kvallocmem(kvarrmem(view), sizeof(kvhashhdr), KVALLOC_ZERO));
  hh->nbuckets = kvhdr(owner)->nbuckets;
  hh->buckets = kvhdr(owner)->buckets;
  view->storage = hh;
}

void kvhashunview(kvarray *view) {
  kvhashdropsorted(view);
  kvrecyclemem(kvarrmem(view), view->storage, sizeof(kvhashhdr));
  view->storage = nullptr;
}

int64_t kvhashsize(kvexecctx *ctx, const kvarray *a) {
  const kvhashhdr *hh = kvhdr(a);
  int64_t n = 32;
  if (!hh || !hh->buckets) return n;
  n += 8 * static_cast<int64_t>(hh->nbuckets) + static_cast<int64_t>(a->count) * (a->cellflags & 0x1f) +
       static_cast<int64_t>(hh->sortedbytes);
  if (a->nbdim > 2) n += static_cast<int64_t>(a->count) * (6 + a->nbdim) * 4;
  if (kvarrhasobjs(a) && a->model->runctx)
    for (uint32_t b = 0; b < hh->nbuckets; b++)
      for (kvhashnode *x = hh->buckets[b]; x; x = x->next)
        if (x->val.p) n += kvvalsize(ctx, a->type, x->val.p);
  return n;
}

// ---- Dynamic storage ----

struct kvdynhdr;

namespace {

struct kvdynnode {
  kvdynnode *next;
  int32_t ndx;
  int32_t ival;  // integer and boolean leaves (16-byte nodes)
  union {
    kvdynhdr *sub;  // inner nodes
    kvvalue val;    // leaves of the other types
  };
};
constexpr uint64_t kvdyninner = sizeof(kvdynnode);

}  // namespace

struct kvdynhdr {
  kvdynnode *cursor;
  kvdynnode *first;
};

struct kvarrfingers {
  kvdynnode *finger[1];  // one per dimension
};

namespace {

struct kvdelhint {
  kvdynhdr *list;
  kvdynnode *prev;
};

inline uint64_t kvleafsize(const kvarray *a) { return a->cellflags & 0x1f; }
inline bool kvsmallleaf(const kvarray *a) { return kvleafsize(a) == 16; }

// Node of index x in list h or null; *prev gets the last node below x (null when none).
// Moves the cursor when move.
kvdynnode *kvdynseek(kvdynhdr *h, int x, kvdynnode **prev, bool move) {
  kvdynnode *p = nullptr, *n = h->first;
  if (h->cursor && h->cursor->ndx < x) {
    p = h->cursor;
    n = p->next;
  } else if (h->cursor && h->cursor->ndx == x) {
    n = h->cursor;
    if (!prev) return n;
    n = h->first;
  }
  while (n && n->ndx < x) {
    p = n;
    n = n->next;
  }
  if (prev) *prev = p;
  if (move) {
    if (n && n->ndx == x)
      h->cursor = n;
    else if (p)
      h->cursor = p;
  }
  return n && n->ndx == x ? n : nullptr;
}

// kvdynseek moving the cursor, asking for the predecessor only on a miss: a walk that
// steps through a list finds each index at the cursor, where the predecessor would cost
// a scan from the head.
kvdynnode *kvdynseekhit(kvdynhdr *h, int x, kvdynnode **prev) {
  *prev = nullptr;
  if (kvdynnode *hit = kvdynseek(h, x, nullptr, true)) return hit;
  return kvdynseek(h, x, prev, true);
}

kvdynnode *kvdyninsert(kvarray *a, kvdynhdr **ph, int x, bool leaf) {
  uint64_t size = leaf ? kvleafsize(a) : kvdyninner;
  auto *n = static_cast<kvdynnode *>(kvallocmem(kvarrmem(a), size, KVALLOC_ZERO));
  n->ndx = x;
  kvdynhdr *h = *ph;
  if (!h) {
    h = static_cast<kvdynhdr *>(kvallocmem(kvarrmem(a), sizeof(kvdynhdr), 0));
    h->first = n;
    *ph = h;
  } else {
    kvdynnode *p;
    kvdynseek(h, x, &p, false);
    if (p) {
      n->next = p->next;
      p->next = n;
    } else {
      n->next = h->first;
      h->first = n;
    }
  }
  h->cursor = n;
  if (leaf) a->count++;
  return n;
}

void *kvdynplace(kvexecctx *ctx, kvarray *a, kvdynnode *leaf) {
  if (kvsmallleaf(a)) return &leaf->ival;
  if (!kvarrhasobjs(a)) return &leaf->val;
  if (!leaf->val.p) leaf->val.p = kvarrnewobj(ctx, a);
  return leaf->val.p;
}

void kvdynread(const kvarray *a, const kvdynnode *leaf, kvvalue *out) {
  if (kvsmallleaf(a))
    out->i = leaf ? leaf->ival : 0;
  else
    out->p = leaf ? leaf->val.p : nullptr;
}

// Leaf of a tuple, walking with cursors; null when absent.
kvdynnode *kvdynlookup(kvarray *a, const int *t, bool move) {
  kvdynhdr *h = static_cast<kvdynhdr *>(a->storage);
  for (int d = 0;; d++) {
    if (!h) return nullptr;
    kvdynnode *n = kvdynseek(h, t[d], nullptr, move);
    if (!n || d == a->nbdim - 1) return n;
    h = n->sub;
  }
}

// Shared arrays: lookup through the fingers, leaving the lists' cursors alone.
kvdynnode *kvdynfingerlookup(kvarray *a, const int *t) {
  kvdynnode **f = a->fingers->finger;
  kvdynnode *parent = nullptr;
  bool kept = true;
  for (int d = 0; d < a->nbdim; d++) {
    int x = t[d];
    if (kept && f[d] && f[d]->ndx == x) {
      parent = f[d];
      continue;
    }
    kvdynhdr *h = d == 0 ? static_cast<kvdynhdr *>(a->storage) : parent->sub;
    kvdynnode *n = h ? h->first : nullptr;
    if (kept && f[d] && f[d]->ndx < x) n = f[d];
    kept = false;
    while (n && n->ndx < x) n = n->next;
    if (!n || n->ndx != x) {
      f[d] = nullptr;
      return nullptr;
    }
    f[d] = parent = n;
  }
  return parent;
}

void kvdynfreetree(kvexecctx *ctx, kvarray *a, kvdynhdr *h, int d) {
  bool leaf = d == a->nbdim - 1;
  for (kvdynnode *n = h->first; n;) {
    kvdynnode *next = n->next;
    if (!leaf) {
      kvdynfreetree(ctx, a, n->sub, d + 1);
      kvrecyclemem(kvarrmem(a), n, kvdyninner);
    } else {
      if (kvarrhasobjs(a)) kvarrdelobj(ctx, a, n->val.p);
      kvrecyclemem(kvarrmem(a), n, kvleafsize(a));
      a->count--;
    }
    n = next;
  }
  kvrecyclemem(kvarrmem(a), h, sizeof *h);
}

void kvdropdelhint(kvarray *a) {
  if (!a->delhint) return;
  kvrecyclemem(kvarrmem(a), a->delhint, sizeof(kvdelhint));
  a->delhint = nullptr;
}

// Removes the node of t[level] whose sublist became empty; climbs while lists empty.
void kvdynunlink(kvarray *a, const int *t, int level) {
  for (; level >= 0; level--) {
    kvdynhdr **ph = reinterpret_cast<kvdynhdr **>(&a->storage);
    for (int d = 0; d < level; d++) ph = &kvdynseek(*ph, t[d], nullptr, false)->sub;
    kvdynhdr *h = *ph;
    kvdynnode *p;
    kvdynnode *n = kvdynseek(h, t[level], &p, false);
    assert(n);
    (p ? p->next : h->first) = n->next;
    h->cursor = p ? p : h->first;
    kvrecyclemem(kvarrmem(a), n, kvdyninner);
    if (h->first) return;
    kvrecyclemem(kvarrmem(a), h, sizeof *h);
    *ph = nullptr;
  }
}

// Next existing tuple in list h from dimension d: strictly after t[d..] when exact.
bool kvdynafter(kvarray *a, kvdynhdr *h, int d, int *t, bool exact, bool move) {
  kvdynnode *n = h->first;
  if (exact) {
    if (move) {
      kvdynnode *p = nullptr;
      kvdynnode *hit = kvdynseekhit(h, t[d], &p);
      n = hit ? hit : (p ? p->next : h->first);
    } else {
      while (n && n->ndx < t[d]) n = n->next;
    }
    if (n && n->ndx == t[d]) {
      if (d < a->nbdim - 1 && kvdynafter(a, n->sub, d + 1, t, true, move)) return true;
      n = n->next;
    }
  }
  if (!n) return false;
  for (;; d++) {
    t[d] = n->ndx;
    if (d == a->nbdim - 1) return true;
    n = n->sub->first;
  }
}

// Smallest existing tuple after t (at or after when !exact) whose dimensions outside
// mask keep t's indices, from dimension d of list h; lists in index order.
bool kvdynmasked(kvarray *a, kvdynhdr *h, int d, int *t, int mask, bool exact, bool move) {
  bool last = d == a->nbdim - 1;
  kvdynnode *n;
  if (!(mask & (1 << d))) {
    n = kvdynseek(h, t[d], nullptr, move);
    if (!n) return false;
    return last ? !exact : kvdynmasked(a, n->sub, d + 1, t, mask, exact, move);
  }
  n = h->first;
  if (exact) {
    kvdynnode *p = nullptr;
    kvdynnode *hit = move ? kvdynseekhit(h, t[d], &p) : kvdynseek(h, t[d], &p, false);
    n = hit ? hit : (p ? p->next : h->first);
    if (hit) {
      if (!last && kvdynmasked(a, hit->sub, d + 1, t, mask, true, move)) return true;
      n = hit->next;
    }
  }
  for (; n; n = n->next) {
    t[d] = n->ndx;
    if (last || kvdynmasked(a, n->sub, d + 1, t, mask, false, move)) return true;
  }
  return false;
}

// The usual step of a walk in index order: every list on t's path above the last holds
// its cursor at t's index, and the last list's cursor is at t's index or just before it
// (a walker that reads each cell after finding the next one leaves it there). The next
// tuple is then t's successor in the last list, found as kvdynafter finds it (the cursor
// moved to t's node as its search would), without the searches; false leaves the step,
// and the cursors, to kvdynafter.
bool kvdynstep(const kvarray *a, kvdynhdr *h, int *t) {
  const int last = a->nbdim - 1;
  for (int d = 0; d < last; d++) {
    const kvdynnode *c = h->cursor;
    if (c == nullptr || c->ndx != t[d]) return false;
    h = c->sub;
  }
  kvdynnode *c = h->cursor;
  const bool behind = c != nullptr && c->ndx < t[last];
  if (behind) c = c->next;
  if (c == nullptr || c->ndx != t[last] || c->next == nullptr) return false;
  if (behind) h->cursor = c;
  t[last] = c->next->ndx;
  return true;
}

}  // namespace

int kvdynnextmasked(kvarray *a, int *t, int mask) {
  auto *h = static_cast<kvdynhdr *>(a->storage);
  if (!h || a->row == KVARR_INIT) return 1;
  return kvdynmasked(a, h, 0, t, mask, true, !kvarrisshared(a)) ? 0 : 1;
}

void *kvdynfoc(kvexecctx *ctx, kvarray *a, const int *t) {
  if (!kvarrwiden(ctx, a, t)) return nullptr;
  kvdynhdr **ph = reinterpret_cast<kvdynhdr **>(&a->storage);
  for (int d = 0;; d++) {
    bool leaf = d == a->nbdim - 1;
    kvdynnode *n = *ph ? kvdynseek(*ph, t[d], nullptr, true) : nullptr;
    if (!n) n = kvdyninsert(a, ph, t[d], leaf);
    if (leaf) return kvdynplace(ctx, a, n);
    ph = &n->sub;
  }
}

int kvdynfind(kvexecctx *ctx, kvarray *a, const int *t, kvvalue *out) {
  if (!kvarrcheckrange(ctx, a, t, true)) return KV_ST_REPORTED;
  kvdynread(a, kvdynlookup(a, t, true), out);
  return 0;
}

void *kvdynsharedfoc(kvexecctx *ctx, kvarray *a, const int *t) {
  if (!kvarrcheckrange(ctx, a, t, true)) return nullptr;
  kvdynnode *leaf = kvdynfingerlookup(a, t);
  if (!leaf) {
    kverror(ctx, KVMSG_1020_OPERATION_NOT_PERMITTED_SHARED, ":=");
    return nullptr;
  }
  if (kvsmallleaf(a)) return &leaf->ival;
  return kvarrhasobjs(a) ? leaf->val.p : &leaf->val;
}

int kvdynsharedfind(kvexecctx *ctx, kvarray *a, const int *t, kvvalue *out) {
  if (!kvarrcheckrange(ctx, a, t, true)) return KV_ST_REPORTED;
  kvdynread(a, kvdynfingerlookup(a, t), out);
  return 0;
}

bool kvdynexists(kvarray *a, const int *t) {
  return (a->fingers ? kvdynfingerlookup(a, t) : kvdynlookup(a, t, true)) != nullptr;
}

int kvdynnext(kvarray *a, int *t, bool first) {
  auto *h = static_cast<kvdynhdr *>(a->storage);
  if (!h || a->row == KVARR_INIT) return 1;
  const bool move = !kvarrisshared(a);  // a shared array's readers leave the cursors alone
  if (!first && move && kvdynstep(a, h, t)) return 0;
  return kvdynafter(a, h, 0, t, !first, move) ? 0 : 1;
}

void kvdyndelcell(kvexecctx *ctx, kvarray *a, const int *t) {
  int last = a->nbdim - 1;
  kvdynhdr **ph = reinterpret_cast<kvdynhdr **>(&a->storage);
  for (int d = 0; d < last; d++) {
    kvdynnode *n = *ph ? kvdynseek(*ph, t[d], nullptr, true) : nullptr;
    if (!n) return;
    ph = &n->sub;
  }
  kvdynhdr *h = *ph;
  if (!h) return;
  int x = t[last];
  auto *hint = static_cast<kvdelhint *>(a->delhint);
  kvdynnode *p = nullptr, *n = h->first;
  kvdynnode *start = nullptr;
  if (hint && hint->list == h && hint->prev && hint->prev->ndx < x) {
    bool between = h->cursor && h->cursor->ndx > hint->prev->ndx && h->cursor->ndx < x;
    start = between ? h->cursor : hint->prev;
  } else if (h->cursor && h->cursor->ndx < x) {
    start = h->cursor;
  }
  if (start) {
    p = start;
    n = start->next;
  }
  while (n && n->ndx < x) {
    p = n;
    n = n->next;
  }
  if (!n || n->ndx != x) return;
  if (kvarrhasobjs(a)) kvarrdelobj(ctx, a, n->val.p);
  (p ? p->next : h->first) = n->next;
  h->cursor = p ? p : h->first;
  kvrecyclemem(kvarrmem(a), n, kvleafsize(a));
  a->count--;
  if (h->first) {
    if (!hint) {
      hint = static_cast<kvdelhint *>(kvallocmem(kvarrmem(a), sizeof(kvdelhint), 0));
      a->delhint = hint;
    }
    *hint = {h, h->cursor};
    return;
  }
  kvdropdelhint(a);
  kvrecyclemem(kvarrmem(a), h, sizeof *h);
  *ph = nullptr;
  kvdynunlink(a, t, last - 1);
}

void kvdynclear(kvexecctx *ctx, kvarray *a) {
  kvdropdelhint(a);
  if (a->storage) kvdynfreetree(ctx, a, static_cast<kvdynhdr *>(a->storage), 0);
  a->storage = nullptr;
  if (a->count != 0) kverror(ctx, KVMSG_1_INTERNAL_ERROR_FATAL, "deldyntab", "nbelt<>0");
}

void kvdynsetfingers(kvexecctx *, kvarray *a, bool on) {
  uint64_t bytes = sizeof(kvdynnode *) * static_cast<uint64_t>(a->nbdim + 1);
  if (on && !a->fingers) {
    a->fingers = static_cast<kvarrfingers *>(kvallocmem(kvarrmem(a), bytes, KVALLOC_ZERO));
  } else if (!on && a->fingers) {
    kvrecyclemem(kvarrmem(a), a->fingers, bytes);
    a->fingers = nullptr;
  }
}

namespace {

int64_t kvdyntreesize(kvexecctx *ctx, const kvarray *a, const kvdynhdr *h, int d) {
  int64_t n = sizeof *h;
  for (const kvdynnode *x = h->first; x; x = x->next) {
    if (d < a->nbdim - 1) {
      n += 40 + kvdyntreesize(ctx, a, x->sub, d + 1);
    } else {
      n += static_cast<int64_t>(kvleafsize(a));
      if (kvarrhasobjs(a) && x->val.p && a->model->runctx) n += kvvalsize(ctx, a->type, x->val.p);
    }
  }
  return n;
}

}  // namespace

int64_t kvdynsize(kvexecctx *ctx, const kvarray *a) {
  return a->storage ? kvdyntreesize(ctx, a, static_cast<const kvdynhdr *>(a->storage), 0) : 0;
}

// ---- Block storage ----

namespace {

struct kvblock {
  kvblock *next;
  int32_t first;
  uint32_t ncells;
  // cells follow
};

struct kvchain {
  kvblock *cursor;
  kvblock *first;
};

inline char *kvcells(kvblock *b) { return reinterpret_cast<char *>(b + 1); }
inline bool kvisleaf(const kvarray *a, int d) { return d == a->nbdim - 1; }
inline int kvblkcellsize(const kvarray *a, int d) { return kvisleaf(a, d) ? kvarrcellsize(kvarrbase(a)) : 8; }

uint64_t kvblockbytes(const kvarray *a, int d, uint32_t n) {
  if (kvisleaf(a, d) && kvarrbase(a) == KV_TYP_INT) n = (n + 1) & ~1u;
  if (kvisleaf(a, d) && kvarrbase(a) == KV_TYP_BOOL) n = (n + 7) & ~7u;
  return sizeof(kvblock) + static_cast<uint64_t>(n) * kvblkcellsize(a, d);
}

// Block over first..end-1 in zeroed memory of its size.
kvblock *kvinitblock(void *mem, int64_t first, int64_t end) {
  auto *b = static_cast<kvblock *>(mem);
  b->first = static_cast<int32_t>(first);
  b->ncells = static_cast<uint32_t>(end - first);
  return b;
}

kvblock *kvnewblock(const kvarray *a, int d, int64_t first, int64_t end) {
  auto n = static_cast<uint32_t>(end - first);
  return kvinitblock(kvallocmem(kvarrmem(a), kvblockbytes(a, d, n), KVALLOC_ZERO), first, end);
}

// End of a chain's first block, which starts at the set's first index: the set's end,
// at least 4 cells for a dynamic set.
int64_t kvfirstblockend(const kvarray *a, int d) {
  const kvset *s = a->sets[d];
  const int64_t first = s->first;
  return kvsetisdynamic(s) && s->size < 4 ? first + 4 : first + s->size;
}

// The block allocated with chain c, right behind its header; it stays in the chain (a
// block put in front of it becomes the first).
inline kvblock *kvheadblock(kvchain *c) { return reinterpret_cast<kvblock *>(c + 1); }

// A new chain, its first block right behind its header: reaching a cell through the
// chain then reads one place in memory, not two far apart (on a large array each a cache
// miss). The two are one allocation, recycled together (kvfreechain).
kvchain *kvnewchain(const kvarray *a, int d) {
  const int64_t first = a->sets[d]->first, end = kvfirstblockend(a, d);
  const uint64_t bytes = kvblockbytes(a, d, static_cast<uint32_t>(end - first));
  auto *c = static_cast<kvchain *>(kvallocmem(kvarrmem(a), sizeof(kvchain) + bytes, KVALLOC_ZERO));
  c->first = c->cursor = kvinitblock(kvheadblock(c), first, end);
  return c;
}

// Block of the chain that covers x, extending the chain when needed.
kvblock *kvblockfor(const kvarray *a, kvchain *c, int d, int x) {
  const kvset *s = a->sets[d];
  bool dyn = kvsetisdynamic(s);
  int64_t sfirst = s->first, send = sfirst + s->size;
  if (!c->first) c->first = c->cursor = kvnewblock(a, d, sfirst, kvfirstblockend(a, d));
  kvblock *b = c->first;
  if (x < b->first) {
    int64_t lo = std::min<int64_t>(sfirst, x);
    if (dyn && b->first - lo < 4) lo = static_cast<int64_t>(b->first) - 4;
    kvblock *nb = kvnewblock(a, d, lo, b->first);
    nb->next = b;
    c->first = c->cursor = nb;
    return nb;
  }
  b = x >= c->cursor->first ? c->cursor : c->first;
  while (x >= static_cast<int64_t>(b->first) + b->ncells && b->next) b = b->next;
  int64_t bend = static_cast<int64_t>(b->first) + b->ncells;
  if (x >= bend) {
    int64_t end = std::max<int64_t>(x, send - 1) + 1;
    if (dyn && end - bend < 4) end = bend + 4;
    kvblock *nb = kvnewblock(a, d, bend, end);
    b->next = nb;
    b = nb;
  }
  c->cursor = b;
  return b;
}

// Place of a cell in block storage, creating blocks (and chains when makechains).
// Null when a chain is missing and not made.
char *kvblockwalk(kvarray *a, const int *t, bool makechains) {
  auto **pc = reinterpret_cast<kvchain **>(&a->storage);
  for (int d = 0;; d++) {
    if (!*pc) {
      if (!makechains) return nullptr;
      *pc = kvnewchain(a, d);
      if (kvisleaf(a, d)) a->count++;
    }
    kvblock *b = kvblockfor(a, *pc, d, t[d]);
    char *cell = kvcells(b) + static_cast<int64_t>(t[d] - b->first) * kvblkcellsize(a, d);
    if (kvisleaf(a, d)) return cell;
    pc = reinterpret_cast<kvchain **>(cell);
  }
}

// Calls fn(cell, index) for every leaf cell inside the chain tree, depth first; inner
// visits get fnin(chain header) after their children.
template <class Leaf, class Inner>
void kvblockeach(kvarray *a, kvchain *c, int d, Leaf leaf, Inner inner) {
  for (kvblock *b = c->first; b;) {
    kvblock *next = b->next;
    for (uint32_t k = b->ncells; k-- > 0;) {
      char *cell = kvcells(b) + static_cast<uint64_t>(k) * kvblkcellsize(a, d);
      if (!kvisleaf(a, d)) {
        auto *sub = *reinterpret_cast<kvchain **>(cell);
        if (sub) kvblockeach(a, sub, d + 1, leaf, inner);
      } else {
        leaf(cell);
      }
    }
    inner(b, d);
    b = next;
  }
}

}  // namespace

char *kvblockcell(const kvarray *a, const int *t) {
  if (a->depset && !kvsetisdynamic(a->depset)) return nullptr;
  const auto *c = static_cast<const kvchain *>(a->storage);
  const int leaf = a->nbdim - 1;
  for (int d = 0;; d++) {
    // The index inside its set (else kvarrwiden may widen it), and inside the cursor
    // block, where kvblockfor starts: that block is then its answer.
    const kvset *s = a->sets[d];
    const int64_t x = t[d];
    const kvblock *b = c ? c->cursor : nullptr;
    // As unsigned, an index below the first one is out of range too.
    if (!b || static_cast<uint64_t>(x - s->first) >= s->size || static_cast<uint64_t>(x - b->first) >= b->ncells)
      return nullptr;
    if (d == leaf) return kvcells(const_cast<kvblock *>(b)) + (x - b->first) * kvarrcellsize(kvarrbase(a));
    c = reinterpret_cast<const kvchain *const *>(kvcells(const_cast<kvblock *>(b)))[x - b->first];
  }
}

// Both methods look for an existing cell first: that needs no finalisation check,
// widening or new block, and is what most accesses meet.
void *kvblockfoc(kvexecctx *ctx, kvarray *a, const int *t) {
  char *cell = kvblockcell(a, t);
  if (!cell) {
    if (kvarrsetfinalised(a)) return a->foc(ctx, a, t);
    if (!kvarrwiden(ctx, a, t)) return nullptr;
    cell = kvblockwalk(a, t, true);
  }
  if (!kvarrhasobjs(a)) return cell;
  void **obj = reinterpret_cast<void **>(cell);
  if (!*obj) *obj = kvarrnewobj(ctx, a);
  return *obj;
}

int kvblockfind(kvexecctx *ctx, kvarray *a, const int *t, kvvalue *out) {
  char *cell = kvblockcell(a, t);
  if (!cell) {
    if (kvarrsetfinalised(a)) return a->find(ctx, a, t, out);
    if (!kvarrwiden(ctx, a, t)) return KV_ST_REPORTED;
    cell = kvblockwalk(a, t, true);
  }
  if (kvarrhasobjs(a)) {
    void **obj = reinterpret_cast<void **>(cell);
    if (!*obj && ctx) *obj = kvarrnewobj(ctx, a);
    out->p = *obj;
    return 0;
  }
  kvarrreadcell(kvarrbase(a), cell, out);
  return 0;
}

namespace {

// Frees chain c of dimension d, the chains below it and, when objs, the leaf objects.
void kvfreechain(kvexecctx *ctx, kvarray *a, kvchain *c, int d, bool objs) {
  uint64_t head = sizeof(kvchain);  // the header and the block allocated with it
  for (kvblock *b = c->first; b;) {
    kvblock *next = b->next;
    for (uint32_t k = b->ncells; k-- > 0;) {  // last first, as kvblockeach visits them
      char *cell = kvcells(b) + static_cast<uint64_t>(k) * kvblkcellsize(a, d);
      if (!kvisleaf(a, d)) {
        if (auto *sub = *reinterpret_cast<kvchain **>(cell)) kvfreechain(ctx, a, sub, d + 1, objs);
      } else if (objs) {
        kvarrdelobj(ctx, a, *reinterpret_cast<void **>(cell));
      }
    }
    if (b == kvheadblock(c))
      head += kvblockbytes(a, d, b->ncells);
    else
      kvrecyclemem(kvarrmem(a), b, kvblockbytes(a, d, b->ncells));
    b = next;
  }
  kvrecyclemem(kvarrmem(a), c, head);
}

void kvfreechains(kvexecctx *ctx, kvarray *a, bool objs) {
  if (!a->storage) return;
  kvfreechain(ctx, a, static_cast<kvchain *>(a->storage), 0, objs);
  a->storage = nullptr;
}

}  // namespace

void kvblockclear(kvexecctx *ctx, kvarray *a) {
  kvfreechains(ctx, a, kvarrhasobjs(a));
  a->count = 0;
}

int kvblockresetall(kvexecctx *ctx, kvarray *a) {
  if (!a->storage) return 0;
  uint32_t base = kvarrbase(a);
  int status = 0;
  kvblockeach(
      a, static_cast<kvchain *>(a->storage), 0,
      [&](char *cell) {
        if (status) return;
        if (!kvarrhasobjs(a)) {
          std::memset(cell, 0, kvarrcellsize(base));
        } else if (kvarrresetobj(ctx, a, *reinterpret_cast<void **>(cell))) {
          status = KV_ST_REPORTED;
        }
      },
      [](kvblock *, int) {});
  return status;
}

void kvblockresetcell(kvexecctx *ctx, kvarray *a, const int *t) {
  if (!kvarrwiden(ctx, a, t)) return;
  char *cell = kvblockwalk(a, t, false);
  if (!cell) return;
  if (kvarrhasobjs(a))
    kvarrresetobj(ctx, a, *reinterpret_cast<void **>(cell));
  else
    std::memset(cell, 0, kvarrcellsize(kvarrbase(a)));
}

int64_t kvblocksize(kvexecctx *ctx, const kvarray *a) {
  if (!a->storage) return 0;
  auto *m = const_cast<kvarray *>(a);
  int64_t n = sizeof(kvchain);
  kvblockeach(
      m, static_cast<kvchain *>(a->storage), 0,
      [&](char *cell) {
        if (kvarrhasobjs(a) && a->model->runctx && *reinterpret_cast<void **>(cell))
          n += kvvalsize(ctx, a->type, *reinterpret_cast<void **>(cell));
      },
      [&](kvblock *b, int d) {
        n += static_cast<int64_t>(kvblockbytes(a, d, b->ncells));
        if (!kvisleaf(a, d))
          for (uint32_t k = 0; k < b->ncells; k++)
            if (reinterpret_cast<kvchain **>(kvcells(b))[k]) n += sizeof(kvchain);
      });
  return n;
}

namespace {

// Copies the leaf cells of a chain tree into a dense vector, clipped to the sets' ranges.
void kvblockcopy(kvarray *a, kvchain *c, int d, uint64_t base, char *vec) {
  const kvset *s = a->sets[d];
  int cs = kvblkcellsize(a, d);
  for (kvblock *b = c->first; b; b = b->next) {
    for (uint32_t k = 0; k < b->ncells; k++) {
      int64_t x = static_cast<int64_t>(b->first) + k;
      if (x < s->first || x - s->first >= s->size) continue;
      uint64_t off = base * s->size + static_cast<uint64_t>(x - s->first);
      char *cell = kvcells(b) + static_cast<uint64_t>(k) * cs;
      if (!kvisleaf(a, d)) {
        auto *sub = *reinterpret_cast<kvchain **>(cell);
        if (sub) kvblockcopy(a, sub, d + 1, off, vec);
      } else if (cs == 1) {
        vec[off] = *cell;
      } else {
        std::memcpy(vec + off * cs, cell, cs);
        if (kvarrhasobjs(a)) std::memset(cell, 0, 8);  // the vector owns the object now
      }
    }
  }
}

}  // namespace

int kvarrtodense(kvexecctx *ctx, kvarray *a) {
  if (kvarrstore(a) != KVARR_STBLOCK) return 0;
  uint32_t n;
  if (!kvarrproduct(ctx, a, &n, true)) return KV_ST_REPORTED;
  void *vec = nullptr;
  if (n > 0) {
    vec = kvarrnewdense(ctx, a, n, !a->storage);
    if (!vec) {
      kvarrinstall(a, KVARR_BLOCK);
      return KV_ST_REPORTED;
    }
  }
  if (a->storage) {
    if (vec) kvblockcopy(a, static_cast<kvchain *>(a->storage), 0, 0, static_cast<char *>(vec));
    kvfreechains(ctx, a, kvarrhasobjs(a));  // objects outside the ranges go with them
  }
  kvarrunregdyn(ctx, a);
  a->type &= ~KVARR_STOREMASK;
  a->storage = vec;
  a->count = n;
  kvarrinstall(a, KVARR_DENSE);
  if (kvarrhasobjs(a) && a->elemtype && a->elemtype->create) {
    auto **cells = static_cast<void **>(vec);
    for (uint32_t k = 0; k < n; k++)
      if (!cells[k] && !(cells[k] = kvarrnewobj(ctx, a))) return KV_ST_REPORTED;
  }
  return 0;
}
