// Division, `div` and `mod` of expressions, with their checks of a zero divisor, and the
// constraints that the comparison operators `<=`, `>=` and `=` build.
#include <cmath>

#include "nlmod.h"

namespace {

kvlinctr *linarg(kvexecctx *ctx, int k) { return static_cast<kvlinctr *>(kvmod_arg(ctx, k).p); }

// The message of a zero divisor; both operands go, the result is zero, and the status is
// the arithmetic failure's rather than the reported message's.
int divbyzero(kvexecctx *ctx, nlctx *c, nlctr *a, nlctr *b) {
  nlfail(ctx, "NL: Division by zero\n");
  nlrelease(ctx, c, a);
  nlrelease(ctx, c, b);
  return KV_ST_MATH;
}

double fold(int kind, double x, double y) {
  if (kind == NL_DIV) return x / y;
  if (kind == NL_MOD) return std::fmod(x, y);
  const double q = x / y;  // div truncates toward zero
  return q >= 0 ? std::floor(q) : std::ceil(q);
}

// a / b, a div b or a mod b (kind 6, 7, 8); both operands taken over.
int divide(kvexecctx *ctx, nlctx *c, nlctr *a, nlctr *b, int kind, nlctr **result) {
  *result = nullptr;
  const nlnode *d = b ? b->root : nullptr;
  if (!d || (nliskind(d, NL_CONST) && d->a.num == 0.0)) return divbyzero(ctx, c, a, b);
  const bool constdivisor = nliskind(d, NL_CONST);
  const double y = constdivisor ? d->a.num : 0.0;
  if (constdivisor && y == 1.0) {
    nlrelease(ctx, c, b);
    if (kind == NL_MOD) {
      nlrelease(ctx, c, a);
    } else {
      if (a) nlclearflags(a);
      *result = a;
    }
    return KV_ST_OK;
  }
  if (!a || !a->root) {  // zero divided by anything but zero
    nlrelease(ctx, c, a);
    nlrelease(ctx, c, b);
    return KV_ST_OK;
  }
  nlclearflags(a);
  *result = a;
  if (constdivisor && nliskind(a->root, NL_CONST)) {
    nlrelease(ctx, c, b);
    const double value = fold(kind, a->root->a.num, y);
    delexpr(ctx, c, a->root);
    a->root = mkconst(ctx, c, value);
    return nlmemstatus(c);
  }
  if (constdivisor && kind == NL_DIV) {
    nlrelease(ctx, c, b);
    return scaleexpr(ctx, c, &a->root, 1.0 / y);
  }
  return joinroots(ctx, c, a, b, static_cast<uint32_t>(kind) | NL_BINARY);
}

// What a linear constraint holds: its constant and whether it has variable terms.
struct linshape {
  bool null = true;
  bool terms = false;
  double constant = 0.0;
  bool isconstant(double v) const { return !null && !terms && constant == v; }
  bool iszero() const { return null || isconstant(0.0); }
};

linshape shapeof(kvexecctx *ctx, kvlinctr *l) {
  linshape s;
  if (!l) return s;
  kvmpvar *v = nullptr;
  s.null = false;
  s.terms = kvmod_ni()->getnextterm(ctx, l, nullptr, &v, &s.constant) != nullptr;
  return s;
}

nlctr *convert(kvexecctx *ctx, nlctx *c, kvlinctr *l) { return linctrtonl(ctx, c, l, nullptr); }

// The conversion of a dividend when the divisor is one: itself, zero for mod.
int dividendonly(kvexecctx *ctx, nlctx *c, kvlinctr *l, int kind, nlctr **result) {
  *result = kind == NL_MOD ? nullptr : convert(ctx, c, l);
  if (*result) nlclearflags(*result);
  return nlmemstatus(c);
}

// A copy as the operator `@&` makes it: the argument stays as it is.
nlctr *copyof(kvexecctx *ctx, nlctx *c, const nlctr *e) {
  if (!e) return nullptr;
  nlctr *copy = nlnewctr(ctx, c);
  if (!copy) return nullptr;
  copy->root = nlshare(ctx, c, e->root);
  copy->flags = (e->flags & NLF_TYPE) | NLF_CHANGED;
  return copy;
}

// The variable of a single term with coefficient 1, or null.
kvmpvar *unitvariable(const nlctr *e) {
  const nlnode *r = e ? e->root : nullptr;
  return nliskind(r, NL_TERM) && r->b.num == 1.0 ? r->a.var : nullptr;
}

// p - q with constraint type t (both taken over); defvar: the variable the hook may take.
int constraint(kvexecctx *ctx, nlctx *c, nlctr *p, nlctr *q, int t, kvmpvar *defvar, nlctr **result) {
  *result = nullptr;
  if (c->nomem) {
    nlrelease(ctx, c, p);
    nlrelease(ctx, c, q);
    return KV_ST_REPORTED;
  }
  int status = KV_ST_OK;
  if (q) {
    nlclearflags(q);
    status = scaleexpr(ctx, c, &q->root, -1.0);
  }
  nlctr *sum = nullptr;
  if (const int added = nlplus(ctx, c, p, q, &sum)) status = added;
  if (!sum) sum = nlnewctr(ctx, c);
  if (!sum) return KV_ST_REPORTED;
  sum->flags = (sum->flags & ~NLF_CLEARMASK) | static_cast<uint32_t>(t) | NLF_CHANGED;
  *result = sum;
  if (status || !defvar) return status;
  const nlnode *r = sum->root;
  const int single = nlislinear(r) || isqterm(r) ? 1 : 0;
  int accepted = 0;
  if (c->hook2fn(ctx, c->hook2data, 0, defvar, sum, single, &accepted) != 0) return KV_ST_REPORTED;
  if (accepted) sum->defvar = defvar;
  return KV_ST_OK;
}

int finish(kvexecctx *ctx, int status, nlctr *result) { return kvmod_ptrresult(ctx, 2, result, status); }
// The result that the call computing the status leaves: read only after that call ran
// (arguments of one call are evaluated in no fixed order).
int finishwith(kvexecctx *ctx, int status, nlctr *const *result) { return kvmod_ptrresult(ctx, 2, *result, status); }

}  // namespace

template <int K>
int divexpr(kvexecctx *ctx, void *cv) {
  nlctr *result = nullptr;
  const int status = divide(ctx, nlc(cv), nlarg(ctx, nlc(cv), 0), nlarg(ctx, nlc(cv), 1), K, &result);
  return finish(ctx, status, result);
}

template <int K>
int divexprl(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  nlctr *a = nlarg(ctx, c, 0), *result = nullptr;
  kvlinctr *l = linarg(ctx, 1);
  const linshape d = shapeof(ctx, l);
  if (d.iszero()) return finish(ctx, divbyzero(ctx, c, a, nullptr), nullptr);
  if (d.isconstant(1.0)) {
    if (K == NL_MOD) {
      nlrelease(ctx, c, a);
      return finish(ctx, KV_ST_OK, nullptr);
    }
    if (a) nlclearflags(a);
    return finish(ctx, KV_ST_OK, a);
  }
  nlctr *b = convert(ctx, c, l);
  if (c->nomem) {
    nlrelease(ctx, c, a);
    nlrelease(ctx, c, b);
    return finish(ctx, KV_ST_REPORTED, nullptr);
  }
  return finishwith(ctx, divide(ctx, c, a, b, K, &result), &result);
}

template <int K>
int divlexpr(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  kvlinctr *l = linarg(ctx, 0);
  nlctr *b = nlarg(ctx, c, 1), *result = nullptr;
  const nlnode *d = b ? b->root : nullptr;
  if (!d || (nliskind(d, NL_CONST) && d->a.num == 0.0)) return finish(ctx, divbyzero(ctx, c, nullptr, b), nullptr);
  if (nliskind(d, NL_CONST) && d->a.num == 1.0) {
    nlrelease(ctx, c, b);
    return finishwith(ctx, dividendonly(ctx, c, l, K, &result), &result);
  }
  if (shapeof(ctx, l).iszero()) {
    nlrelease(ctx, c, b);
    return finish(ctx, KV_ST_OK, nullptr);
  }
  nlctr *a = convert(ctx, c, l);
  return finishwith(ctx, divide(ctx, c, a, b, K, &result), &result);
}

template <int K>
int divll(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  kvlinctr *l = linarg(ctx, 0), *m = linarg(ctx, 1);
  nlctr *result = nullptr;
  const linshape d = shapeof(ctx, m);
  if (d.iszero()) return finish(ctx, divbyzero(ctx, c, nullptr, nullptr), nullptr);
  if (d.isconstant(1.0)) return finishwith(ctx, dividendonly(ctx, c, l, K, &result), &result);
  if (shapeof(ctx, l).iszero()) return finish(ctx, KV_ST_OK, nullptr);
  nlctr *a = convert(ctx, c, l);
  nlctr *b = convert(ctx, c, m);
  return finishwith(ctx, divide(ctx, c, a, b, K, &result), &result);
}

namespace {

// first - second with constraint type T. A value operand is copied (comparisons borrow
// their values), a linear one converted; an equality whose linear side is one variable
// with coefficient 1 offers that variable to hook 2.
template <int T, bool FirstLinear, bool SecondLinear>
int comparison(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  nlctr *p = FirstLinear ? convert(ctx, c, linarg(ctx, 0)) : copyof(ctx, c, nlarg(ctx, c, 0));
  nlctr *q = SecondLinear ? convert(ctx, c, linarg(ctx, 1)) : copyof(ctx, c, nlarg(ctx, c, 1));
  kvmpvar *defvar = FirstLinear && T == CT_EQ && c->hook2fn ? unitvariable(p) : nullptr;
  nlctr *result = nullptr;
  const int status = constraint(ctx, c, p, q, T, defvar, &result);
  return finish(ctx, status, result);
}

}  // namespace

template <int T>
int mkctr(kvexecctx *ctx, void *cv) {
  return comparison<T, false, false>(ctx, cv);
}
template <int T>
int mkctrl(kvexecctx *ctx, void *cv) {
  return comparison<T, false, true>(ctx, cv);
}
template <int T>
int mklctr(kvexecctx *ctx, void *cv) {
  return comparison<T, true, false>(ctx, cv);
}

template int divexpr<NL_DIV>(kvexecctx *, void *);
template int divexpr<NL_IDIV>(kvexecctx *, void *);
template int divexpr<NL_MOD>(kvexecctx *, void *);
template int divexprl<NL_DIV>(kvexecctx *, void *);
template int divexprl<NL_IDIV>(kvexecctx *, void *);
template int divexprl<NL_MOD>(kvexecctx *, void *);
template int divlexpr<NL_DIV>(kvexecctx *, void *);
template int divlexpr<NL_IDIV>(kvexecctx *, void *);
template int divlexpr<NL_MOD>(kvexecctx *, void *);
template int divll<NL_DIV>(kvexecctx *, void *);
template int divll<NL_IDIV>(kvexecctx *, void *);
template int divll<NL_MOD>(kvexecctx *, void *);
template int mkctr<CT_GEQ>(kvexecctx *, void *);
template int mkctr<CT_LEQ>(kvexecctx *, void *);
template int mkctr<CT_EQ>(kvexecctx *, void *);
template int mkctrl<CT_GEQ>(kvexecctx *, void *);
template int mkctrl<CT_LEQ>(kvexecctx *, void *);
template int mkctrl<CT_EQ>(kvexecctx *, void *);
template int mklctr<CT_GEQ>(kvexecctx *, void *);
template int mklctr<CT_LEQ>(kvexecctx *, void *);
template int mklctr<CT_EQ>(kvexecctx *, void *);
