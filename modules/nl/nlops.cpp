// The operator routines of `nlctr`: copy and conversion, zero and one, the assignments and
// the expression statement, negation, sum, `+=` and `-=`, product and power. They take
// over their nlctr operands (the copy's argument and the targets of `:=`, `+=`, `-=`
// excepted): the result is one of the operand records, every other one is released.
#include "nlmod.h"

namespace {

kvlinctr *linarg(kvexecctx *ctx, int k) { return static_cast<kvlinctr *>(kvmod_arg(ctx, k).p); }
kvmpvar *vararg(kvexecctx *ctx, int k) { return static_cast<kvmpvar *>(kvmod_arg(ctx, k).p); }

// A new value whose root is the given node (which may be null); null after the pools ran
// out, the node then released.
nlctr *wrapnode(kvexecctx *ctx, nlctx *c, nlnode *root) {
  nlctr *e = nlnewctr(ctx, c);
  if (e)
    e->root = root;
  else
    delexpr(ctx, c, root);
  return e;
}

int notinitialised(kvexecctx *ctx) { return nlfail(ctx, "NL: `nlctr' not initialised.\n"); }

// Operands converted from linear constraints are the routine's own temporaries.
nlctr *convert(kvexecctx *ctx, nlctx *c, kvlinctr *l) { return linctrtonl(ctx, c, l, nullptr); }

// ---- Assignment ----

// The solver's hooks may take over `t := s`: 1 when one did, 0 when the assignment goes
// on, or a failing status (negated) when a hook refused.
int askhooks(kvexecctx *ctx, nlctx *c, nlctr *t, nlctr *s) {
  int flag = 0;
  if ((s->flags & NLF_TYPE) == CT_EQ && c->hook2fn) {
    if (s->defvar && c->hook2fn(ctx, c->hook2data, 0, s->defvar, t, 0, &flag) != 0) return -KV_ST_REPORTED;
    return 0;
  }
  if ((s->flags & NLF_TYPE) != CT_UNB || !c->hook1fn) return 0;
  const nlnode *r = s->root;
  const int linear = nliskind(r, NL_TERM) || nliskind(r, NL_LIN) || isqterm(r) ? 1 : 0;
  if (c->hook1fn(ctx, c->hook1data, t, s, linear, &flag) != 0) return -KV_ST_REPORTED;
  if (!flag) return 0;
  if (t->flags & NLF_INPROB) nlmarkprob(c, t);
  return 1;
}

// Gives t a new expression and type: the old tree goes, the value is marked changed.
void replaceroot(kvexecctx *ctx, nlctx *c, nlctr *t, nlnode *root, uint32_t type) {
  delexpr(ctx, c, t->root);
  t->root = root;
  nlclearflags(t);
  t->flags |= type;
}

// ---- Sum, += and -= ----

// t += s (s taken over): the sum replaces t's expression, t keeps its type.
int addinto(kvexecctx *ctx, nlctx *c, nlctr *t, nlctr *s) {
  nlctr *own = wrapnode(ctx, c, t->root);
  t->root = nullptr;
  if (!own) {
    nlrelease(ctx, c, s);
    return KV_ST_REPORTED;
  }
  nlctr *sum = nullptr;
  const int status = nlplus(ctx, c, own, s, &sum);
  if (sum) {
    t->root = sum->root;
    sum->root = nullptr;
    nlrelease(ctx, c, sum);
  }
  if (t->flags & NLF_INPROB) {
    t->flags |= NLF_CHANGED;
    nlmarkprob(c, t);
  }
  return status;
}

// `+=` and `-=`: the source is a value, a real or a linear constraint.
enum class srckind { value, real, linear };
int addop(kvexecctx *ctx, void *cv, srckind kind, bool subtract) {
  nlctx *c = nlc(cv);
  nlctr *t = nlarg(ctx, c, 0);
  nlctr *s = kind == srckind::value ? nlarg(ctx, c, 1) : nullptr;
  if (!t) {
    nlrelease(ctx, c, s);
    return kvmod_done(ctx, 2, notinitialised(ctx));
  }
  if (kind == srckind::real) {
    const double r = kvmod_arg(ctx, 1).r;
    if (r == 0.0) return kvmod_done(ctx, 2, KV_ST_OK);  // nothing added, nothing changed
    nlnode *k = mkconst(ctx, c, subtract ? -r : r);
    s = k ? wrapnode(ctx, c, k) : nullptr;
    if (!s) return kvmod_done(ctx, 2, KV_ST_REPORTED);
  } else if (kind == srckind::linear) {
    kvlinctr *l = linarg(ctx, 1);
    if (!l) return kvmod_done(ctx, 2, KV_ST_OK);
    s = convert(ctx, c, l);
    if (c->nomem) return kvmod_done(ctx, 2, KV_ST_REPORTED);
    if (!s) return kvmod_done(ctx, 2, KV_ST_OK);
  }
  if (subtract && kind != srckind::real && s) {
    nlclearflags(s);
    if (const int status = scaleexpr(ctx, c, &s->root, -1.0)) {
      nlrelease(ctx, c, s);
      return kvmod_done(ctx, 2, status);
    }
  }
  return kvmod_done(ctx, 2, addinto(ctx, c, t, s));
}

// ---- Product and power ----

int product(kvexecctx *ctx, nlctx *c, nlctr *a, nlctr *b, nlctr **result) {
  *result = nullptr;
  if (!a || !a->root || !b || !b->root) {
    nlrelease(ctx, c, a);
    nlrelease(ctx, c, b);
    return KV_ST_OK;
  }
  nlclearflags(a);
  nlclearflags(b);
  nlctr *k = nliskind(b->root, NL_CONST) ? b : a, *other = k == a ? b : a;
  if (nliskind(k->root, NL_CONST)) {
    const double factor = k->root->a.num;
    nlrelease(ctx, c, k);
    *result = other;
    return factor == 1.0 ? KV_ST_OK : scaleexpr(ctx, c, &other->root, factor);
  }
  // The first operand keeps the product: a product built in a loop nests along it.
  *result = k;
  return joinroots(ctx, c, k, other, NLKW_PROD);
}

// e's root becomes a node of one operand (its old root) and a number: a power by a
// constant (kind 10) or of a constant (kind 11).
int overconstant(kvexecctx *ctx, nlctx *c, nlctr *e, uint32_t kw, double number) {
  nlnode *n = nlnewnode(ctx, c, kw);
  if (!n) return KV_ST_REPORTED;
  n->a.node = e->root;
  n->b.num = number;
  e->root = n;
  return KV_ST_OK;
}

// e ^ k for a real k: one, e itself, or a node of kind 10.
int powreal(kvexecctx *ctx, nlctx *c, nlctr *e, double k) {
  if (k == 0.0) {
    delexpr(ctx, c, e->root);
    e->root = mkconst(ctx, c, 1.0);
    return nlmemstatus(c);
  }
  return k == 1.0 ? KV_ST_OK : overconstant(ctx, c, e, NLKW_POWK, k);
}

// e ^ f for two values (f taken over); the result is e, whose flags stay.
int power(kvexecctx *ctx, nlctx *c, nlctr *e, nlctr *f, nlctr **result) {
  *result = e;
  if (!e || !e->root) {
    nlrelease(ctx, c, f);
    return KV_ST_OK;
  }
  if (f && f->root && !nliskind(f->root, NL_CONST)) return joinroots(ctx, c, e, f, NLKW_POW);
  const int status = powreal(ctx, c, e, f && f->root ? f->root->a.num : 0.0);  // no exponent: e ^ 0
  nlrelease(ctx, c, f);
  return status;
}

// r ^ g for a real base r: a node of kind 11 over g, or one when g is zero.
int realpower(kvexecctx *ctx, nlctx *c, double r, nlctr *g, nlctr **result) {
  *result = g;
  if (!g || !g->root) {
    nlrelease(ctx, c, g);
    *result = wrapnode(ctx, c, mkconst(ctx, c, 1.0));
    return nlmemstatus(c);
  }
  return overconstant(ctx, c, g, NLKW_KPOW, r);
}

// Operand k of a routine as a value: the value itself, or a converted linear constraint.
nlctr *operand(kvexecctx *ctx, nlctx *c, int k, bool linear) {
  return linear ? convert(ctx, c, linarg(ctx, k)) : nlarg(ctx, c, k);
}

// A binary routine over two operands (each a value or a linear constraint).
template <int (*Op)(kvexecctx *, nlctx *, nlctr *, nlctr *, nlctr **)>
int binaryop(kvexecctx *ctx, void *cv, bool firstlinear, bool secondlinear) {
  nlctx *c = nlc(cv);
  nlctr *a = operand(ctx, c, 0, firstlinear);
  nlctr *b = operand(ctx, c, 1, secondlinear);
  if (c->nomem) {
    nlrelease(ctx, c, a);
    nlrelease(ctx, c, b);
    return kvmod_ptrresult(ctx, 2, nullptr, KV_ST_REPORTED);
  }
  nlctr *result = nullptr;
  const int status = Op(ctx, c, a, b, &result);
  return kvmod_ptrresult(ctx, 2, result, status);
}

// e ^ r for a value (or a converted linear constraint) and a real.
int powerreal(kvexecctx *ctx, nlctx *c, nlctr *e) {
  const double r = kvmod_arg(ctx, 1).r;
  if (c->nomem) {
    nlrelease(ctx, c, e);
    return kvmod_ptrresult(ctx, 2, nullptr, KV_ST_REPORTED);
  }
  if (!e) return kvmod_ptrresult(ctx, 2, nullptr, KV_ST_OK);
  if (!e->root) {
    nlrelease(ctx, c, e);
    return kvmod_ptrresult(ctx, 2, nullptr, KV_ST_OK);
  }
  return kvmod_ptrresult(ctx, 2, e, powreal(ctx, c, e, r));
}

}  // namespace

// ---- Copy, conversion, constants ----

int nlopcopy(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  const nlctr *a = nlarg(ctx, c, 0);
  if (!a) return kvmod_ptrresult(ctx, 1, nullptr, KV_ST_OK);
  nlctr *e = nlnewctr(ctx, c);
  if (!e) return kvmod_ptrresult(ctx, 1, nullptr, KV_ST_REPORTED);
  e->root = nlshare(ctx, c, a->root);  // copied only when one of them changes it
  e->flags = (a->flags & NLF_TYPE) | NLF_CHANGED;
  return kvmod_ptrresult(ctx, 1, e, nlmemstatus(c));
}

int nlopfromlin(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  nlctr *e = convert(ctx, c, linarg(ctx, 0));
  return kvmod_ptrresult(ctx, 1, e, nlmemstatus(c));
}

int nlopzero(kvexecctx *ctx, void *) {
  if (!kvmod_canpush(ctx, 1)) return KV_ST_NOSTACK;
  kvmod_pushptr(ctx, nullptr);
  return KV_ST_OK;
}

int nlopone(kvexecctx *ctx, void *cv) {
  if (!kvmod_canpush(ctx, 1)) return KV_ST_NOSTACK;
  nlctx *c = nlc(cv);
  nlnode *one = mkconst(ctx, c, 1.0);
  nlctr *e = one ? wrapnode(ctx, c, one) : nullptr;
  kvmod_pushptr(ctx, e);
  return e ? KV_ST_OK : KV_ST_REPORTED;
}

// ---- Assignments and the expression statement ----

int nlopassign(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  nlctr *t = nlarg(ctx, c, 0), *s = nlrawarg(ctx, 1);
  if (!t) {
    nlrelease(ctx, c, s);
    return kvmod_done(ctx, 2, notinitialised(ctx));
  }
  if (s && s != t && (s->flags & NLF_PENDING) && !c->hook1fn && !c->hook2fn) {
    // t's old tree goes first: when the pending sum merges into it, the merge then finds
    // it held by the sum alone and changes it in place (e := e + f in linear time).
    delexpr(ctx, c, t->root);
    t->root = nullptr;
  }
  nlsettle(ctx, c, s);
  if (s && s->root) {
    const int hooked = askhooks(ctx, c, t, s);
    if (hooked < 0) return kvmod_done(ctx, 2, -hooked);
    if (hooked > 0) return kvmod_done(ctx, 2, KV_ST_OK);  // the hook did the assignment
  }
  if (!s) {
    replaceroot(ctx, c, t, nullptr, CT_UNB);
    nlmarkprob(c, t);
    return kvmod_done(ctx, 2, KV_ST_OK);
  }
  replaceroot(ctx, c, t, s->root, s->flags & NLF_TYPE);
  s->root = nullptr;
  nlrelease(ctx, c, s);
  return kvmod_done(ctx, 2, attachctr(ctx, c, t, nlcurprob(ctx, c)));
}

int nlopassignreal(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  nlctr *t = nlarg(ctx, c, 0);
  const double r = kvmod_arg(ctx, 1).r;
  if (!t) return kvmod_done(ctx, 2, notinitialised(ctx));
  replaceroot(ctx, c, t, mkconst(ctx, c, r), CT_UNB);
  nlmarkprob(c, t);
  return kvmod_done(ctx, 2, nlmemstatus(c));
}

int nlopassignlin(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  nlctr *t = nlarg(ctx, c, 0);
  kvlinctr *l = linarg(ctx, 1);
  if (!t) return kvmod_done(ctx, 2, notinitialised(ctx));
  replaceroot(ctx, c, t, nullptr, CT_UNB);
  linctrtonl(ctx, c, l, t);
  if (c->nomem) return kvmod_done(ctx, 2, KV_ST_REPORTED);
  return kvmod_done(ctx, 2, attachctr(ctx, c, t, nlcurprob(ctx, c)));
}

int nlopstatement(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  nlctr *e = nlarg(ctx, c, 0);
  if (!e) return kvmod_done(ctx, 1, KV_ST_OK);
  const int status = attachctr(ctx, c, e, nlcurprob(ctx, c));
  nlrelease(ctx, c, e);
  return kvmod_done(ctx, 1, status);
}

// ---- Negation and sums ----

int nlopneg(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  nlctr *e = nlarg(ctx, c, 0);
  if (!e || !e->root) return KV_ST_OK;
  nlclearflags(e);
  return scaleexpr(ctx, c, &e->root, -1.0);
}

// `+`: an operand that is itself a pending sum stays pending (e := e + f + g).
int sumop(kvexecctx *ctx, void *cv, bool firstlinear) {
  nlctx *c = nlc(cv);
  nlctr *a = firstlinear ? convert(ctx, c, linarg(ctx, 0)) : nlrawarg(ctx, 0);
  nlctr *b = nlrawarg(ctx, 1);
  if (c->nomem) {
    nlrelease(ctx, c, a);
    nlrelease(ctx, c, b);
    return kvmod_ptrresult(ctx, 2, nullptr, KV_ST_REPORTED);
  }
  nlctr *result = nullptr;
  const int status = nlplusdeferred(ctx, c, a, b, &result);
  return kvmod_ptrresult(ctx, 2, result, status);
}

int nlopsum(kvexecctx *ctx, void *cv) { return sumop(ctx, cv, false); }
int nlopsumlin(kvexecctx *ctx, void *cv) { return sumop(ctx, cv, true); }

int nlopaddto(kvexecctx *ctx, void *cv) { return addop(ctx, cv, srckind::value, false); }
int nlopaddreal(kvexecctx *ctx, void *cv) { return addop(ctx, cv, srckind::real, false); }
int nlopaddlin(kvexecctx *ctx, void *cv) { return addop(ctx, cv, srckind::linear, false); }
int nlopsubfrom(kvexecctx *ctx, void *cv) { return addop(ctx, cv, srckind::value, true); }
int nlopsubreal(kvexecctx *ctx, void *cv) { return addop(ctx, cv, srckind::real, true); }
int nlopsublin(kvexecctx *ctx, void *cv) { return addop(ctx, cv, srckind::linear, true); }

// ---- Products ----

int nlopprod(kvexecctx *ctx, void *cv) { return binaryop<product>(ctx, cv, false, false); }
int nlopprodlin(kvexecctx *ctx, void *cv) { return binaryop<product>(ctx, cv, true, false); }
int nlopprodll(kvexecctx *ctx, void *cv) { return binaryop<product>(ctx, cv, true, true); }

int nlopprodvv(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  kvmpvar *x = vararg(ctx, 0), *y = vararg(ctx, 1);
  if (!x || !y) return kvmod_ptrresult(ctx, 2, nullptr, KV_ST_OK);
  nlnode *prod = nlnewnode(ctx, c, NLKW_PROD);
  if (prod) {
    prod->a.node = mkterm(ctx, c, x, 1.0);
    prod->b.node = mkterm(ctx, c, y, 1.0);
  }
  nlctr *e = c->nomem ? nullptr : wrapnode(ctx, c, prod);
  if (!e) delexpr(ctx, c, prod);
  return kvmod_ptrresult(ctx, 2, e, nlmemstatus(c));
}

// ---- Powers ----

int nloppow(kvexecctx *ctx, void *cv) { return binaryop<power>(ctx, cv, false, false); }
int nloppowlinbase(kvexecctx *ctx, void *cv) { return binaryop<power>(ctx, cv, true, false); }
int nloppowlinexp(kvexecctx *ctx, void *cv) { return binaryop<power>(ctx, cv, false, true); }
int nloppowll(kvexecctx *ctx, void *cv) { return binaryop<power>(ctx, cv, true, true); }

int nloppowreal(kvexecctx *ctx, void *cv) { return powerreal(ctx, nlc(cv), nlarg(ctx, nlc(cv), 0)); }
int nloppowlinreal(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  return powerreal(ctx, c, convert(ctx, c, linarg(ctx, 0)));
}

int nloppowvarreal(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  kvmpvar *x = vararg(ctx, 0);
  if (!x) return kvmod_ptrresult(ctx, 2, nullptr, KV_ST_OK);
  nlnode *term = mkterm(ctx, c, x, 1.0);
  return powerreal(ctx, c, term ? wrapnode(ctx, c, term) : nullptr);
}

int nloppowreallin(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  const double r = kvmod_arg(ctx, 0).r;
  nlctr *g = convert(ctx, c, linarg(ctx, 1));
  if (c->nomem) return kvmod_ptrresult(ctx, 2, nullptr, KV_ST_REPORTED);
  nlctr *result = nullptr;
  const int status = realpower(ctx, c, r, g, &result);
  return kvmod_ptrresult(ctx, 2, result, status);
}

int nloppowrealexp(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  const double r = kvmod_arg(ctx, 0).r;
  nlctr *result = nullptr;
  const int status = realpower(ctx, c, r, nlarg(ctx, c, 1), &result);
  return kvmod_ptrresult(ctx, 2, result, status);
}
