// Sets: records, range and hashed storage, lookup, insertion, removal, reset, release,
// finalisation, index tables, links to arrays, type services and host accessors.
// Not for the language's set operators: they combine the operations here.
#include "runtime/values/sets.h"

#include <cassert>
#include <cstring>

#include "runtime/foundation/hashmap.h"

// ---- Elements ----

bool kvisintelem(uint32_t type) {
  uint32_t base = kvtwbase(type);
  return base == KV_TYP_INT || base == KV_TYP_BOOL;
}

// Node size follows from the element type alone, so allocation, copying and release all get the
// same byte count from here. Integer and boolean elements live in ival of the short node; val must
// not be read or written there.
uint64_t kvsetnodesize(const kvset *s) { return kvisintelem(s->type) ? kvsetshortnode : kvsetlongnode; }

// One rule for equality and hashing: two elements are equal exactly when their keys are.
uint64_t kvelemkey(uint32_t type, const kvvalue *v) {
  switch (kvtwbase(type)) {
    case KV_TYP_INT:
    case KV_TYP_BOOL:
      // Going through uint32_t stops sign extension: -1 gives 4294967295, the same key kvnodekey
      // derives from a stored ival. If the two functions differed, kvsetfind would miss elements
      // that are present.
      return static_cast<uint32_t>(v->i);
    case KV_TYP_REAL:
      return kvrealkey(v->r);
    case KV_TYP_STRING:
      // Strings compare by the address kvstrkey returns, not by their characters, so a text that
      // has not been brought to the model's own copy does not match.
      return reinterpret_cast<uintptr_t>(kvstrkey(v->s));
    default:
      return reinterpret_cast<uintptr_t>(v->p);
  }
}

uint64_t kvnodekey(uint32_t type, const kvsetnode *n) {
  return kvisintelem(type) ? static_cast<uint32_t>(n->ival) : kvelemkey(type, &n->val);
}

namespace {

// The largest prime below each power of two from 2^4 (the fewest buckets) to 2^31.
constexpr uint32_t kvbucketprimes[] = {13,       31,       61,        127,       251,       509,        1021,
                                       2039,     4093,     8191,      16381,     32749,     65521,      131071,
                                       262139,   524287,   1048573,   2097143,   4194301,   8388593,    16777213,
                                       33554393, 67108859, 134217689, 268435399, 536870909, 1073741789, 2147483647};

}  // namespace

// An integer goes to bucket key mod p, p the largest prime below the bucket count:
// neighbouring integers land in neighbouring buckets, so a set filled or searched in
// order (loop indices, ids: the common case) walks memory in order instead of missing
// the cache on every element, and keys of any stride spread over all p buckets. Other
// keys (string and object addresses, bit patterns of reals) are mixed first.
kvsetnode **kvkeybucket(const kvset *s, uint64_t key) {
  // Masking with nbuckets - 1 replaces a division and works only while the bucket count is a power
  // of two, which kvsetrehash keeps by doubling.
  if (!kvisintelem(s->type)) return &s->buckets[kvhashint64(key) & (s->nbuckets - 1)];
  // The count's trailing zero bits select the prime: 16 buckets give 4 - 4 = 0, hence 13. Key 20
  // then goes to bucket 7, and -1, as 4294967295, to bucket 8. Fewer than 16 buckets would index
  // before the table.
  uint32_t prime = kvbucketprimes[__builtin_ctz(s->nbuckets) - 4];
  return &s->buckets[static_cast<uint32_t>(key) % prime];
}

void kvnodeget(const kvset *s, const kvsetnode *n, kvvalue *out) {
  if (kvisintelem(s->type)) {
    // The pointer is cleared first so that the result holds no stray bytes beside the 32-bit
    // integer.
    out->p = nullptr;
    out->i = n->ival;
  } else {
    *out = n->val;
  }
}

// Stores the element only; ring, bnext and ndx are left for the caller to set. Strings are stored
// in their kvstrkey form so that kvnodekey later yields the key a search computes.
void kvnodeput(const kvset *s, kvsetnode *n, const kvvalue *v) {
  if (kvisintelem(s->type))
    n->ival = v->i;
  else if (kvtwbase(s->type) == KV_TYP_STRING)
    n->val.s = kvstrkey(v->s);
  else
    n->val = *v;
}

void *kvnodeobj(const kvset *s, const kvsetnode *n) { return kvisintelem(s->type) ? nullptr : n->val.p; }

kvvalue kvintvalue(int32_t i) {
  kvvalue v;
  v.p = nullptr;
  v.i = i;
  return v;
}

// ---- Ring ----

kvsetnode *kvsetfind(const kvset *s, uint64_t key) {
  // The fields read here belong to hashed sets, so callers must rule out a range set first. A null
  // cursor means an empty set and also guards the ring walk below, which reads its first node
  // before testing anything.
  if (!s->cursor) return nullptr;
  if (s->buckets) {
    for (kvsetnode *n = *kvkeybucket(s, key); n; n = n->bnext)
      if (kvnodekey(s->type, n) == key) return n;
    return nullptr;
  }
  // Small sets have no buckets and are searched round the ring, starting at the cursor and
  // stopping when it comes round again. The cursor is not moved, so the set can stay const.
  kvsetnode *n = s->cursor;
  do {
    if (kvnodekey(s->type, n) == key) return n;
    n = n->ring;
  } while (n != s->cursor);
  return nullptr;
}

// Walks from the cursor to the node of an index and leaves the cursor there.
kvsetnode *kvsetseek(kvset *s, uint32_t ndx) {
  // The index must exist, from 1 to size, or the loop never ends. Moving the cursor makes
  // ascending access cheap: from index 5 to 6 is one step, while from 5 back to 4 goes round
  // nearly the whole ring.
  kvsetnode *n = s->cursor;
  while (n->ndx != ndx) n = n->ring;
  s->cursor = n;
  return n;
}

// Does the same walk for index 1 but leaves the cursor alone, so it suits const sets. The set must
// not be empty.
kvsetnode *kvsetfirstnode(const kvset *s) {
  kvsetnode *n = s->cursor;
  while (n->ndx != 1) n = n->ring;
  return n;
}

// A change of the elements makes an index table wrong: the set forgets it (holders
// keep their copy until they release it).
void kvsetforgetndxtab(kvset *s) {
  if (kvsetishashed(s)) s->ndxtab = nullptr;
}

void kvsetfreebuckets(kvexecctx *ctx, kvset *s) {
  // The recycled length is computed from nbuckets, so that count must still describe the old table
  // here. Both fields are reset together, since kvsetfind and kvsetappend decide by them whether a
  // table exists.
  if (!s->buckets) return;
  kvrecyclemem(kvtabmem(ctx), s->buckets, s->nbuckets * sizeof(kvsetnode *));
  s->buckets = nullptr;
  s->nbuckets = 0;
}

// The node's element must be stored before this call because the bucket is derived from it. The
// old bnext is overwritten, so a rebuild need not clear the chains first.
void kvsetbucketpush(kvset *s, kvsetnode *n) {
  kvsetnode **b = kvkeybucket(s, kvnodekey(s->type, n));
  n->bnext = *b;
  *b = n;
}

// Appends a node holding v (the set takes a reference on object values).
kvsetnode *kvsetappend(kvexecctx *ctx, kvset *s, const kvvalue *v) {
  // No check for duplicates happens here: the caller must know that v is absent, as kvgetsetndx
  // does by searching first. A second copy would break the rule that sizes and indices count
  // distinct elements.
  kvelemhold(ctx, s->type, kvisintelem(s->type) ? nullptr : v->p);
  auto *n = static_cast<kvsetnode *>(kvallocmem(kvgenmem(ctx), kvsetnodesize(s), 0));
  kvnodeput(s, n, v);
  n->bnext = nullptr;
  kvsetforgetndxtab(s);
  // The first node links to itself, which keeps the ring closed and lets the walks work without a
  // null test.
  if (!s->cursor) {
    n->ring = n;
    n->ndx = 1;
    s->cursor = n;
    s->size = 1;
    return n;
  }
  // Index order is ring order, so the new node goes between the last node and index 1. Leaving the
  // cursor on it means the next append finds the last node without walking.
  kvsetnode *last = kvsetseek(s, s->size);
  n->ring = last->ring;
  last->ring = n;
  n->ndx = ++s->size;
  s->cursor = n;
  // Up to kvsetminbuckets elements the ring alone serves. With a minimum of 16, the 17th element
  // finds nbuckets still 0 and builds 32 buckets, and the 33rd rebuilds with 64. The rebuild
  // enters the new node too, so it is not pushed separately.
  if (!s->buckets && s->size <= kvsetminbuckets) return n;
  if (s->size <= s->nbuckets)
    kvsetbucketpush(s, n);
  else
    kvsetrehash(ctx, s);
  return n;
}

namespace {

// Releases every node of a hashed set (object values lose the set's reference).
void kvsetfreenodes(kvexecctx *ctx, kvset *s) {
  // Needs the old size to count the nodes, so kvsetempty clears size only after this returns.
  if (!s->cursor) return;
  uint64_t nodesize = kvsetnodesize(s);
  if (!kvisintelem(s->type)) {
    kvsetnode *n = s->cursor;
    // References are dropped in a pass of their own, while the nodes are still readable, whichever
    // way the memory goes back below.
    for (uint32_t k = 0; k < s->size; k++, n = n->ring) kvelemdrop(ctx, s->type, n->val.p);
  }
  // A finalised set gives its contiguous block back at once.
  kvsetnode *first = kvsetfirstnode(s);
  bool block = true;
  kvsetnode *n = first;
  // Follows the ring from index 1 and checks that each node begins where the previous one ends. A
  // single node passes without a step. The memory must go back in one piece here because
  // kvsetlayout may have obtained it as one allocation.
  for (uint32_t k = 1; k < s->size && block; k++, n = n->ring)
    block = reinterpret_cast<char *>(n->ring) == reinterpret_cast<char *>(n) + nodesize;
  if (block && n->ndx == s->size) {
    kvrecyclemem(kvgenmem(ctx), first, nodesize * s->size);
  } else {
    n = s->cursor;
    for (uint32_t k = 0; k < s->size; k++) {
      // The link is read before the node is recycled, since its memory may not be touched
      // afterwards.
      kvsetnode *next = n->ring;
      kvrecyclemem(kvgenmem(ctx), n, nodesize);
      n = next;
    }
  }
  s->cursor = nullptr;
}

}  // namespace

// Returns a record with one reference, owned by the caller. Zeroed memory already means empty: no
// cursor, buckets, index table or dependents. First is 1 for hashed sets because their indices
// start there, while in a range the index is the element itself.
kvset *kvsetalloc(kvexecctx *ctx, uint32_t type) {
  bool hashed = (type & KV_TYP_HASHED) != 0;
  auto *s = static_cast<kvset *>(kvallocmem(kvgenmem(ctx), hashed ? kvsethashrec : kvsetrangerec, KVALLOC_ZERO));
  s->type = type;
  s->first = hashed ? 1 : 0;
  s->nref = 1;
  return s;
}

// The record's size is taken from the hashed bit of its type, so that bit must not change during
// the set's life.
void kvsetfreerec(kvexecctx *ctx, kvset *s) {
  kvrecyclemem(kvgenmem(ctx), s, kvsetishashed(s) ? kvsethashrec : kvsetrangerec);
}

// ---- Construction, release ----

kvset *kvnewset(kvexecctx *ctx, uint32_t tw, int first, int last) {
  uint32_t type = tw & ~static_cast<uint32_t>(0xf000);  // records carry no kind bits
  if (type & KV_TYP_HASHED) return kvsetalloc(ctx, type);
  if (kvtwbase(type) != KV_TYP_INT) {
    kverror(ctx, KVMSG_1001_CONFLICTING_TYPES_SET_OPERATION, "..");
    return nullptr;
  }
  // A dynamic range starts empty and ignores first and last; its bounds grow later through
  // kvgetsetndx.
  if (type & KV_TYP_DYNAMIC) return kvsetalloc(ctx, type);
  if (last < first) {
    kverror(ctx, KVMSG_1000_INCONSISTENT_RANGE);
    return nullptr;
  }
  kvset *s = kvsetalloc(ctx, type & ~static_cast<uint32_t>(KV_TYP_VARIANT));
  if (kvsetsetrange(ctx, s, first, last)) return s;
  kvsetfreerec(ctx, s);
  return nullptr;
}

// Bounds come in as 64-bit values so that hi - lo + 1 cannot wrap for 32-bit ends. The full range
// from -2147483648 to 2147483647 has 4294967296 elements, one more than size can hold, and is
// refused with the set unchanged. Reversed bounds give an empty range, not an error.
bool kvsetsetrange(kvexecctx *ctx, kvset *s, int64_t lo, int64_t hi) {
  if (hi < lo) {
    s->first = 0;
    s->size = 0;
    return true;
  }
  if (hi - lo + 1 > UINT32_MAX) {
    kverror(ctx, KVMSG_1000_INCONSISTENT_RANGE);
    return false;
  }
  s->first = static_cast<int32_t>(lo);
  s->size = static_cast<uint32_t>(hi - lo + 1);
  return true;
}

void kvincrefset(kvexecctx *, kvset *s) { s->nref++; }

void kvdelset(kvexecctx *ctx, kvset *s) {
  // Gives up one reference; only the last one tears the set down. Dependents go before the record
  // because their list hangs from it.
  if (--s->nref > 0) return;
  // A shared view reads another model's nodes: only its own record goes back.
  if (!kvsetisshared(s)) kvsetempty(ctx, s);
  while (s->deps) kvsetremdep(ctx, s, s->deps->array);
  kvsetfreerec(ctx, s);
}

void kvsetempty(kvexecctx *ctx, kvset *s) {
  if (!kvsetishashed(s)) {
    s->first = 0;
    s->size = 0;
    return;
  }
  // Buckets and the index table point into the nodes, so both go before the nodes are released.
  // The record, its type, its references and its array links survive.
  kvsetforgetndxtab(s);
  kvsetfreebuckets(ctx, s);
  kvsetfreenodes(ctx, s);
  s->size = 0;
}

// Returns 1 and changes nothing when the set is not modifiable or arrays still index it, since
// emptying it would leave their indices without elements.
int kvresetset(kvexecctx *ctx, kvset *s) {
  if (!kvsetismodifiable(s) || s->narrays > 0) return 1;
  kvsetempty(ctx, s);
  return 0;
}

// The copy is always dynamic, whatever the source was, and keeps only the base type and hashed bit
// of the source's type. It has one reference and no dependents, arrays or index table.
kvset *kvsetclone(kvexecctx *ctx, const kvset *s) {
  if (!s) return nullptr;
  uint32_t type = kvtwbase(s->type) | (s->type & KV_TYP_HASHED) | KV_TYP_DYNAMIC;
  kvset *c = kvsetalloc(ctx, type);
  if (!kvsetishashed(s)) {
    c->first = s->first;
    c->size = s->size;
    return c;
  }
  if (!s->cursor) return c;
  uint64_t nodesize = kvsetnodesize(s);
  kvsetnode *prev = nullptr;
  const kvsetnode *n = s->cursor;
  for (uint32_t k = 0; k < s->size; k++, n = n->ring) {
    auto *m = static_cast<kvsetnode *>(kvallocmem(kvgenmem(ctx), nodesize, 0));
    // The byte copy carries element and index over; the copied links still point into the source,
    // so bnext is cleared here and ring is set when the next node arrives. Each copied object
    // value needs a reference of its own.
    std::memcpy(m, n, nodesize);
    m->bnext = nullptr;
    kvelemhold(ctx, c->type, kvnodeobj(c, m));
    if (prev)
      prev->ring = m;
    else
      c->cursor = m;
    prev = m;
  }
  // Closes the new ring. This must precede kvsetrehash, which walks it.
  prev->ring = c->cursor;
  c->size = s->size;
  if (c->size > kvsetminbuckets) kvsetrehash(ctx, c);
  return c;
}

// Consumes the caller's reference to s and returns a new set in its place. The values ascend
// without repeats, so they are appended without a search, and indices change from the integers
// themselves to positions: 5..7 becomes elements 5, 6, 7 at indices 1, 2, 3.
kvset *kvsetrange2hash(kvexecctx *ctx, kvset *s) {
  kvset *h = kvsetalloc(ctx, KV_TYP_INT | KV_TYP_HASHED | KV_TYP_DYNAMIC);
  for (uint32_t k = 0; k < s->size; k++) {
    kvvalue v = kvintvalue(static_cast<int32_t>(s->first + k));
    kvsetappend(ctx, h, &v);
  }
  kvdelset(ctx, s);
  return h;
}

void kvsetrehash(kvexecctx *ctx, kvset *s) {
  kvsetfreebuckets(ctx, s);
  // The count is the smallest doubling of the minimum that is at least size. Ring and size must be
  // consistent before the call, as every node is entered again by walking them.
  uint32_t nb = kvsetminbuckets;
  while (nb < s->size) nb *= 2;
  s->buckets = static_cast<kvsetnode **>(kvallocmem(kvtabmem(ctx), nb * sizeof(kvsetnode *), KVALLOC_ZERO));
  s->nbuckets = nb;
  kvsetnode *n = s->cursor;
  for (uint32_t k = 0; k < s->size; k++, n = n->ring) kvsetbucketpush(s, n);
}

// Returns the new size, or -1 when the element is absent, in which case nothing changes, not even
// the index table.
int kvsetremove(kvexecctx *ctx, kvset *s, const kvvalue *v) {
  assert(kvsetishashed(s));
  uint64_t key = kvelemkey(s->type, v);
  kvsetnode *n = kvsetfind(s, key);
  if (!n) return -1;
  kvsetforgetndxtab(s);
  if (s->buckets) {
    kvsetnode **link = kvkeybucket(s, key);
    while (*link != n) link = &(*link)->bnext;
    *link = n->bnext;
  }
  if (s->size == 1) {
    kvsetfreebuckets(ctx, s);
    s->cursor = nullptr;
  } else {
    // The ring links one way only, so the predecessor is found by going all the way round. Removal
    // therefore takes time proportional to the size even with buckets.
    kvsetnode *pred = n;
    while (pred->ring != n) pred = pred->ring;
    pred->ring = n->ring;
    s->cursor = pred;
    kvsetnode *m = n->ring;
    // Closes the gap so that indices stay 1 to size. Removing index 3 of 5 runs for k = 3 and 4,
    // turning nodes 4 and 5 into 3 and 4; removing the last index renumbers nothing. Size is
    // lowered only after this loop, which relies on the old value.
    for (uint32_t k = n->ndx; k < s->size; k++, m = m->ring) m->ndx--;
  }
  if (!kvisintelem(s->type)) kvelemdrop(ctx, s->type, n->val.p);
  kvrecyclemem(kvgenmem(ctx), n, kvsetnodesize(s));
  return static_cast<int>(--s->size);
}

// ---- Assignment, equality, inclusion ----

int kvsetmove(kvexecctx *ctx, kvset *t, kvset *s) {
  kvsetempty(ctx, t);
  // The call consumes one reference to s. If others hold it too, its nodes may not be taken, so a
  // private clone is emptied instead and the others keep theirs.
  if (s->nref > 1) {
    kvset *c = kvsetclone(ctx, s);
    kvdelset(ctx, s);
    s = c;
  }
  int status = KV_ST_OK;
  if (s->size > 0) {
    if (kvsetishashed(t) && kvsetishashed(s)) {
      // Nodes and buckets change owner without copying, and object references travel with them.
      // Clearing s keeps the kvdelset below from releasing nodes that now belong to t.
      kvsetforgetndxtab(s);
      t->cursor = s->cursor;
      t->size = s->size;
      t->buckets = s->buckets;
      t->nbuckets = s->nbuckets;
      s->cursor = nullptr;
      s->buckets = nullptr;
      s->nbuckets = 0;
      s->size = 0;
    } else if (kvsetishashed(t)) {
      kvsetforeach(s, [&](kvvalue v) { kvsetappend(ctx, t, &v); });
    } else if (kvsetishashed(s)) {
      // A hashed set fits a range only if it has exactly one element; anything larger is reported
      // as a type conflict and leaves t empty.
      if (s->size == 1) {
        t->first = s->cursor->ival;
        t->size = 1;
      } else {
        kverror(ctx, KVMSG_1001_CONFLICTING_TYPES_SET_OPERATION, ":=");
        status = KV_ST_REPORTED;
      }
    } else {
      t->first = s->first;
      t->size = s->size;
    }
  }
  kvdelset(ctx, s);
  return status;
}

// Returns 1 if every element of p is in q, 0 if not, and -1 after a type error. The empty set is
// included in any set of the same base type.
int kvsetincl(kvexecctx *ctx, const kvset *p, const kvset *q) {
  if (kvtwbase(p->type) != kvtwbase(q->type)) {
    kverror(ctx, KVMSG_1001_CONFLICTING_TYPES_SET_OPERATION, "-");
    return -1;
  }
  if (p == q || p->size == 0) return 1;
  // Elements are distinct, so a smaller q cannot contain p; this avoids searching at all.
  if (q->size < p->size || q->size == 0) return 0;
  if (!kvsetishashed(q)) {
    // Two ranges need only their bounds compared: 3..5 lies in 1..9 because 3 >= 1 and 5 <= 9.
    if (!kvsetishashed(p)) return p->first >= q->first && kvsetlast(p) <= kvsetlast(q);
    bool inside = true;
    kvsetforeach(p, [&](kvvalue v) { inside = inside && v.i >= q->first && v.i <= kvsetlast(q); });
    return inside;
  }
  bool all = true;
  kvsetforeach(p, [&](kvvalue v) { all = all && kvsetfind(q, kvelemkey(q->type, &v)); });
  return all;
}

int kvseteq(kvexecctx *ctx, const kvset *a, const kvset *b) {
  if (!a || !b) {
    kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "set");
    return -1;
  }
  // Differing base types matter only when both sets have elements. Two empty sets are equal
  // whatever their types, and an empty and a filled one are simply unequal.
  if (kvtwbase(a->type) != kvtwbase(b->type) && a->size > 0 && b->size > 0) {
    kverror(ctx, KVMSG_1001_CONFLICTING_TYPES_SET_OPERATION, "=");
    return -1;
  }
  if (a == b || (a->size == 0 && b->size == 0)) return 1;
  if (a->size != b->size) return 0;
  // With equal sizes and no duplicates, inclusion one way is enough for equality.
  return kvsetincl(ctx, b, a);
}

// ---- Lookup and element access ----

int kvgetsetndx(kvexecctx *ctx, kvset *s, kvvalue *v, int *ndx) {
  // A range's index is the integer itself; a hashed set's is its position from 1. In a modifiable
  // set a missing element is added, so this lookup can change the set.
  if (!kvsetishashed(s)) {
    int32_t x = v->i;
    if (s->size > 0 && x >= s->first && x <= kvsetlast(s)) {
      *ndx = x;
      return 0;
    }
    if (!kvsetismodifiable(s)) return 1;
    // The range is stretched to reach x and takes in everything between: 3..5 asked for 9 becomes
    // 3..9, four more elements. If that fails, or the range is fixed, ndx is left unwritten.
    int64_t lo = s->size == 0 || x < s->first ? x : s->first;
    int64_t hi = s->size == 0 || x > kvsetlast(s) ? x : kvsetlast(s);
    if (!kvsetsetrange(ctx, s, lo, hi)) return 1;
    *ndx = x;
    return 0;
  }
  kvsetnode *n = kvsetfind(s, kvelemkey(s->type, v));
  if (!n && kvsetismodifiable(s)) n = kvsetappend(ctx, s, v);
  *ndx = n ? static_cast<int>(n->ndx) : -1;
  return n ? 0 : 1;
}

int kvgetelsetndx(kvexecctx *, const kvset *s, const kvvalue *v) {
  // For a range the value comes back without a membership test; callers that need one use
  // kvchkelset.
  if (!kvsetishashed(s)) return v->i;
  kvsetnode *n = kvsetfind(s, kvelemkey(s->type, v));
  return n ? static_cast<int>(n->ndx) : -1;
}

int kvchkelset(kvexecctx *, const kvset *s, const kvvalue *v) {
  if (!kvsetishashed(s)) return s->size > 0 && v->i >= s->first && v->i <= kvsetlast(s);
  return kvsetfind(s, kvelemkey(s->type, v)) != nullptr;
}

kvvalue *kvgetelsetval(kvexecctx *ctx, kvset *s, int ndx, kvvalue *out) {
  // Besides rejecting bad indices, this guarantees what the branches below need: a non-null cursor
  // and an index that kvsetseek can find.
  if (s->size == 0 || ndx < s->first || ndx > kvsetlast(s)) {
    kverror(ctx, KVMSG_1002_INDEX_OUT_RANGE);
    return nullptr;
  }
  if (!kvsetishashed(s)) {
    *out = kvintvalue(ndx);
    return out;
  }
  const kvsetnode *n;
  // Nodes of a finalised set lie in index order in one block, so the address is computed from the
  // cursor wherever it stands: cursor at 5 and index 2 gives -3 nodes. The signed 64-bit
  // arithmetic is what allows a step backwards.
  if (!kvsetisdynamic(s)) {
    n = reinterpret_cast<const kvsetnode *>(reinterpret_cast<const char *>(s->cursor) +
                                            (static_cast<int64_t>(ndx) - s->cursor->ndx) *
                                                static_cast<int64_t>(kvsetnodesize(s)));
  } else if (s->ndxtab) {
    // Two header slots precede index 1, which sits in slot 2, hence the + 1.
    n = static_cast<const kvsetnode *>(s->ndxtab[ndx + 1]);
  } else {
    n = kvsetseek(s, static_cast<uint32_t>(ndx));
  }
  kvnodeget(s, n, out);
  return out;
}

// ---- Index tables: {reference count, length in bytes, node of index 1, ...} ----

void **kvgetsetndxtab(kvexecctx *ctx, kvset *s) {
  // The result is a table only in some cases. Here it carries type bits, and for fewer than three
  // elements the size itself, so callers must tell these small numbers from an address before
  // reading through it.
  if (!kvsetishashed(s) || !kvsetisdynamic(s))
    return reinterpret_cast<void **>(static_cast<uintptr_t>(s->type & 0x60000));
  if (s->ndxtab) {
    s->ndxtab[0] = reinterpret_cast<void *>(reinterpret_cast<intptr_t>(s->ndxtab[0]) + 1);
    return s->ndxtab;
  }
  if (s->size < 3) return reinterpret_cast<void **>(static_cast<uintptr_t>(s->size));
  // The two extra slots hold the count and the length; three elements make five slots, 40 bytes
  // with 8-byte pointers.
  uint64_t len = (s->size + 2) * sizeof(void *);
  auto **tab = static_cast<void **>(kvallocmem(kvtabmem(ctx), len, 0));
  tab[0] = reinterpret_cast<void *>(intptr_t{1});
  tab[1] = reinterpret_cast<void *>(static_cast<uintptr_t>(len));
  kvsetnode *n = kvsetfirstnode(s);
  for (uint32_t k = 0; k < s->size; k++, n = n->ring) tab[k + 2] = n;
  s->ndxtab = tab;
  return tab;
}

void kvrelsetndxtab(kvexecctx *ctx, kvset *s) {
  if (!kvsetishashed(s) || !s->ndxtab) return;
  void **tab = s->ndxtab;
  intptr_t nref = reinterpret_cast<intptr_t>(tab[0]) - 1;
  tab[0] = reinterpret_cast<void *>(nref);
  if (nref > 0) return;
  // The length comes from the table's own second slot, as written when it was allocated.
  kvrecyclemem(kvtabmem(ctx), tab, reinterpret_cast<uintptr_t>(tab[1]));
  s->ndxtab = nullptr;
}

// ---- Finalisation ----

namespace {

bool kvsetnodesinorder(const kvset *s, uint64_t nodesize) {
  const kvsetnode *n = kvsetfirstnode(s);
  for (uint32_t k = 1; k < s->size; k++, n = n->ring)
    if (reinterpret_cast<const char *>(n->ring) != reinterpret_cast<const char *>(n) + nodesize) return false;
  return true;
}

// Node of index i in a block: block + (i - 1) nodes, linking to the next position.
void kvsetlinkblock(char *block, uint32_t size, uint64_t nodesize) {
  for (uint32_t k = 0; k < size; k++) {
    auto *n = reinterpret_cast<kvsetnode *>(block + k * nodesize);
    n->ring = reinterpret_cast<kvsetnode *>(block + ((k + 1) % size) * nodesize);
    n->bnext = nullptr;
  }
}

void kvsetlayout(kvexecctx *ctx, kvset *s) {
  uint64_t nodesize = kvsetnodesize(s);
  // Nothing moves if the nodes already follow each other in index order, so existing buckets
  // remain valid and are kept.
  if (kvsetnodesinorder(s, nodesize)) return;
  // Bucket chains hold node addresses, which are about to change meaning; the table is rebuilt at
  // the end from the new layout.
  kvsetfreebuckets(ctx, s);
  char *lo = reinterpret_cast<char *>(s->cursor), *hi = lo;
  kvsetnode *n = s->cursor;
  for (uint32_t k = 0; k < s->size; k++, n = n->ring) {
    char *p = reinterpret_cast<char *>(n);
    if (p < lo) lo = p;
    if (p > hi) hi = p;
  }
  uint64_t blocklen = nodesize * s->size;
  // Distinct nodes of equal size whose outer addresses lie size - 1 nodes apart must fill the
  // space between. Three nodes of 24 bytes need 72, so a distance of 48 proves it.
  if (static_cast<uint64_t>(hi - lo) == blocklen - nodesize) {
    // The nodes fill one block already: permute them in place through a buffer.
    auto *buf = static_cast<char *>(kvctxalloc(ctx, blocklen, 0));
    n = s->cursor;
    // Each node lands at the position of its index, and the copied ring pointers are stale until
    // kvsetlinkblock rewrites them. The cursor keeps its address but may now show another element,
    // which is harmless because its ndx moved along with it.
    for (uint32_t k = 0; k < s->size; k++, n = n->ring) std::memcpy(buf + (n->ndx - 1) * nodesize, n, nodesize);
    std::memcpy(lo, buf, blocklen);
    kvctxfree(ctx, buf);
    kvsetlinkblock(lo, s->size, nodesize);
  } else {
    auto *block = static_cast<char *>(kvallocmem(kvgenmem(ctx), blocklen, 0));
    n = s->cursor;
    for (uint32_t k = 0; k < s->size; k++) {
      kvsetnode *next = n->ring;
      std::memcpy(block + (n->ndx - 1) * nodesize, n, nodesize);
      // The node's bytes are already in the block, so only its memory goes back; the reference on
      // an object value passes to the copy and is not dropped.
      kvrecyclemem(kvgenmem(ctx), n, nodesize);
      n = next;
    }
    kvsetlinkblock(block, s->size, nodesize);
    s->cursor = reinterpret_cast<kvsetnode *>(block);
  }
  if (s->size > kvsetminbuckets) kvsetrehash(ctx, s);
}

}  // namespace

// Returns 1 when the set may not be finalised, being shared or variant, and 0 when it is final,
// including when it was before the call.
int kvfinalset(kvexecctx *ctx, kvset *s) {
  if (kvsetisshared(s) || (s->type & KV_TYP_VARIANT)) return 1;
  if (!kvsetisdynamic(s)) return 0;
  // With no element or one there is no order to establish. For more, the index table is forgotten
  // first because its node addresses would not survive the layout.
  if (kvsetishashed(s) && s->size >= 2) {
    kvsetforgetndxtab(s);
    kvsetlayout(ctx, s);
  }
  s->type &= ~static_cast<uint32_t>(KV_TYP_DYNAMIC);
  // Dependent arrays now index a final set; the array layer switches their access
  // methods when it reads the set's state.
  while (s->deps) {
    kvsetdep *d = s->deps;
    s->deps = d->next;
    kvrecyclemem(kvgenmem(ctx), d, sizeof *d);
  }
  return 0;
}

// ---- Links to arrays ----

kvset *kvsetattach(kvexecctx *ctx, kvset *s, void *, int *kindbits) {
  kvset *u = s;
  // A set marked private but not yet used by any array is replaced by a fresh empty one with its
  // own reference, and s is left untouched. Otherwise the array takes a reference on s. The
  // returned set is the one to pass to kvsetdetach.
  if ((s->type & KV_TYP_PRIVIDX) && s->narrays == 0) {
    uint32_t type = kvtwbase(s->type) | (s->type & (KV_TYP_HASHED | KV_TYP_VARIANT)) | KV_TYP_PRIVIDX | KV_TYP_DYNAMIC;
    u = kvsetalloc(ctx, type);
  } else {
    kvincrefset(ctx, s);
  }
  u->narrays++;
  bool lent = kvsetisshared(u) && ctx->model->shareowner;
  // Tells the caller that the index set can still change: 2 for a variant set, 1 for another
  // dynamic one. The bits are added to what kindbits already holds.
  if (kvsetisdynamic(u) && !lent) *kindbits |= (u->type & KV_TYP_VARIANT) ? 2 : 1;
  return u;
}

void kvsetdetach(kvexecctx *ctx, kvset *s) {
  // When the last array leaves, the set stops being private. This precedes kvdelset because that
  // call may free the record.
  if (s->narrays-- == 1) s->type &= ~static_cast<uint32_t>(KV_TYP_PRIVIDX);
  kvdelset(ctx, s);
}

int kvsetisprivate(const kvset *s) { return (s->type & KV_TYP_PRIVIDX) && s->narrays == 1; }

// Only a set used by exactly one array is emptied, and it becomes dynamic again even if it was
// finalised, so it can be refilled. Returns 0 when nothing was done.
int kvsetrelprivate(kvexecctx *ctx, kvset *s, void *array) {
  if (!kvsetisprivate(s)) return 0;
  if (kvsetisdynamic(s) && s->deps) kvsetremdep(ctx, s, array);
  kvsetempty(ctx, s);
  s->type |= KV_TYP_DYNAMIC;
  return 1;
}

uintptr_t kvsetadddep(kvexecctx *ctx, kvset *s, void *array) {
  // Final and variant sets record no dependents; type bits come back instead of a record address,
  // so the result must not be followed as a pointer unconditionally.
  if (!kvsetisdynamic(s) || (s->type & KV_TYP_VARIANT)) return s->type & 0xa0000;
  auto *d = static_cast<kvsetdep *>(kvallocmem(kvgenmem(ctx), sizeof(kvsetdep), 0));
  *d = {array, s->deps};
  s->deps = d;
  return reinterpret_cast<uintptr_t>(d);
}

void kvsetremdep(kvexecctx *ctx, kvset *s, void *array) {
  // Walking the links rather than the records lets the head be unlinked like any other entry. Only
  // the first match goes, so an array registered twice needs two calls.
  for (kvsetdep **link = &s->deps; *link; link = &(*link)->next) {
    if ((*link)->array != array) continue;
    kvsetdep *d = *link;
    *link = d->next;
    kvrecyclemem(kvgenmem(ctx), d, sizeof *d);
    return;
  }
}

void kvsetshareflag(kvexecctx *ctx, void *record) {
  // The record is treated as starting with its type word, as in kvgetrectype; moving that field
  // would break both. The context serves only as a switch: non-null sets the flag, null clears it.
  auto *type = static_cast<uint32_t *>(record);
  if (ctx)
    *type |= KV_SHARED_FLAG;
  else
    *type &= ~static_cast<uint32_t>(KV_SHARED_FLAG);
}

int kvgetrectype(const void *record) {
  uint32_t type;
  std::memcpy(&type, record, sizeof type);
  return static_cast<int>(type);
}

// ---- Type services ----

kvset *kvsetsharedview(kvexecctx *ctx, uint32_t type, kvset *v) {
  if (!v) return kvnewset(ctx, type, 0, 0);
  uint32_t match = KV_TYP_BASEMASK | KV_TYP_HASHED;
  // The base type and hashed bit must agree with the wanted type, and the source must already be
  // marked shared.
  if ((v->type & match) != (type & match) || !kvsetisshared(v)) {
    kverror(ctx, KVMSG_1019_INVALID_SHARED_ENTITY_NULL);
    return nullptr;
  }
  kvset *view = kvsetalloc(ctx, v->type & ~static_cast<uint32_t>(0x1e000));
  view->first = v->first;
  view->size = v->size;
  if (kvsetishashed(v)) {
    // The view borrows nodes and buckets and takes no reference on v, so v must outlive it. It
    // gets its own record because cursor moves and reference counts belong to each user.
    view->cursor = v->cursor;
    view->nbuckets = v->nbuckets;
    view->buckets = v->buckets;
  }
  return view;
}

void *kvcreateset(kvexecctx *ctx, void *, void *value, int ndx) {
  auto *v = static_cast<kvset *>(value);
  int mode = ndx & KVSVC_MODEMASK;
  // In mode 0 an existing set is handed out again with one more reference; other modes build a new
  // record from the type table.
  if (v && mode == 0) {
    kvincrefset(ctx, v);
    return v;
  }
  uint32_t type = ctx->model->types[ndx & KVSVC_NDXMASK].type & ~static_cast<uint32_t>(0xf000);
  if (mode == KVSVC_SHARE) return kvsetsharedview(ctx, type, v);
  return kvnewset(ctx, type, 0, 0);
}

void kvdelsetsvc(kvexecctx *ctx, void *, void *value, int) {
  if (value) kvdelset(ctx, static_cast<kvset *>(value));
}

int kvcopyset(kvexecctx *ctx, void *, void *target, void *source, int) {
  auto *t = static_cast<kvset *>(target);
  auto *s = static_cast<kvset *>(source);
  // A set that arrays already index may be filled while it is empty but not replaced once it has
  // elements, since that would change what their indices mean.
  if (!kvsetismodifiable(t) || (t->narrays > 0 && t->size > 0)) {
    kverror(ctx, KVMSG_1003_TRYING_MODIFY_FINALIZED_OR);
    return 1;
  }
  if (!s) {
    kvsetempty(ctx, t);
    return 0;
  }
  // The clone is complete before kvsetmove empties t, so copying a set to itself works. Being the
  // only reference, it can give up its nodes without a second copy.
  return kvsetmove(ctx, t, kvsetclone(ctx, s)) == KV_ST_OK ? 0 : 1;
}

int kvcompareset(kvexecctx *ctx, void *, void *a, void *b, int ndx) {
  int mode = ndx & KVSVC_MODEMASK;
  // Null operands fail here quietly, before kvseteq would report them.
  if (mode > KVSVC_SHARE || !a || !b) return KVCMP_FAILED;
  int eq = kvseteq(ctx, static_cast<kvset *>(a), static_cast<kvset *>(b));
  if (eq < 0) return KVCMP_FAILED;
  // Mode 0 asks for equality and the remaining accepted mode for its opposite; errors were
  // filtered out above, so the negation sees only 0 or 1.
  return mode == 0 ? eq : !eq;
}

// Adds up the record, dependents, buckets and nodes. Objects the elements refer to and the index
// table are not counted.
int64_t kvsizeset(kvexecctx *, void *, void *value, int) {
  auto *s = static_cast<const kvset *>(value);
  if (!s) return 0;
  int64_t size = 0;
  for (const kvsetdep *d = s->deps; d; d = d->next) size += sizeof(kvsetdep);
  if (!kvsetishashed(s)) return size + static_cast<int64_t>(kvsetrangerec);
  size += kvsethashrec + s->nbuckets * sizeof(kvsetnode *);
  return size + static_cast<int64_t>(s->size * kvsetnodesize(s));
}

void kvsetutypesvc(kvutype *ut) {
  ut->create = kvcreateset;
  ut->del = kvdelsetsvc;
  ut->copy = kvcopyset;
  ut->compare = kvcompareset;
  ut->size = kvsizeset;
}

// ---- Host accessors ----

extern "C" {

KAVRI_EXPORT int KVDAgetelsetndx(kvmodel *model, kvset *set, kvvalue *value) {
  // A local copy is changed below, so the host's value keeps its own string pointer.
  kvvalue v = *value;
  if (kvtwbase(set->type) == KV_TYP_STRING && kvstrkey(v.s)) {
    // Only strings the model knows can be elements; never intern the host's text.
    v.s = kvteststringl(model->lexicon, v.s, std::strlen(v.s));
    if (!v.s) return -1;
  }
  return kvgetelsetndx(nullptr, set, &v);
}

KAVRI_EXPORT kvvalue *KVDAgetelsetval(kvset *set, int ndx, kvvalue *value) {
  if (!set) {
    kverror(nullptr, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "set");
    return nullptr;
  }
  if (!value) {
    kverror(nullptr, KVMSG_1006_NULL_REFERENCE, "getelsetval");
    return nullptr;
  }
  return kvgetelsetval(nullptr, set, ndx, value);
}

KAVRI_EXPORT int KVDAgetfirstsetndx(kvset *set) { return set->first; }
KAVRI_EXPORT int KVDAgetlastsetndx(kvset *set) { return kvsetlast(set); }
KAVRI_EXPORT int KVDAgetsetsize(kvset *set) { return static_cast<int>(set->size); }
KAVRI_EXPORT int KVDAgetsettype(kvset *set) { return static_cast<int>(set->type); }

}  // extern "C"
