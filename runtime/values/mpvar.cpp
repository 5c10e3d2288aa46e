// Decision variables: numbering in creation order with reuse of freed numbers, reference
// counts, release, and the services of the fixed `mpvar` type entry.
// Not for terms or expressions: see linexpr.cpp.
#include "runtime/values/mpvar.h"

#include <cassert>

#include "runtime/values/problem.h"

namespace {

kvmodel *model_of(kvexecctx *ctx) {
  assert(ctx && ctx->model);
  return ctx->model;
}

void recycle_var(kvmodel *m, kvmpvar *v) { kvrecyclemem(&m->mem2, v, sizeof(kvmpvar)); }

// Recycles every free record and empties the free list.
void recycle_free_list(kvmodel *m) {
  kvmpvar *v = static_cast<kvmpvar *>(m->varnum.freehead);
  while (v) {
    kvmpvar *next = v->nextfree;
    recycle_var(m, v);
    v = next;
  }
  m->varnum.freehead = nullptr;
  m->varnum.nfree = 0;
}

// When every number is free the numbering starts again from 0.
void reset_if_all_free(kvmodel *m) {
  if (m->varnum.nfree == m->varnum.next) {
    recycle_free_list(m);
    m->varnum.next = 0;
  }
}

// The column of the active numbering must not keep pointing at a freed record.
void drop_column(kvmodel *m, kvmpvar *v) {
  auto *p = static_cast<kvproblem *>(m->colprob);
  if (p && v->column < p->mat.ncols) p->mat.coltab[v->column] = &p->mat.placeholder;
}

void release_var(kvexecctx *ctx, kvmpvar *v) {
  kvmodel *m = model_of(ctx);
  if (v->column >= 0) drop_column(m, v);
  if (v->attr) {
    kvdropobjattr(ctx, v);
    v->attr = 0;
  }
  if (v->number < 0) {
    v->nref = 1;
    return;
  }
  if (v->number == m->varnum.next - 1) {
    recycle_var(m, v);
    m->varnum.next--;
  } else {
    v->column = v->number;
    v->nextfree = static_cast<kvmpvar *>(m->varnum.freehead);
    m->varnum.freehead = v;
    m->varnum.nfree++;
  }
  reset_if_all_free(m);
}

}  // namespace

namespace {

kvmpvar *made_var(kvmpvar *v, int number) {
  v->column = -1;
  v->number = number;
  v->nref = 1;
  v->attr = 0;
  return v;
}

}  // namespace

kvmpvar *kvnewvar(kvexecctx *ctx) {
  kvmodel *m = model_of(ctx);
  kvmpvar *v = static_cast<kvmpvar *>(m->varnum.freehead);
  if (!v) return made_var(static_cast<kvmpvar *>(kvallocmem(&m->mem2, sizeof(kvmpvar), 0)), m->varnum.next++);
  m->varnum.freehead = v->nextfree;
  m->varnum.nfree--;
  return made_var(v, v->column);
}

void kvnewvars(kvexecctx *ctx, kvmpvar **out, uint32_t n) {
  kvmodel *m = model_of(ctx);
  uint32_t k = 0;
  for (; k < n && m->varnum.freehead; k++) out[k] = kvnewvar(ctx);
  if (k == n) return;
  auto *records = static_cast<kvmpvar *>(kvallocmem(&m->mem2, sizeof(kvmpvar) * uint64_t{n - k}, 0));
  for (; k < n; k++) out[k] = made_var(records++, m->varnum.next++);
}

void kvinitpseudovar(kvmpvar *v, int number) {
  assert(number < 0);
  made_var(v, number);
}

void kvdelvar(kvexecctx *ctx, kvmpvar *v) {
  if (v->nref-- <= 1) release_var(ctx, v);
}

void kvtrimvarnum(kvexecctx *ctx, int n) {
  kvmodel *m = model_of(ctx);
  if (m->varnum.next - m->varnum.nfree == n) {
    recycle_free_list(m);
    m->varnum.next = n;
    return;
  }
  m->varnum.next = n;
  auto **link = reinterpret_cast<kvmpvar **>(&m->varnum.freehead);
  while (*link) {
    kvmpvar *v = *link;
    if (v->column >= n) {  // a free record keeps its number in the column field
      *link = v->nextfree;
      recycle_var(m, v);
      m->varnum.nfree--;
    } else {
      link = &v->nextfree;
    }
  }
}

int kvvarbefore(kvexecctx *, void *, kvmpvar *a, kvmpvar *b) { return a->number < b->number; }

void *kvcreatevarsvc(kvexecctx *ctx, void *, void *value, int) {
  if (!value) return kvnewvar(ctx);
  kvincrefvar(ctx, static_cast<kvmpvar *>(value));
  return value;
}

void kvdelvarsvc(kvexecctx *ctx, void *, void *value, int) {
  if (value) kvdelvar(ctx, static_cast<kvmpvar *>(value));
}
