// Arrays: record creation and release, the range checks, dense storage with its access
// methods, the pending state that decides between block and dense storage, the table of
// access-method pairs, and the host and native accessors of single cells.
// Not for the sparse storages (array_sparse.cpp), bulk initialisation and enumeration
// (array_init.cpp), copy, comparison and sharing (array_copy.cpp).
#include <cassert>
#include <cstring>

#include "runtime/values/arrays.h"
#include "runtime/values/mpvar.h"

// ---- Record helpers ----

uint64_t kvarrdensebytes(uint32_t base, uint32_t n) {
  // Booleans take one byte a cell, rounded up to a multiple of four: 5 cells need 8 bytes. The sum
  // is made in 64 bits, so a count close to the 32-bit limit does not wrap.
  if (base == KV_TYP_BOOL) return (static_cast<uint64_t>(n) + 3) & ~uint64_t{3};
  return static_cast<uint64_t>(n) * kvarrcellsize(base);
}

// The row and the two pointers copied from its table entry must agree, so a change of storage goes
// through here. Accesses then call a->foc and a->find without looking at the row.
void kvarrinstall(kvarray *a, kvarrrow row) {
  a->row = row;
  a->foc = kvarrmethods[row].foc;
  a->find = kvarrmethods[row].find;
}

// Number of cells in the product of the index sets. The limit is tested after each factor: sizes
// 65536 and 65536 give 4294967296, one more than fits, and fail. An empty set ends the loop with 0
// cells. On failure *n is left untouched.
bool kvarrproduct(kvexecctx *ctx, const kvarray *a, uint32_t *n, bool report) {
  uint64_t p = 1;
  for (int d = 0; d < a->nbdim; d++) {
    p *= a->sets[d]->size;
    if (p == 0) break;
    if (p > UINT32_MAX) {
      if (report) kverror(ctx, KVMSG_1011_DENSE_ARRAY_TOO_BIG);
      return false;
    }
  }
  *n = static_cast<uint32_t>(p);
  return true;
}

// The last dimension varies fastest. With sets 1..3 and 0..4, tuple (2, 3) gives 0*3+1 = 1, then
// 1*5+3 = 8. Nothing is checked here, so the tuple must already be known to lie in range.
uint32_t kvarroffset(const kvarray *a, const int *tuple) {
  uint32_t off = 0;
  for (int d = 0; d < a->nbdim; d++) off = off * a->sets[d]->size + static_cast<uint32_t>(tuple[d] - a->sets[d]->first);
  return off;
}

namespace {

bool kvinrange(const kvset *s, int x) {
  // The subtraction is done in 64 bits because a large index minus a negative first element can
  // exceed an int.
  return s->size > 0 && x >= s->first && static_cast<int64_t>(x) - s->first < s->size;
}

}  // namespace

bool kvarrinrange(const kvarray *a, const int *tuple) {
  for (int d = 0; d < a->nbdim; d++)
    if (!kvinrange(a->sets[d], tuple[d])) return false;
  return true;
}

// Reporting counterpart of kvarrinrange: the first index outside its set raises the message. With
// skipdyn, dynamic sets are passed over, which suits callers that can still extend them.
bool kvarrcheckrange(kvexecctx *ctx, const kvarray *a, const int *tuple, bool skipdyn) {
  for (int d = 0; d < a->nbdim; d++) {
    const kvset *s = a->sets[d];
    if (skipdyn && kvsetisdynamic(s)) continue;
    if (!kvinrange(s, tuple[d])) {
      kverror(ctx, KVMSG_1002_INDEX_OUT_RANGE);
      return false;
    }
  }
  return true;
}

// Extends the range sets just enough to contain the tuple. Hashed or unmodifiable sets cannot be
// extended this way and cause an error. Dimensions are handled in order, so sets widened before a
// failing dimension stay widened.
bool kvarrwiden(kvexecctx *ctx, kvarray *a, const int *tuple) {
  for (int d = 0; d < a->nbdim; d++) {
    kvset *s = a->sets[d];
    int x = tuple[d];
    if (kvinrange(s, x)) continue;
    if (kvsetishashed(s) || !kvsetismodifiable(s)) {
      kverror(ctx, KVMSG_1002_INDEX_OUT_RANGE);
      return false;
    }
    // An empty set has no usable bounds, so both ends become the index itself. For the range 3..5,
    // index 8 gives 3..8; for an empty set it gives 8..8.
    int64_t lo = s->size == 0 || x < s->first ? x : s->first;
    int64_t hi = s->size == 0 || x > kvsetlast(s) ? x : kvsetlast(s);
    if (!kvsetsetrange(ctx, s, lo, hi)) return false;
  }
  return true;
}

void *kvarrnewobj(kvexecctx *ctx, const kvarray *a) {
  kvutype *ut = a->elemtype;
  if (!ctx || !ut || !ut->create) return nullptr;
  return ut->create(ctx, kvutypectx(ut), nullptr, kvtypendx(a->type, 0));
}

void kvarrdelobj(kvexecctx *ctx, const kvarray *a, void *obj) {
  kvutype *ut = a->elemtype;
  if (obj && ut && ut->del) ut->del(ctx, kvutypectx(ut), obj, kvtypendx(a->type, 0));
}

// Resetting is expressed as a copy from a null source. Variables, and types without a copy
// function, are left as they are and count as success; 1 means that the copy failed.
int kvarrresetobj(kvexecctx *ctx, const kvarray *a, void *obj) {
  kvutype *ut = a->elemtype;
  if (!obj || kvarrbase(a) == KV_TYP_MPVAR || !ut || !ut->copy) return 0;
  return ut->copy(ctx, kvutypectx(ut), obj, nullptr, kvtypendx(a->type, KVSVC_SHARE)) ? 1 : 0;
}

// An integer fills just the first 4 bytes of out, so a caller that looks at the whole value has to
// clear it beforehand. For cells holding objects, the last branch delivers the pointer.
void kvarrreadcell(uint32_t base, const void *cell, kvvalue *out) {
  if (base == KV_TYP_INT) {
    std::memcpy(&out->i, cell, 4);
  } else if (base == KV_TYP_BOOL) {
    out->i = *static_cast<const uint8_t *>(cell);
  } else {
    std::memcpy(out, cell, 8);
  }
}

// The width written follows base, not the value, so base must be the element type of the array
// owning the cell. A boolean is cut to its low byte: 256 would be stored as 0.
void kvarrwritecell(uint32_t base, void *place, const kvvalue *v) {
  if (base == KV_TYP_INT)
    std::memcpy(place, &v->i, 4);
  else if (base == KV_TYP_BOOL)
    *static_cast<uint8_t *>(place) = static_cast<uint8_t>(v->i);
  else
    std::memcpy(place, v, 8);
}

// ---- Dense storage ----

void *kvarrnewdense(kvexecctx *ctx, kvarray *a, uint32_t n, bool makeobjs) {
  uint64_t bytes = kvarrdensebytes(kvarrbase(a), n);
  // Cells that all get an object need no zeroing: a failure reads only those filled.
  const bool filled = makeobjs && kvarrhasobjs(a) && a->elemtype && a->elemtype->create;
  const int zero = filled ? 0 : KVALLOC_ZERO;
  // The flag that picks the allocator here also decides at release: blocks from the context's
  // memory are not recycled one by one, the others go back to the array's memory with the same
  // byte count.
  void *v =
      (a->type & KVARR_CTXMEM) ? kvctxalloc(ctx, bytes, zero) : kvallocmem(kvarrmem(a), bytes, zero | KVALLOC_QUIET);
  if (!v) {
    kverror(ctx, KVMSG_4_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Variables are recognised by their creation function. Without a context this path is skipped,
  // and the loop below then fails on its first cell, because kvarrnewobj needs one.
  if (filled && ctx && a->elemtype->create == kvcreatevarsvc) {  // variables, made in one go
    kvnewvars(ctx, static_cast<kvmpvar **>(v), n);
    return v;
  }
  if (filled) {
    auto **cells = static_cast<void **>(v);
    for (uint32_t k = 0; k < n; k++) {
      // A failure undoes the work: if cell 3 cannot be created, cells 2, 1 and 0 are deleted in
      // that order before the block is given back.
      cells[k] = kvarrnewobj(ctx, a);
      if (cells[k]) continue;
      while (k-- > 0) kvarrdelobj(ctx, a, cells[k]);
      if (!(a->type & KVARR_CTXMEM)) kvrecyclemem(kvarrmem(a), v, bytes);
      return nullptr;
    }
  }
  return v;
}

// Relies on count being the number of cells allocated, as it drives both the deletion of objects
// and the size handed back. Clearing storage and count afterwards makes a second call harmless.
void kvarrfreedense(kvexecctx *ctx, kvarray *a) {
  if (!a->storage) return;
  if (kvarrhasobjs(a)) {
    auto **cells = static_cast<void **>(a->storage);
    for (uint32_t k = a->count; k-- > 0;) kvarrdelobj(ctx, a, cells[k]);
  }
  if (!(a->type & KVARR_CTXMEM)) kvrecyclemem(kvarrmem(a), a->storage, kvarrdensebytes(kvarrbase(a), a->count));
  a->storage = nullptr;
  a->count = 0;
}

void kvarrresetdense(kvexecctx *ctx, kvarray *a) {
  if (!a->storage) return;
  if (!kvarrhasobjs(a)) {
    std::memset(a->storage, 0, kvarrdensebytes(kvarrbase(a), a->count));
    return;
  }
  auto **cells = static_cast<void **>(a->storage);
  // Objects are reset where they are, so the cells keep their pointers and references to the
  // objects stay valid.
  for (uint32_t k = 0; k < a->count; k++) kvarrresetobj(ctx, a, cells[k]);
}

namespace {

void *kvdensefoc(kvexecctx *ctx, kvarray *a, const int *tuple) {
  if (!kvarrcheckrange(ctx, a, tuple, false)) return nullptr;
  uint32_t off = kvarroffset(a, tuple);
  // For object elements the caller gets the object itself, not the slot that points to it;
  // kvsetarrval and kvsetarrstr depend on this.
  if (kvarrhasobjs(a)) return static_cast<void **>(a->storage)[off];
  return static_cast<char *>(a->storage) + static_cast<uint64_t>(off) * kvarrcellsize(kvarrbase(a));
}

int kvdensefind(kvexecctx *ctx, kvarray *a, const int *tuple, kvvalue *out) {
  if (!kvarrcheckrange(ctx, a, tuple, false)) return KV_ST_REPORTED;
  uint32_t base = kvarrbase(a);
  uint32_t off = kvarroffset(a, tuple);
  kvarrreadcell(base, static_cast<char *>(a->storage) + static_cast<uint64_t>(off) * kvarrcellsize(base), out);
  return 0;
}

// ---- Pending state: block storage waiting for final index sets ----

kvset *kvfirstdynset(const kvarray *a) {
  for (int d = 0; d < a->nbdim; d++)
    if (kvsetisdynamic(a->sets[d])) return a->sets[d];
  return nullptr;
}

// Leaves the pending state: block storage while a set is dynamic, else dense.
// Returns false after a message.
bool kvdecide(kvexecctx *ctx, kvarray *a) {
  // The block row replaces the pending one before anything else. The pending methods call through
  // a->foc or a->find again after this function, and would come straight back here if their own
  // row were still installed.
  kvarrinstall(a, KVARR_BLOCK);
  if (kvarrregdyn(ctx, a)) return true;
  return kvarrstore(a) != KVARR_STBLOCK || kvarrtodense(ctx, a) == 0;
}

void *kvpendfoc(kvexecctx *ctx, kvarray *a, const int *tuple) {
  if (!kvdecide(ctx, a)) return nullptr;
  return a->foc(ctx, a, tuple);
}

int kvpendfind(kvexecctx *ctx, kvarray *a, const int *tuple, kvvalue *out) {
  // A read without a context cannot register or convert anything, so it uses the block method
  // directly and the array stays pending.
  if (!ctx) return kvarrmethods[KVARR_BLOCK].find(ctx, a, tuple, out);
  if (!kvdecide(ctx, a)) return KV_ST_REPORTED;
  return a->find(ctx, a, tuple, out);
}

}  // namespace

// The result says whether a dynamic set exists, not whether a registration took place: an array
// already registered, a missing context or a variant set also give true. An array registers with
// one set at a time, the first dynamic one.
bool kvarrregdyn(kvexecctx *ctx, kvarray *a) {
  kvset *s = kvfirstdynset(a);
  if (!s) return false;
  if (ctx && !a->depset && (s->type & KV_TYP_VARIANT) == 0) {
    kvsetadddep(ctx, s, a);
    a->depset = s;
  }
  return true;
}

void kvarrunregdyn(kvexecctx *ctx, kvarray *a) {
  if (!a->depset) return;
  // A set finalised in the meantime is merely forgotten; removal from its dependants is asked for
  // while it is still dynamic.
  if (kvsetisdynamic(a->depset)) kvsetremdep(ctx, a->depset, a);
  a->depset = nullptr;
}

// Block storage of an array whose registered set has been finalised since goes back to
// the pending state; the block methods call this first.
bool kvarrsetfinalised(kvarray *a) {
  if (!a->depset || kvsetisdynamic(a->depset)) return false;
  // Registration is refused while depset is filled. Clearing it lets the next kvdecide register
  // with another set that is still dynamic, or go dense when none is left.
  a->depset = nullptr;
  kvarrinstall(a, KVARR_PENDING);
  return true;
}

// Rows 0-3, 5 and 7 live with their storages.
void *kvhashfoc(kvexecctx *, kvarray *, const int *);
int kvhashfind(kvexecctx *, kvarray *, const int *, kvvalue *);
void *kvhashsharedfoc(kvexecctx *, kvarray *, const int *);
void *kvdynfoc(kvexecctx *, kvarray *, const int *);
int kvdynfind(kvexecctx *, kvarray *, const int *, kvvalue *);
void *kvdynsharedfoc(kvexecctx *, kvarray *, const int *);
int kvdynsharedfind(kvexecctx *, kvarray *, const int *, kvvalue *);
void *kvblockfoc(kvexecctx *, kvarray *, const int *);
int kvblockfind(kvexecctx *, kvarray *, const int *, kvvalue *);
void *kvpoolappend(kvexecctx *, kvarray *, const int *);
int kvpoolfind(kvexecctx *, kvarray *, const int *, kvvalue *);

// Indexed by the row constants, so the order of the pairs must follow their values. The shared
// hash row differs from the plain one in its foc alone.
const kvarrmethod kvarrmethods[8] = {
    {kvhashfoc, kvhashfind},           {kvhashsharedfoc, kvhashfind}, {kvdynfoc, kvdynfind},
    {kvdynsharedfoc, kvdynsharedfind}, {kvdensefoc, kvdensefind},     {kvblockfoc, kvblockfind},
    {kvpendfoc, kvpendfind},           {kvpoolappend, kvpoolfind},
};

// ---- Creation and release ----

kvarray *kvallocarr(kvexecctx *ctx, uint32_t tw, int nbdim) {
  // The record and its table of set pointers form one block, with the table directly after the
  // record. kvfreerec computes the same size from nbdim, which therefore must not change.
  uint64_t bytes = sizeof(kvarray) + sizeof(kvset *) * static_cast<uint64_t>(nbdim);
  auto *a = static_cast<kvarray *>(kvallocmem(&ctx->model->mem, bytes, KVALLOC_ZERO));
  a->type = tw;
  a->nbdim = static_cast<int16_t>(nbdim);
  a->nref = 1;
  a->sets = reinterpret_cast<kvset **>(a + 1);
  a->model = ctx->model;
  a->elemtype = kvtypeentry(ctx, tw);
  return a;
}

namespace {

void kvfreerec(kvarray *a) {
  kvrecyclemem(kvarrmem(a), a, sizeof(kvarray) + sizeof(kvset *) * static_cast<uint64_t>(a->nbdim));
}

bool kvvalidtype(kvexecctx *ctx, uint32_t base) {
  if (base == 0) return false;
  if (base < KV_TYP_FIRSTUSER) return base <= KV_TYP_LINCTR;
  // User types are numbered consecutively from KV_TYP_FIRSTUSER: with 3 types in the model,
  // offsets 0, 1 and 2 are accepted.
  return base - KV_TYP_FIRSTUSER < static_cast<uint32_t>(ctx->model->nbtypes);
}

void kvreleasesets(kvexecctx *ctx, kvarray *a) {
  for (int d = a->nbdim; d-- > 0;)
    if (a->sets[d]) kvsetdetach(ctx, a->sets[d]);
}

void kvfreestorage(kvexecctx *ctx, kvarray *a) {
  kvarrdroppool(ctx, a);
  switch (kvarrstore(a)) {
    case KVARR_STDENSE:
      kvarrfreedense(ctx, a);
      break;
    case KVARR_STHASH:
      kvhashclear(ctx, a);
      if (a->storage) kvrecyclemem(kvarrmem(a), a->storage, 32);
      a->storage = nullptr;
      break;
    case KVARR_STDYN:
      kvdynclear(ctx, a);
      break;
    // Pending arrays arrive here too, since they carry the block storage bits.
    default:
      kvblockclear(ctx, a);
      break;
  }
  kvdynsetfingers(ctx, a, false);
}

}  // namespace

extern "C" KAVRI_EXPORT kvarray *kvnewarray(kvexecctx *ctx, int type, int nbdim, kvset **sets) {
  const uint32_t tw = static_cast<uint32_t>(type);
  uint32_t base = kvtwbase(tw);
  if (!kvvalidtype(ctx, base)) {
    kverror(ctx, KVMSG_2_GENERAL_ERROR, "newarray", "type corruption");
    return nullptr;
  }
  uint32_t keep = tw & ~static_cast<uint32_t>(0x1000 | 0x4000 | 0x8000 | 0x10000 | 0x80000);
  kvarray *a = kvallocarr(ctx, keep, nbdim);
  int kinds = 0;
  for (int d = 0; d < nbdim; d++) {
    a->sets[d] = kvsetattach(ctx, sets[d], a, &kinds);
    // Attaching may hand back a different set from the one passed; the flag records that the array
    // has such sets.
    if (a->sets[d] != sets[d]) a->type |= KVARR_PRIVSETS;
  }
  bool small = base == KV_TYP_INT || base == KV_TYP_BOOL;
  switch (tw & KVARR_STOREMASK) {
    case KVARR_STDYN:
      a->cellflags = small ? 16 : 24;
      kvarrinstall(a, KVARR_DYN);
      return a;
    case KVARR_STHASH:
      a->cellflags = 24;
      a->storage = kvallocmem(kvarrmem(a), 32, KVALLOC_ZERO);
      kvarrinstall(a, KVARR_HASH);
      return a;
    default:
      break;
  }
  // Bits from all dimensions are gathered in kinds, and bit 2 is tested first: a mixture giving 3
  // is block storage registered at once, whereas 1 alone leads to the pending state, settled at
  // the first access.
  if (kinds & 2) {
    a->type = (a->type & ~KVARR_STOREMASK) | KVARR_STBLOCK;
    kvarrinstall(a, KVARR_BLOCK);
    kvarrregdyn(ctx, a);
    return a;
  }
  if (kinds & 1 || (tw & KVARR_STOREMASK) == KVARR_STBLOCK) {
    a->type = (a->type & ~KVARR_STOREMASK) | KVARR_STBLOCK;
    kvarrinstall(a, KVARR_PENDING);
    return a;
  }
  kvarrinstall(a, KVARR_DENSE);
  // Must precede kvarrnewdense, which reads this flag from the record to choose the allocator.
  a->type |= tw & KVARR_CTXMEM;
  uint32_t n;
  // With an empty index set n is 0 and storage stays null, which is a valid dense array and not a
  // failed allocation.
  if (!kvarrproduct(ctx, a, &n, true) || (n > 0 && !(a->storage = kvarrnewdense(ctx, a, n, true)))) {
    kvreleasesets(ctx, a);
    kvfreerec(a);
    return nullptr;
  }
  a->count = n;
  return a;
}

extern "C" KAVRI_EXPORT void kvdelrefarr(kvexecctx *ctx, kvarray *a) {
  if (--a->nref > 0) return;
  // A shareable array is not released through its last reference: this is reported as an internal
  // error and the record is left in place.
  if (a->type & KVARR_SHAREABLE) {
    kverror(ctx, KVMSG_1_INTERNAL_ERROR_FATAL, "delrefarr", "shared!");
    return;
  }
  // A view uses cells held by another array, so it is unlinked and its storage is not freed.
  if (a->viewof) {
    if (kvarrstore(a) == KVARR_STHASH) kvhashunview(a);
    kvdynsetfingers(ctx, a, false);
  } else {
    if (a->row != KVARR_PENDING) kvarrunregdyn(ctx, a);
    kvfreestorage(ctx, a);
  }
  // Attributes are keyed by the record's address. Left behind, they would attach themselves to a
  // later array allocated at the same place.
  if ((a->cellflags & kvarrattrflag) && a->model->objattrs)
    kvhmset(a->model->objattrs, reinterpret_cast<uintptr_t>(a), nullptr, KVHM_REMOVE);
  // The set pointers lie inside the record, so the sets are detached before it is freed.
  kvreleasesets(ctx, a);
  kvfreerec(a);
}

// Removal of all cells: dense arrays become pending (unless their cells live in the
// context's memory, which are reset in place).
void kvarrdelall(kvexecctx *ctx, kvarray *a) {
  switch (kvarrstore(a)) {
    case KVARR_STDENSE:
      if (a->type & KVARR_CTXMEM) {
        kvarrresetdense(ctx, a);
        return;
      }
      kvarrfreedense(ctx, a);
      a->type |= KVARR_STBLOCK;
      // The next access chooses the storage afresh, according to what the index sets are by then.
      kvarrinstall(a, KVARR_PENDING);
      return;
    case KVARR_STHASH:
      kvhashclear(ctx, a);
      return;
    case KVARR_STDYN:
      kvdynclear(ctx, a);
      return;
    default:
      kvblockclear(ctx, a);
      return;
  }
}

// Returns 1 for a shared array, which is left alone, and otherwise 0, even when the tuple names no
// cell. A null tuple removes all cells.
int kvarrdelcell(kvexecctx *ctx, kvarray *a, const int *tuple) {
  if (kvarrisshared(a)) return 1;
  if (!tuple) {
    kvarrdelall(ctx, a);
    return 0;
  }
  switch (kvarrstore(a)) {
    case KVARR_STDENSE: {
      if (!kvarrinrange(a, tuple)) return 0;
      uint32_t off = kvarroffset(a, tuple);
      if (kvarrhasobjs(a)) {
        // A dense cell cannot disappear, so deletion puts it back to its initial value.
        kvarrresetobj(ctx, a, static_cast<void **>(a->storage)[off]);
      } else {
        kvvalue zero{};
        uint32_t base = kvarrbase(a);
        kvarrwritecell(base, static_cast<char *>(a->storage) + static_cast<uint64_t>(off) * kvarrcellsize(base), &zero);
      }
      return 0;
    }
    case KVARR_STHASH:
      kvhashdelcell(ctx, a, tuple);
      return 0;
    case KVARR_STDYN:
      kvdyndelcell(ctx, a, tuple);
      return 0;
    default:
      kvblockresetcell(ctx, a, tuple);
      return 0;
  }
}

// ---- Exports ----

namespace {

int kvsetbasic(kvexecctx *ctx, kvarray *a, const int *tuple, uint32_t want, kvvalue v) {
  void *place = a->foc(ctx, a, tuple);
  // The type must match exactly, because want sets the number of bytes written. The result 1
  // covers both a mismatch and a tuple without a cell.
  if (!place || kvarrbase(a) != want) return 1;
  kvarrwritecell(want, place, &v);
  return 0;
}

}  // namespace

extern "C" {

KAVRI_EXPORT void *kvarrfindcell(kvexecctx *ctx, kvarray *a, const int *tuple) { return a->foc(ctx, a, tuple); }

KAVRI_EXPORT int kvarrgetcell(kvexecctx *ctx, kvarray *a, const int *tuple, kvvalue *out) {
  return a->find(ctx, a, tuple, out);
}

KAVRI_EXPORT int kvdelarrcell(kvexecctx *ctx, kvarray *a, const int *tuple) { return kvarrdelcell(ctx, a, tuple); }

KAVRI_EXPORT int kvsetarrval(kvexecctx *ctx, kvarray *a, const int *tuple, kvvalue *v) {
  void *place = a->foc(ctx, a, tuple);
  if (!place) return 1;
  if (kvarrhasobjs(a)) {
    // Result 2 means that nothing was stored: the object in the cell is handed back through v for
    // the caller to fill.
    v->p = place;
    return 2;
  }
  kvarrwritecell(kvarrbase(a), place, v);
  return 0;
}

KAVRI_EXPORT int kvsetarrint(kvexecctx *ctx, kvarray *a, const int *tuple, int value) {
  kvvalue v{};
  v.i = value;
  return kvsetbasic(ctx, a, tuple, KV_TYP_INT, v);
}

KAVRI_EXPORT int kvsetarrreal(kvexecctx *ctx, kvarray *a, const int *tuple, double value) {
  kvvalue v;
  v.r = value;
  return kvsetbasic(ctx, a, tuple, KV_TYP_REAL, v);
}

KAVRI_EXPORT int kvsetarrbool(kvexecctx *ctx, kvarray *a, const int *tuple, int value) {
  kvvalue v{};
  v.i = value != 0;
  return kvsetbasic(ctx, a, tuple, KV_TYP_BOOL, v);
}

KAVRI_EXPORT int kvsetarrstr(kvexecctx *ctx, kvarray *a, const int *tuple, const char *text) {
  uint32_t base = kvarrbase(a);
  if (base == KV_TYP_STRING) {
    kvvalue v;
    // The cell receives the pointer, not a copy of the characters, so the text must live as long
    // as the cell refers to it.
    v.s = text;
    return kvsetbasic(ctx, a, tuple, KV_TYP_STRING, v);
  }
  kvutype *ut = a->elemtype;
  if (base < KV_TYP_FIRSTUSER || !ut || !ut->fromstring) return 1;
  void *obj = a->foc(ctx, a, tuple);
  if (!obj) return 1;
  return ut->fromstring(ctx, kvutypectx(ut), obj, text, kvtypendx(a->type, 0), nullptr) ? 1 : 0;
}

KAVRI_EXPORT int kvexistsarrcell(kvarray *a, const int *tuple) {
  // Dynamic storage answers for itself, before the range test. After that test, hash storage needs
  // an actual entry, while in dense and block storage a tuple in range counts as existing even if
  // never assigned.
  if (kvarrstore(a) == KVARR_STDYN) return kvdynexists(a, tuple);
  if (!kvarrinrange(a, tuple)) return 0;
  if (kvarrstore(a) == KVARR_STHASH) return kvhashslot(a, tuple) != nullptr;
  return 1;
}

KAVRI_EXPORT int KVDAgetarrval(kvarray *a, const int *tuple, kvvalue *value) {
  return a->find(a->model->runctx, a, tuple, value);
}

KAVRI_EXPORT void KVDAgetarrsets(kvarray *a, kvset **sets) {
  // The pointers are lent: no reference is taken, and the caller's table needs room for nbdim
  // entries.
  for (int d = 0; d < a->nbdim; d++) sets[d] = a->sets[d];
}

KAVRI_EXPORT int KVDAgetarrdim(kvarray *a) { return a->nbdim; }

KAVRI_EXPORT int KVDAgetarrtype(kvarray *a) { return kvgetrectype(a); }

KAVRI_EXPORT int KVDAgetarrsize(kvarray *a) {
  if (kvarrstore(a) != KVARR_STBLOCK) return static_cast<int>(a->count);
  uint32_t n;
  // For block and pending storage the size is that of the full index space, not the number of
  // cells filled; -1 means that it exceeds 32 bits.
  return kvarrproduct(nullptr, a, &n, false) ? static_cast<int>(n) : -1;
}

// Returns 0 when the tuple is acceptable. Dynamic sets accept any index here, as they may still
// grow.
KAVRI_EXPORT int KVDAchkarrind(kvarray *a, const int *tuple) {
  for (int d = 0; d < a->nbdim; d++)
    if (!kvsetisdynamic(a->sets[d]) && !kvinrange(a->sets[d], tuple[d])) return 1;
  return 0;
}

KAVRI_EXPORT int KVDAcmpindices(int n, const int *a, const int *b) {
  // The scan stops at the last dimension at the latest, so the final comparison decides: (1, 2, 3)
  // against (1, 4, 0) stops at the second index and gives -1. At least one dimension is required.
  int d = 0;
  while (d < n - 1 && a[d] == b[d]) d++;
  return a[d] < b[d] ? -1 : a[d] > b[d] ? 1 : 0;
}

}  // extern "C"
