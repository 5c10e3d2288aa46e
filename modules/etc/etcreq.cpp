// Table requests: a list, an array or any other object made into the request the engine
// runs, and the `diskdata` driver's open and `initialisations` operations.
#include <stdlib.h>

#include <cstring>

#include "etcmod.h"

namespace {

// The array that a list element is or holds (a union element holding one): null when
// it is none.
kvarray *arrayof(kvexecctx *ctx, int type, kvvalue value, bool *isarray) {
  const kvnitable *ni = kvmod_ni();
  for (int step = 0; step < 4; ++step) {
    if (etckind(type) == KV_TYP_ARRAY) {
      *isarray = true;
      return static_cast<kvarray *>(value.p);
    }
    const int base = etcbase(type);
    int def = 0;
    if (base < KV_TYP_FIRSTUSER || ni->gettypeprop(ctx, base, 2, &def) != 0) return nullptr;
    if (etckind(def) == KV_TYP_ARRAY) {
      *isarray = true;
      return static_cast<kvarray *>(value.p);
    }
    if (etckind(def) != KV_TYP_UNION || !value.p) return nullptr;
    kvvalue held{};
    type = ni->getunvalue(ctx, static_cast<kvunion *>(value.p), &held);
    value = held;
  }
  return nullptr;
}

// Fills tab with the arrays of a list whose first element is an array: 0, or 11 after
// the message.
int collectarrays(kvexecctx *ctx, etctable *tab, kvlist *list) {
  const kvnitable *ni = kvmod_ni();
  const int count = ni->getlistsize(list);
  auto **arrays = static_cast<void **>(calloc(static_cast<size_t>(count > 0 ? count : 1), sizeof(void *)));
  if (!arrays) return etcfail(ctx, "ETC: Out of memory error.\n");
  tab->objs = arrays;
  int n = 0, type = 0;
  kvvalue value{};
  for (void *el = ni->getnextlistelt(list, nullptr, &type, &value); el && n < count;
       el = ni->getnextlistelt(list, el, &type, &value)) {
    bool isarray = false;
    kvarray *array = arrayof(ctx, type, value, &isarray);
    if (!array || !etctypeok(ctx, ni->getarrtype(array))) return etcfail(ctx, "ETC: Wrong type for `diskdata'.\n");
    if (n == 0) tab->ndim = ni->getarrdim(array);
    if (ni->getarrdim(array) != tab->ndim) return etcfail(ctx, "ETC: Arrays of different dimensions for `diskdata'.\n");
    arrays[n++] = array;
  }
  if (n == 0) return etcfail(ctx, "ETC: Wrong type for `diskdata'.\n");
  tab->nbtab = n;
  tab->obj = arrays[0];
  tab->options |= ETC_ARRAYLIST | KV_TYP_ARRAY | etcbase(ni->getarrtype(static_cast<kvarray *>(arrays[0])));
  return 0;
}

// Fields every request builder sets alike.
etctable newrequest(const char *name, int options, int dsep, int fsep, const char *colspec, int ncols, int firstndx) {
  etctable tab{};
  tab.options = options & ~ETC_TYPEWORD;
  tab.dsep = dsep;
  tab.fsep = fsep;
  tab.name = name ? name : "";
  tab.nbtab = 1;
  tab.colspec = colspec;
  tab.ncols = colspec ? ncols : 0;
  tab.firstndx = firstndx;
  return tab;
}

// Runs a request: the engine's status, the values read in *count.
int runrequest(kvexecctx *ctx, etctable *tab, int *count) {
  const int status = etcdiskdata(ctx, tab);
  if (count) *count = tab->nbread;
  return status;
}

void freeobjs(etctable *tab) {
  if (tab->objs != &tab->obj) free(tab->objs);
  tab->objs = nullptr;
}

}  // namespace

int etclisttables(kvexecctx *ctx, const char *name, int options, int dsep, int fsep, kvlist *list, const char *colspec,
                  int ncols, int *count, int firstndx) {
  const kvnitable *ni = kvmod_ni();
  if (!list) return etcfail(ctx, "ETC: Trying to access an uninitialized list.\n");
  etctable tab = newrequest(name, options, dsep, fsep, colspec, ncols, firstndx);
  int type = 0;
  kvvalue first{};
  bool isarray = false;
  if (ni->getnextlistelt(list, nullptr, &type, &first)) arrayof(ctx, type, first, &isarray);
  int status = 0;
  if (isarray) {
    status = collectarrays(ctx, &tab, list);
  } else {
    tab.options |= KV_TYP_LIST | etcbase(ni->getlisttype(list));
    tab.obj = list;
  }
  if (status == 0) status = runrequest(ctx, &tab, count);
  freeobjs(&tab);
  etcfreetable(&tab);
  return status;
}

int etcarraytable(kvexecctx *ctx, const char *name, int options, int dsep, int fsep, kvarray *array,
                  const char *colspec, int ncols, int *count, int firstndx) {
  const kvnitable *ni = kvmod_ni();
  if (!array) return etcfail(ctx, "ETC: Trying to access an uninitialized array.\n");
  const int eltype = ni->getarrtype(array);
  if (!etctypeok(ctx, eltype)) return etcfail(ctx, "ETC: Wrong type for `diskdata'.\n");
  etctable tab = newrequest(name, options, dsep, fsep, colspec, ncols, firstndx);
  tab.options |= ETC_ARRAYLIST | KV_TYP_ARRAY | etcbase(eltype);
  tab.obj = array;
  tab.objs = &tab.obj;
  tab.ndim = ni->getarrdim(array);
  const int status = runrequest(ctx, &tab, count);
  etcfreetable(&tab);
  return status;
}

// ---- Driver ----

void *etcopen(kvexecctx *ctx, kvopeninfo *info, const char *fname, int *, int *) {
  // Only an `initialisations` block reaches this driver: there is nothing to read or
  // write outside one.
  if (!(info->mode & F_INITBLOCK)) return nullptr;
  info->mode &= ~F_INITBLOCK;
  int dsep = '.', fsep = ',';
  int options = etcdriveroptions(ctx, fname, 0, &dsep, &fsep);
  if (info->mode & F_OUTPUT) options |= ETC_OUT;
  const uintptr_t handle = static_cast<uintptr_t>(static_cast<unsigned>(options & ETC_PUBLICBITS)) |
                           (static_cast<uintptr_t>(fsep & 0xff) << 8) | static_cast<uintptr_t>(dsep & 0xff);
  return reinterpret_cast<void *>(handle);  // never 0: the decimal separator is never NUL
}

namespace {

// Structure bits of a module-type scalar handed over as the object itself.
constexpr int kByReference = 0x1000;

// One label of an `initialisations` block: the transfer's status; *count the values read.
int runlabel(kvexecctx *ctx, uintptr_t handle, const char *label, uint32_t type, void *object, int *count) {
  if (!label || !*label) return etcfail(ctx, "ETC: `diskdata' does not support empty strings as label.\n");
  const int typeword = static_cast<int>(type & ETC_TYPEWORD);
  etctable tab{};
  tab.name = label;
  tab.options = etchandleoptions(handle) | typeword;
  tab.dsep = etchandledsep(handle);
  tab.fsep = etchandlefsep(handle);
  tab.obj = object;
  tab.nbtab = 1;
  if (etcparselabel(ctx, &tab) != 0) return KV_ST_REPORTED;
  const int kind = etckind(typeword);
  if (kind == KV_TYP_LIST)
    return etclisttables(ctx, tab.name, tab.options, tab.dsep, tab.fsep, static_cast<kvlist *>(object), tab.colspec,
                         tab.ncols, count, tab.firstndx);
  if (kind == KV_TYP_ARRAY)
    return etcarraytable(ctx, tab.name, tab.options, tab.dsep, tab.fsep, static_cast<kvarray *>(object), tab.colspec,
                         tab.ncols, count, tab.firstndx);
  if ((tab.options & ETC_OUT) && !etctypeok(ctx, typeword)) return etcfail(ctx, "ETC: Wrong type for `diskdata'.\n");
  // A scalar comes as its value's cell, but a module-type one as the object itself:
  // the engine reads scalars through a cell.
  void *cell = object;
  if (kind == kByReference && etcbase(typeword) >= KV_TYP_FIRSTUSER) tab.obj = &cell;
  const int status = runrequest(ctx, &tab, count);
  etcfreetable(&tab);
  return status;
}

int runlabels(kvexecctx *ctx, void *handle, int n, const char **labels, uint32_t *types, void **values, int *counts) {
  int left = n;
  for (int i = 0; i < n; ++i) {
    int count = 0;
    if (runlabel(ctx, reinterpret_cast<uintptr_t>(handle), labels ? labels[i] : nullptr, types[i], values[i], &count) !=
        0)
      break;
    values[i] = nullptr;
    if (counts) counts[i] = count;
    --left;
  }
  return left;
}

}  // namespace

int etcinitfrom(kvexecctx *ctx, void *handle, int n, const char **labels, uint32_t *types, void **values, int *counts) {
  return runlabels(ctx, handle, n, labels, types, values, counts);
}

int etcinitto(kvexecctx *ctx, void *handle, int n, const char **labels, uint32_t *types, void **values) {
  return runlabels(ctx, handle, n, labels, types, values, nullptr);
}
