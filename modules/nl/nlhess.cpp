// Second-order derivatives of an extracted problem: which column pairs can interact
// (the sparse structure), and the Hessian of the Lagrangian by forward-over-reverse
// sweeps, one unit direction per column. Every walk keeps its pending nodes on a heap
// stack; the stacks grow once per entry call and serve every function and column.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "nlsolv.h"
#include "nltape.h"

namespace {

int columnof(kvexecctx *ctx, kvmpvar *v) { return kvmod_ni()->getvarnum(ctx, v); }

bool isfunction(uint32_t kind) { return kind == NL_POWK || kind == NL_KPOW || (kind >= NL_SQRT && kind <= NL_ACOS); }
bool isrounding(uint32_t kind) { return kind >= NL_FLOOR && kind <= NL_ABS; }

// ---- Second-order adjoints ----

// The walk follows one operand of each node at once (the first of a binary node, the
// operand of a unary one, the first cell of a list) and keeps the others on the stack:
// most nodes are reached without a frame pushed and popped.
class reverse2 {
 public:
  reverse2(nlpass *p, nlrevstack &stack) : p_(p), stack_(stack) {}

  int run(const nlnode *root, double t, double w) {
    stack_.clear();
    nlrevframe cur{root, nullptr, t, w};
    for (;;) {
      if (cur.cell) {  // one cell at a time, so that a long sum does not fill the stack
        const nlcell *cell = cur.cell;
        if (cell->next && !stack_.push({cur.n, cell->next, cur.t, cur.w})) return NLX_NOMEM;
        cur.n = cell->expr;
        cur.cell = nullptr;
      } else if (cur.n) {
        if (const int code = visit(cur)) return code;
      } else if (stack_.empty()) {
        return NLX_OK;
      } else {
        const nlrevframe &top = stack_.top();  // field by field: see nlstack::drop
        cur.n = top.n;
        cur.cell = top.cell;
        cur.t = top.t;
        cur.w = top.w;
        stack_.drop();
      }
    }
  }

 private:
  // An operand left for later with adjoints (t, w): a term adds at once, a constant
  // contributes nothing, other nodes wait on the stack. 0, or an exit code.
  int queue(const nlnode *n, double t, double w) {
    if (!n || nlkindof(n) == NL_CONST) return NLX_OK;
    if (nlkindof(n) == NL_TERM) return add(n->a.var, t * n->b.num);
    return stack_.push({n, nullptr, t, w}) ? NLX_OK : NLX_NOMEM;
  }
  // A binary node's operands: B left for later, A followed.
  int both(nlrevframe &cur, const nlnode *a, double ta, double wa, const nlnode *b, double tb, double wb) {
    if (const int code = queue(b, tb, wb)) return code;
    cur = {a, nullptr, ta, wa};
    return NLX_OK;
  }
  static int follow(nlrevframe &cur, const nlnode *a, double ta, double wa) {
    cur = {a, nullptr, ta, wa};
    return NLX_OK;
  }

  int add(kvmpvar *var, double d) {
    const int col = varnum_(p_->ctx, var);
    if (col < 0) return NLX_KIND;
    p_->grad[col] += d;
    return NLX_OK;
  }

  int quadcells(const nlnode *n, double t, double w) {
    const double *s = p_->work + nlslotof(n);
    for (auto *q = static_cast<const nlqterm *>(n->a.ptr); q; q = q->next, s += 4) {
      if (const int code = add(q->var1, q->coef * (t * s[0] + w * s[3]))) return code;
      if (const int code = add(q->var2, t * s[1] + w * s[2])) return code;
    }
    return NLX_OK;
  }

  // Adds what the node at cur gives its variables and moves cur to the operand followed
  // (a null node when there is none).
  int visit(nlrevframe &cur) {
    const nlnode *n = cur.n;
    const double t = cur.t, w = cur.w;
    const uint32_t kind = nlkindof(n);
    const double *s = p_->work + nlslotof(n);
    cur.n = nullptr;
    switch (kind) {
      case NL_TERM:
        return add(n->a.var, t * n->b.num);
      case NL_LIN:
        for (auto *c = static_cast<const nlterm *>(n->a.ptr); c; c = c->next)
          if (const int code = add(c->var, t * c->coef)) return code;
        return NLX_OK;
      case NL_QUAD:
        return quadcells(n, t, w);
      case NL_NEG:
        return follow(cur, n->a.node, -t, -w);
      case NL_SUM:
        return both(cur, n->a.node, t, w, n->b.node, t, w);
      case NL_NSUM:
        if (n->a.cell) cur = {n, n->a.cell, t, w};
        return NLX_OK;
      case NL_PROD:
      case NL_DIV:
      case NL_IDIV:
      case NL_MOD:
      case NL_POW: {
        const nladjoints j = nlbinaryadjoints(kind, s, t, w);
        return both(cur, n->a.node, j.ta, j.wa, n->b.node, j.tb, j.wb);
      }
      default:
        break;
    }
    if (kind == NL_EXP || isrounding(kind) || isfunction(kind)) {
      const nladjoints j = nlunaryadjoints(kind, s, t, w);
      return follow(cur, n->a.node, j.ta, j.wa);
    }
    return NLX_OK;  // constants; the forward pass refused the rest
  }

  nlpass *p_;
  nlrevstack &stack_;
  const nlvarnumfn varnum_ = nlvarnum();
};

// ---- Dependencies on the target column ----

struct depframe {
  const nlnode *n;
  const nlcell *cell;
  uint32_t state;
  uint32_t acc;
};

// Linear and quadratic term lists count as sums of terms and of products of two terms:
// a list depends on the target when one of its variables is the target's.
int listdep(const nldeprec *d, const nlnode *n, uint32_t *dep) {
  *dep = 0;
  if (nlkindof(n) == NL_LIN) {
    for (auto *c = static_cast<const nlterm *>(n->a.ptr); c; c = c->next) {
      const int col = columnof(d->ctx, c->var);
      if (col < 0) return NLX_KIND;
      *dep |= col == d->target;
    }
    return NLX_OK;
  }
  for (auto *q = static_cast<const nlqterm *>(n->a.ptr); q; q = q->next) {
    const int c1 = columnof(d->ctx, q->var1), c2 = columnof(d->ctx, q->var2);
    if (c1 < 0 || c2 < 0) return NLX_KIND;
    *dep |= c1 == d->target || c2 == d->target;
  }
  return NLX_OK;
}

// Which operands a node stores the dependency of: 2 both, 1 the first, 0 none.
int storedoperands(uint32_t kind) {
  if (kind == NL_PROD || kind == NL_DIV || kind == NL_POW) return 2;
  if (kind == NL_POWK || kind == NL_KPOW || (kind >= NL_SQRT && kind <= NL_ACOS)) return 1;
  return 0;
}

bool passesthrough(uint32_t kind) { return kind == NL_NEG || kind == NL_SUM || kind == NL_NSUM || isrounding(kind); }

// A leaf's dependency into *dep (true), or false for a node with operands. *code is set
// for a node no structure can be given.
bool leafdep(const nldeprec *d, const nlnode *n, uint32_t *dep, int *code) {
  *dep = 0;
  *code = NLX_OK;
  if (!n) return true;
  const uint32_t kind = nlkindof(n);
  if (kind == NL_CONST) return true;
  if (kind == NL_TERM) {
    const int col = columnof(d->ctx, n->a.var);
    if (col < 0) *code = NLX_KIND;
    *dep = col == d->target;
    return true;
  }
  if (kind == NL_LIN || kind == NL_QUAD) {
    *code = listdep(d, n, dep);
    return true;
  }
  if (kind == NL_IDIV || kind == NL_MOD) {
    *code = NLX_DIVZERO;
    return true;
  }
  if (!passesthrough(kind) && !storedoperands(kind)) {
    *code = NLX_KIND;
    return true;
  }
  return false;
}

// The dependency of the operand just walked: stored where hessmark reads it.
void recorddep(const nldeprec *d, depframe &f, uint32_t dep) {
  const uint32_t operand = f.state - 1;
  const int stored = storedoperands(nlkindof(f.n));
  if (operand < static_cast<uint32_t>(stored)) d->deps[2 * static_cast<size_t>(nlslotof(f.n)) + operand] = dep;
  f.acc |= dep;
}

// The next operand of a frame (possibly null: the zero expression); false when done.
bool nextoperand(depframe &f, const nlnode **next) {
  const uint32_t operand = f.state++;
  if (nlkindof(f.n) == NL_NSUM) {
    if (!f.cell) return false;
    *next = f.cell->expr;
    f.cell = f.cell->next;
    return true;
  }
  const uint32_t operands = nlclassof(f.n) == NL_BINARY ? 2 : 1;
  if (operand >= operands) return false;
  *next = operand == 0 ? f.n->a.node : f.n->b.node;
  return true;
}

}  // namespace

int hessrev(nlpass *p, nlrevstack &stack, const nlnode *n, double t, double w) {
  return reverse2(p, stack).run(n, t, w);
}

int fgradcols(nlpass *p, const nlnode *n, double *out, const int32_t *cols, int from, int to, double *grad,
              const double *point, double *value) {
  p->point = point;
  if (const int code = gradfwd(p, n, value)) return code;
  for (int k = from; k < to; ++k) grad[cols[k]] = 0.0;
  p->grad = grad;
  if (const int code = gradrev(p, n, 1.0)) return code;
  for (int k = from; k < to; ++k) out[k - from] = grad[cols[k]];
  return NLX_OK;
}

int hessdep(nldeprec *d, const nlnode *root) {
  nlstack<depframe> stack;
  uint32_t ret = 0;
  int code = NLX_OK;
  if (leafdep(d, root, &ret, &code)) return code ? -code : static_cast<int>(ret);
  if (!stack.push({root, root->a.cell, 0, 0})) return -NLX_NOMEM;
  while (!stack.empty()) {
    depframe &f = stack.top();
    if (f.state > 0) recorddep(d, f, ret);
    const nlnode *next = nullptr;
    if (!nextoperand(f, &next)) {
      ret = f.acc;
      stack.pop();
      continue;
    }
    if (leafdep(d, next, &ret, &code)) {
      if (code) return -code;
      continue;
    }
    if (!stack.push({next, next->a.cell, 0, 0})) return -NLX_NOMEM;
  }
  return static_cast<int>(ret);
}

int hessmark(nldeprec *d, const nlnode *root, uint32_t f0) {
  struct markframe {
    const nlnode *n;
    uint32_t f;
  };
  nlstack<markframe> stack;
  if (root && !stack.push({root, f0})) return NLX_NOMEM;
  auto mark = [d](kvmpvar *v, uint32_t f) {
    const int col = columnof(d->ctx, v);
    if (col < 0) return false;
    d->marks[col] |= f;
    return true;
  };
  while (!stack.empty()) {
    const auto [n, f] = stack.pop();
    const uint32_t kind = nlkindof(n);
    const uint32_t *dep = d->deps + 2 * static_cast<size_t>(nlslotof(n));
    bool ok = true;
    switch (kind) {
      case NL_TERM:
        ok = mark(n->a.var, f);
        break;
      case NL_LIN:
        for (auto *c = static_cast<const nlterm *>(n->a.ptr); c && ok; c = c->next) ok = mark(c->var, f);
        break;
      case NL_QUAD:
        // x1·x2: each factor interacts with the target when the other is the target.
        for (auto *q = static_cast<const nlqterm *>(n->a.ptr); q && ok; q = q->next) {
          const uint32_t d1 = columnof(d->ctx, q->var1) == d->target, d2 = columnof(d->ctx, q->var2) == d->target;
          ok = mark(q->var1, f | d2) && mark(q->var2, f | d1);
        }
        break;
      case NL_NEG:
        ok = !n->a.node || stack.push({n->a.node, f});
        break;
      case NL_SUM:
        ok = (!n->b.node || stack.push({n->b.node, f})) && (!n->a.node || stack.push({n->a.node, f}));
        break;
      case NL_NSUM:
        for (const nlcell *c = n->a.cell; c && ok; c = c->next) ok = !c->expr || stack.push({c->expr, f});
        break;
      case NL_PROD:
        ok = (!n->b.node || stack.push({n->b.node, f | dep[0]})) && (!n->a.node || stack.push({n->a.node, f | dep[1]}));
        break;
      case NL_DIV:
        ok = (!n->b.node || stack.push({n->b.node, f | dep[0] | dep[1]})) &&
             (!n->a.node || stack.push({n->a.node, f | dep[1]}));
        break;
      case NL_IDIV:
      case NL_MOD:
      case NL_POW:
        ok = (!n->b.node || stack.push({n->b.node, f | dep[0] | dep[1]})) &&
             (!n->a.node || stack.push({n->a.node, f | dep[0] | dep[1]}));
        break;
      default:
        if (isrounding(kind))
          ok = !n->a.node || stack.push({n->a.node, f});
        else if (storedoperands(kind) == 1)
          ok = !n->a.node || stack.push({n->a.node, f | dep[0]});
        break;
    }
    if (!ok) return NLX_NOMEM;
  }
  return NLX_OK;
}

namespace {

// ---- The functions of a problem and their nonlinear columns ----

// Function f of the problem: rows 0 .. nnl-1, then the objective as nnl.
const nlnode *functionroot(const nlsolvprob *r, int f) { return f < r->nnl ? nlrowroot(r, f) : nlobjroot(r); }
bool objectiveswept(const nlsolvprob *r) { return r->objclass >= 1 && r->objective; }

// The structure of a sum is the union of its summands' structures: above the first
// nonlinear node the inherited flag is 0 and nothing is stored. So the structure is built
// from elements, the nonlinear summands of every function, each with its own columns, and
// a column walks only the elements it occurs in: a large objective made of many small
// terms costs the size of its terms, not its size times the number of columns.
class elements {
 public:
  // 0, or an exit code (a variable without a column, or no room).
  int build(kvexecctx *ctx, const nlsolvprob *r) {
    const int nfn = r->nnl + (objectiveswept(r) ? 1 : 0);
    for (int f = 0; f < nfn; ++f)
      if (const int code = summands(functionroot(r, f))) return code;
    seen_ = static_cast<int32_t *>(std::malloc(static_cast<size_t>(r->ncols) * sizeof(int32_t)));
    if (!seen_ || !colstart_.push(0)) return NLX_NOMEM;
    std::fill(seen_, seen_ + r->ncols, -1);
    const size_t nelem = nodes_.size();
    for (size_t e = 0; e < nelem; ++e) {
      if (const int code = collect(ctx, nodes_.data()[e], static_cast<int32_t>(e))) return code;
      if (!colstart_.push(static_cast<int32_t>(cols_.size()))) return NLX_NOMEM;
    }
    return invert(r->ncols);
  }
  ~elements() {
    std::free(seen_);
    std::free(bystart_);
  }

  // The elements column j occurs in.
  const int32_t *of(int j, int32_t *count) const {
    *count = bystart_[j + 1] - bystart_[j];
    return bycol_ + bystart_[j];
  }
  const nlnode *node(int32_t e) const { return nodes_.data()[e]; }
  const int32_t *columns(int32_t e, int32_t *count) const {
    const int32_t *start = colstart_.data();
    *count = start[e + 1] - start[e];
    return cols_.data() + start[e];
  }

 private:
  int summands(const nlnode *root) {
    nlstack<const nlnode *> todo;
    if (root && !todo.push(root)) return NLX_NOMEM;
    while (!todo.empty()) {
      const nlnode *n = todo.pop();
      bool ok = true;
      switch (nlkindof(n)) {
        case NL_CONST:
        case NL_TERM:
        case NL_LIN:
          break;
        case NL_NEG:
          ok = !n->a.node || todo.push(n->a.node);
          break;
        case NL_SUM:
          ok = (!n->a.node || todo.push(n->a.node)) && (!n->b.node || todo.push(n->b.node));
          break;
        case NL_NSUM:
          for (const nlcell *c = n->a.cell; c && ok; c = c->next) ok = !c->expr || todo.push(c->expr);
          break;
        default:
          ok = nodes_.push(n);
          break;
      }
      if (!ok) return NLX_NOMEM;
    }
    return NLX_OK;
  }

  int addcol(kvexecctx *ctx, kvmpvar *v, int32_t e) {
    const int col = columnof(ctx, v);
    if (col < 0) return NLX_KIND;
    if (seen_[col] == e) return NLX_OK;
    seen_[col] = e;
    return cols_.push(col) ? NLX_OK : NLX_NOMEM;
  }

  // The distinct columns of element e.
  int collect(kvexecctx *ctx, const nlnode *root, int32_t e) {
    nlstack<const nlnode *> todo;
    if (!todo.push(root)) return NLX_NOMEM;
    while (!todo.empty()) {
      const nlnode *n = todo.pop();
      int code = NLX_OK;
      switch (nlkindof(n)) {
        case NL_TERM:
        case NL_PWLIN:
          code = addcol(ctx, n->a.var, e);
          break;
        case NL_LIN:
          for (auto *c = static_cast<const nlterm *>(n->a.ptr); c && !code; c = c->next) code = addcol(ctx, c->var, e);
          break;
        case NL_QUAD:
          for (auto *q = static_cast<const nlqterm *>(n->a.ptr); q && !code; q = q->next)
            if (!(code = addcol(ctx, q->var1, e))) code = addcol(ctx, q->var2, e);
          break;
        default:
          if (nlclassof(n) == NL_LIST && nlkindof(n) != NL_TOKEN) {
            for (const nlcell *c = n->a.cell; c && !code; c = c->next)
              if (c->expr && !todo.push(c->expr)) code = NLX_NOMEM;
          } else if (nlclassof(n) == NL_UNARY || nlclassof(n) == NL_BINARY) {
            if (n->a.node && !todo.push(n->a.node)) code = NLX_NOMEM;
            if (nlclassof(n) == NL_BINARY && n->b.node && !todo.push(n->b.node)) code = NLX_NOMEM;
          }
          break;
      }
      if (code) return code;
    }
    return NLX_OK;
  }

  // Columns to elements.
  int invert(int ncols) {
    const size_t total = cols_.size();
    bystart_ = static_cast<int32_t *>(std::calloc(static_cast<size_t>(ncols) + 1 + total, sizeof(int32_t)));
    if (!bystart_) return NLX_NOMEM;
    bycol_ = bystart_ + ncols + 1;
    const int32_t *cols = cols_.data();
    for (size_t c = 0; c < total; ++c) ++bystart_[cols[c] + 1];
    for (int j = 0; j < ncols; ++j) bystart_[j + 1] += bystart_[j];
    const int32_t *start = colstart_.data();
    for (size_t e = 0; e + 1 < colstart_.size(); ++e)
      for (int32_t c = start[e]; c < start[e + 1]; ++c) bycol_[bystart_[cols[c]]++] = static_cast<int32_t>(e);
    for (int j = ncols; j > 0; --j) bystart_[j] = bystart_[j - 1];
    bystart_[0] = 0;
    return NLX_OK;
  }

  nlstack<const nlnode *> nodes_;
  nlstack<int32_t> colstart_;
  nlstack<int32_t> cols_;
  int32_t *seen_ = nullptr;
  int32_t *bystart_ = nullptr;
  int32_t *bycol_ = nullptr;  // in the block of bystart_
};

// Which rows of a structure column are kept for each layout.
bool keptrow(uint32_t flags, int k, int j) {
  if ((flags & 0x30) == 0x30) return true;
  return (flags & KVNL_XF_HESSUPPER) ? k <= j : k >= j;
}

// Marks the columns that interact with column j, then collects the kept ones (into rows
// when given, ascending) and clears the marks: the count, or -1 when a pass failed.
int64_t structurecolumn(kvexecctx *ctx, nlsolvprob *r, const elements &el, int j, int32_t *rows) {
  auto *marks = reinterpret_cast<uint32_t *>(r->workvals);
  nldeprec d{ctx, static_cast<uint32_t *>(r->workarea), marks, j};
  int32_t nelem = 0;
  const int32_t *elems = el.of(j, &nelem);
  for (int32_t k = 0; k < nelem; ++k) {
    const nlnode *root = el.node(elems[k]);
    if (hessdep(&d, root) < 0 || hessmark(&d, root, 0)) return -1;
  }
  int64_t count = 0;
  for (int32_t k = 0; k < nelem; ++k) {
    int32_t ncols = 0;
    const int32_t *cols = el.columns(elems[k], &ncols);
    for (int32_t c = 0; c < ncols; ++c) {
      const int col = cols[c];
      if (!marks[col]) continue;
      marks[col] = 0;
      if (!keptrow(r->flags, col, j)) continue;
      if (rows) rows[count] = col;
      ++count;
    }
  }
  if (rows) std::sort(rows, rows + count);
  return count;
}

}  // namespace

int64_t hesscount(kvexecctx *ctx, nlsolvprob *r) {
  elements el;
  if (el.build(ctx, r)) return -1;
  std::memset(r->workvals, 0, static_cast<size_t>(r->ncols) * sizeof(uint32_t));
  int64_t total = 0;
  for (int j = 0; j < r->ncols; ++j) {
    const int64_t n = structurecolumn(ctx, r, el, j, nullptr);
    if (n < 0) return -1;
    total += n;
  }
  return total;
}

bool hessstruct(kvexecctx *ctx, nlsolvprob *r) {
  elements el;
  if (el.build(ctx, r)) return false;
  std::memset(r->workvals, 0, static_cast<size_t>(r->ncols) * sizeof(uint32_t));
  int64_t total = 0;
  for (int j = 0; j < r->ncols; ++j) {
    r->hesscolstart[j] = static_cast<int32_t>(total);
    const int64_t n = structurecolumn(ctx, r, el, j, r->hessrow + total);
    if (n < 0) return false;
    total += n;
  }
  r->hesscolstart[r->ncols] = static_cast<int32_t>(total);
  return true;
}

namespace {

// ---- Column sweeps ----

enum class layout { sparse, lower, upper };

class hesssweep {
 public:
  hesssweep(kvexecctx *ctx, nlsolvprob *r, double *out, const double *point) : r_(r), out_(out), point_(point) {
    pass_ = {ctx, static_cast<double *>(r->workarea), r->workvals, point, &walk_};
    dir_ = r->hessblock;
    tapes_ = nltapesof(r);
  }

  template <layout L>
  int run(double sigma, const double *lambda) {
    if (r_->nhess > 0) std::memset(out_, 0, static_cast<size_t>(r_->nhess) * sizeof(double));
    // Without a Hessian block no function has a nonlinear column: the Hessian is zero.
    if (!dir_ || !r_->nlcolstart || (L == layout::sparse && !r_->hesscolstart)) return 0;
    // A NaN weight counts as nonzero: the caller asked for it.
    if (!(sigma == 0) && objectiveswept(r_) && r_->ncols >= 1)
      if (function<L>(r_->nnl, sigma)) return 1;
    for (int i = 0; lambda && i < r_->nnl; ++i) {
      if constexpr (L == layout::sparse) {
        // A stretch of short taped rows is swept in one call (nltape.h).
        if (tapehessshortrows(tapes_, i, r_->nnl, lambda, pass_.work, point_, out_, &i)) return 1;
        if (i == r_->nnl) break;
      }
      if (lambda[i] != 0 && function<L>(i, lambda[i])) return 1;
    }
    return 0;
  }

 private:
  // Hessian column j of the function times weight, into the work values.
  int column(int f, bool taped, int j, double weight) {
    // Cleared when first needed: rows swept side by side never read it.
    if (!dirclear_) std::memset(dir_, 0, static_cast<size_t>(r_->ncols) * sizeof(double));
    dirclear_ = true;
    dir_[j] = 1.0;
    double tangent = 0.0;
    int code = NLX_OK;
    if (taped) {
      code = tapehessprod(tapes_, f, pass_.work, nullptr, dir_, pass_.grad, weight);
    } else {
      pass_.point = dir_;
      code = hesstan(&pass_, nlfnroot(r_, f), &tangent);
      if (!code) code = hessrev(&pass_, rev_, nlfnroot(r_, f), 0.0, weight);
    }
    dir_[j] = 0.0;
    return code;
  }

  template <layout L>
  int function(int f, double weight) {
    if constexpr (L == layout::sparse) {
      // A short taped function sweeps its columns side by side (nltape.h).
      const int code = tapehessshort(tapes_, f, pass_.work, point_, out_, weight);
      if (code >= 0) return code ? 1 : 0;
    }
    double value = 0.0;
    pass_.point = point_;
    const bool taped = nltaped(tapes_, f);
    if (taped ? tapehessfwd(tapes_, f, pass_.work, point_, &value) : hessfwd(&pass_, nlfnroot(r_, f), &value)) return 1;
    const int32_t *cols = r_->nlcols + r_->nlcolstart[f];
    const int32_t ncols = r_->nlcolstart[f + 1] - r_->nlcolstart[f];
    double *w = r_->workvals;
    const int64_t n = r_->ncols;
    for (int32_t c = 0; c < ncols; ++c) {
      const int j = cols[c];
      if constexpr (L == layout::sparse) {
        const int32_t from = r_->hesscolstart[j], to = r_->hesscolstart[j + 1];
        if (from == to) continue;
        for (int32_t p = from; p < to; ++p) w[r_->hessrow[p]] = 0.0;
        if (column(f, taped, j, weight)) return 1;
        for (int32_t p = from; p < to; ++p) out_[p] += w[r_->hessrow[p]];
      } else {
        for (int32_t k = 0; k < ncols; ++k) w[cols[k]] = 0.0;
        if (column(f, taped, j, weight)) return 1;
        for (int32_t k = 0; k < ncols; ++k) {
          const int64_t row = cols[k];
          if (L == layout::lower && row >= j) out_[j * n - int64_t{j} * (j - 1) / 2 + (row - j)] += w[row];
          if (L == layout::upper && row <= j) out_[upperindex(j, row)] += w[row];
        }
      }
    }
    return 0;
  }

  int64_t upperindex(int64_t j, int64_t k) const {
    if ((r_->flags & 0x30) == 0x30) return j * r_->ncols + k;
    return j * (j + 1) / 2 + k;
  }

  nlsolvprob *r_;
  double *out_;
  const double *point_;
  double *dir_;
  bool dirclear_ = false;  // dir_ all 0, as each column leaves it
  nlpass pass_;
  nlwalkstack walk_;
  nlrevstack rev_;
  nltapes *tapes_ = nullptr;
};

}  // namespace

int hesssparse(kvexecctx *ctx, nlsolvprob *r, double *values, double sigma, const double *lambda, const double *point) {
  return hesssweep(ctx, r, values, point).run<layout::sparse>(sigma, lambda);
}

int hesslower(kvexecctx *ctx, nlsolvprob *r, double *values, double sigma, const double *lambda, const double *point) {
  if (!(r->flags & KVNL_XF_HESS)) return 1;
  return hesssweep(ctx, r, values, point).run<layout::lower>(sigma, lambda);
}

int hessupper(kvexecctx *ctx, nlsolvprob *r, double *values, double sigma, const double *lambda, const double *point) {
  if (!(r->flags & KVNL_XF_HESS)) return 1;
  return hesssweep(ctx, r, values, point).run<layout::upper>(sigma, lambda);
}
