// Runtime value model: type-entry lookup, the calls into type services that all generic
// code goes through, the fixed entries of mpvar and linctr, and the services installed
// for module types (reference counting of module objects, print and read stubs).
// Not for the services of the runtime's own kinds: each kind has its own file.
#include "runtime/values/valmodel.h"

#include <cassert>

namespace {

// Owner cell of the runtime's own kinds: their services get a null module context.
void *kvnullownercell = nullptr;

// Fixed entries of mpvar and linctr. Their create and delete belong to the variable and
// constraint records and are filled in by that layer.
kvutype kvmpvarentry = [] {
  kvutype ut{};
  ut.owner = &kvnullownercell;
  ut.copy = kvcopynotsupported;
  ut.type = KV_TYP_MPVAR;
  ut.index = -1;
  return ut;
}();

kvutype kvlinctrentry = [] {
  kvutype ut{};
  ut.owner = &kvnullownercell;
  ut.type = KV_TYP_LINCTR;
  ut.index = -1;
  return ut;
}();

}  // namespace

kvutype *kvtypeentry(kvexecctx *ctx, uint32_t tw) {
  uint32_t base = kvtwbase(tw);
  if (base == KV_TYP_MPVAR) return &kvmpvarentry;
  if (base == KV_TYP_LINCTR) return &kvlinctrentry;
  if (base < KV_TYP_FIRSTUSER || !ctx || !ctx->model) return nullptr;
  kvmodel *m = ctx->model;
  uint32_t i = base - KV_TYP_FIRSTUSER;
  return i < static_cast<uint32_t>(m->nbtypes) ? &m->types[i] : nullptr;
}

void *kvvalcreate(kvexecctx *ctx, uint32_t tw, void *value, int mode) {
  kvutype *ut = kvtypeentry(ctx, tw);
  assert(ut && ut->create);
  return ut->create(ctx, kvutypectx(ut), value, kvtypendx(tw, mode));
}

void kvvaldelete(kvexecctx *ctx, uint32_t tw, void *value) {
  kvutype *ut = kvtypeentry(ctx, tw);
  assert(ut && ut->del);
  ut->del(ctx, kvutypectx(ut), value, kvtypendx(tw, 0));
}

int kvvalcopy(kvexecctx *ctx, uint32_t tw, void *target, void *source, int mode) {
  kvutype *ut = kvtypeentry(ctx, tw);
  if (!ut || !ut->copy) return kvcopynotsupported(ctx, nullptr, target, source, 0);
  return ut->copy(ctx, kvutypectx(ut), target, source, kvtypendx(tw, mode));
}

int kvvalcompare(kvexecctx *ctx, uint32_t tw, void *a, void *b, int mode) {
  kvutype *ut = kvtypeentry(ctx, tw);
  if (!ut || !ut->compare) return KVCMP_FAILED;
  return ut->compare(ctx, kvutypectx(ut), a, b, kvtypendx(tw, mode));
}

int64_t kvvalsize(kvexecctx *ctx, uint32_t tw, void *value) {
  kvutype *ut = kvtypeentry(ctx, tw);
  if (!ut || !ut->size) return -1;
  return ut->size(ctx, kvutypectx(ut), value, kvtypendx(tw, 0));
}

int kvvaltostring(kvexecctx *ctx, uint32_t tw, void *value, char *buf, int len, int mode) {
  kvutype *ut = kvtypeentry(ctx, tw);
  if (!ut || !kvtypehastostring(ut)) return -2;
  return ut->tostring(ctx, kvutypectx(ut), value, buf, len, kvtypendx(tw, mode));
}

int kvvaltext(kvexecctx *ctx, uint32_t tw, void *value, int first, std::string *out) {
  out->assign(static_cast<size_t>(first), '\0');
  int n = kvvaltostring(ctx, tw, value, out->data(), first, 0);
  if (n >= first) {
    out->assign(static_cast<size_t>(n) + 1, '\0');
    int again = kvvaltostring(ctx, tw, value, out->data(), n + 1, 0);
    n = again < 0 ? again : again < n ? again : n;
  }
  if (n < 0) {
    out->clear();
    return n;
  }
  out->resize(std::strlen(out->c_str()));
  return static_cast<int>(out->size());
}

int kvvalfromstring(kvexecctx *ctx, uint32_t tw, void *value, const char *text, const char **end) {
  kvutype *ut = kvtypeentry(ctx, tw);
  if (!ut || !ut->fromstring) return 2;
  return ut->fromstring(ctx, kvutypectx(ut), value, text, kvtypendx(tw, 0), end);
}

void kvelemhold(kvexecctx *ctx, uint32_t elemtype, void *value) {
  if (value && kvisobjtype(kvtwbase(elemtype))) kvvalcreate(ctx, elemtype, value, 0);
}

void kvelemdrop(kvexecctx *ctx, uint32_t elemtype, void *value) {
  if (value && kvisobjtype(kvtwbase(elemtype))) kvvaldelete(ctx, elemtype, value);
}

int kvcopynotsupported(kvexecctx *ctx, void *, void *, void *, int) {
  kverror(ctx, KVMSG_2_GENERAL_ERROR, "copy", "operation not supported");
  return 1;
}

// ---- References the runtime holds on module objects ----
//
// Per model, from the first module object on: one entry {references, object, type index}
// per object the runtime made through a create service or took one more reference on.
// An object without an entry (a module routine's result) holds one reference. Model
// reset releases what the entries still hold, so a run leaves no object behind in a
// module that does not free its objects itself. The entries sit in one open-addressed
// array in the model's general memory (gone at reset), at most half full: a note or a
// drop costs one probe of that array, the cost that dominates loading a large document
// whose every node holds a text.

namespace {

struct kvmodobjent {
  void *obj;  // null: a free place
  int count;
  int ndx;  // type index, for the release at reset
};

struct kvmodobjtab {
  uint64_t capacity;  // a power of two
  uint64_t nentries;
  kvmodobjent *slots;
};

constexpr uint64_t kvmodobjinitial = 1024;

kvmodobjent *kvmodobjnewslots(kvmodel *m, uint64_t n) {
  return static_cast<kvmodobjent *>(kvallocmem(&m->mem, n * sizeof(kvmodobjent), KVALLOC_ZERO));
}

uint64_t kvmodobjhome(const void *obj, uint64_t capacity) {
  return ((reinterpret_cast<uintptr_t>(obj) >> 3) * 0x9e3779b97f4a7c15ull >> 20) & (capacity - 1);
}

kvmodobjtab *kvmodobjtable(kvmodel *m, bool create) {
  auto *tab = static_cast<kvmodobjtab *>(m->modobjrefs);
  if (tab || !create) return tab;
  tab = static_cast<kvmodobjtab *>(kvallocmem(&m->mem, sizeof(kvmodobjtab), KVALLOC_ZERO));
  tab->capacity = kvmodobjinitial;
  tab->slots = kvmodobjnewslots(m, tab->capacity);
  m->modobjrefs = tab;
  return tab;
}

// The place of the object's entry, or the free place where it would go.
kvmodobjent *kvmodobjfind(kvmodobjtab *tab, const void *obj) {
  const uint64_t mask = tab->capacity - 1;
  uint64_t i = kvmodobjhome(obj, tab->capacity);
  while (tab->slots[i].obj && tab->slots[i].obj != obj) i = (i + 1) & mask;
  return &tab->slots[i];
}

void kvmodobjgrow(kvmodel *m, kvmodobjtab *tab) {
  kvmodobjent *old = tab->slots;
  const uint64_t oldcapacity = tab->capacity;
  tab->capacity *= 2;
  tab->slots = kvmodobjnewslots(m, tab->capacity);
  for (uint64_t i = 0; i < oldcapacity; ++i)
    if (old[i].obj) *kvmodobjfind(tab, old[i].obj) = old[i];
  kvrecyclemem(&m->mem, old, oldcapacity * sizeof(kvmodobjent));
}

// Frees the place of an entry, moving back the entries of the run after it that could
// not stand in their home place, so that every lookup still reaches its entry.
void kvmodobjremove(kvmodobjtab *tab, kvmodobjent *e) {
  const uint64_t mask = tab->capacity - 1;
  uint64_t hole = static_cast<uint64_t>(e - tab->slots);
  for (uint64_t j = (hole + 1) & mask; tab->slots[j].obj; j = (j + 1) & mask) {
    const uint64_t home = kvmodobjhome(tab->slots[j].obj, tab->capacity);
    // The entry may fill the hole when its home is not in (hole, j], cyclically.
    const bool movable = hole <= j ? (home <= hole || home > j) : (home <= hole && home > j);
    if (movable) {
      tab->slots[hole] = tab->slots[j];
      hole = j;
    }
  }
  tab->slots[hole] = {};
  tab->nentries--;
}

// One more reference held on obj: a new object starts at 1, one without an entry at 2.
void kvmodobjhold(kvexecctx *ctx, void *obj, int ndx, bool fresh) {
  kvmodel *m = ctx->model;
  kvmodobjtab *tab = kvmodobjtable(m, true);
  kvmodobjent *e = kvmodobjfind(tab, obj);
  if (e->obj) {
    e->count++;
    return;
  }
  if (2 * (tab->nentries + 1) > tab->capacity) {
    kvmodobjgrow(m, tab);
    e = kvmodobjfind(tab, obj);
  }
  *e = {obj, fresh ? 1 : 2, ndx & KVSVC_NDXMASK};
  tab->nentries++;
}

// One reference dropped: true when it was the last one the runtime held.
bool kvmodobjdrop(kvexecctx *ctx, void *obj) {
  kvmodobjtab *tab = kvmodobjtable(ctx->model, false);
  kvmodobjent *e = tab ? kvmodobjfind(tab, obj) : nullptr;
  if (!e || !e->obj) return true;
  if (--e->count > 0) return false;
  kvmodobjremove(tab, e);
  return true;
}

kvutype *kvmodentry(kvexecctx *ctx, int ndx) {
  assert(ctx && ctx->model && (ndx & KVSVC_NDXMASK) < ctx->model->nbtypes);
  return &ctx->model->types[ndx & KVSVC_NDXMASK];
}

// A create request that makes an object (no object given, or a copy of one).
bool kvmakesobj(const void *value, int ndx) { return !value || (ndx & KVSVC_MODEMASK) == KVSVC_SHARE; }

}  // namespace

void *kvmodcountcreate(kvexecctx *ctx, void *modctx, void *value, int ndx) {
  if (kvmakesobj(value, ndx)) {
    void *obj = kvmodentry(ctx, ndx)->modcreate(ctx, modctx, value, ndx);
    if (obj) kvmodobjhold(ctx, obj, ndx, obj != value);  // the same object: one more reference
    return obj;
  }
  kvmodobjhold(ctx, value, ndx, false);
  return value;
}

void kvmodcountdelete(kvexecctx *ctx, void *modctx, void *value, int ndx) {
  if (value && kvmodobjdrop(ctx, value)) kvmodentry(ctx, ndx)->moddelete(ctx, modctx, value, ndx);
}

void *kvmodrefcreate(kvexecctx *ctx, void *modctx, void *value, int ndx) {
  void *obj = kvmodentry(ctx, ndx)->modcreate(ctx, modctx, value, ndx);
  if (obj) kvmodobjhold(ctx, obj, ndx, obj != value);  // a copy in any mode is a new object
  return obj;
}

void kvmodrefdelete(kvexecctx *ctx, void *modctx, void *value, int ndx) {
  if (!value) return;
  kvmodobjdrop(ctx, value);
  kvmodentry(ctx, ndx)->moddelete(ctx, modctx, value, ndx);
}

void kvmodobjrelease(kvexecctx *ctx) {
  kvmodel *m = ctx->model;
  kvmodobjtab *tab = kvmodobjtable(m, false);
  if (!tab) return;
  // One entry off the table at a time: a module's delete that drops references it holds
  // on other objects through the runtime finds their entries still counted. Removals
  // move entries back, possibly behind the scan, which goes round until none is left.
  while (tab->nentries > 0)
    for (uint64_t i = 0; i < tab->capacity;) {
      if (!tab->slots[i].obj) {
        ++i;
        continue;
      }
      const kvmodobjent e = tab->slots[i];
      kvmodobjremove(tab, &tab->slots[i]);
      kvutype *ut = &m->types[e.ndx];
      // A module that counts its references gets one delete per reference held.
      const int times = ut->del == kvmodrefdelete ? e.count : 1;
      for (int k = 0; k < times; ++k) ut->moddelete(ctx, kvutypectx(ut), e.obj, e.ndx);
    }
  m->modobjrefs = nullptr;
}

void *kvmodnodelcreate(kvexecctx *ctx, void *modctx, void *value, int ndx) {
  if (!value || (ndx & KVSVC_MODEMASK) != 0) return kvmodentry(ctx, ndx)->modcreate(ctx, modctx, value, ndx);
  return value;
}

void kvmodnodelete(kvexecctx *, void *, void *, int) {}

int kvmodnotostring(kvexecctx *, void *, void *, char *, int, int) { return -2; }

int kvmodnofromstring(kvexecctx *, void *, void *, const char *, int, const char **) { return 2; }
