// Arrays as values: assignment (copytab), reset, equality, sharing between models, the
// type services of array types, cloning, and the internal functions that compiled
// models call on arrays.
// Not for cell storage (array_core.cpp, array_sparse.cpp) or bulk initialisation
// (array_init.cpp).
#include <cassert>
#include <cmath>
#include <cstring>
#include <vector>

#include "runtime/values/arrays.h"

namespace {

using kvtuple = std::vector<int>;

// Compares set pointers, not contents: two distinct sets with equal elements count as different.
// Both arrays must have the same number of dimensions, which kvcomparable has checked before
// kvarrcompare calls this.
bool kvsamesets(const kvarray *t, const kvarray *s) {
  for (int d = 0; d < t->nbdim; d++)
    if (t->sets[d] != s->sets[d]) return false;
  return true;
}

// Returns the "already reported" status so that a caller can report and leave in one statement.
int kvconflict(kvexecctx *ctx, const char *op) {
  kverror(ctx, KVMSG_1014_CONFLICTING_TYPES_ARRAY_OPERATION, op);
  return KV_ST_REPORTED;
}

bool kvisvarorctr(const kvarray *a) { return kvarrbase(a) == KV_TYP_MPVAR || kvarrbase(a) == KV_TYP_LINCTR; }

// Stores a value read from another array into a cell place of t.
int kvstorevalue(kvexecctx *ctx, kvarray *t, void *place, const kvvalue *v) {
  // The place comes straight from t->foc, so a null one means that no cell could be found or
  // created.
  if (!place) return KV_ST_REPORTED;
  if (!kvarrhasobjs(t)) {
    kvarrwritecell(kvarrbase(t), place, v);
    return 0;
  }
  // For object cells the place is passed on as the target object itself: the value is copied into
  // it and the object is not replaced.
  return kvvalcopy(ctx, t->type, place, v->p, 0) ? KV_ST_REPORTED : 0;
}

// Calls fn(tuple) for every existing cell of a, in ascending order; stops on nonzero.
template <class F>
int kvforcells(kvarray *a, F fn) {
  // One tuple buffer serves the whole walk and is advanced in place, so fn must copy the indices
  // it wants to keep.
  kvtuple t(static_cast<size_t>(a->nbdim));
  for (int r = KVDAgetfirstarrtruentry(a, t.data()); r == 0; r = KVDAgetnextarrtruentry(a, t.data()))
    if (int st = fn(t.data())) return st;
  return 0;
}

// Copies every existing cell of s into t through t's find-or-create.
int kvcopycells(kvexecctx *ctx, kvarray *t, kvarray *s) {
  // The same tuple addresses both arrays, so this is valid only when an index means the same
  // element in both: identical sets, or sets just copied by kvcopysets.
  return kvforcells(s, [&](const int *x) {
    kvvalue v{};
    if (s->find(ctx, s, x, &v)) return KV_ST_REPORTED;
    return kvstorevalue(ctx, t, t->foc(ctx, t, x), &v);
  });
}

int kvcopydense(kvexecctx *ctx, kvarray *t, kvarray *s) {
  // Cells are matched by position alone, which needs equal counts and the same index layout.
  assert(t->count == s->count);
  if (!kvarrhasobjs(t)) {
    std::memcpy(t->storage, s->storage, kvarrdensebytes(kvarrbase(t), t->count));
    return 0;
  }
  // Object cells hold pointers, so each object is copied into the target's own one; a memcpy would
  // make both arrays point to the same objects.
  auto **tc = static_cast<void **>(t->storage);
  auto **sc = static_cast<void **>(s->storage);
  for (uint32_t k = 0; k < t->count; k++)
    if (kvvalcopy(ctx, t->type, tc[k], sc[k], 0)) return KV_ST_REPORTED;
  return 0;
}

// Removes the cells of t (hashmap or dynamic) that s lacks.
void kvdropmissing(kvexecctx *ctx, kvarray *t, kvarray *s) {
  // Tuples are collected flat and deleted after the walk, so the array does not change under the
  // iteration. With two dimensions, cells (1,4) and (2,5) are held as 1,4,2,5 and the loop below
  // steps by 2.
  std::vector<int> gone;
  kvforcells(t, [&](const int *x) {
    if (!kvexistsarrcell(s, x)) gone.insert(gone.end(), x, x + t->nbdim);
    return 0;
  });
  for (size_t k = 0; k < gone.size(); k += static_cast<size_t>(t->nbdim)) kvarrdelcell(ctx, t, gone.data() + k);
}

// Copied sets: the differing target sets take copies of the source's sets.
int kvcopysets(kvexecctx *ctx, kvarray *t, kvarray *s) {
  for (int d = 0; d < t->nbdim; d++) {
    kvset *ts = t->sets[d], *ss = s->sets[d];
    if (ts == ss) continue;
    // A set may be filled only if it is private to the target, still empty and of a matching type;
    // otherwise the copy is refused instead of altering a set that others may use.
    if (!kvsetisprivate(ts) || ts->size != 0 || (ts->type & 0x40fff) != (ss->type & 0x40fff) ||
        kvcopyset(ctx, nullptr, ts, ss, 0))
      return kvconflict(ctx, "copy");
    if (!kvsetisdynamic(ss)) kvfinalset(ctx, ts);
  }
  return 0;
}

// Mapped copy: the target's sets are extended so that the source's values have an index;
// map[d][i] is the target index of source index i (empty: the same index).
int kvmapsets(kvexecctx *ctx, kvarray *t, kvarray *s, std::vector<std::vector<int>> &map) {
  map.assign(static_cast<size_t>(t->nbdim), {});
  for (int d = 0; d < t->nbdim; d++) {
    kvset *ts = t->sets[d], *ss = s->sets[d];
    if (ts == ss) continue;
    // A private set receives a copy of the source's set, so indices carry over and the map for
    // this dimension stays empty.
    if (kvsetisprivate(ts)) {
      if (kvcopyset(ctx, nullptr, ts, ss, 0)) return KV_ST_REPORTED;
      continue;
    }
    // In a set that is not hashed the index is kept as it is and only the range has to grow: a
    // target of 1..5 and a source of 3..8 give 1..8. A set that cannot be modified is left alone.
    if (!kvsetishashed(ts)) {
      if (ss->size == 0 || !kvsetismodifiable(ts)) continue;
      int64_t lo = ss->first, hi = kvsetlast(ss);
      if (ts->size > 0) {
        lo = std::min<int64_t>(lo, ts->first);
        hi = std::max<int64_t>(hi, kvsetlast(ts));
      }
      if (!kvsetsetrange(ctx, ts, lo, hi)) return KV_ST_REPORTED;
      continue;
    }
    std::vector<int> &m = map[static_cast<size_t>(d)];
    // Source indices run from 1 to size, so slot 0 is unused. Entries stay at -1 when the value
    // cannot be read or gets no index in the target, and kvcopymapped then skips those cells.
    m.assign(ss->size + 1, -1);
    for (uint32_t i = 1; i <= ss->size; i++) {
      kvvalue v{};
      int ndx;
      if (kvgetelsetval(ctx, ss, static_cast<int>(i), &v) && kvgetsetndx(ctx, ts, &v, &ndx) == 0) m[i] = ndx;
    }
  }
  return 0;
}

int kvcopymapped(kvexecctx *ctx, kvarray *t, kvarray *s) {
  if (kvisvarorctr(t)) return kvconflict(ctx, "copy");
  // Resetting first cannot destroy the source: this path is taken only when some pair of sets
  // differs, so t and s are distinct arrays.
  if (int st = kvarrreset(ctx, t)) return st;
  std::vector<std::vector<int>> map;
  if (int st = kvmapsets(ctx, t, s, map)) return st;
  kvtuple y(static_cast<size_t>(t->nbdim));
  return kvforcells(s, [&](const int *x) {
    for (int d = 0; d < t->nbdim; d++) {
      const std::vector<int> &m = map[static_cast<size_t>(d)];
      y[d] = m.empty() ? x[d] : m[static_cast<size_t>(x[d])];
      // Returning 0 passes over this cell and lets the walk go on.
      if (y[d] < 0) return 0;
    }
    kvvalue v{};
    if (s->find(ctx, s, x, &v)) return KV_ST_REPORTED;
    return kvstorevalue(ctx, t, t->foc(ctx, t, y.data()), &v);
  });
}

}  // namespace

// Tells copytab how to copy: 0 incompatible, 1 all sets identical, 2 every differing target set is
// private, 4 at least one is not. The highest case wins, so one identical, one private and one
// other differing set give max(1, 2, 4) = 4.
int kvarrcopymode(const kvarray *t, const kvarray *s) {
  if (kvarrbase(t) != kvarrbase(s) || t->nbdim != s->nbdim) return 0;
  int mode = 1;
  for (int d = 0; d < t->nbdim; d++) {
    const kvset *ts = t->sets[d], *ss = s->sets[d];
    if (ts == ss) continue;
    if ((ts->type & 0x40fff) != (ss->type & 0x40fff)) return 0;
    mode = std::max(mode, kvsetisprivate(ts) ? 2 : 4);
  }
  return mode;
}

int kvarrreset(kvexecctx *ctx, kvarray *a) {
  bool emptied = false;
  // Dense arrays in context memory keep their private sets. Otherwise the release runs for each
  // dimension, since |= does not short-circuit, and `emptied` records whether any set was
  // released.
  if (!(kvarrstore(a) == KVARR_STDENSE && (a->type & KVARR_CTXMEM)))
    for (int d = 0; d < a->nbdim; d++) emptied |= kvsetrelprivate(ctx, a->sets[d], a) != 0;
  switch (kvarrstore(a)) {
    case KVARR_STHASH:
      kvhashclear(ctx, a);
      return 0;
    case KVARR_STDYN:
      kvdynclear(ctx, a);
      return 0;
    case KVARR_STBLOCK:
      // While the sets are unchanged the cells can be reset in place. Once a set was emptied the
      // old layout no longer fits, so the blocks are dropped and the array goes back to the
      // pending state.
      if (!emptied) return kvblockresetall(ctx, a);
      kvblockclear(ctx, a);
      if (!kvarrispending(a)) {
        kvarrunregdyn(ctx, a);
        kvarrinstall(a, KVARR_PENDING);
      }
      return 0;
    default:
      if (emptied)
        kvarrdelall(ctx, a);
      else
        kvarrresetdense(ctx, a);
      return 0;
  }
}

// Assigns s to t. The sets are settled first, then the two storages are brought together where
// possible, and the cells are copied last. A null source means reset. The source may be converted
// to dense storage on the way, so it is not read-only here.
int copytab(kvexecctx *ctx, kvarray *t, kvarray *s) {
  if (!s) return kvarrreset(ctx, t);
  int mode = kvarrcopymode(t, s);
  if (mode == 0) return kvconflict(ctx, "copy");
  if (mode == 4) return kvcopymapped(ctx, t, s);
  bool reset = false;
  if (mode == 2) {
    if (int st = kvarrreset(ctx, t)) return st;
    reset = true;
    // The sets can be replaced only under an empty target, since existing cells are laid out by
    // the old ones.
    if (t->count != 0) return kvconflict(ctx, "copy");
    if (int st = kvcopysets(ctx, t, s)) return st;
  }
  // Self-assignment must leave before any step below that resets the target, as that would wipe
  // the source too.
  if (t == s) return 0;
  // A zero count proves emptiness except for a block array that has storage, which goes on to the
  // full copy.
  if (s->count == 0 && !(kvarrstore(s) == KVARR_STBLOCK && s->storage)) {
    return reset ? 0 : kvarrreset(ctx, t);
  }
  if (kvarrstore(s) == KVARR_STBLOCK && kvarrstore(t) == KVARR_STDENSE) {
    if (kvarrtodense(ctx, s)) return KV_ST_REPORTED;
  } else if (kvarrstore(s) == KVARR_STDENSE && kvarrstore(t) == KVARR_STBLOCK) {
    // Plain cells are about to be overwritten, so they need not survive the conversion; object
    // cells are kept because kvcopydense copies into existing objects.
    if (!kvarrhasobjs(t)) kvblockclear(ctx, t);
    if (kvarrtodense(ctx, t)) return KV_ST_REPORTED;
  } else if (kvarrstore(s) == KVARR_STBLOCK && kvarrstore(t) == KVARR_STBLOCK && kvarrispending(s)) {
    // Two block arrays become dense when the source is pending and none of its sets is dynamic,
    // which allows the direct copy by position.
    bool dyn = false;
    for (int d = 0; d < s->nbdim; d++) dyn |= kvsetisdynamic(s->sets[d]);
    if (!dyn && (kvarrtodense(ctx, s) || kvarrtodense(ctx, t))) return KV_ST_REPORTED;
  }
  // Read again here because the conversions above may have changed either storage.
  uint32_t ts = kvarrstore(t), ss = kvarrstore(s);
  if (ts != ss) {
    if (kvisvarorctr(t)) return kvconflict(ctx, "copy");
    if (!reset)
      if (int st = kvarrreset(ctx, t)) return st;
    return kvcopycells(ctx, t, s);
  }
  switch (ts) {
    case KVARR_STDENSE:
      return kvcopydense(ctx, t, s);
    case KVARR_STBLOCK:
      if (int st = kvblockresetall(ctx, t)) return st;
      return kvcopycells(ctx, t, s);
    default:
      if (ts == KVARR_STHASH) kvhashdropsorted(t);
      // Removing only the cells that s lacks, in place of a full reset, keeps the remaining cells
      // and their objects to be overwritten.
      kvdropmissing(ctx, t, s);
      return kvcopycells(ctx, t, s);
  }
}

// ---- Comparison ----

namespace {

bool kvcellseq(kvexecctx *ctx, const kvarray *a, const kvvalue &x, const kvvalue &y) {
  switch (kvarrbase(a)) {
    case KV_TYP_INT:
    case KV_TYP_BOOL:
      return x.i == y.i;
    case KV_TYP_REAL:
      // The byte comparison comes first because the difference of two equal infinities, or of two
      // NaNs, is NaN and would fail the tolerance test. Otherwise, with a tolerance of 0.001, 2.0
      // and 2.0005 are equal.
      return std::memcmp(&x.r, &y.r, 8) == 0 || std::fabs(x.r - y.r) <= (ctx ? ctx->zerotol : kvdefzerotol);
    case KV_TYP_STRING:
      // Strings are compared by pointer, so this relies on equal texts being the same stored
      // string.
      return x.s == y.s;
    default:
      return kvvalcompare(ctx, a->type, x.p, y.p, 0) >= 1;
  }
}

bool kvcomparable(kvexecctx *ctx, const kvarray *a, const kvarray *b) {
  if (!a || !b || kvarrbase(a) != kvarrbase(b) || a->nbdim != b->nbdim) return false;
  // Differing sets are accepted if their base types agree; kvtranslate then matches their
  // elements.
  for (int d = 0; d < a->nbdim; d++)
    if (a->sets[d] != b->sets[d] && kvtwbase(a->sets[d]->type) != kvtwbase(b->sets[d]->type)) return false;
  uint32_t base = kvarrbase(a);
  if (base <= KV_TYP_BOOL) return true;
  kvutype *ut = kvtypeentry(ctx, a->type);
  // Cells of a user type can be compared only if the type supplies a compare service.
  return base >= KV_TYP_FIRSTUSER && ut && ut->compare;
}

// Cell of b for a's tuple, translated by value where a pair of sets is hashed.
bool kvtranslate(kvexecctx *ctx, const kvarray *a, const kvarray *b, const int *x, int *y) {
  for (int d = 0; d < a->nbdim; d++) {
    kvset *sa = a->sets[d], *sb = b->sets[d];
    y[d] = x[d];
    if (sa != sb && (kvsetishashed(sa) || kvsetishashed(sb))) {
      kvvalue v{};
      if (!kvgetelsetval(ctx, sa, x[d], &v)) return false;
      y[d] = kvgetelsetndx(ctx, sb, &v);
    }
    // Checks translated and unchanged indices alike, so b is never searched outside its set.
    if (sb->size == 0 || y[d] < sb->first || static_cast<int64_t>(y[d]) > kvsetlast(sb)) return false;
  }
  return true;
}

// 1 equal, 0 different, -1 after a message.
int kvcmpcells(kvexecctx *ctx, kvarray *a, kvarray *b, const int *x, const int *y) {
  kvvalue u{}, v{};
  if (a->find(ctx, a, x, &u) || b->find(ctx, b, y, &v)) return -1;
  return kvcellseq(ctx, a, u, v) ? 1 : 0;
}

int kvcmpdense(kvexecctx *ctx, const kvarray *a, const kvarray *b) {
  uint32_t base = kvarrbase(a);
  // Integers, booleans and string pointers can be compared as raw bytes. Reals cannot, because
  // values within the tolerance may differ in their bits.
  if (base != KV_TYP_REAL && base <= KV_TYP_BOOL)
    return std::memcmp(a->storage, b->storage, kvarrdensebytes(base, a->count)) == 0;
  auto *x = static_cast<const kvvalue *>(a->storage);
  auto *y = static_cast<const kvvalue *>(b->storage);
  for (uint32_t k = 0; k < a->count; k++)
    if (!kvcellseq(ctx, a, x[k], y[k])) return 0;
  return 1;
}

// Checks each existing cell of a against b. The callback leaves the verdict in eq and returns 1 to
// stop the walk, so the walk's own status adds nothing.
int kvcmpwalk(kvexecctx *ctx, kvarray *a, kvarray *b, bool translate) {
  kvtuple y(static_cast<size_t>(a->nbdim));
  int eq = 1;
  int st = kvforcells(a, [&](const int *x) {
    if (translate && !kvtranslate(ctx, a, b, x, y.data())) return eq = 0, 1;
    int c = kvcmpcells(ctx, a, b, x, translate ? y.data() : x);
    if (c < 0) return eq = -1, 1;
    return c ? 0 : (eq = 0, 1);
  });
  (void)st;
  return eq;
}

// Walks both arrays in step. Tuples come in ascending order, so the first mismatch shows a cell
// that one side lacks. With cells 1,2 against 1, one walk ends earlier and the final comparison
// gives 0.
int kvcmpstep(kvexecctx *ctx, kvarray *a, kvarray *b) {
  kvtuple x(static_cast<size_t>(a->nbdim)), y(static_cast<size_t>(a->nbdim));
  int ra = KVDAgetfirstarrtruentry(a, x.data());
  int rb = KVDAgetfirstarrtruentry(b, y.data());
  for (; ra == 0 && rb == 0; ra = KVDAgetnextarrtruentry(a, x.data()), rb = KVDAgetnextarrtruentry(b, y.data())) {
    if (x != y) return 0;
    int c = kvcmpcells(ctx, a, b, x.data(), y.data());
    if (c <= 0) return c;
  }
  return ra == rb;
}

// Uses one tuple for both arrays, which requires identical sets.
int kvcmpranges(kvexecctx *ctx, kvarray *a, kvarray *b) {
  kvtuple x(static_cast<size_t>(a->nbdim));
  for (int r = KVDAgetfirstarrentry(a, x.data()); r == 0; r = KVDAgetnextarrentry(a, x.data())) {
    int c = kvcmpcells(ctx, a, b, x.data(), x.data());
    if (c <= 0) return c;
  }
  return 1;
}

}  // namespace

int kvarrcompare(kvexecctx *ctx, kvarray *a, kvarray *b, int *equal) {
  if (!kvcomparable(ctx, a, b)) return kvconflict(ctx, "compare");
  *equal = 0;
  int sa = KVDAgetarrsize(a), sb = KVDAgetarrsize(b);
  if (sa != sb) return 0;
  // Two empty arrays are equal whatever their sets hold.
  if (sa == 0 || a == b) {
    *equal = 1;
    return 0;
  }
  int eq;
  if (!kvsamesets(a, b)) {
    eq = kvcmpwalk(ctx, a, b, true);
  } else {
    bool da = kvarrstore(a) == KVARR_STDENSE, db = kvarrstore(b) == KVARR_STDENSE;
    if (da != db && (kvarrstore(a) == KVARR_STBLOCK || kvarrstore(b) == KVARR_STBLOCK)) {
      // One side is dense and the other a block array here; the block one is converted for good,
      // so a comparison can change the storage of its argument.
      if (kvarrtodense(ctx, da ? b : a)) return KV_ST_REPORTED;
      da = db = true;
    }
    if (da && db)
      eq = kvcmpdense(ctx, a, b);
    else if ((a->type & KV_TYP_DYNAMIC) && (b->type & KV_TYP_DYNAMIC))
      eq = kvcmpstep(ctx, a, b);
    else
      eq = kvcmpranges(ctx, a, b);
  }
  if (eq < 0) return KV_ST_REPORTED;
  *equal = eq;
  return 0;
}

// ---- Sharing ----

extern "C" KAVRI_EXPORT int kvsetarrshare(kvexecctx *ctx, kvarray *a) {
  // Marks an array as shared, or with a null context undoes it. A return of 0 does not mean that
  // sharing took place: unsuitable arrays are left unshared with 0, and only a failed conversion
  // gives 1. Callers must test the array itself.
  if (!(a->type & KVARR_SHAREABLE)) return 0;
  if (!ctx) {
    a->type &= ~KVARR_SHARED;
    if (kvarrstore(a) == KVARR_STHASH) kvarrinstall(a, KVARR_HASH);
    if (kvarrstore(a) == KVARR_STDYN) {
      kvdynsetfingers(ctx, a, false);
      kvarrinstall(a, KVARR_DYN);
    }
    return 0;
  }
  switch (kvarrstore(a)) {
    case KVARR_STDENSE:
      break;
    case KVARR_STDYN:
      kvdynsetfingers(ctx, a, true);
      kvarrinstall(a, KVARR_DYNSHARED);
      break;
    case KVARR_STHASH:
      // Hash arrays of more than two dimensions are left unshared.
      if (a->nbdim > 2) return 0;
      kvarrinstall(a, KVARR_HASHSHARED);
      break;
    default: {
      // A block array qualifies only while pending and without dynamic sets, because it must
      // become dense first.
      if (!kvarrispending(a)) return 0;
      for (int d = 0; d < a->nbdim; d++)
        if (kvsetisdynamic(a->sets[d])) return 0;
      if (kvarrtodense(ctx, a)) return 1;
      break;
    }
  }
  a->type |= KVARR_SHARED;
  return 0;
}

// ---- Type services ----

namespace {

// The index sets of an array type, from the type's cells; false after a message.
bool kvtypesets(kvexecctx *ctx, const kvutype *ut, std::vector<kvset *> &sets) {
  int n = static_cast<int>(ut->nbdim);
  auto **cells = static_cast<kvset ***>(ut->data10);
  sets.resize(static_cast<size_t>(n));
  for (int d = 0; d < n; d++) {
    // The type lists its set cells in reverse: with three dimensions, sets 0, 1, 2 come from cells
    // 2, 1, 0. Each cell is read at the time of the call, so the set must exist by then.
    sets[static_cast<size_t>(d)] = *cells[n - 1 - d];
    if (!sets[static_cast<size_t>(d)]) {
      kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "set");
      return false;
    }
  }
  return true;
}

uint32_t kvtypearrword(const kvutype *ut) { return ut->type & ~static_cast<uint32_t>(0xf000); }

}  // namespace

kvarray *kvsharedview(kvexecctx *ctx, kvarray *owner, uint32_t tw, int nbdim, kvset **sets) {
  if (!owner) return kvnewarray(ctx, tw, nbdim, sets);
  // A view needs the owner's exact cell type and dimensions, an owner already marked as shared,
  // and no private sets.
  if (kvarrbase(owner) != kvtwbase(tw) || owner->nbdim != nbdim || (owner->type & KVARR_PRIVSETS) ||
      !kvarrisshared(owner)) {
    kverror(ctx, KVMSG_1019_INVALID_SHARED_ENTITY_NULL);
    return nullptr;
  }
  // The view has its own header and is attached to the caller's sets, but it works on the owner's
  // cells: the storage pointer is copied, not the data.
  kvarray *v = kvallocarr(ctx, owner->type, nbdim);
  v->elemtype = nullptr;
  int kinds = 0;
  for (int d = 0; d < nbdim; d++) v->sets[d] = kvsetattach(ctx, sets[d], v, &kinds);
  v->cellflags = owner->cellflags;
  v->count = owner->count;
  v->viewof = owner;
  kvarrinstall(v, owner->row);
  if (kvarrstore(owner) == KVARR_STHASH) {
    kvhashview(v, owner);
  } else {
    v->storage = owner->storage;
    if (kvarrstore(owner) == KVARR_STDYN) kvdynsetfingers(ctx, v, true);
  }
  return v;
}

namespace {

// Moves dense cells out of the context's memory so that the array outlives it.
void kvleavectxmem(kvarray *a) {
  if (!(a->type & KVARR_CTXMEM) || kvarrstore(a) != KVARR_STDENSE) return;
  a->type &= ~KVARR_CTXMEM;
  if (!a->storage) return;
  uint64_t bytes = kvarrdensebytes(kvarrbase(a), a->count);
  void *v = kvallocmem(kvarrmem(a), bytes, 0);
  // For object cells this moves the pointers only; the objects stay where they are.
  std::memcpy(v, a->storage, bytes);
  a->storage = v;
}

}  // namespace

// Serves three requests, told apart by the mode bits in ndx: mode 0 with a value adds a reference
// to it, share mode builds a view, and anything else creates a new array from the type's sets.
void *kvcreatearr(kvexecctx *ctx, void *, void *value, int ndx) {
  auto *a = static_cast<kvarray *>(value);
  int mode = ndx & KVSVC_MODEMASK;
  if (a && mode == 0) {
    a->nref++;
    kvleavectxmem(a);
    return a;
  }
  int i = ndx & KVSVC_NDXMASK;
  if (!ctx || i >= ctx->model->nbtypes) return nullptr;
  const kvutype *ut = &ctx->model->types[i];
  std::vector<kvset *> sets;
  if (!kvtypesets(ctx, ut, sets)) return nullptr;
  if (a && mode == KVSVC_SHARE)
    return kvsharedview(ctx, a, kvtypearrword(ut), static_cast<int>(sets.size()), sets.data());
  return kvnewarray(ctx, kvtypearrword(ut), static_cast<int>(sets.size()), sets.data());
}

void kvdelarrsvc(kvexecctx *ctx, void *, void *value, int) {
  if (value) kvdelrefarr(ctx, static_cast<kvarray *>(value));
}

int kvcopyarr(kvexecctx *ctx, void *, void *target, void *source, int) {
  auto *t = static_cast<kvarray *>(target);
  // The check stands here and not in copytab, so direct callers of copytab do not get it.
  if (kvarrisshared(t)) {
    kverror(ctx, KVMSG_1020_OPERATION_NOT_PERMITTED_SHARED, "copy");
    return KV_ST_REPORTED;
  }
  return copytab(ctx, t, static_cast<kvarray *>(source));
}

int kvcomparearr(kvexecctx *ctx, void *, void *a, void *b, int ndx) {
  int mode = ndx & KVSVC_MODEMASK;
  int eq;
  if (mode > KVSVC_SHARE || kvarrcompare(ctx, static_cast<kvarray *>(a), static_cast<kvarray *>(b), &eq))
    return KVCMP_FAILED;
  // Mode 0 asks for equality, the other accepted modes for difference. A failure has its own code,
  // so it is not mistaken for either answer.
  return mode == 0 ? eq : !eq;
}

int64_t kvsizearr(kvexecctx *ctx, void *, void *value, int) {
  auto *a = static_cast<const kvarray *>(value);
  if (!a) return 0;
  bool shdyn = (a->type & KVARR_SHAREABLE) && kvarrstore(a) == KVARR_STDYN;
  // Header size by dimensions: with two, a shareable dynamic array counts 112 + 32 = 144 bytes and
  // the others 72 + 16 = 88. Cell storage is added below.
  int64_t n = shdyn ? 112 + 16 * a->nbdim : 72 + 8 * a->nbdim;
  switch (kvarrstore(a)) {
    case KVARR_STHASH:
      return n + kvhashsize(ctx, a);
    case KVARR_STDYN:
      return n + kvdynsize(ctx, a);
    case KVARR_STBLOCK:
      return n + kvblocksize(ctx, a);
    default:
      break;
  }
  n += static_cast<int64_t>(kvarrdensebytes(kvarrbase(a), a->count));
  // Objects are measured only while the model has a run context.
  if (kvarrhasobjs(a) && a->model->runctx && a->storage)
    for (uint32_t k = 0; k < a->count; k++)
      if (void *obj = static_cast<void **>(a->storage)[k]) n += kvvalsize(ctx, a->type, obj);
  return n;
}

void kvarrutypesvc(kvutype *ut) {
  ut->create = kvcreatearr;
  ut->del = kvdelarrsvc;
  ut->copy = kvcopyarr;
  // This entry is also what kvcomparable looks for when the cells of an array are themselves
  // arrays.
  ut->compare = kvcomparearr;
  ut->size = kvsizearr;
}

kvarray *kvclonearr(kvexecctx *ctx, kvarray *s) {
  uint32_t tw = s->type & ~static_cast<uint32_t>(0x1000 | 0x2000 | 0x4000 | 0x8000 | 0x10000 | 0x80000);
  // The clone is built on the source's sets, with the type bits masked above cleared, and then
  // filled by copytab. If that fails, the half-filled clone is released and null returned.
  kvarray *c = kvnewarray(ctx, tw, s->nbdim, s->sets);
  if (c && copytab(ctx, c, s)) {
    kvdelrefarr(ctx, c);
    return nullptr;
  }
  return c;
}
