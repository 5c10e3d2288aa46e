/* Sets: the record, element storage (integer ranges and hashed rings), lookup,
 * insertion, removal, reset, release, finalisation, index tables, the links between sets
 * and the arrays they index, and the type services of set types.
 * Not for the set operators of the language (union, difference, ...): they build on
 * these operations. */
#ifndef KAVRI_SETS_H
#define KAVRI_SETS_H

#include <cstdint>

#include "runtime/values/valmodel.h"

/* Element node of a hashed set. Integer and boolean sets use the short node (up to and
 * including `ival`); other element types the long node with `val`. */
struct kvsetnode {
  kvsetnode *ring;  /* node with the next index; the last links to index 1 */
  kvsetnode *bnext; /* next node of the same bucket */
  uint32_t ndx;     /* 1..size */
  int32_t ival;     /* element of an integer or boolean set */
  kvvalue val;      /* element of any other set (long nodes only) */
};

/* Dependent-array link of a dynamic set. */
struct kvsetdep {
  void *array;
  kvsetdep *next;
};

struct kvset {
  uint32_t type; /* element type, flags, shared bit, type code */
  int32_t first; /* range: smallest element; hashed: 1 */
  uint32_t size;
  int32_t nref;
  kvsetdep *deps;  /* dynamic sets without KV_TYP_VARIANT only */
  int32_t narrays; /* arrays using the set as an index set */
  /* A range set's record ends here. */
  uint32_t nbuckets; /* 0, or a power of two at least 16 */
  kvsetnode *cursor; /* one node of the ring, null when empty */
  void **ndxtab;     /* index table or null */
  kvsetnode **buckets;
};

inline constexpr uint64_t kvsetrangerec = offsetof(kvset, nbuckets);
inline constexpr uint64_t kvsethashrec = sizeof(kvset);
inline constexpr uint64_t kvsetshortnode = offsetof(kvsetnode, val);
inline constexpr uint64_t kvsetlongnode = sizeof(kvsetnode);
inline constexpr int kvsetminbuckets = 16; /* buckets appear above this many elements */

inline bool kvsetishashed(const kvset *s) { return (s->type & KV_TYP_HASHED) != 0; }
inline bool kvsetisdynamic(const kvset *s) { return (s->type & KV_TYP_DYNAMIC) != 0; }
inline bool kvsetisshared(const kvset *s) { return (s->type & KV_SHARED_FLAG) != 0; }
/* Elements may be added and removed. */
inline bool kvsetismodifiable(const kvset *s) { return kvsetisdynamic(s) && !kvsetisshared(s); }
inline int32_t kvsetlast(const kvset *s) { return static_cast<int32_t>(static_cast<int64_t>(s->first) + s->size - 1); }

/* ---- Elements and nodes (for the set operators, which work on the rings directly) ---- */

bool kvisintelem(uint32_t type);
uint64_t kvsetnodesize(const kvset *s);
/* One rule for equality and hashing: two elements are equal exactly when their keys are
 * (reals: 0.0 and -0.0 are one element, all NaNs are one element). */
uint64_t kvelemkey(uint32_t type, const kvvalue *v);
uint64_t kvnodekey(uint32_t type, const kvsetnode *n);
kvsetnode **kvkeybucket(const kvset *s, uint64_t key);
void kvnodeget(const kvset *s, const kvsetnode *n, kvvalue *out);
kvvalue kvintvalue(int32_t i);
/* Node holding the key, or null. */
kvsetnode *kvsetfind(const kvset *s, uint64_t key);
/* Walks from the cursor to the node of an index and leaves the cursor there. */
kvsetnode *kvsetseek(kvset *s, uint32_t ndx);
kvsetnode *kvsetfirstnode(const kvset *s);
void kvsetforgetndxtab(kvset *s);
void kvsetfreebuckets(kvexecctx *ctx, kvset *s);
void kvsetbucketpush(kvset *s, kvsetnode *n);
/* Appends a node holding v (the set takes a reference on object values). */
kvsetnode *kvsetappend(kvexecctx *ctx, kvset *s, const kvvalue *v);
/* A new empty record of the type word (reference count 1). */
kvset *kvsetalloc(kvexecctx *ctx, uint32_t type);
void kvsetfreerec(kvexecctx *ctx, kvset *s);

/* Calls fn(value) for each element in index order. */
template <class F>
void kvsetforeach(const kvset *s, F fn) {
  if (!kvsetishashed(s)) {
    for (uint32_t k = 0; k < s->size; k++) fn(kvintvalue(static_cast<int32_t>(s->first + k)));
    return;
  }
  if (!s->cursor) return;
  kvsetnode *n = kvsetfirstnode(s);
  for (uint32_t k = 0; k < s->size; k++, n = n->ring) {
    kvvalue v;
    kvnodeget(s, n, &v);
    fn(v);
  }
}

/* ---- Construction, release, storage ---- */

kvset *kvnewset(kvexecctx *ctx, uint32_t tw, int first, int last);
/* Makes the range set s hold lo..hi (empty when hi < lo). All 2^32 integers have no
 * 32-bit size: runtime message 1000, false, s unchanged. */
bool kvsetsetrange(kvexecctx *ctx, kvset *s, int64_t lo, int64_t hi);
void kvincrefset(kvexecctx *ctx, kvset *s);
void kvdelset(kvexecctx *ctx, kvset *s);
/* Empties the set without any check (the reset algorithm). */
void kvsetempty(kvexecctx *ctx, kvset *s);
/* A new dynamic set with the same elements; null for null. */
kvset *kvsetclone(kvexecctx *ctx, const kvset *s);
/* Releases one reference on the range set and returns a new dynamic hashed integer set
 * holding its integers in ascending order. */
kvset *kvsetrange2hash(kvexecctx *ctx, kvset *s);
/* Removes one value: the new size, or -1 when absent. */
int kvsetremove(kvexecctx *ctx, kvset *s, const kvvalue *v);
/* Rebuilds the buckets for the current size. */
void kvsetrehash(kvexecctx *ctx, kvset *s);
/* Moves the source's contents into the target (assignment): 0, or 11 after a message.
 * Consumes one reference on the source. */
int kvsetmove(kvexecctx *ctx, kvset *t, kvset *s);
/* Set equality: 1 equal, 0 not, -1 after a message. */
int kvseteq(kvexecctx *ctx, const kvset *a, const kvset *b);
/* Inclusion: 1 when p is a subset of q, 0 not, -1 after a message. */
int kvsetincl(kvexecctx *ctx, const kvset *p, const kvset *q);

/* ---- Links to arrays ---- */

/* The set that a new array uses as an index set; ORs 1 or 2 into *kindbits when it is
 * dynamic (without or with KV_TYP_VARIANT). */
kvset *kvsetattach(kvexecctx *ctx, kvset *s, void *array, int *kindbits);
void kvsetdetach(kvexecctx *ctx, kvset *s);
/* Array reset: empties a private index set used by that one array; 1 done, 0 not. */
int kvsetrelprivate(kvexecctx *ctx, kvset *s, void *array);
int kvsetisprivate(const kvset *s);
/* Adds a dependent array: the link, or the set's 0xa0000 bits when it keeps none. */
uintptr_t kvsetadddep(kvexecctx *ctx, kvset *s, void *array);
void kvsetremdep(kvexecctx *ctx, kvset *s, void *array);

/* ---- Type services of set types ---- */

void *kvcreateset(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvdelsetsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);
int kvcopyset(kvexecctx *ctx, void *modctx, void *target, void *source, int ndx);
int kvcompareset(kvexecctx *ctx, void *modctx, void *a, void *b, int ndx);
int64_t kvsizeset(kvexecctx *ctx, void *modctx, void *value, int ndx);
/* Fills the service slots of a set type's entry. */
void kvsetutypesvc(kvutype *ut);

/* ---- Storage operations (also native-interface slots) ---- */

/* 0 emptied, 1 refused (not dynamic, shared, or indexing an array). */
int kvresetset(kvexecctx *ctx, kvset *s);
/* Index of a value, adding it to a dynamic unshared set: 0 found or added, 1 absent. */
int kvgetsetndx(kvexecctx *ctx, kvset *s, kvvalue *v, int *ndx);
/* Index of a value or -1; never adds. A range set returns the integer itself. */
int kvgetelsetndx(kvexecctx *ctx, const kvset *s, const kvvalue *v);
/* 1 member, 0 not. */
int kvchkelset(kvexecctx *ctx, const kvset *s, const kvvalue *v);
/* Element at an index into *out: out, or null after message 1002. */
kvvalue *kvgetelsetval(kvexecctx *ctx, kvset *s, int ndx, kvvalue *out);
/* Index table of a dynamic hashed set, or a small number when there is none. */
void **kvgetsetndxtab(kvexecctx *ctx, kvset *s);
void kvrelsetndxtab(kvexecctx *ctx, kvset *s);
/* 0 done (or already final), 1 refused (shared, or KV_TYP_VARIANT). */
int kvfinalset(kvexecctx *ctx, kvset *s);
/* Read-only view of a set another model shares (type: the expected set type word); a
 * null set gives a new empty set. Null after message 1019 when it does not match. */
kvset *kvsetsharedview(kvexecctx *ctx, uint32_t type, kvset *v);
/* Sets (context given) or clears (null) the shared flag of a set, list or array record. */
void kvsetshareflag(kvexecctx *ctx, void *record);
/* First 32-bit word of a set, array or list record (constraints: the flag word). */
int kvgetrectype(const void *record);

#endif
