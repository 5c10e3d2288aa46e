// Function nodes and fmax/fmin lists, and the routines that models call to build them:
// `floor` to `erfc` over an nlctr or a linctr, and `fmax`/`fmin` of two arguments, of
// argument lists and of lists. None of these routines takes over its nlctr arguments:
// every result is a new value, the arguments stay the caller's.
#include <cmath>

#include "nlmod.h"

namespace {

double roundhalf(double x) { return x > 0 ? std::floor(x + 0.5) : std::ceil(x - 0.5); }
// NaN compares neither way and gives 0.
double signum(double x) { return x < 0 ? -1.0 : x > 0 ? 1.0 : 0.0; }

template <double (*F)(double)>
double fold(double x) {
  return F(x);
}

// The folding function of a function kind.
nlfoldfn foldfor(uint32_t kind) {
  switch (kind) {
    case NL_FLOOR:
      return fold<std::floor>;
    case NL_CEIL:
      return fold<std::ceil>;
    case NL_ROUND:
      return roundhalf;
    case NL_ABS:
      return fold<std::fabs>;
    case NL_SQRT:
      return fold<std::sqrt>;
    case NL_EXP:
      return fold<std::exp>;
    case NL_LN:
      return fold<std::log>;
    case NL_LOG:
      return fold<std::log10>;
    case NL_TAN:
      return fold<std::tan>;
    case NL_SIN:
      return fold<std::sin>;
    case NL_COS:
      return fold<std::cos>;
    case NL_ATAN:
      return fold<std::atan>;
    case NL_ASIN:
      return fold<std::asin>;
    case NL_ACOS:
      return fold<std::acos>;
    case NL_SIGN:
      return signum;
    case NL_ERF:
      return fold<std::erf>;
    default:
      return fold<std::erfc>;
  }
}

// A new value over a root; the root is released when the value cannot be made.
nlctr *withroot(kvexecctx *ctx, nlctx *c, nlnode *root) {
  nlctr *e = nlnewctr(ctx, c);
  if (e)
    e->root = root;
  else
    delexpr(ctx, c, root);
  return e;
}

// A node of kind k (a function) over an operand it takes over; null, the operand
// released, when the pools ran out.
nlnode *overoperand(kvexecctx *ctx, nlctx *c, uint32_t k, nlnode *operand) {
  nlnode *n = nlnewnode(ctx, c, k | NL_UNARY);
  if (n)
    n->a.node = operand;
  else
    delexpr(ctx, c, operand);
  return n;
}

// The constant and whether a linear constraint has variable terms.
bool readlinear(kvexecctx *ctx, kvlinctr *l, double *constant) {
  *constant = 0.0;
  if (!l) return false;
  kvmpvar *none = nullptr;
  return kvmod_ni()->getnextterm(ctx, l, nullptr, &none, constant) != nullptr;
}

}  // namespace

nlctr *mkfunc(kvexecctx *ctx, nlctx *c, uint32_t k, nlfoldfn f, const nlctr *arg) {
  const nlnode *root = arg ? arg->root : nullptr;
  // Folding checks no domain: sqrt(-1) is NaN, ln(0) -infinity, as the C function says.
  if (nlisconst(root)) return withroot(ctx, c, mkconst(ctx, c, f(nlconstof(root))));
  // A node of its own over the argument's shared operands: the argument stays as it is.
  nlnode *copy = nlshare(ctx, c, arg->root);
  if (copy && !nlown(ctx, c, &copy)) {
    delexpr(ctx, c, copy);
    return nullptr;
  }
  if (!copy) return nullptr;
  nlnode *n = overoperand(ctx, c, k, copy);
  return n ? withroot(ctx, c, n) : nullptr;
}

nlctr *mkfuncc(kvexecctx *ctx, nlctx *c, uint32_t k, nlfoldfn f, kvlinctr *arg) {
  double constant = 0.0;
  if (!readlinear(ctx, arg, &constant)) return withroot(ctx, c, mkconst(ctx, c, f(constant)));
  nlctr *e = linctrtonl(ctx, c, arg, nullptr);
  if (c->nomem) {
    nlrelease(ctx, c, e);
    return nullptr;
  }
  // Terms whose coefficients are all 0 leave a constant: it folds like one.
  if (!e || nlisconst(e->root)) {
    const double u = e ? nlconstof(e->root) : 0.0;
    nlrelease(ctx, c, e);
    return withroot(ctx, c, mkconst(ctx, c, f(u)));
  }
  e->root = overoperand(ctx, c, k, e->root);
  nlclearflags(e);  // the converted constraint's type goes
  return e;
}

// ---- fmax and fmin ----

namespace {

// Whether w takes the place of acc in fmax (k = 29) or fmin: never for a NaN on either
// side, so a NaN first value stays and a NaN later one is passed over.
bool replaces(uint32_t k, double w, double acc) { return k == NL_FMAX ? w > acc : w < acc; }

nlcell *newcell(kvexecctx *ctx, nlctx *c, nlnode *expr) {
  auto *cell = static_cast<nlcell *>(nlalloc(ctx, c, NLW_CELL));
  if (cell)
    cell->expr = expr;
  else
    delexpr(ctx, c, expr);
  return cell;
}

// A constant argument meets the list's constant cell, or becomes one in front.
int addconstarg(kvexecctx *ctx, nlctx *c, nlnode *list, double u) {
  const uint32_t k = nlkindof(list);
  nlcell *first = list->a.cell;
  if (first && nlisconst(first->expr)) {
    if (!replaces(k, u, nlconstof(first->expr))) return 0;
    delexpr(ctx, c, first->expr);
    first->expr = mkconst(ctx, c, u);
    return c->nomem ? 1 : 0;
  }
  nlnode *value = mkconst(ctx, c, u);
  if (c->nomem) return 1;
  nlcell *cell = newcell(ctx, c, value);
  if (!cell) return 1;
  cell->next = first;
  list->a.cell = cell;
  if (!list->b.cell) list->b.cell = cell;
  return 0;
}

// Appends a cell taking the expression over: 0, or 1 when memory ran out.
int appendnode(kvexecctx *ctx, nlctx *c, nlnode *list, nlnode *expr) {
  nlcell *cell = newcell(ctx, c, expr);
  if (!cell) return 1;
  (list->b.cell ? list->b.cell->next : list->a.cell) = cell;
  list->b.cell = cell;
  return 0;
}

int appendarg(kvexecctx *ctx, nlctx *c, nlnode *list, const nlnode *e) {
  nlnode *copy = nlshare(ctx, c, const_cast<nlnode *>(e));  // only the holding changes
  if (e && !copy) return 1;
  return appendnode(ctx, c, list, copy);
}

// A list node of kind k with no cell yet.
nlnode *newlist(kvexecctx *ctx, nlctx *c, uint32_t k) { return nlnewnode(ctx, c, k | NL_LIST); }

}  // namespace

int addminmaxarg(kvexecctx *ctx, nlctx *c, nlnode *list, const nlnode *e) {
  if (nlisconst(e)) return addconstarg(ctx, c, list, nlconstof(e));
  if (nlkindof(e) == nlkindof(list)) {
    // Nested applications flatten: the lists that reach here never nest again, since
    // every list is built by this routine.
    for (const nlcell *cell = e->a.cell; cell; cell = cell->next)
      if (addminmaxarg(ctx, c, list, cell->expr)) return 1;
    return 0;
  }
  return appendarg(ctx, c, list, e);
}

nlctr *fminmax2(kvexecctx *ctx, nlctx *c, uint32_t k, const nlctr *a, const nlctr *b) {
  const nlnode *ra = a ? a->root : nullptr;
  const nlnode *rb = b ? b->root : nullptr;
  if (nlisconst(ra) && nlisconst(rb)) {
    const double va = nlconstof(ra), vb = nlconstof(rb);
    return withroot(ctx, c, mkconst(ctx, c, replaces(k, vb, va) ? vb : va));
  }
  nlnode *list = nullptr;
  if (nliskind(ra, k) || nliskind(rb, k)) {
    const bool first = nliskind(ra, k);
    list = dupexpr(ctx, c, first ? ra : rb);
    if (list) addminmaxarg(ctx, c, list, first ? rb : ra);
  } else if ((list = newlist(ctx, c, k))) {
    // A non-constant second operand keeps the order; a constant one goes in front. A
    // failed cell ends the list there; the pools' flag tells the caller.
    if (!nlisconst(rb)) {
      if (!appendarg(ctx, c, list, ra)) appendarg(ctx, c, list, rb);
    } else if (!appendnode(ctx, c, list, mkconst(ctx, c, nlconstof(rb)))) {
      appendarg(ctx, c, list, ra);
    }
  }
  if (!list) return nullptr;
  return withroot(ctx, c, list);
}

namespace {

const char *minmaxname(uint32_t k) { return k == NL_FMAX ? "fmax" : "fmin"; }

// An argument as a value: `owned` is what was made for it and goes after use.
struct argvalue {
  const nlctr *value = nullptr;
  nlctr *owned = nullptr;
};

// A constant, a variable, a linear constraint or a value of a list as a value: status.
int toargvalue(kvexecctx *ctx, nlctx *c, uint32_t k, int type, const kvvalue &v, argvalue *out) {
  *out = {};
  nlnode *root = nullptr;
  if (type == KV_TYP_INT || type == (KV_TYP_INT | 0x1000)) {
    root = mkconst(ctx, c, v.i);
  } else if (type == KV_TYP_REAL || type == (KV_TYP_REAL | 0x1000)) {
    root = mkconst(ctx, c, v.r);
  } else if (type == KV_TYP_MPVAR || type == (KV_TYP_MPVAR | 0x1000)) {
    root = mkterm(ctx, c, static_cast<kvmpvar *>(v.p), 1.0);
  } else if (type == KV_TYP_LINCTR || type == (KV_TYP_LINCTR | 0x1000)) {
    out->owned = linctrtonl(ctx, c, static_cast<kvlinctr *>(v.p), nullptr);
    out->value = out->owned;
    return nlmemstatus(c);
  } else if (type == c->nlctrtype || type == (c->nlctrtype | 0x1000)) {
    nlsettle(ctx, c, static_cast<nlctr *>(v.p));
    out->value = static_cast<const nlctr *>(v.p);
    return KV_ST_OK;
  } else {
    return kvmod_error(ctx, nl_messages, "NL: Invalid type for `%s'.\n", minmaxname(k));
  }
  if (c->nomem) return KV_ST_REPORTED;
  out->owned = withroot(ctx, c, root);
  out->value = out->owned;
  return nlmemstatus(c);
}

nlctr *copyvalue(kvexecctx *ctx, nlctx *c, const nlctr *x) {
  if (!x) return nullptr;
  nlnode *root = nlshare(ctx, c, x->root);
  return c->nomem ? nullptr : withroot(ctx, c, root);
}

}  // namespace

int fminmaxv(kvexecctx *ctx, nlctx *c, uint32_t k, const nlctr *first, kvlist *rest, void *after, nlctr **result) {
  const kvnitable *ni = kvmod_ni();
  nlctr *acc = nullptr;  // made here; `first` stays the caller's
  int type = 0;
  kvvalue v{};
  for (void *at = rest ? ni->getnextlistelt(rest, after, &type, &v) : nullptr; at;
       at = ni->getnextlistelt(rest, at, &type, &v)) {
    argvalue arg;
    int status = toargvalue(ctx, c, k, type, v, &arg);
    if (status == KV_ST_OK) {
      const nlnode *root = arg.value ? arg.value->root : nullptr;
      if (acc && nliskind(acc->root, k)) {
        // Once the accumulator is a list, arguments join it directly.
        if (addminmaxarg(ctx, c, acc->root, root)) status = KV_ST_REPORTED;
      } else {
        nlctr *next = fminmax2(ctx, c, k, acc ? acc : first, arg.value);
        nlrelease(ctx, c, acc);
        acc = next;
        status = nlmemstatus(c);
      }
    }
    nlrelease(ctx, c, arg.owned);
    if (status != KV_ST_OK) {
      nlrelease(ctx, c, acc);
      *result = nullptr;
      return status;
    }
  }
  *result = acc ? acc : copyvalue(ctx, c, first);
  return nlmemstatus(c);
}

int fminmaxl(kvexecctx *ctx, nlctx *c, uint32_t k, kvlist *list, nlctr **result) {
  *result = nullptr;
  const kvnitable *ni = kvmod_ni();
  int type = 0;
  kvvalue v{};
  void *first = list ? ni->getnextlistelt(list, nullptr, &type, &v) : nullptr;
  if (!first) return kvmod_error(ctx, nl_messages, "NL: Empty list for `%s'.\n", minmaxname(k));
  argvalue arg;
  int status = toargvalue(ctx, c, k, type, v, &arg);
  if (status == KV_ST_OK) status = fminmaxv(ctx, c, k, arg.value, list, first, result);
  nlrelease(ctx, c, arg.owned);
  return status;
}

// ---- Routines ----

namespace {

// An argument of a routine that may be an nlctr or a linctr: the value to use, with what
// was made for it.
template <nlform F>
int takearg(kvexecctx *ctx, nlctx *c, int k, argvalue *out) {
  *out = {};
  if constexpr (F == nlform::value) {
    out->value = nlarg(ctx, c, k);
  } else {
    out->owned = linctrtonl(ctx, c, static_cast<kvlinctr *>(kvmod_arg(ctx, k).p), nullptr);
    out->value = out->owned;
  }
  return nlmemstatus(c);
}

bool iszero(const nlctr *e) { return !e || !e->root || (nliskind(e->root, NL_CONST) && e->root->a.num == 0.0); }

int logofzero(kvexecctx *ctx, uint32_t k) {
  kvmod_error(ctx, nl_messages, "NL: Math error (%s).\n", k == NL_LN ? "ln" : "log");
  return kvmod_ptrresult(ctx, 1, nullptr, KV_ST_MATH);
}

}  // namespace

template <uint32_t K>
int nlopfunc(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  const nlctr *arg = nlarg(ctx, c, 0);
  if ((K == NL_LN || K == NL_LOG) && iszero(arg)) return logofzero(ctx, K);
  nlctr *e = mkfunc(ctx, c, K, foldfor(K), arg);
  return kvmod_ptrresult(ctx, 1, e, nlmemstatus(c));
}

template <uint32_t K>
int nlopfuncc(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  auto *arg = static_cast<kvlinctr *>(kvmod_arg(ctx, 0).p);
  double constant = 0.0;
  if ((K == NL_LN || K == NL_LOG) && !readlinear(ctx, arg, &constant) && constant == 0.0) return logofzero(ctx, K);
  nlctr *e = mkfuncc(ctx, c, K, foldfor(K), arg);
  return kvmod_ptrresult(ctx, 1, e, nlmemstatus(c));
}

#define NL_FUNCTIONS(X) \
  X(NL_FLOOR)           \
  X(NL_CEIL)            \
  X(NL_ROUND)           \
  X(NL_ABS)             \
  X(NL_SQRT)            \
  X(NL_EXP)             \
  X(NL_LN)              \
  X(NL_LOG)             \
  X(NL_TAN)             \
  X(NL_SIN)             \
  X(NL_COS)             \
  X(NL_ATAN)            \
  X(NL_ASIN)            \
  X(NL_ACOS)            \
  X(NL_SIGN)            \
  X(NL_ERF)             \
  X(NL_ERFC)
#define NL_INSTANTIATE(K)                        \
  template int nlopfunc<K>(kvexecctx *, void *); \
  template int nlopfuncc<K>(kvexecctx *, void *);
NL_FUNCTIONS(NL_INSTANTIATE)
#undef NL_INSTANTIATE
#undef NL_FUNCTIONS

template <uint32_t K, nlform A, nlform B>
int nlopminmax2(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  argvalue a, b;
  nlctr *e = nullptr;
  int status = takearg<A>(ctx, c, 0, &a);
  if (status == KV_ST_OK) status = takearg<B>(ctx, c, 1, &b);
  if (status == KV_ST_OK) {
    e = fminmax2(ctx, c, K, a.value, b.value);
    status = nlmemstatus(c);
  }
  nlrelease(ctx, c, a.owned);
  nlrelease(ctx, c, b.owned);
  return kvmod_ptrresult(ctx, 2, e, status);
}

template <uint32_t K, nlform A>
int nlopminmaxv(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  argvalue a;
  nlctr *e = nullptr;
  int status = takearg<A>(ctx, c, 0, &a);
  if (status == KV_ST_OK)
    status = fminmaxv(ctx, c, K, a.value, static_cast<kvlist *>(kvmod_arg(ctx, 1).p), nullptr, &e);
  nlrelease(ctx, c, a.owned);
  return kvmod_ptrresult(ctx, 2, e, status);
}

template <uint32_t K>
int nlopminmaxl(kvexecctx *ctx, void *cv) {
  nlctx *c = nlc(cv);
  nlctr *e = nullptr;
  const int status = fminmaxl(ctx, c, K, static_cast<kvlist *>(kvmod_arg(ctx, 0).p), &e);
  return kvmod_ptrresult(ctx, 1, e, status);
}

#define NL_INSTANTIATE(K)                                                           \
  template int nlopminmax2<K, nlform::value, nlform::value>(kvexecctx *, void *);   \
  template int nlopminmax2<K, nlform::linear, nlform::linear>(kvexecctx *, void *); \
  template int nlopminmax2<K, nlform::linear, nlform::value>(kvexecctx *, void *);  \
  template int nlopminmax2<K, nlform::value, nlform::linear>(kvexecctx *, void *);  \
  template int nlopminmaxv<K, nlform::value>(kvexecctx *, void *);                  \
  template int nlopminmaxv<K, nlform::linear>(kvexecctx *, void *);                 \
  template int nlopminmaxl<K>(kvexecctx *, void *);
NL_INSTANTIATE(NL_FMAX)
NL_INSTANTIATE(NL_FMIN)
#undef NL_INSTANTIATE
