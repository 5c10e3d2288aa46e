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
  return i < static_cast<uint32_t>(m->nbutypes) ? &m->utypes[i] : nullptr;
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

int kvvalfromstring(kvexecctx *ctx, uint32_t tw, void *value, const char *text,
                    const char **end) {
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

// ---- Reference counts of module objects ----
//
// Per model: an array of per-type counters (entries alive per type) and 1009 buckets of
// {count, object, next}. An object without an entry holds one reference.

namespace {

constexpr int kvmodobjbuckets = 1009;

struct kvmodobjent {
  int count;
  void *obj;
  kvmodobjent *next;
};

struct kvmodobjtab {
  int *typecounts;
  kvmodobjent *buckets[kvmodobjbuckets];
};

kvmodobjtab *kvmodobjtable(kvexecctx *ctx, bool create) {
  kvmodel *m = ctx->model;
  auto *tab = static_cast<kvmodobjtab *>(m->modobjrefs);
  if (tab || !create) return tab;
  tab = static_cast<kvmodobjtab *>(kvallocmem(&m->gmm, sizeof(kvmodobjtab), KVALLOC_ZERO));
  size_t n = m->nbutypes > 0 ? static_cast<size_t>(m->nbutypes) : 1;
  tab->typecounts = static_cast<int *>(kvallocmem(&m->gmm, n * sizeof(int), KVALLOC_ZERO));
  m->modobjrefs = tab;
  return tab;
}

kvmodobjent **kvmodobjbucket(kvmodobjtab *tab, const void *obj) {
  return &tab->buckets[(reinterpret_cast<uintptr_t>(obj) / 8) % kvmodobjbuckets];
}

kvutype *kvmodentry(kvexecctx *ctx, int ndx) {
  assert(ctx && ctx->model && (ndx & KVSVC_NDXMASK) < ctx->model->nbutypes);
  return &ctx->model->utypes[ndx & KVSVC_NDXMASK];
}

}  // namespace

void *kvmodcountcreate(kvexecctx *ctx, void *modctx, void *value, int ndx) {
  kvutype *ut = kvmodentry(ctx, ndx);
  if (!value || (ndx & KVSVC_MODEMASK) == KVSVC_SHARE)
    return ut->modcreate(ctx, modctx, value, ndx);
  kvmodobjtab *tab = kvmodobjtable(ctx, true);
  kvmodobjent **bucket = kvmodobjbucket(tab, value);
  for (kvmodobjent *e = *bucket; e; e = e->next) {
    if (e->obj == value) {
      e->count++;
      return value;
    }
  }
  auto *e = static_cast<kvmodobjent *>(kvallocmem(&ctx->model->gmm, sizeof(kvmodobjent), 0));
  *e = {2, value, *bucket};  // the object's first reference plus this one
  *bucket = e;
  tab->typecounts[ndx & KVSVC_NDXMASK]++;
  return value;
}

void kvmodcountdelete(kvexecctx *ctx, void *modctx, void *value, int ndx) {
  if (!value) return;
  kvutype *ut = kvmodentry(ctx, ndx);
  kvmodobjtab *tab = kvmodobjtable(ctx, false);
  int type = ndx & KVSVC_NDXMASK;
  if (tab && tab->typecounts[type] > 0) {
    for (kvmodobjent **link = kvmodobjbucket(tab, value); *link; link = &(*link)->next) {
      kvmodobjent *e = *link;
      if (e->obj != value) continue;
      if (--e->count > 0) return;
      *link = e->next;
      kvrecyclemem(&ctx->model->gmm, e, sizeof *e);
      tab->typecounts[type]--;
      break;
    }
  }
  ut->moddelete(ctx, modctx, value, ndx);
}

void *kvmodnodelcreate(kvexecctx *ctx, void *modctx, void *value, int ndx) {
  if (!value || (ndx & KVSVC_MODEMASK) != 0)
    return kvmodentry(ctx, ndx)->modcreate(ctx, modctx, value, ndx);
  return value;
}

void kvmodnodelete(kvexecctx *, void *, void *, int) {}

int kvmodnotostring(kvexecctx *, void *, void *, char *, int, int) { return -2; }

int kvmodnofromstring(kvexecctx *, void *, void *, const char *, int, const char **) {
  return 2;
}
