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
// module that does not free its objects itself. The buckets live in the model's general
// memory (gone at reset) and double when the entries outnumber them twice.

namespace {

struct kvmodobjent {
  int count;
  int ndx;  // type index, for the release at reset
  void *obj;
  kvmodobjent *next;
};

struct kvmodobjtab {
  uint64_t nbuckets;
  uint64_t nentries;
  kvmodobjent **buckets;
};

constexpr uint64_t kvmodobjbuckets = 1024;

kvmodobjent **kvmodobjnewbuckets(kvmodel *m, uint64_t n) {
  return static_cast<kvmodobjent **>(kvallocmem(&m->mem, n * sizeof(kvmodobjent *), KVALLOC_ZERO));
}

uint64_t kvmodobjhash(const void *obj, uint64_t n) {
  return ((reinterpret_cast<uintptr_t>(obj) >> 3) * 0x9e3779b97f4a7c15ull >> 20) & (n - 1);
}

kvmodobjtab *kvmodobjtable(kvmodel *m, bool create) {
  auto *tab = static_cast<kvmodobjtab *>(m->modobjrefs);
  if (tab || !create) return tab;
  tab = static_cast<kvmodobjtab *>(kvallocmem(&m->mem, sizeof(kvmodobjtab), KVALLOC_ZERO));
  tab->nbuckets = kvmodobjbuckets;
  tab->buckets = kvmodobjnewbuckets(m, tab->nbuckets);
  m->modobjrefs = tab;
  return tab;
}

void kvmodobjgrow(kvmodel *m, kvmodobjtab *tab) {
  const uint64_t n = tab->nbuckets * 2;
  kvmodobjent **buckets = kvmodobjnewbuckets(m, n);
  for (uint64_t b = 0; b < tab->nbuckets; ++b)
    for (kvmodobjent *e = tab->buckets[b], *next; e; e = next) {
      next = e->next;
      kvmodobjent **to = &buckets[kvmodobjhash(e->obj, n)];
      e->next = *to;
      *to = e;
    }
  kvrecyclemem(&m->mem, tab->buckets, tab->nbuckets * sizeof(kvmodobjent *));
  tab->buckets = buckets;
  tab->nbuckets = n;
}

// The link that points to the object's entry (or the end of its bucket).
kvmodobjent **kvmodobjfind(kvmodobjtab *tab, const void *obj) {
  kvmodobjent **link = &tab->buckets[kvmodobjhash(obj, tab->nbuckets)];
  while (*link && (*link)->obj != obj) link = &(*link)->next;
  return link;
}

// One more reference held on obj: a new object starts at 1, one without an entry at 2.
void kvmodobjhold(kvexecctx *ctx, void *obj, int ndx, bool fresh) {
  kvmodel *m = ctx->model;
  kvmodobjtab *tab = kvmodobjtable(m, true);
  kvmodobjent **link = kvmodobjfind(tab, obj);
  if (*link) {
    (*link)->count++;
    return;
  }
  if (tab->nentries >= 2 * tab->nbuckets) {
    kvmodobjgrow(m, tab);
    link = kvmodobjfind(tab, obj);
  }
  auto *e = static_cast<kvmodobjent *>(kvallocmem(&m->mem, sizeof(kvmodobjent), 0));
  *e = {fresh ? 1 : 2, ndx & KVSVC_NDXMASK, obj, nullptr};
  *link = e;
  tab->nentries++;
}

// One reference dropped: true when it was the last one the runtime held.
bool kvmodobjdrop(kvexecctx *ctx, void *obj) {
  kvmodobjtab *tab = kvmodobjtable(ctx->model, false);
  kvmodobjent **link = tab ? kvmodobjfind(tab, obj) : nullptr;
  if (!link || !*link) return true;
  kvmodobjent *e = *link;
  if (--e->count > 0) return false;
  *link = e->next;
  kvrecyclemem(&ctx->model->mem, e, sizeof *e);
  tab->nentries--;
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
  // on other objects through the runtime finds their entries still counted.
  for (uint64_t b = 0; b < tab->nbuckets; ++b)
    while (kvmodobjent *e = tab->buckets[b]) {
      tab->buckets[b] = e->next;
      tab->nentries--;
      kvutype *ut = &m->types[e->ndx];
      // A module that counts its references gets one delete per reference held.
      const int times = ut->del == kvmodrefdelete ? e->count : 1;
      for (int k = 0; k < times; ++k) ut->moddelete(ctx, kvutypectx(ut), e->obj, e->ndx);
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
