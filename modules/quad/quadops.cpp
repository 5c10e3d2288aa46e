// The operators of qexp: conversion and copy, assignment, sums, products, powers,
// negation, division by a number and the in-place additions and subtractions. qexp
// operands are taken over: released when done, or reused as the result; linctr and mpvar
// operands are only read.
#include "quadmod.h"

namespace {

kvlinctr *linarg(kvexecctx *ctx, int k) { return static_cast<kvlinctr *>(kvmod_arg(ctx, k).p); }
kvmpvar *vararg(kvexecctx *ctx, int k) { return static_cast<kvmpvar *>(kvmod_arg(ctx, k).p); }

int nonquadratic(kvexecctx *ctx) { return qfail(ctx, "Qexp: Non quadratic expression.\n"); }

// Calls fn(coef, var) for the terms of a linctr as kvquad reads them: the constant when it
// is nonzero (a null variable), then each variable term. Stops at the first nonzero result.
template <class Fn>
int forlinterms(kvexecctx *ctx, kvlinctr *l, Fn fn) {
  if (!l) return 0;
  const kvnitable *ni = kvmod_ni();
  kvmpvar *v = nullptr;
  double coef = 0.0;
  kvlinterm *it = ni->getnextterm(ctx, l, nullptr, &v, &coef);
  if (coef != 0.0)
    if (int st = fn(coef, static_cast<kvmpvar *>(nullptr))) return st;
  while (it) {
    it = ni->getnextterm(ctx, l, it, &v, &coef);
    if (!v) break;
    if (int st = fn(coef, v)) return st;
  }
  return 0;
}

bool contributes(kvexecctx *ctx, kvlinctr *l) {
  return forlinterms(ctx, l, [](double, kvmpvar *) { return 1; }) != 0;
}

// Adds the terms of l, each coefficient times sign: 0 or KV_ST_REPORTED.
int addlin(kvexecctx *ctx, quadcontext *c, qexprec *e, kvlinctr *l, double sign) {
  return forlinterms(
      ctx, l, [&](double k, kvmpvar *v) { return qaddterm(ctx, c, e, sign * k, nullptr, v) ? KV_ST_REPORTED : 0; });
}

// A term as (coef, variable 1, variable 2).
struct qfactor {
  double coef;
  kvmpvar *v1;
  kvmpvar *v2;
};

// Adds the product of two terms to p: 0, or KV_ST_REPORTED after the message.
int addproduct(kvexecctx *ctx, quadcontext *c, qexprec *p, const qfactor &t, const qfactor &u) {
  kvmpvar *a, *b;
  if (t.v1) {
    if (u.v2) return nonquadratic(ctx);
    a = t.v1, b = t.v2;
  } else if (u.v1) {
    if (t.v2) return nonquadratic(ctx);
    a = u.v1, b = u.v2;
  } else {
    a = t.v2, b = u.v2;
  }
  return qaddterm(ctx, c, p, t.coef * u.coef, a, b) ? KV_ST_REPORTED : 0;
}

// Calls fn(factor) for every nonzero term of e (sorting its tail first): 0 or the first
// nonzero result.
template <class Fn>
int forqterms(kvexecctx *ctx, quadcontext *c, qexprec *e, Fn fn) {
  if (!e) return 0;
  qsorted(ctx, c, e);
  for (const qterm *t = e->head; t; t = t->next)
    if (t->coef != 0.0)
      if (int st = fn(qfactor{t->coef, t->v1, t->v2})) return st;
  return 0;
}

template <class Fn>
int forlinfactors(kvexecctx *ctx, kvlinctr *l, Fn fn) {
  return forlinterms(ctx, l, [&](double k, kvmpvar *v) { return fn(qfactor{k, nullptr, v}); });
}

// A new record for a product, or null after the message (status in *st).
qexprec *newproduct(kvexecctx *ctx, quadcontext *c, int *st) {
  qexprec *p = qnewrec(ctx, c);
  *st = p ? KV_ST_OK : KV_ST_REPORTED;
  return p;
}

int qexpproduct(kvexecctx *ctx, quadcontext *c, qexprec *a, qexprec *b, qexprec *p) {
  if (!a || !b || !b->head) return 0;
  qsorted(ctx, c, b);
  return forqterms(ctx, c, a, [&](const qfactor &t) {
    return forqterms(ctx, c, b, [&](const qfactor &u) { return addproduct(ctx, c, p, t, u); });
  });
}

int linproduct(kvexecctx *ctx, quadcontext *c, kvlinctr *l1, kvlinctr *l2, qexprec *p) {
  if (!l1 || !l2) return 0;
  return forlinfactors(ctx, l1, [&](const qfactor &t) {
    return forlinfactors(ctx, l2, [&](const qfactor &u) { return addproduct(ctx, c, p, t, u); });
  });
}

void negate(qexprec *e) {
  if (e)
    for (qterm *t = e->head; t; t = t->next) t->coef = -t->coef;
}

int badpower(kvexecctx *ctx, int n) {
  return kvmod_error(ctx, quad_messages, "Qexp: Raise to the power of %d not supported.\n", n);
}

// The constant 1 in a new record.
qexprec *newone(kvexecctx *ctx, quadcontext *c, int *st) {
  qexprec *p = newproduct(ctx, c, st);
  if (p && qaddterm(ctx, c, p, 1.0, nullptr, nullptr)) *st = KV_ST_REPORTED;
  return p;
}

// `@P` and `@M` with a qexp: the second operand's terms move into the first.
int addto(kvexecctx *ctx, void *cv, bool subtract) {
  quadcontext *c = qctx(cv);
  qexprec *a = qarg(ctx, 0), *b = qarg(ctx, 1);
  if (!b) return kvmod_done(ctx, 2, KV_ST_OK);
  if (!a) {
    qrelease(ctx, c, b);
    return kvmod_done(ctx, 2, KV_ST_OK);
  }
  if (subtract) negate(b);
  const int st = qmergeinto(ctx, c, a, b) ? KV_ST_REPORTED : KV_ST_OK;
  qrelease(ctx, c, b);
  a->loaded = 0;
  return kvmod_done(ctx, 2, st);
}

// `@P` and `@M` with a linctr.
int addlinto(kvexecctx *ctx, void *cv, bool subtract) {
  quadcontext *c = qctx(cv);
  qexprec *a = qarg(ctx, 0);
  kvlinctr *l = linarg(ctx, 1);
  if (!a || !contributes(ctx, l)) return kvmod_done(ctx, 2, KV_ST_OK);
  const int st = addlin(ctx, c, a, l, subtract ? -1.0 : 1.0);
  a->loaded = 0;
  return kvmod_done(ctx, 2, st);
}

}  // namespace

int qopcopy(kvexecctx *ctx, void *cv) {
  quadcontext *c = qctx(cv);
  qexprec *s = qarg(ctx, 0);
  if (!s) return kvmod_ptrresult(ctx, 1, nullptr, KV_ST_OK);
  qexprec *d = qnewrec(ctx, c);
  // The operand is the value being copied (a variable's, say): it stays with its owner.
  const int st = d ? qcopyterms(ctx, c, d, s) : KV_ST_REPORTED;
  return kvmod_ptrresult(ctx, 1, d, st);
}

int qopzero(kvexecctx *ctx, void *) {
  if (!kvmod_canpush(ctx, 1)) return KV_ST_NOSTACK;
  kvmod_pushptr(ctx, nullptr);
  return KV_ST_OK;
}

int qopassign(kvexecctx *ctx, void *cv) {
  quadcontext *c = qctx(cv);
  qexprec *d = qarg(ctx, 0), *s = qarg(ctx, 1);
  if (d == s) return kvmod_done(ctx, 2, KV_ST_OK);
  if (d) {
    qclear(ctx, c, d);
    if (s) {
      d->head = s->head;
      d->lastsorted = s->lastsorted;
      d->count = s->count;
      d->loaded = s->loaded;
      s->head = s->lastsorted = nullptr;
      s->count = 0;
    }
  }
  qrelease(ctx, c, s);
  return kvmod_done(ctx, 2, KV_ST_OK);
}

int qopassignlin(kvexecctx *ctx, void *cv) {
  quadcontext *c = qctx(cv);
  qexprec *d = qarg(ctx, 0);
  if (!d) return kvmod_done(ctx, 2, KV_ST_OK);
  qclear(ctx, c, d);
  return kvmod_done(ctx, 2, addlin(ctx, c, d, linarg(ctx, 1), 1.0));
}

int qopsum(kvexecctx *ctx, void *cv) {
  quadcontext *c = qctx(cv);
  qexprec *a = qarg(ctx, 0), *b = qarg(ctx, 1);
  if (!a) return kvmod_ptrresult(ctx, 2, b, KV_ST_OK);
  if (!b) return kvmod_ptrresult(ctx, 2, a, KV_ST_OK);
  if (a == b) {  // one value twice: its double, without merging a list into itself
    for (qterm *t = a->head; t; t = t->next) t->coef *= 2;
    qrelease(ctx, c, b);
    return kvmod_ptrresult(ctx, 2, a, KV_ST_OK);
  }
  const int st = qmergeinto(ctx, c, b, a) ? KV_ST_REPORTED : KV_ST_OK;
  qrelease(ctx, c, a);
  return kvmod_ptrresult(ctx, 2, b, st);
}

int qopsumlin(kvexecctx *ctx, void *cv) {
  quadcontext *c = qctx(cv);
  qexprec *a = qarg(ctx, 0);
  kvlinctr *l = linarg(ctx, 1);
  if (!contributes(ctx, l)) return kvmod_ptrresult(ctx, 2, a, KV_ST_OK);
  if (!a && !(a = qnewrec(ctx, c))) return kvmod_ptrresult(ctx, 2, nullptr, KV_ST_REPORTED);
  return kvmod_ptrresult(ctx, 2, a, addlin(ctx, c, a, l, 1.0));
}

int qopprod(kvexecctx *ctx, void *cv) {
  quadcontext *c = qctx(cv);
  qexprec *a = qarg(ctx, 0), *b = qarg(ctx, 1);
  int st;
  qexprec *p = newproduct(ctx, c, &st);
  if (p) st = qexpproduct(ctx, c, a, b, p);
  qrelease(ctx, c, a);
  if (b != a) qrelease(ctx, c, b);
  return kvmod_ptrresult(ctx, 2, p, st);
}

int qopprodlin(kvexecctx *ctx, void *cv) {
  quadcontext *c = qctx(cv);
  qexprec *a = qarg(ctx, 0);
  kvlinctr *l = linarg(ctx, 1);
  int st;
  qexprec *p = newproduct(ctx, c, &st);
  if (p && l)
    st = forqterms(ctx, c, a, [&](const qfactor &t) {
      return forlinfactors(ctx, l, [&](const qfactor &u) { return addproduct(ctx, c, p, t, u); });
    });
  qrelease(ctx, c, a);
  return kvmod_ptrresult(ctx, 2, p, st);
}

int qopprodll(kvexecctx *ctx, void *cv) {
  quadcontext *c = qctx(cv);
  int st;
  qexprec *p = newproduct(ctx, c, &st);
  if (p) st = linproduct(ctx, c, linarg(ctx, 0), linarg(ctx, 1), p);
  return kvmod_ptrresult(ctx, 2, p, st);
}

int qopprodvv(kvexecctx *ctx, void *cv) {
  quadcontext *c = qctx(cv);
  kvmpvar *x = vararg(ctx, 0), *y = vararg(ctx, 1);
  int st;
  qexprec *p = newproduct(ctx, c, &st);
  if (p && x && y && qaddterm(ctx, c, p, 1.0, x, y)) st = KV_ST_REPORTED;
  return kvmod_ptrresult(ctx, 2, p, st);
}

int qoppow(kvexecctx *ctx, void *cv) {
  quadcontext *c = qctx(cv);
  qexprec *a = qarg(ctx, 0);
  const int n = static_cast<int32_t>(kvmod_arg(ctx, 1).i);
  if (n < 0 || n > 2) {
    qrelease(ctx, c, a);
    return kvmod_ptrresult(ctx, 2, nullptr, badpower(ctx, n));
  }
  if (n == 0) {
    if (!a && !(a = qnewrec(ctx, c))) return kvmod_ptrresult(ctx, 2, nullptr, KV_ST_REPORTED);
    qclear(ctx, c, a);
    const int st = qaddterm(ctx, c, a, 1.0, nullptr, nullptr) ? KV_ST_REPORTED : KV_ST_OK;
    return kvmod_ptrresult(ctx, 2, a, st);
  }
  if (n == 1 || !a || !a->head) return kvmod_ptrresult(ctx, 2, a, KV_ST_OK);
  int st;
  qexprec *p = newproduct(ctx, c, &st);
  if (p) st = qexpproduct(ctx, c, a, a, p);
  qrelease(ctx, c, a);
  return kvmod_ptrresult(ctx, 2, p, st);
}

int qoppowlin(kvexecctx *ctx, void *cv) {
  quadcontext *c = qctx(cv);
  kvlinctr *l = linarg(ctx, 0);
  const int n = static_cast<int32_t>(kvmod_arg(ctx, 1).i);
  if (n < 0 || n > 2) return kvmod_ptrresult(ctx, 2, nullptr, badpower(ctx, n));
  int st;
  if (n == 0) {
    qexprec *p = newone(ctx, c, &st);
    return kvmod_ptrresult(ctx, 2, p, st);
  }
  qexprec *p = newproduct(ctx, c, &st);
  if (p) st = n == 1 ? addlin(ctx, c, p, l, 1.0) : linproduct(ctx, c, l, l, p);
  return kvmod_ptrresult(ctx, 2, p, st);
}

int qoppowvar(kvexecctx *ctx, void *cv) {
  quadcontext *c = qctx(cv);
  kvmpvar *x = vararg(ctx, 0);
  const int n = static_cast<int32_t>(kvmod_arg(ctx, 1).i);
  if (n < 0 || n > 2) return kvmod_ptrresult(ctx, 2, nullptr, badpower(ctx, n));
  int st;
  if (n == 0) {
    qexprec *p = newone(ctx, c, &st);
    return kvmod_ptrresult(ctx, 2, p, st);
  }
  qexprec *p = newproduct(ctx, c, &st);
  if (p && x && qaddterm(ctx, c, p, 1.0, n == 2 ? x : nullptr, x)) st = KV_ST_REPORTED;
  return kvmod_ptrresult(ctx, 2, p, st);
}

int qopneg(kvexecctx *ctx, void *) {
  negate(qarg(ctx, 0));
  return KV_ST_OK;  // the operand is the result, in place
}

int qopdiv(kvexecctx *ctx, void *) {
  qexprec *a = qarg(ctx, 0);
  const double r = kvmod_arg(ctx, 1).r;
  if (r == 0.0) {  // a NaN divides like any other number
    qfail(ctx, "Qexp: Division by zero.\n");
    return kvmod_ptrresult(ctx, 2, a, KV_ST_MATH);
  }
  if (r != 1.0 && a)
    for (qterm *t = a->head; t; t = t->next) t->coef /= r;
  return kvmod_ptrresult(ctx, 2, a, KV_ST_OK);
}

int qopaddto(kvexecctx *ctx, void *cv) { return addto(ctx, cv, false); }
int qopaddlin(kvexecctx *ctx, void *cv) { return addlinto(ctx, cv, false); }
int qopsubfrom(kvexecctx *ctx, void *cv) { return addto(ctx, cv, true); }
int qopsublin(kvexecctx *ctx, void *cv) { return addlinto(ctx, cv, true); }
