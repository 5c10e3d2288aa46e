// The model's object-attribute map: recording, reading and removing one object's
// entry. The map is keyed by the object's address and lives in the model's table
// memory. Not for naming services of module types, nor for walking the named entities.
#include "runtime/values/objattr.h"

#include <cassert>

#include "runtime/values/arrays.h"
#include "runtime/values/linctr.h"
#include "runtime/values/mpvar.h"

namespace {

// Location entries are written by the posting code with three ints only.
uint64_t entry_size(const kvobjattr *e) { return e->kind == kvobjattrloc ? 3 * sizeof(int32_t) : sizeof(kvobjattr); }

uint64_t key_of(const void *object) { return reinterpret_cast<uintptr_t>(object); }

void recycle_entry(kvmodel *m, void *entry) {
  if (entry) kvrecyclemem(&m->mem3, entry, entry_size(static_cast<kvobjattr *>(entry)));
}

// Sets or clears the object's "has an entry" mark; false when the type takes no attribute.
bool mark_object(int code, void *object, bool on) {
  if (code & KV_TYP_ARRAY) {
    auto *a = static_cast<kvarray *>(object);
    a->cellflags = static_cast<uint16_t>(on ? a->cellflags | kvarrattrflag : a->cellflags & ~kvarrattrflag);
    return true;
  }
  switch (code) {
    case KV_TYP_MPVAR:
      static_cast<kvmpvar *>(object)->attr = on ? 1 : 0;
      return true;
    case KV_TYP_LINCTR: {
      auto *c = static_cast<kvlinctr *>(object);
      c->flags = on ? c->flags | KVCTR_ATTR : c->flags & ~KVCTR_ATTR;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

int kvsetobjattr(kvexecctx *ctx, int code, void *object, intptr_t value) {
  assert(ctx && ctx->model);
  if (!object) return -2;
  if (value == 0) {
    kvdropobjattr(ctx, object);
    mark_object(code, object, false);
    return 0;
  }
  if (!mark_object(code, object, true)) return -2;
  kvputobjattr(ctx, code, object, value);
  return 0;
}

void kvputobjattr(kvexecctx *ctx, int32_t kind, const void *object, intptr_t value) {
  assert(ctx && ctx->model);
  kvmodel *m = ctx->model;
  if (!m->objattrs) m->objattrs = kvhmnew(&m->mem3, 0);
  auto *e = static_cast<kvobjattr *>(kvallocmem(&m->mem3, sizeof(kvobjattr), KVALLOC_ZERO));
  e->kind = kind;
  e->value = value;
  void **slot = kvhmfind(m->objattrs, key_of(object), KVHM_SET);
  recycle_entry(m, *slot);
  *slot = e;
}

const kvobjattr *kvgetobjattr(const kvexecctx *ctx, const void *object) {
  const kvmodel *m = ctx->model;
  return m->objattrs ? static_cast<const kvobjattr *>(kvhmget(m->objattrs, key_of(object))) : nullptr;
}

void kvdropobjattr(kvexecctx *ctx, const void *object) {
  assert(ctx && ctx->model);
  kvmodel *m = ctx->model;
  if (m->objattrs) recycle_entry(m, kvhmset(m->objattrs, key_of(object), nullptr, KVHM_REMOVE));
}
