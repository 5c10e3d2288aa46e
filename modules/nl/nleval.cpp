// The evaluation and derivative passes over expression trees. One post-order walk serves
// every pass that works upward (values, partials, tangents): the pass supplies what a
// leaf is worth and how a node combines its operands. The gradient's reverse pass walks
// downward with a factor per node. Neither recurses: trees built in a loop nest as deep
// as they are long.
#include "nleval.h"

#include "nlpartials.h"

#include <cmath>

using namespace nlpart;

namespace {

// ---- The upward walk ----

enum : uint32_t { AFTERA, AFTERB, NEXTCELL, GOTCELL };

// The zero expression, a constant or a term: an operand whose value needs no walk.
bool isleaf(const nlnode *n) { return !n || nlkindof(n) == NL_CONST || nlkindof(n) == NL_TERM; }

// An operand to evaluate next. Its left spine is entered at once: each unary or binary
// node on it gets a frame waiting for its first operand, and the walk goes on into that
// operand, down to a leaf (its value in *ret straight away, as for the zero expression) or
// a list (a frame for its cells); a unary node of a leaf is computed at once. Entering
// frames one loop turn each, or pushing a frame to take it at once, would cost more than
// the nodes' own work. 0, or an exit code. Inlined: it runs for every operand of every
// pass.
template <class Ops>
[[gnu::always_inline]] inline int descend(nlwalkstack &stack, const nlnode *child, Ops &ops, double *ret) {
  for (;;) {
    if (!child) {
      *ret = 0.0;
      return NLX_OK;
    }
    if (const int code = ops.enter(child)) return code;
    const uint32_t cls = nlclassof(child), kind = nlkindof(child);
    if (cls == NL_LEAF || kind == NL_LIN || kind == NL_QUAD) return ops.leaf(child, ret);
    if (cls == NL_LIST) return stack.push({child, child->a.cell, 0.0, NEXTCELL, 0}) ? NLX_OK : NLX_NOMEM;
    const nlnode *a = child->a.node;
    if (cls == NL_UNARY && isleaf(a)) {  // a function of a variable: no frame at all
      double value = 0.0;
      if (a) {
        if (const int code = ops.enter(a)) return code;
        if (const int code = ops.leaf(a, &value)) return code;
      }
      return ops.unary(child, value, ret);
    }
    if (!stack.push({child, nullptr, 0.0, AFTERA, 0})) return NLX_NOMEM;
    child = a;
  }
}

// Ops: enter(n) refuses a node before its operands are walked; leaf(n, &v); unary(n, a,
// &v); binary(n, a, b, &v); fold(n, acc, w) joins one more cell of a list node.
template <class Ops>
int walkup(nlwalkstack &stack, const nlnode *root, Ops &ops, double *out) {
  stack.clear();
  double ret = 0.0;
  if (const int code = descend(stack, root, ops, &ret)) return code;
  while (!stack.empty()) {
    nlframe &f = stack.top();
    const nlnode *n = f.n;
    int code = NLX_OK;
    switch (f.state) {
      case AFTERA:
        if (nlclassof(n) == NL_UNARY) {
          code = ops.unary(n, ret, &ret);
          stack.drop();
        } else {
          f.a = ret;
          f.state = AFTERB;
          code = descend(stack, n->b.node, ops, &ret);
        }
        break;
      case AFTERB:
        code = ops.binary(n, f.a, ret, &ret);
        stack.drop();
        break;
      case NEXTCELL:
        if (!f.cell) {
          ret = f.a;  // 0 for a list without cells
          stack.drop();
        } else {
          const nlcell *cell = f.cell;
          f.cell = cell->next;
          f.state = GOTCELL;
          code = descend(stack, cell->expr, ops, &ret);
        }
        break;
      default:  // GOTCELL
        f.a = f.count++ == 0 ? ret : ops.fold(n, f.a, ret);
        f.state = NEXTCELL;
        break;
    }
    if (code) return code;
  }
  *out = ret;
  return NLX_OK;
}

// Runs a walk on the caller's stack, or on one made for the call.
template <class Ops>
int walkwith(nlwalkstack *kept, const nlnode *root, Ops &ops, double *out) {
  if (kept) return walkup(*kept, root, ops, out);
  nlwalkstack own;
  return walkup(own, root, ops, out);
}

double foldcells(const nlnode *n, double acc, double w) {
  switch (nlkindof(n)) {
    case NL_FMAX:
      return w > acc ? w : acc;  // a NaN neither replaces nor is replaced
    case NL_FMIN:
      return w < acc ? w : acc;
    default:
      return acc + w;
  }
}

// The piecewise-linear function through the points at x; the outer segments extend.
double pwlinvalue(const nlpoints *points, double x) {
  const nlpoint *p = points->first, *q = p->next;
  while (x > q->x && q->next) {
    p = q;
    q = q->next;
  }
  return (q->y - p->y) * (x - p->x) / (q->x - p->x) + p->y;
}

// Kinds that a pass at a point handles.
bool atpointkind(uint32_t kind) { return (kind >= NL_CONST && kind <= NL_NSUM) || kind == NL_LIN || kind == NL_QUAD; }

// ---- The passes that compute values ----

enum class mode { expr, point, grad, hess };

template <mode M>
class valueops {
 public:
  valueops(nleval *e, nlpass *p) : e_(e), p_(p) {}

  int enter(const nlnode *n) const {
    const uint32_t kind = nlkindof(n);
    if (M != mode::expr && !atpointkind(kind)) return NLX_KIND;
    if ((M == mode::grad || M == mode::hess) && (kind == NL_IDIV || kind == NL_MOD)) return NLX_DIVZERO;
    return NLX_OK;
  }

  int leaf(const nlnode *n, double *v) {
    switch (nlkindof(n)) {
      case NL_CONST:
        *v = n->a.num;
        return NLX_OK;
      case NL_TERM:
        return varvalue(n->a.var, n->b.num, v);
      case NL_LIN:
        return linvalue(n, v);
      case NL_QUAD:
        return quadvalue(n, v);
      case NL_TOKEN:
        return tokenvalue(n, v);
      case NL_PWLIN: {
        double x = 0.0;
        if (const int code = varvalue(n->a.var, 1.0, &x)) return code;
        *v = pwlinvalue(static_cast<const nlpoints *>(n->b.ptr), x);
        return NLX_OK;
      }
      default:
        return NLX_KIND;
    }
  }

  int unary(const nlnode *n, double a, double *v) { return combine(n, a, 0.0, v); }
  int binary(const nlnode *n, double a, double b, double *v) { return combine(n, a, b, v); }
  double fold(const nlnode *n, double acc, double w) const { return foldcells(n, acc, w); }

 private:
  int combine(const nlnode *n, double a, double b, double *v) {
    const uint32_t kind = nlkindof(n);
    const double k = nlopconst(n);
    if constexpr (M == mode::grad) return nlgradop(kind, k, a, b, v, p_->work + nlslotof(n));
    if constexpr (M == mode::hess) return nlhessop(kind, k, a, b, v, p_->work + nlslotof(n));
    const char *name = nullptr;
    const int code = opvalue(kind, k, a, b, v, &name);
    if (code && M == mode::expr && name) e_->errname = name;
    return code;
  }

  // coef times the value of a variable.
  int varvalue(kvmpvar *var, double coef, double *v) const {
    if constexpr (M == mode::expr) {
      *v = coef * e_->valfn(e_->valdata, var);
    } else {
      const int col = varnum_(p_->ctx, var);
      if (col < 0) return NLX_KIND;  // a variable outside the matrix: the tree was not prepared
      *v = coef * p_->point[col];
    }
    return NLX_OK;
  }

  int linvalue(const nlnode *n, double *v) const {
    double sum = 0.0;
    for (auto *t = static_cast<const nlterm *>(n->a.ptr); t; t = t->next) {
      double x = 0.0;
      if (const int code = varvalue(t->var, t->coef, &x)) return code;
      sum += x;
    }
    *v = sum;
    return NLX_OK;
  }

  int quadvalue(const nlnode *n, double *v) const {
    constexpr int kEntries = M == mode::hess ? 4 : 2;
    double *w = M == mode::grad || M == mode::hess ? p_->work + nlslotof(n) : nullptr;
    double sum = 0.0;
    for (auto *t = static_cast<const nlqterm *>(n->a.ptr); t; t = t->next, w = w ? w + kEntries : w) {
      double x1 = 0.0, x2 = 0.0;
      if (const int code = varvalue(t->var1, 1.0, &x1)) return code;
      if (const int code = varvalue(t->var2, 1.0, &x2)) return code;
      sum += (x1 * t->coef) * x2;
      if (w) {
        w[0] = x2;
        w[1] = x1 * t->coef;
      }
    }
    *v = sum;
    return NLX_OK;
  }

  int tokenvalue(const nlnode *n, double *v) const {
    if constexpr (M == mode::expr) {
      const auto *entry = static_cast<const nltokentry *>(n->b.ptr);
      int error = 0;
      if (!entry || !entry->desc->eval) return NLX_KIND;
      *v = entry->desc->eval(e_->user, entry->owner, entry->desc->type, n->a.ptr, &error);
      if (error) {
        e_->errname = "extn";
        return NLX_MATH;
      }
      return NLX_OK;
    }
    return NLX_KIND;
  }

  nleval *e_;
  nlpass *p_;
  const nlvarnumfn varnum_ = nlvarnum();
};

// ---- Tangents ----

class tangentops {
 public:
  explicit tangentops(nlpass *p) : p_(p) {}

  int enter(const nlnode *n) const {
    const uint32_t kind = nlkindof(n);
    if (kind == NL_IDIV || kind == NL_MOD) return NLX_DIVZERO;
    return atpointkind(kind) ? NLX_OK : NLX_KIND;
  }

  int leaf(const nlnode *n, double *t) const {
    switch (nlkindof(n)) {
      case NL_CONST:
        *t = 0.0;
        return NLX_OK;
      case NL_TERM:
        return direction(n->a.var, n->b.num, t);
      case NL_LIN: {
        double sum = 0.0;
        for (auto *term = static_cast<const nlterm *>(n->a.ptr); term; term = term->next) {
          double d = 0.0;
          if (const int code = direction(term->var, term->coef, &d)) return code;
          sum += d;
        }
        *t = sum;
        return NLX_OK;
      }
      case NL_QUAD: {
        double sum = 0.0, *w = p_->work + nlslotof(n);
        for (auto *term = static_cast<const nlqterm *>(n->a.ptr); term; term = term->next, w += 4) {
          if (direction(term->var1, term->coef, &w[2]) || direction(term->var2, 1.0, &w[3])) return NLX_KIND;
          sum += w[2] * w[0] + w[3] * w[1];
        }
        *t = sum;
        return NLX_OK;
      }
      default:
        return NLX_KIND;
    }
  }

  int unary(const nlnode *n, double ta, double *t) const {
    return nltanunary(nlkindof(n), ta, p_->work + nlslotof(n), t);
  }
  int binary(const nlnode *n, double ta, double tb, double *t) const {
    return nltanbinary(nlkindof(n), ta, tb, p_->work + nlslotof(n), t);
  }

  double fold(const nlnode *, double acc, double w) const { return acc + w; }

 private:
  int direction(kvmpvar *var, double coef, double *d) const {
    const int col = varnum_(p_->ctx, var);
    if (col < 0) return NLX_KIND;
    *d = p_->point[col] * coef;
    return NLX_OK;
  }

  nlpass *p_;
  const nlvarnumfn varnum_ = nlvarnum();
};

template <mode M>
int valuepass(nleval *e, nlpass *p, nlwalkstack *stack, const nlnode *n, double *value) {
  valueops<M> ops(e, p);
  return walkwith(stack, n, ops, value);
}

// ---- The gradient's reverse accumulation ----

// The walk follows one operand of each node at once (the first of a binary node, the
// operand of a unary one, the first cell of a list) and keeps the others on the stack:
// most nodes are reached without a frame pushed and popped.
class reverse {
 public:
  reverse(nlpass *p, nlwalkstack &stack) : p_(p), stack_(stack) {}

  int run(const nlnode *root, double factor) {
    stack_.clear();
    const nlnode *n = root;
    const nlcell *cell = nullptr;
    double f = factor;
    for (;;) {
      if (cell) {
        // The cells of a list one at a time: the stack stays as deep as the tree, not as
        // long as its longest sum.
        if (cell->next && !stack_.push({n, cell->next, f, 0, 0})) return NLX_NOMEM;
        n = cell->expr;
        cell = nullptr;
      } else if (n) {
        if (const int code = visit(&n, &cell, &f)) return code;
      } else if (stack_.empty()) {
        return NLX_OK;
      } else {
        const nlframe &top = stack_.top();  // field by field: see nlstack::drop
        n = top.n;
        cell = top.cell;
        f = top.a;
        stack_.drop();
      }
    }
  }

 private:
  // An operand left for later with factor f: a term adds to the gradient at once, a
  // constant contributes nothing, other nodes wait on the stack. 0, or an exit code.
  int queue(const nlnode *n, double f) {
    if (!n || nlkindof(n) == NL_CONST) return NLX_OK;
    if (nlkindof(n) == NL_TERM) return add(n->a.var, f * n->b.num);
    return stack_.push({n, nullptr, f, 0, 0}) ? NLX_OK : NLX_NOMEM;
  }

  int add(kvmpvar *var, double d) {
    const int col = varnum_(p_->ctx, var);
    if (col < 0) return NLX_KIND;
    p_->grad[col] += d;
    return NLX_OK;
  }

  // Adds what the node *at gives its variables and moves *at (with *cell and *f) to the
  // operand followed: a null node when there is none.
  int visit(const nlnode **at, const nlcell **cell, double *factor) {
    const nlnode *n = *at;
    const double f = *factor;
    const uint32_t kind = nlkindof(n);
    const double *w = p_->work + nlslotof(n);
    *at = nullptr;
    auto follow = [&](const nlnode *a, double fa) {
      *at = a;
      *factor = fa;
      return NLX_OK;
    };
    switch (kind) {
      case NL_TERM:
        return add(n->a.var, f * n->b.num);
      case NL_LIN:
        for (auto *t = static_cast<const nlterm *>(n->a.ptr); t; t = t->next)
          if (const int code = add(t->var, f * t->coef)) return code;
        return NLX_OK;
      case NL_QUAD:
        for (auto *t = static_cast<const nlqterm *>(n->a.ptr); t; t = t->next, w += 2)
          if (add(t->var1, f * w[0] * t->coef) || add(t->var2, f * w[1])) return NLX_KIND;
        return NLX_OK;
      case NL_NEG:
        return follow(n->a.node, -f);
      case NL_SUM:
        if (const int code = queue(n->b.node, f)) return code;
        return follow(n->a.node, f);
      case NL_NSUM:
        *at = n;
        *cell = n->a.cell;
        if (!*cell) *at = nullptr;
        return NLX_OK;
      default:
        break;
    }
    if (kind >= NL_PROD && kind <= NL_POW) {
      if (const int code = queue(n->b.node, f * w[1])) return code;
      return follow(n->a.node, f * w[0]);
    }
    if (kind >= NL_POWK && kind <= NL_ACOS) return follow(n->a.node, f * w[0]);
    return NLX_OK;  // constants and what the forward pass refused
  }

  nlpass *p_;
  const nlvarnumfn varnum_ = nlvarnum();
  nlwalkstack &stack_;
};

}  // namespace

int evalexpr(nleval *e, const nlnode *n, double *value) {
  return valuepass<mode::expr>(e, nullptr, e->stack, n, value);
}
int evalpoint(nlpass *p, const nlnode *n, double *value) {
  return valuepass<mode::point>(nullptr, p, p->stack, n, value);
}
int gradfwd(nlpass *p, const nlnode *n, double *value) { return valuepass<mode::grad>(nullptr, p, p->stack, n, value); }
int hessfwd(nlpass *p, const nlnode *n, double *value) { return valuepass<mode::hess>(nullptr, p, p->stack, n, value); }

int hesstan(nlpass *p, const nlnode *n, double *tangent) {
  tangentops ops(p);
  return walkwith(p->stack, n, ops, tangent);
}

int gradrev(nlpass *p, const nlnode *n, double factor) {
  if (p->stack) return reverse(p, *p->stack).run(n, factor);
  nlwalkstack own;
  return reverse(p, own).run(n, factor);
}
