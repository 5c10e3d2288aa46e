/* Arrays: the record, the table of access-method pairs and the operations shared by the
 * array files (dense, block, hashmap and dynamic storage, bulk initialisation,
 * enumeration, copy, comparison, sharing, type services, internal functions).
 * Nobody outside the array files looks at an array's storage: every cell access goes
 * through the record's pair of access methods. Not for sets (sets.h). */
#ifndef KAVRI_ARRAYS_H
#define KAVRI_ARRAYS_H

#include <cstdint>
#include <vector>

#include "kvda_rt.h"
#include "runtime/values/sets.h"

struct kvarray;

/* Find-or-create: the place of a cell for writing, or null after a message. */
typedef void *(*kvarrfoc)(kvexecctx *ctx, kvarray *a, const int *tuple);
/* Find: the cell's value into *out; 0, 11 after a message, 1 refused. */
typedef int (*kvarrfind)(kvexecctx *ctx, kvarray *a, const int *tuple, kvvalue *out);

struct kvarrmethod {
  kvarrfoc foc;
  kvarrfind find;
};

/* Rows of kvarrmethods, in their fixed order. */
enum kvarrrow : uint8_t {
  KVARR_HASH = 0,
  KVARR_HASHSHARED = 1,
  KVARR_DYN = 2,
  KVARR_DYNSHARED = 3,
  KVARR_DENSE = 4,
  KVARR_BLOCK = 5,
  KVARR_PENDING = 6,
  KVARR_INIT = 7,
};
extern const kvarrmethod kvarrmethods[8];

/* Storage bits of an array's type word (bits 0x60000) and its other flags. */
enum : uint32_t {
  KVARR_STOREMASK = 0x60000,
  KVARR_STDENSE = 0,
  KVARR_STHASH = 0x20000,
  KVARR_STBLOCK = 0x40000,
  KVARR_STDYN = 0x60000,
  KVARR_CTXMEM = 0x80000,   /* dense cells live in the context's memory */
  KVARR_PRIVSETS = 0x10000, /* some index set is private to this array */
  KVARR_SHAREABLE = 0x2000,
  KVARR_SHARED = 0x1000,
};
inline constexpr uint16_t kvarrattrflag = 0x20; /* cell flags: has an attribute entry */

struct kvdynhdr;
struct kvarrfingers;

struct kvarray {
  uint32_t type;
  uint16_t cellflags; /* bits 0-4: node size of hashmap and dynamic cells */
  int16_t nbdim;
  uint32_t count;
  int32_t nref;
  kvset **sets; /* one per dimension, right after the record */
  void *storage;
  kvarrfoc foc;
  kvarrfind find;
  kvutype *elemtype;     /* null for integer, real, string and boolean */
  void *delhint;         /* dynamic storage: where the last deletion left off */
  kvmodel *model;        /* owner of the record's and the cells' memory */
  kvarrrow row;          /* row of kvarrmethods installed */
  kvset *depset;         /* dynamic set this block array registered with, or null */
  kvarrfingers *fingers; /* search state of a shared dynamic array, or null */
  kvarray *viewof;       /* a shared view reads this array's storage; null otherwise */
};

/* An index tuple of a given dimension count: on the stack up to 16 dimensions, so that
 * cell accesses of the interpreter allocate nothing. */
class kvtuplebuf {
 public:
  explicit kvtuplebuf(int n) : big_(n > kvsmall ? static_cast<size_t>(n) : 0) {}
  int *data() { return big_.empty() ? small_ : big_.data(); }
  int &operator[](int d) { return data()[d]; }

 private:
  static constexpr int kvsmall = 16;
  int small_[kvsmall] = {};
  std::vector<int> big_;
};

/* ---- Record, creation and release (array_core.cpp) ---- */

/* kvnewarray and kvdelrefarr are exported: kvda_rt.h. */
/* A zero-filled record with one reference, in the context's model. */
kvarray *kvallocarr(kvexecctx *ctx, uint32_t tw, int nbdim);
/* Removes every cell; a dense array becomes pending (context-memory cells are reset). */
void kvarrdelall(kvexecctx *ctx, kvarray *a);
/* One cell (all cells for a null tuple): 0, or 1 for a shared array. */
int kvarrdelcell(kvexecctx *ctx, kvarray *a, const int *tuple);
/* Block methods call this first: a registered set that became final since puts the
 * array back into the pending state (true). */
bool kvarrsetfinalised(kvarray *a);
/* Every index inside its set's range; no message. */
bool kvarrinrange(const kvarray *a, const int *tuple);

inline uint32_t kvarrbase(const kvarray *a) { return kvtwbase(a->type); }
inline uint32_t kvarrstore(const kvarray *a) { return a->type & KVARR_STOREMASK; }
inline bool kvarrisshared(const kvarray *a) { return (a->type & KVARR_SHARED) != 0; }
inline bool kvarrispending(const kvarray *a) { return a->row == KVARR_PENDING; }
inline bool kvarrhasobjs(const kvarray *a) { return kvisobjtype(kvarrbase(a)); }
inline kvmeman *kvarrmem(const kvarray *a) { return &a->model->mem; }
inline kvmeman *kvarrtabmem(const kvarray *a) { return &a->model->mem3; }
/* Bytes of one cell in dense and block leaf storage: 4, 1 or 8. */
inline int kvarrcellsize(uint32_t base) { return base == KV_TYP_INT ? 4 : base == KV_TYP_BOOL ? 1 : 8; }
/* Bytes of a dense vector of n cells. */
uint64_t kvarrdensebytes(uint32_t base, uint32_t n);
void kvarrinstall(kvarray *a, kvarrrow row);
/* Product of the set sizes in 32 bits: false on overflow (message 1011 when report). */
bool kvarrproduct(kvexecctx *ctx, const kvarray *a, uint32_t *n, bool report);
/* Row-major offset of an in-range tuple. */
uint32_t kvarroffset(const kvarray *a, const int *tuple);
/* Strict range check of every dimension (skipping dynamic sets when skipdyn): true in
 * range, else message 1002. */
bool kvarrcheckrange(kvexecctx *ctx, const kvarray *a, const int *tuple, bool skipdyn);
/* Widening check: dynamic unshared range sets grow to the index; else message 1002. */
bool kvarrwiden(kvexecctx *ctx, kvarray *a, const int *tuple);
/* A new element object (null value, mode 0), or null when the type makes none here. */
void *kvarrnewobj(kvexecctx *ctx, const kvarray *a);
void kvarrdelobj(kvexecctx *ctx, const kvarray *a, void *obj);
/* Resets one object cell (mpvar kept, linctr and others emptied); 0 or 1 refused. */
int kvarrresetobj(kvexecctx *ctx, const kvarray *a, void *obj);
/* Reads a basic cell of the given width into out (integers 32 bits, booleans widened). */
void kvarrreadcell(uint32_t base, const void *cell, kvvalue *out);
/* Stores a value into a basic cell place with the element type's width. */
void kvarrwritecell(uint32_t base, void *place, const kvvalue *v);
/* Dense storage: a vector of n cells (objects created when makeobjs), or null. */
void *kvarrnewdense(kvexecctx *ctx, kvarray *a, uint32_t n, bool makeobjs);
void kvarrfreedense(kvexecctx *ctx, kvarray *a);
void kvarrresetdense(kvexecctx *ctx, kvarray *a);
/* Registers a block array with its first dynamic set: true when one exists. */
bool kvarrregdyn(kvexecctx *ctx, kvarray *a);
void kvarrunregdyn(kvexecctx *ctx, kvarray *a);

/* ---- Sparse storages (array_sparse.cpp) ---- */

void kvhashclear(kvexecctx *ctx, kvarray *a);
bool kvhashdropsorted(kvarray *a);
/* Sorted key list of a hashmap array, built when missing; null when empty. */
const uint64_t *kvhashsorted(kvarray *a);
/* Next stored key after *tuple in ascending order (the first with first): 0, or 1. */
int kvhashnext(kvarray *a, int *tuple, bool first);
void kvhashkeytuple(const kvarray *a, uint64_t key, int *tuple);
/* Value slot of a key, or null. */
kvvalue *kvhashslot(const kvarray *a, const int *tuple);
int kvhashdelcell(kvexecctx *ctx, kvarray *a, const int *tuple);
int64_t kvhashsize(kvexecctx *ctx, const kvarray *a);

void kvdyndelcell(kvexecctx *ctx, kvarray *a, const int *tuple);
void kvdynclear(kvexecctx *ctx, kvarray *a);
int64_t kvdynsize(kvexecctx *ctx, const kvarray *a);
bool kvdynexists(kvarray *a, const int *tuple);
/* First existing tuple (first) or the next after *tuple: 0, or 1 at the end. */
int kvdynnext(kvarray *a, int *tuple, bool first);
/* Next existing tuple in index order whose dimensions outside mask keep their
 * indices: 0, or 1 at the end. */
int kvdynnextmasked(kvarray *a, int *tuple, int mask);
void kvdynsetfingers(kvexecctx *ctx, kvarray *a, bool on);
/* A shared view's own hashmap header over the owner's buckets, and its release. */
void kvhashview(kvarray *view, const kvarray *owner);
void kvhashunview(kvarray *view);

void kvblockclear(kvexecctx *ctx, kvarray *a);
int kvblockresetall(kvexecctx *ctx, kvarray *a);
void kvblockresetcell(kvexecctx *ctx, kvarray *a, const int *tuple);
int64_t kvblocksize(kvexecctx *ctx, const kvarray *a);
/* Leaf cell of block storage when its access methods would find it as it is: every
 * index inside its set, the cell's blocks there, no set finalised since; null when they
 * must answer (they may create, widen, change storage or report). */
char *kvblockcell(const kvarray *a, const int *tuple);
/* Turns block storage into dense storage: 0, or 11 after a message. */
int kvarrtodense(kvexecctx *ctx, kvarray *a);

/* ---- Initialisation and enumeration (array_init.cpp) ---- */

void kvarrdroppool(kvexecctx *ctx, kvarray *a);
/* Writers may leave out the index tuple of a cell that directly follows the previous
 * one: only for a static transfer type tw over a dense or block array whose index sets
 * are not hashed (a dynamic array's type word always carries a sparse store). */
bool kvarrseqwrite(uint32_t tw, const kvarray *a);
/* cur is prev with its last index plus one (n >= 1 dimensions). */
bool kvarrfollows(const int *prev, const int *cur, int n);
/* The existing cells in index order for a writer of transfer type tw: cell(tuple,
 * withtuple, value), withtuple false where the tuple may be left out. */
template <typename Cell>
void kvarrwritecells(kvexecctx *ctx, uint32_t tw, kvarray *a, Cell cell) {
  int n = a->nbdim;
  bool seq = kvarrseqwrite(tw, a);
  kvtuplebuf cur(n), prev(n);
  bool first = true;
  for (int r = KVDAgetfirstarrtruentry(a, cur.data()); r == 0; r = KVDAgetnextarrtruentry(a, cur.data())) {
    bool withtuple = first || !seq || !kvarrfollows(prev.data(), cur.data(), n);
    first = false;
    for (int k = 0; k < n; k++) prev[k] = cur[k];
    kvvalue v{};
    kvarrgetcell(ctx, a, cur.data(), &v);
    cell(static_cast<const int *>(cur.data()), withtuple, v);
  }
}

/* ---- Copy, comparison, sharing (array_copy.cpp) ---- */

int copytab(kvexecctx *ctx, kvarray *t, kvarray *s);
int kvarrcompare(kvexecctx *ctx, kvarray *a, kvarray *b, int *equal);
/* Reset of all cells (internal function 22): 0, or 11 after a refusal. */
int kvarrreset(kvexecctx *ctx, kvarray *a);
/* Copy mode of two arrays: 1 same sets, 2 copied sets, 4 mapped, 0 refused. */
int kvarrcopymode(const kvarray *t, const kvarray *s);

/* ---- Type services of array types ---- */

void *kvcreatearr(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvdelarrsvc(kvexecctx *ctx, void *modctx, void *value, int ndx);
int kvcopyarr(kvexecctx *ctx, void *modctx, void *target, void *source, int ndx);
int kvcomparearr(kvexecctx *ctx, void *modctx, void *a, void *b, int ndx);
int64_t kvsizearr(kvexecctx *ctx, void *modctx, void *value, int ndx);
void kvarrutypesvc(kvutype *ut);
/* A shared view of another model's shared array over the given sets (a new array when
 * owner is null); null after message 1019. */
kvarray *kvsharedview(kvexecctx *ctx, kvarray *owner, uint32_t tw, int nbdim, kvset **sets);
/* Clone: a new array over the same sets with the source's values, or null. */
kvarray *kvclonearr(kvexecctx *ctx, kvarray *s);

/* ---- Internal functions ---- */

int kvif_newarray(kvexecctx *ctx);
int kvif_newsharedarray(kvexecctx *ctx);
int kvif_delarray(kvexecctx *ctx);
int kvif_arrcellref(kvexecctx *ctx);
int kvif_arrcellval(kvexecctx *ctx);
int kvif_arrset(kvexecctx *ctx);
int kvif_arrnbdim(kvexecctx *ctx);
int kvif_arrsize(kvexecctx *ctx);
int kvif_arrinitvals(kvexecctx *ctx);
int kvif_arrreset(kvexecctx *ctx);
int kvif_arrdelcell(kvexecctx *ctx);
int kvif_arrassign(kvexecctx *ctx);
int kvif_arreq(kvexecctx *ctx);
int kvif_arrisdynamic(kvexecctx *ctx);
int kvif_arrclssorted(kvexecctx *ctx);
int kvif_arrdelall(kvexecctx *ctx);
int kvif_arrsettyped(kvexecctx *ctx);
int kvif_arrvalbyvals(kvexecctx *ctx);
int kvif_arrrefbyvals(kvexecctx *ctx);
int kvif_arrdelbyvals(kvexecctx *ctx);
int kvif_arrexistsbyvals(kvexecctx *ctx);

#endif
