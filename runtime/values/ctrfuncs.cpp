/* Internal functions on decision variables and constraints: creation and release,
 * anonymous constraints, constraint values and assignment, the posting rule, types,
 * coefficients (also into arrays), sizes, hidden bits, ranges and attributes.
 * Operands on the runtime stack, the first argument on top.
 * Not for linear arithmetic (linexpr.cpp) nor problems and export (problem*, export.cpp). */
#include "runtime/values/ctrfuncs.h"

#include <cassert>
#include <cmath>

#include "kvda.h"
#include "kvda_rt.h"
#include "runtime/foundation/kvstate.h"
#include "runtime/values/arrays.h"
#include "runtime/values/matrix.h"
#include "runtime/values/objattr.h"
#include "runtime/values/setops.h"
#include "runtime/values/sets.h"

namespace {

// Both flag sets start a constraint detached, so whether a problem holds it is settled later, by
// kvpbattach or the posting rule. KVCTR_FRESH marks a value built by kvifctrvalue, which
// kvifsetrange posts instead of changing in place.
constexpr uint32_t kvanonflags = KVCTR_DETACHED | KVCTR_SORTED;                /* 0x5000000 */
constexpr uint32_t kvvalueflags = KVCTR_DETACHED | KVCTR_FRESH | KVCTR_SORTED; /* 0x7000000 */

template <class T>
T *ptr_at(kvexecctx *ctx, int offset) {
  return static_cast<T *>(ctx->sp[offset].p);
}
// Pushes are plain ++sp without a check, so code that needs more slots than it has popped must ask
// here first; the new top has to stay below stackend.
inline bool has_room(const kvexecctx *ctx, int n) { return ctx->sp + n < ctx->stackend; }

int null_ctl(kvexecctx *ctx) {
  kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "ctl");
  return KV_ST_REPORTED;
}

int type_of_word(int64_t tw) { return static_cast<int>((tw >> KVCTR_TYPESHIFT) & 0xf); }

// The relation of a constraint without variable: true when it can hold.
bool constant_relation_holds(int type, double k, double r) {
  // The constraint reads "k relation 0": a constant 5 with CT_LEQ gives -5 >= 0, which is false.
  // For CT_RNG, k is the constant less the upper bound and r the constant less the lower bound, so
  // k must be at most 0 and r at least 0.
  switch (type) {
    case CT_EQ:
      return k == 0;
    case CT_LEQ:
      return -k >= 0;
    case CT_GEQ:
      return -k <= 0;
    case CT_RNG:
      return -r <= 0 && -k >= 0;
    default:
      return true;
  }
}

// A single-variable row type acts on the variable's bounds; an empty range is refused.
int set_bound_form(kvexecctx *ctx, kvlinctr *c) {
  const int type = kvctrtype(c);
  // Types beyond CT_RNG and expressions with several variables stay rows, which is no error.
  if (type > CT_RNG || !kvlinexpsinglevar(ctx, c->expr)) return KV_ST_OK;
  c->flags |= KVCTR_BOUND;
  if (type == CT_RNG) {
    const double k = kvlinexppseudo(c->expr, kvunitvarnum);
    const double r = kvlinexppseudo(c->expr, kvrangevarnum);
    // The variable part lies between -r and -k: k = -7 and r = -2 mean 2 to 7, while k = -2 and r
    // = -7 mean 7 to 2 and are refused. Equal ends pass.
    if (-r > -k) {
      kverror(ctx, KVMSG_1013_INFEASIBLE_CONSTRAINT);
      return KV_ST_REPORTED;
    }
  }
  return KV_ST_OK;
}

// Changing the expression makes the constraint a plain row candidate again.
constexpr uint32_t kvreshapebits = KVCTR_NOVAR | KVCTR_BOUND | KVCTR_SORTED;

void mark_owner_modified(kvexecctx *ctx, kvlinctr *c) {
  if (kvproblem *p = kvpbbyindex(ctx, kvctrpb(c))) p->status |= KVPB_MODIFIED;
}

// Hands a coefficient change to the solver when it can take it: 0 taken, 1 not taken,
// 11 refused.
int offer_to_solver(kvexecctx *ctx, kvlinctr *c, kvmpvar *v, double value) {
  kvproblem *p = kvcurpb(ctx);
  // The solver can patch only a matrix that still matches the problem, so c must have a row in the
  // current problem and no modification may be pending. Anything else gives 1, and the callers
  // then mark the problem modified.
  if (!p || !p->coefcb || kvctrpb(c) != p->index || (p->status & KVPB_MODIFIED) || c->row < 0) return 1;
  // The constant term comes as a null v and goes out as column -1; a variable that has no column
  // is not offered.
  int column = -1;
  if (v) {
    column = kvgetvarcol(ctx, v);
    if (column < 0) return 1;
  }
  const int answer = reinterpret_cast<kvcoefcb>(p->coefcb)(ctx, p->coefcbdata, c->row, column, value);
  if (answer < 0) return KV_ST_REPORTED;
  return answer == 0 ? 0 : 1;
}

// Coefficient of v (a pseudo-variable for the constant or range term) in c, 0 when absent.
double coef_of(kvexecctx *ctx, kvlinctr *c, const kvmpvar *v) {
  // A missing constraint, expression or variable reads as 0.0 and raises no error.
  if (!c || !c->expr || !v) return 0.0;
  kvctrsort(ctx, c);
  // Pseudo-variables have negative numbers and are read by number; a real variable is searched
  // term by term, so the cost grows with the expression.
  if (v->number < 0) return kvlinexppseudo(c->expr, v->number);
  for (const kvtermref t : kvlinexpvars(c->expr))
    if (t.var == v) return t.coef;
  return 0.0;
}

// c takes the type word and the expression e (its own expression freed).
int assign_typed(kvexecctx *ctx, kvlinctr *c, int64_t tw, kvlinexp *e) {
  kvlinexpfree(ctx, c->expr);
  // Only the problem number and the detached bit survive; the relation comes from tw and the other
  // flags start clear.
  c->flags = (c->flags & (KVCTR_PBMASK | KVCTR_DETACHED)) | static_cast<uint32_t>(tw & KVCTR_TYPEMASK);
  c->expr = kvlinexppack(ctx, e);
  const int st = kvctrunary(ctx, c);
  if (st != KV_ST_OK) return st;
  // This runs last, once type and expression agree, because it may attach c to a problem at once.
  kvctrpostrule(ctx, c, true);
  return KV_ST_OK;
}

constexpr double kvsosplaceholder = 1e-250;  // weight of a member the weights do not name

// The members of s with weight 1e-250, then the weights' coefficients where they name
// the same variable.
kvlinexp *sos_expression(kvexecctx *ctx, const kvset *s, kvlinctr *weights) {
  // Null members are skipped, and a missing or empty set leaves e null, which kvpostanonctr takes
  // as nothing to post.
  kvlinexp *e = nullptr;
  if (s)
    kvsetforeach(s, [&](kvvalue v) {
      if (v.p) e = kvlinexpaddterm(ctx, e, kvnewterm(ctx, kvsosplaceholder, static_cast<kvmpvar *>(v.p)));
    });
  if (!e || !weights || !weights->expr) return e;
  // The loop below walks both expressions side by side by variable number in one pass, so both
  // must be sorted first.
  kvctrsort(ctx, weights);
  if (e->nunsorted) kvtlssort(ctx, e);
  const kvtermrange wr = kvlinexpvars(weights->expr);
  kvtermiter w = wr.begin();
  // With members numbered 1, 2 and 4 and weights 3 on variable 2 and 5 on variable 3, variable 2
  // gets 3, the weight on 3 is passed over, and 1 and 4 keep the placeholder.
  for (kvlinterm *t = e->head; t && w != wr.end(); t = t->next) {
    if (t->var->number < 0) continue;
    while (w != wr.end() && (*w).var->number < t->var->number) ++w;
    if (w != wr.end() && (*w).var == t->var) t->coef = (*w).coef;
  }
  return e;
}

// Writes r into the cell of v when v indexes the array (a one-dimensional array of
// reals over a set of variables): 0, or 11 when the cell cannot be had.
int write_var_cell(kvexecctx *ctx, kvarray *a, kvmpvar *v, double r) {
  kvvalue key{};
  key.p = v;
  int tuple[1] = {kvgetelsetndx(ctx, a->sets[0], &key)};
  // A variable outside the index set has a negative index and is skipped with success.
  if (tuple[0] < 0) return KV_ST_OK;
  void *place = a->foc(ctx, a, tuple);
  if (!place) return KV_ST_REPORTED;
  kvvalue cell{};
  cell.r = r;
  kvarrwritecell(KV_TYP_REAL, place, &cell);
  return KV_ST_OK;
}

// Clears the cells getcoeffs may write: those of the set's variables, or all of them.
int clear_coef_cells(kvexecctx *ctx, kvarray *a, const kvset *s) {
  int tuple[1];
  if (KVDAgetfirstarrtruentry(a, tuple) != 0) return KV_ST_OK;  // no cell yet
  int st = KV_ST_OK;
  if (s) {
    // The callback returns nothing that could stop the visit, so after a first failure the other
    // members are passed over and that status is kept.
    kvsetforeach(s, [&](kvvalue v) {
      if (st == KV_ST_OK) st = write_var_cell(ctx, a, static_cast<kvmpvar *>(v.p), 0.0);
    });
    return st;
  }
  kvvalue zero{};
  zero.r = 0.0;
  do {
    void *place = a->foc(ctx, a, tuple);
    if (!place) return KV_ST_REPORTED;
    kvarrwritecell(KV_TYP_REAL, place, &zero);
  } while (KVDAgetnextarrtruentry(a, tuple) == 0);
  return KV_ST_OK;
}

// The attribute code is the object's type, given by the two wrappers further down. A null object
// is ignored, but both operands are popped all the same.
int set_attr(kvexecctx *ctx, int code) {
  void *object = ctx->sp[0].p;
  const intptr_t value = ctx->sp[-1].i;
  ctx->sp -= 2;
  if (object) kvsetobjattr(ctx, code, object, value);
  return KV_ST_OK;
}

}  // namespace

int kvifgetcoeffs(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  auto *a = ptr_at<kvarray>(ctx, -1);
  auto *s = ptr_at<kvset>(ctx, -2);
  ctx->sp -= 3;
  if (!a) {
    kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "array");
    return KV_ST_REPORTED;
  }
  assert(a->nbdim == 1 && kvarrbase(a) == KV_TYP_REAL);
  if (s && s->size == 0) s = nullptr;  // an empty set restricts nothing
  // Clearing comes before the test on c, so a variable absent from the constraint, or a null
  // constraint, leaves 0 and not a coefficient from an earlier call.
  if (int st = clear_coef_cells(ctx, a, s)) return st;
  if (!c || !c->expr) return KV_ST_OK;
  kvctrsort(ctx, c);
  for (const kvtermref t : kvlinexpvars(c->expr)) {
    kvvalue v{};
    v.p = t.var;
    if (s && !kvchkelset(ctx, s, &v)) continue;
    if (int st = write_var_cell(ctx, a, t.var, t.coef)) return st;
  }
  return KV_ST_OK;
}

int kvifctrattr(kvexecctx *ctx) { return set_attr(ctx, KV_TYP_LINCTR); }

int kvifvarattr(kvexecctx *ctx) { return set_attr(ctx, KV_TYP_MPVAR); }

// An attached hidden constraint falls through both branches and marks nothing. A detached one
// without a relation matters only as the objective of the current problem, which is matched by
// pointer.
void kvctrpostrule(kvexecctx *ctx, kvlinctr *c, bool objective_case) {
  if (kvctrisdetached(c)) {
    if (kvctrtype(c) != CT_UNB) {
      kvpbattach(ctx, c);
    } else if (objective_case) {
      if (kvproblem *p = kvcurpb(ctx); p && p->objective == c) p->status |= KVPB_OBJCHANGED;
    }
  } else if (!(c->flags & KVCTR_HIDDEN)) {
    if (kvproblem *p = kvpbbyindex(ctx, kvctrpb(c))) p->status |= KVPB_MODIFIED;
  }
}

int kvifmakesos(kvexecctx *ctx) {
  const int64_t flags = ctx->sp[0].i;
  // Bit 1 tells that a target constraint lies between the flags and the set; it moves the set and
  // the weights one slot down and makes four operands to pop instead of three. Bit 0 picks CT_SOS2
  // over CT_SOS1.
  const int targeted = (flags & 2) ? 1 : 0;
  auto *target = targeted ? ptr_at<kvlinctr>(ctx, -1) : nullptr;
  auto *s = ptr_at<kvset>(ctx, -1 - targeted);
  auto *weights = ptr_at<kvlinctr>(ctx, -2 - targeted);
  ctx->sp -= 3 + targeted;
  // Tested before the expression is built, so this path has nothing to free.
  if (targeted && !target) return null_ctl(ctx);
  kvlinexp *e = sos_expression(ctx, s, weights);
  const int64_t tw = int64_t{(flags & 1) ? CT_SOS2 : CT_SOS1} << KVCTR_TYPESHIFT;
  return targeted ? assign_typed(ctx, target, tw, e) : kvpostanonctr(ctx, tw, e);
}

int kvifgetvars(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  auto *s = ptr_at<kvset>(ctx, -1);
  ctx->sp -= 2;
  if (!s) {
    kverror(ctx, KVMSG_1004_TRYING_ACCESS_UNINITIALIZED_OBJECT, "set");
    return KV_ST_REPORTED;
  }
  if (kvtwbase(s->type) != KV_TYP_MPVAR) {
    kverror(ctx, KVMSG_1005_WRONG_TYPE, "getvars");
    return KV_ST_REPORTED;
  }
  (++ctx->sp)->p = s;
  // The pushed set reuses a slot just popped, so no room check is needed. The set is emptied
  // before c is examined, hence a null constraint gives an empty set.
  if (kvif_setclear(ctx) != KV_ST_OK) return KV_ST_REPORTED;
  if (!c || !c->expr) return KV_ST_OK;
  kvctrsort(ctx, c);
  // Batches bound the stack used: 120 variables make three calls with 50, 50 and 20 values, each
  // taking n + 3 slots for the values, a null, the count and the set.
  constexpr int kBatch = 50;
  kvmpvar *batch[kBatch];
  const kvtermrange vars = kvlinexpvars(c->expr);
  kvtermiter t = vars.begin();
  while (t != vars.end()) {
    int n = 0;
    for (; t != vars.end() && n < kBatch; ++t) batch[n++] = (*t).var;
    if (!has_room(ctx, n + 3)) return KV_ST_NOSTACK;
    for (int k = n - 1; k >= 0; k--) (++ctx->sp)->p = batch[k];  // the first value nearest the top
    (++ctx->sp)->p = nullptr;
    (++ctx->sp)->i = n;
    (++ctx->sp)->p = s;
    if (kvif_setfill(ctx) != KV_ST_OK) return KV_ST_REPORTED;
  }
  return KV_ST_OK;
}

int kvpostanonctr(kvexecctx *ctx, int64_t typeword, kvlinexp *e) {
  if (!e) return KV_ST_OK;
  // Sorting comes first because kvanonflags claims KVCTR_SORTED for the constraint made below.
  if (e->nunsorted) kvtlssort(ctx, e);
  const int type = type_of_word(typeword);
  // Without a variable only a constant relation is left to check. Its two numbers are read before
  // e is freed, and e is freed whether it holds or not.
  if (kvlinexpnovar(e)) {
    const bool holds = constant_relation_holds(type, kvlinexppseudo(e, kvunitvarnum), kvlinexppseudo(e, kvrangevarnum));
    kvlinexpfree(ctx, e);
    if (holds) return KV_ST_OK;
    kverror(ctx, KVMSG_1013_INFEASIBLE_CONSTRAINT);
    return KV_ST_REPORTED;
  }
  kvlinctr *c = kvnewctr(ctx);
  c->flags = static_cast<uint32_t>(typeword & KVCTR_TYPEMASK) | kvanonflags;
  // No reference is counted, since no pointer to c is handed out; only the problem will hold it.
  c->nref = 0;
  c->expr = kvlinexppack(ctx, e);
  int st = kvctrunary(ctx, c);
  if (st == KV_ST_OK) st = set_bound_form(ctx, c);
  // Both checks run before the attachment, so a refused constraint never reaches the problem and
  // can simply be freed.
  if (st != KV_ST_OK) {
    kvfreectr(ctx, c);
    return st;
  }
  kvpbattach(ctx, c);
  if (kvctrisdetached(c)) kvfreectr(ctx, c);  // no problem to hold it
  return KV_ST_OK;
}

int kvifnewvar(kvexecctx *ctx) {
  if (!has_room(ctx, 1)) return KV_ST_NOSTACK;
  (++ctx->sp)->p = kvnewvar(ctx);
  return KV_ST_OK;
}

int kvifnewctr(kvexecctx *ctx) {
  if (!has_room(ctx, 1)) return KV_ST_NOSTACK;
  kvlinctr *c = kvnewctr(ctx);
  c->flags = kvanonflags;
  (++ctx->sp)->p = c;
  return KV_ST_OK;
}

int kvifdelctr(kvexecctx *ctx) {
  if (auto *c = ptr_at<kvlinctr>(ctx, 0)) kvdelctr(ctx, c);
  ctx->sp--;
  return KV_ST_OK;
}

int kvifdelvar(kvexecctx *ctx) {
  if (auto *v = ptr_at<kvmpvar>(ctx, 0)) kvdelvar(ctx, v);
  ctx->sp--;
  return KV_ST_OK;
}

int kvifanonctr(kvexecctx *ctx) {
  const int64_t tw = ctx->sp[0].i;
  auto *e = ptr_at<kvlinexp>(ctx, -1);
  ctx->sp -= 2;
  return kvpostanonctr(ctx, tw, e);
}

int kvifctrvalue(kvexecctx *ctx) {
  const int64_t tw = ctx->sp[0].i;
  auto *e = ptr_at<kvlinexp>(ctx, -1);
  ctx->sp--;
  kvlinctr *c = kvnewctr(ctx);
  c->flags = static_cast<uint32_t>(tw & KVCTR_TYPEMASK) | kvvalueflags;
  c->expr = e;
  // Two operands become one result, so one slot was popped and c takes the other. It is stored
  // before kvctrunary runs and stays on the stack when that fails.
  ctx->sp[0].p = c;
  // A plain expression is finished here; only relations get the unary check and the bound mark.
  if (kvctrtype(c) == CT_UNB) return KV_ST_OK;
  const int st = kvctrunary(ctx, c);
  if (st != KV_ST_OK) return st;
  if (kvctrtype(c) <= CT_RNG && kvlinexpsinglevar(ctx, c->expr)) c->flags |= KVCTR_BOUND;
  return KV_ST_OK;
}

int kvifctrassign(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  const int64_t tw = ctx->sp[-1].i;
  auto *e = ptr_at<kvlinexp>(ctx, -2);
  ctx->sp -= 3;
  if (!c) {
    // The popped expression belongs to this call, so it is freed before the error is raised.
    kvlinexpfree(ctx, e);
    return null_ctl(ctx);
  }
  return assign_typed(ctx, c, tw, e);
}

int kvifctraddto(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  auto *e = ptr_at<kvlinexp>(ctx, -1);
  ctx->sp -= 2;
  if (!c) {
    kvlinexpfree(ctx, e);
    return null_ctl(ctx);
  }
  c->expr = kvlinexpsum(ctx, c->expr, e);
  // The bits that describe the expression's shape no longer apply: a bound on x that gains a term
  // in y has to become a row.
  c->flags &= ~kvreshapebits;
  const int st = kvctrunary(ctx, c);
  if (st != KV_ST_OK) return st;
  kvctrpostrule(ctx, c, true);
  return KV_ST_OK;
}

int kvifctrexpcopy(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  ctx->sp[0].p = c && c->expr ? kvlinexpcopy(ctx, c->expr) : nullptr;
  return KV_ST_OK;
}

int kvifishidden(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  ctx->sp[0].i = c && (c->flags & KVCTR_HIDDEN) ? 1 : 0;
  return KV_ST_OK;
}

int kvifsethidden(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  const bool hide = ctx->sp[-1].i != 0;
  ctx->sp -= 2;
  if (c) kvhidectr(ctx, c, hide ? 1 : 0);
  return KV_ST_OK;
}

int kvifgettype(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  ctx->sp[0].i = c ? kvctrtype(c) : 0;
  return KV_ST_OK;
}

int kvsetctrtypeop(kvexecctx *ctx, kvlinctr *c, int64_t t) {
  // A type outside CT_UNB to CT_SINT is an error even when c is null, while a null c with a valid
  // type is accepted and does nothing.
  if (t < CT_UNB || t > CT_SINT) {
    kverror(ctx, KVMSG_1005_WRONG_TYPE, "constraint");
    return KV_ST_REPORTED;
  }
  if (!c || kvctrtype(c) == t) return KV_ST_OK;
  c->flags &= ~(KVCTR_TYPEMASK | KVCTR_NOVAR);
  kvsetctrtype(c, static_cast<int>(t));
  const int st = kvctrunary(ctx, c);
  if (st != KV_ST_OK) return st;
  // With false, a constraint that loses its relation does not mark the objective as changed.
  kvctrpostrule(ctx, c, false);
  return KV_ST_OK;
}

int kvifsettype(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  const int64_t t = ctx->sp[-1].i;
  ctx->sp -= 2;
  return kvsetctrtypeop(ctx, c, t);
}

int kvifgetcoefvar(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  auto *v = ptr_at<kvmpvar>(ctx, -1);
  ctx->sp--;
  ctx->sp[0].r = coef_of(ctx, c, v);
  return KV_ST_OK;
}

int kvifgetconst(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  ctx->sp[0].r = coef_of(ctx, c, kvpseudovar(ctx, kvunitvarnum));
  return KV_ST_OK;
}

int kvifgetcoefndx(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  const int64_t i = ctx->sp[-1].i;
  ctx->sp--;
  // Only -1 and -2 lead to pseudo-variables; an index such as 5 reads as 0.0 without a lookup.
  ctx->sp[0].r = i == -1 || i == -2 ? coef_of(ctx, c, kvpseudovar(ctx, static_cast<int>(i))) : 0.0;
  return KV_ST_OK;
}

int kvifsetcoefvar(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  auto *v = ptr_at<kvmpvar>(ctx, -1);
  const double r = ctx->sp[-2].r;
  ctx->sp -= 3;
  if (!c || !v) return KV_ST_OK;
  kvctrsort(ctx, c);
  // A false result ends the call before flags, problem or solver are touched.
  if (!kvlinexpsetcoef(ctx, &c->expr, v, r)) return KV_ST_OK;
  c->flags &= ~kvreshapebits;
  const int st = kvctrunary(ctx, c);
  if (st != KV_ST_OK) return st;
  if (kvctrisdetached(c)) {
    kvctrpostrule(ctx, c, true);
    return KV_ST_OK;
  }
  if (c->flags & KVCTR_HIDDEN) return KV_ST_OK;
  // The solver is tried first, so that one coefficient need not mark the whole problem modified.
  // That mark is the fallback for answer 1, and a refusal becomes status 11.
  const int offer = offer_to_solver(ctx, c, v, r);
  if (offer == 1) mark_owner_modified(ctx, c);
  return offer == KV_ST_REPORTED ? KV_ST_REPORTED : KV_ST_OK;
}

int kvifsetconst(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  const double r = ctx->sp[-1].r;
  ctx->sp -= 2;
  if (!c) return KV_ST_OK;
  kvctrsort(ctx, c);
  if (!kvlinexpsetcoef(ctx, &c->expr, kvpseudovar(ctx, kvunitvarnum), r)) return KV_ST_OK;
  if (kvctrtype(c) == CT_UNB || (c->flags & KVCTR_HIDDEN)) {
    // An untyped or hidden constraint has no row to update here, so its constant matters only when
    // it is the current objective.
    if (kvproblem *p = kvcurpb(ctx); p && p->objective == c) p->status |= KVPB_OBJCHANGED;
    return KV_ST_OK;
  }
  if (kvctrisdetached(c)) {
    kvctrpostrule(ctx, c, false);
    return KV_ST_OK;
  }
  const int offer = offer_to_solver(ctx, c, nullptr, r);
  if (offer == 1) mark_owner_modified(ctx, c);
  return offer == KV_ST_REPORTED ? KV_ST_REPORTED : KV_ST_OK;
}

int kvifgetsize(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  int n = 0;
  if (c && c->expr) {
    kvctrsort(ctx, c);
    for (kvtermiter t = kvlinexpvars(c->expr).begin(), end = kvlinexpvars(c->expr).end(); t != end; ++t) n++;
  }
  ctx->sp[0].i = n;
  return KV_ST_OK;
}

int kvifctrassignctr(kvexecctx *ctx) {
  auto *target = ptr_at<kvlinctr>(ctx, 0);
  auto *source = ptr_at<kvlinctr>(ctx, -1);
  ctx->sp -= 2;
  if (!target) return null_ctl(ctx);
  if (target != source) kvassignctr(ctx, target, source);
  return KV_ST_OK;
}

int kvifpostctr(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  ctx->sp--;
  // A constraint that is already attached, has no relation or has no expression is passed over
  // without an error.
  if (c && kvctrisdetached(c) && kvctrtype(c) != CT_UNB && c->expr) kvpbattach(ctx, c);
  return KV_ST_OK;
}

int kvifctr2exp(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  if (!c) return KV_ST_OK;
  // The expression is still needed when other references exist, or when a visible constraint with
  // a relation sits in a problem; the result is then a copy. Otherwise the expression itself moves
  // to the stack.
  const bool shared = c->nref > 1 || (!kvctrisdetached(c) && !(c->flags & KVCTR_HIDDEN) && kvctrtype(c) != CT_UNB);
  if (shared) {
    ctx->sp[0].p = kvlinexpcopy(ctx, c->expr);
  } else {
    ctx->sp[0].p = c->expr;
    // Cleared so that kvdelctr cannot release the expression that now lies on the stack.
    c->expr = nullptr;
  }
  kvdelctr(ctx, c);
  return KV_ST_OK;
}

int kvifsetrange(kvexecctx *ctx) {
  auto *c = ptr_at<kvlinctr>(ctx, 0);
  const double lo = ctx->sp[-1].r, hi = ctx->sp[-2].r;
  ctx->sp -= 3;
  if (!c) return null_ctl(ctx);
  // c0 is read before the constant is overwritten, since both new terms derive from it. For x + 3
  // between 5 and 10 the constant becomes 3 - 10 = -7 and the range term 3 - 5 = -2, so x lies
  // between 2 and 7.
  const double c0 = coef_of(ctx, c, kvpseudovar(ctx, kvunitvarnum));
  kvlinexpsetcoef(ctx, &c->expr, kvpseudovar(ctx, kvunitvarnum), c0 - hi);
  kvlinexpsetcoef(ctx, &c->expr, kvpseudovar(ctx, kvrangevarnum), c0 - lo);
  if (c->flags & KVCTR_FRESH) {
    // The expression leaves c before posting, because kvpostanonctr consumes it.
    kvlinexp *e = c->expr;
    c->expr = nullptr;
    return kvpostanonctr(ctx, int64_t{CT_RNG} << KVCTR_TYPESHIFT, e);
  }
  // Clearing the type lets kvsetctrtypeop see a change even when c was a range already; it would
  // otherwise return early, and the new bounds would skip both the unary check and the posting
  // rule.
  c->flags &= ~(KVCTR_TYPEMASK | KVCTR_NOVAR);
  return kvsetctrtypeop(ctx, c, CT_RNG);
}
