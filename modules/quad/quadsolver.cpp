// What solver modules read of a quadratic objective through the published table (service
// 5), and the value of a qexp at the current solution (getsol).
#include <cstdlib>
#include <initializer_list>

#include "quadmod.h"

namespace {

// Nulling the field lets the next call, or qfreecontext, free it again without a double free.
void freevars(quadcontext *c) {
  std::free(c->vars);
  c->vars = nullptr;
}

// Fills the count outputs and marks e taken: what quadprepare and quadcount share.
void reportcounts(qexprec *e, int total, int quad, int *nlin, int *nquad, int *isnew) {
  if (nquad) *nquad = quad;
  if (nlin) *nlin = total - quad;
  // Must be read before the next line sets loaded, or it would be 0 for every record.
  if (isnew) *isnew = !e || !e->loaded;
  if (e) e->loaded = 1;
}

// The map's keys as a null-terminated heap array: 0, or -1 after the message.
int handoutvars(kvexecctx *ctx, quadcontext *c, kvhashmap *map, kvmpvar ***vars) {
  const kvnitable *ni = kvmod_ni();
  *vars = nullptr;
  const int k = ni->hmdump(nullptr, map, nullptr, nullptr, 0);
  if (k < 1) return 0;
  auto *keys = static_cast<uint64_t *>(std::calloc(static_cast<size_t>(k) + 1, sizeof(uint64_t)));
  if (!keys) {
    qoutofmemory(ctx);
    return -1;
  }
  ni->hmdump(nullptr, map, keys, nullptr, k);
  auto **array = reinterpret_cast<kvmpvar **>(keys);
  // Converts in place: a pointer is no wider than a 64-bit key, so writing entry i touches no key
  // still to be read.
  for (int i = 0; i < k; ++i) array[i] = reinterpret_cast<kvmpvar *>(static_cast<uintptr_t>(keys[i]));
  array[k] = nullptr;
  // The context owns the array, which lasts until the next quadprepare, quadcount or quadfree.
  c->vars = array;
  *vars = array;
  return 0;
}

int quadprepare(kvexecctx *ctx, void *cv, qexprec *e, int *nlin, int *nquad, int *isnew, kvmpvar ***vars) {
  quadcontext *c = qctx(cv);
  const kvnitable *ni = kvmod_ni();
  kvhashmap *map = ni->hmnew(ctx, 0);
  freevars(c);
  int quad = 0;
  int total = qcollectvars(ctx, c, e, map, &quad);
  if (total >= 0) reportcounts(e, total, quad, nlin, nquad, isnew);
  if (vars && handoutvars(ctx, c, map, vars) < 0) total = -1;
  if (map) ni->hmdel(nullptr, map);
  return total;
}

void quadfree(kvexecctx *, void *cv) { freevars(qctx(cv)); }

qterm *nonzerofrom(qterm *t) {
  while (t && t->coef == 0.0) t = t->next;
  return t;
}

// A null cursor starts the walk and yields the constant, or 0, with null variables; each later
// call yields the cursor's term and returns the next nonzero one. For 3 + 2x the first call gives
// 3 and returns the term of x; the second gives 2 with x in second and returns null.
qterm *quadnextterm(kvexecctx *ctx, void *cv, qexprec *e, qterm *cursor, kvmpvar **first, kvmpvar **second,
                    double *coef) {
  if (cursor) {
    *first = cursor->v1;
    *second = cursor->v2;
    *coef = cursor->coef;
    return nonzerofrom(cursor->next);
  }
  *first = *second = nullptr;
  *coef = 0.0;
  if (!e || !e->head) return nullptr;
  // Null variables sort first, so after sorting the constant can only be the head.
  qsorted(ctx, qctx(cv), e);
  qterm *t = e->head;
  if (qisconst(t) && !qisquad(t)) {
    *coef = t->coef;
    t = t->next;
  }
  return nonzerofrom(t);
}

double quadevalsol(kvexecctx *ctx, void *cv, qexprec *e, void *) { return qevalsol(ctx, qctx(cv), e); }

// Unlike quadprepare it fills the caller's map, which may be null, and hands out no array.
int quadcount(kvexecctx *ctx, void *cv, qexprec *e, int *nlin, int *nquad, int *isnew, kvhashmap *map) {
  quadcontext *c = qctx(cv);
  freevars(c);
  int quad = 0;
  const int total = qcollectvars(ctx, c, e, map, &quad);
  if (total < 0) return total;
  reportcounts(e, total, quad, nlin, nquad, isnew);
  return total;
}

// Mode 1 sets the mark, mode 2 visits the variables, and mode 0 visits them only if the mark was
// already set. Returns the earlier mark, or -1 as soon as a variable's number is negative.
int quadmarkvars(kvexecctx *ctx, void *cv, qexprec *e, int mode) {
  if (!e) return 0;
  const int wasloaded = e->loaded ? 1 : 0;
  if (mode == 1) e->loaded = 1;
  if (mode == 2 || (mode == 0 && wasloaded)) {
    qsorted(ctx, qctx(cv), e);
    const kvnitable *ni = kvmod_ni();
    for (const qterm *t = e->head; t; t = t->next)
      for (kvmpvar *v : {t->v1, t->v2})
        if (v && ni->getvarnum(ctx, v) < 0) return -1;
  }
  return wasloaded;
}

}  // namespace

const kvquad_table quad_table = {
    .prepare = quadprepare,
    .free = quadfree,
    .nextterm = quadnextterm,
    .evalsol = quadevalsol,
    .count = quadcount,
    .markvars = quadmarkvars,
};

double qevalsol(kvexecctx *ctx, quadcontext *c, qexprec *e) {
  const kvnitable *ni = kvmod_ni();
  if (!e || !e->head) return 0.0;
  // -1 means there is no problem at all, not a status with every bit set.
  const int status = ni->getprobstat(ctx);
  if (status < 0 || !(status & 1)) return 0.0;
  qsorted(ctx, c, e);
  const qterm *t = e->head;
  double value = 0.0;
  if (qisconst(t) && !qisquad(t)) {
    value = t->coef;
    t = t->next;
  }
  for (; t; t = t->next) {
    // Besides saving the lookups, this keeps 0 times an infinite value from turning the sum into
    // NaN.
    if (t->coef == 0.0) continue;
    const double v2 = ni->getvsol(ctx, t->v2);
    // A linear term has its variable in v2 and null in v1: with coefficient 3 and values 2 and 5
    // for v1 and v2, a product adds 30, and a linear term in v2 adds 15.
    value += t->v1 ? v2 * ni->getvsol(ctx, t->v1) * t->coef : v2 * t->coef;
  }
  return value;
}

int qgetsol(kvexecctx *ctx, void *cv) {
  qexprec *e = qarg(ctx, 0);
  // The argument is read, not taken over: a variable's value stays with its owner.
  return kvmod_realresult(ctx, 1, qevalsol(ctx, qctx(cv), e));
}
