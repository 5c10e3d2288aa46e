// The degree class of a tree, the coefficients of the variables at its linear top, and
// the linear and constant parts hidden in the products of a quadratic row.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "nlclass.h"
#include "nlstack.h"

namespace {

// ---- Degree classes ----

constexpr int kNotPoly = 4;

// Class of a product from the classes of its factors. A constant factor leaves the other class as
// it is, so 0 with 4 still gives 4. Two linear factors give 2, and a linear with a quadratic one
// would be cubic and gives kNotPoly.
int productdegree(int p, int q) {
  if (p > 2) return p;
  if (p == 0) return q;
  if (q == 0) return p;
  return p == 1 && q == 1 ? 2 : kNotPoly;
}

// The NaN test comes first, so even a constant base with a NaN exponent is class 4. An exponent of
// 1 passes on the class of the base, including 4; a quadratic base squared is already beyond
// degree 2.
int powerdegree(int base, double e) {
  if (std::isnan(e)) return kNotPoly;
  if (base == 0) return 0;
  if (e == 1.0) return base;
  return base == 1 && e == 2.0 ? 2 : kNotPoly;
}

// A node whose operands are being classified: the class of its first operand, or the
// running largest class of its summands.
struct dframe {
  const nlnode *n;
  const nlcell *cell;
  // Number of visits so far, which tells which operand comes next and whether `last` already holds
  // an operand's class.
  int state;
  int acc;
};

// The class of a node that has no operands to classify, or -1.
int leafdegree(const nlnode *n) {
  switch (nlkindof(n)) {
    case NL_CONST:
      return 0;
    case NL_TERM:
    case NL_LIN:
      return 1;
    case NL_QUAD:
      return 2;
    case NL_NEG:
    case NL_SUM:
    case NL_PROD:
    case NL_DIV:
    case NL_POWK:
    case NL_NSUM:
      return -1;
    default:
      return kNotPoly;
  }
}

}  // namespace

// A null root is the zero expression and has class 0. When the stack cannot grow the answer is
// kNotPoly, with no message. For (x + 1) * y the sum's frame ends with max(1, 0) = 1, the product
// stores that in acc, y is classified as 1 without a frame, and productdegree(1, 1) gives 2.
int exprdegree(const nlnode *root) {
  if (!root) return 0;
  nlstack<dframe> stack;
  int last = leafdegree(root);
  if (last >= 0) return last;
  if (!stack.push({root, root->a.cell, 0, 0})) return kNotPoly;
  // A node's operand is pushed (or classified at once) in turn; `last` carries the class
  // of the operand finished last back to its parent.
  while (!stack.empty()) {
    // This reference points into the stack, so f must not be used after the pop or the push below.
    dframe &f = stack.top();
    const nlnode *next = nullptr;
    int result = -1;
    switch (nlkindof(f.n)) {
      case NL_NEG:
        if (f.state++ == 0)
          next = f.n->a.node;
        else
          result = last;
        break;
      case NL_POWK:
        if (f.state++ == 0)
          next = f.n->a.node;
        else
          result = powerdegree(last, f.n->b.num);
        break;
      case NL_SUM:
      case NL_PROD:
      case NL_DIV: {
        const int s = f.state++;
        if (s == 0) {
          next = f.n->a.node;
        } else if (s == 1) {
          f.acc = last;
          next = f.n->b.node;
        } else if (nlkindof(f.n) == NL_SUM) {
          result = std::max(f.acc, last) > 2 ? kNotPoly : std::max(f.acc, last);
        } else if (nlkindof(f.n) == NL_PROD) {
          result = productdegree(f.acc, last);
        } else {
          // Only a constant denominator keeps the numerator's class: x / 3 is 1, while 3 / x is 4.
          result = last == 0 && f.acc <= 2 ? f.acc : kNotPoly;
        }
        break;
      }
      default:  // NL_NSUM
        // On the first visit `last` does not belong to a summand yet and must stay out of the
        // maximum.
        if (f.state++ > 0) f.acc = std::max(f.acc, last);
        // One summand above degree 2 settles the class, so the remaining cells are not visited.
        if (f.acc > 2) {
          result = kNotPoly;
        } else if (f.cell) {
          next = f.cell->expr;
          f.cell = f.cell->next;
        } else {
          result = f.acc;
        }
        break;
    }
    if (result >= 0) {
      stack.pop();
      last = result;
      continue;
    }
    // A missing operand counts as constant zero. A leaf's class goes straight into `last` for the
    // parent still on top; -1 means the operand needs a frame of its own.
    last = next ? leafdegree(next) : 0;
    if (last < 0 && !stack.push({next, next->a.cell, 0, 0})) return kNotPoly;
  }
  return last;
}

// ---- The linear top of a tree ----

namespace {

// A nonzero mark also means that the column is already in cols. A variable first met in a
// nonlinear place gets both bits at once, so 3 does not prove that it has a linear term too.
constexpr unsigned char kSeenLinear = 2;
constexpr unsigned char kElsewhere = 1;

struct linwalk {
  kvexecctx *ctx;
  double *coef;
  unsigned char *marks;
  int *cols;
  int *ncols;

  // The variable's column, listed when first seen; -1 for a variable without one.
  int mark(kvmpvar *v, bool linear) {
    // marks and coef are indexed by this number and must reach the highest column among the tree's
    // variables.
    const int col = kvmod_ni()->getvarnum(ctx, v);
    if (col < 0) return -1;
    if (marks[col] == 0) {
      marks[col] = linear ? kSeenLinear : kSeenLinear | kElsewhere;
      cols[(*ncols)++] = col;
    } else if (!linear) {
      marks[col] |= kElsewhere;
    }
    return col;
  }
  void term(kvmpvar *v, double a, bool linear) {
    const int col = mark(v, linear);
    // Coefficients add up over repeated terms: 2x + 3x leaves 5 more in x's column.
    if (col >= 0 && linear) coef[col] += a;
  }
};

// linear stays true only while the path from the root runs through sums; once false, it is false
// for the whole subtree.
struct linjob {
  const nlnode *n;
  bool linear;
};

}  // namespace

int getlinpart_int(kvexecctx *ctx, const nlnode *root, int top, double *coef, unsigned char *marks, int *cols,
                   int *ncols) {
  linwalk w{ctx, coef, marks, cols, ncols};
  nlstack<linjob> todo;
  bool ok = !root || todo.push({root, top != 0});
  while (ok && !todo.empty()) {
    const auto [n, linear] = todo.pop();
    if (!n) continue;
    switch (nlkindof(n)) {
      case NL_CONST:
      case NL_TOKEN:
        break;
      case NL_TERM:
        w.term(n->a.var, n->b.num, linear);
        break;
      case NL_LIN:
        for (auto *c = static_cast<const nlterm *>(n->a.ptr); c; c = c->next) w.term(c->var, c->coef, linear);
        break;
      case NL_PWLIN:
        w.mark(n->a.var, false);
        break;
      case NL_QUAD:
        for (auto *c = static_cast<const nlqterm *>(n->a.ptr); c; c = c->next) {
          w.mark(c->var1, false);
          if (c->var2 != c->var1) w.mark(c->var2, false);
        }
        break;
      case NL_SUM:
        // The right operand is pushed first so that the left one is popped first. The cells of a
        // list are pushed in order and so come off last to first; cols is therefore not sorted.
        ok = todo.push({n->b.node, linear}) && todo.push({n->a.node, linear});
        break;
      case NL_NSUM:
      case NL_FMAX:
      case NL_FMIN: {
        // Sums, maxima and minima share the cell list, but only a sum hands its linear position on
        // to its operands.
        const bool keep = nlkindof(n) == NL_NSUM && linear;
        for (const nlcell *c = n->a.cell; c && ok; c = c->next) ok = todo.push({c->expr, keep});
        break;
      }
      default:
        if (nlclassof(n) == NL_UNARY) {
          ok = todo.push({n->a.node, false});
        } else if (nlclassof(n) == NL_BINARY) {
          ok = todo.push({n->b.node, false}) && todo.push({n->a.node, false});
        } else {
          return nlinternal(ctx, "getlinpart_int");
        }
    }
  }
  return ok ? 0 : nloutofmemory(ctx);
}

int nllinpart(kvexecctx *ctx, const void *root, double *coef, unsigned char *marks, int *cols, int n) {
  int count = 0;
  unsigned char *area = nullptr;
  if (!marks) {
    // A negative n counts by its size, so -5 asks for 5 bytes. Zero still allocates one byte,
    // which leaves a null area to mean failure only.
    const size_t size = static_cast<size_t>(std::max(n, -n));
    area = static_cast<unsigned char *>(kvmod_ni()->ctxalloc(ctx, size ? size : 1, 0));
    if (!area) return 0;
    std::memset(area, 0, size);
    marks = area;
  } else if (n > 0) {
    // A caller's marks are cleared only for a positive n; otherwise columns already marked are not
    // listed again. coef is not cleared in either case, since the walk adds to it.
    std::memset(marks, 0, static_cast<size_t>(n));
  }
  getlinpart_int(ctx, static_cast<const nlnode *>(root), 1, coef, marks, cols, &count);
  if (area) kvmod_ni()->ctxfree(ctx, area);
  return count;
}

// ---- The linear and constant parts of products ----

namespace {

// What a pending job does with its node: the root walker, the accumulating walker, the
// product walker (n times other) and a variable's product (other's constants times f
// go to the variable's column).
enum class qjob { root, accumulate, product, byvar };

// f is the product of all signs, constants and coefficients met on the way down. other is used
// only by product jobs and var only by byvar jobs.
struct qlinjob {
  qjob kind;
  const nlnode *n;
  const nlnode *other;
  kvmpvar *var;
  double f;
};

// Expands products far enough to find their linear and constant parts. For (x + 3) * (2y + 4), x
// becomes a byvar job over 2y + 4 and adds 4 to x's column, while 3 becomes an accumulate job with
// f = 3 and adds 6 to y's column and 12 to the constant. The quadratic 2xy is passed over.
class quadlin {
 public:
  quadlin(kvexecctx *ctx, double *coef) : ctx_(ctx), coef_(coef) {}

  // 0, NLQ_NOTQUAD for a node no walker accepts, NLQ_NOMEM when the stack could not grow.
  int run(const nlnode *top, double *constant) {
    int code = queue({qjob::root, top, nullptr, nullptr, 1.0});
    while (code == 0 && !todo_.empty()) {
      const qlinjob job = todo_.pop();
      // Null stands for zero, so a product also vanishes here once its null factor becomes a job's
      // node.
      if (!job.n) continue;
      switch (job.kind) {
        case qjob::root:
          code = root(job);
          break;
        case qjob::accumulate:
          code = accumulate(job);
          break;
        case qjob::product:
          code = product(job);
          break;
        case qjob::byvar:
          code = byvar(job);
          break;
      }
    }
    // The constant reaches the caller only on success, whereas coef_ is written during the walk
    // and may hold partial sums after a failure.
    if (code == 0) *constant += constant_;
    return code;
  }

 private:
  int queue(const qlinjob &job) { return todo_.push(job) ? 0 : NLQ_NOMEM; }
  // Keeps the job's kind, other and var, so negations and sums can be handled alike in each
  // walker.
  int again(const qlinjob &job, const nlnode *n, double f) { return queue({job.kind, n, job.other, job.var, f}); }
  int cells(const qlinjob &job) {
    for (const nlcell *c = job.n->a.cell; c; c = c->next)
      if (const int code = again(job, c->expr, job.f)) return code;
    return 0;
  }
  int both(const qlinjob &job) {
    const int code = again(job, job.n->a.node, job.f);
    return code ? code : again(job, job.n->b.node, job.f);
  }
  void addcoef(kvmpvar *v, double value) {
    const int col = kvmod_ni()->getvarnum(ctx_, v);
    if (col >= 0) coef_[col] += value;
  }
  // The constant denominator of a division, or 0 when it has none (or it is 0).
  static double divisor(const nlnode *n) {
    const nlnode *d = n->b.node;
    return nliskind(d, NL_CONST) ? d->a.num : 0.0;
  }
  static bool issquare(const nlnode *n) { return nlkindof(n) == NL_POWK && n->b.num == 2.0; }

  int root(const qlinjob &job) {
    const nlnode *n = job.n;
    switch (nlkindof(n)) {
      case NL_CONST:
      case NL_TERM:
      case NL_LIN:
      case NL_QUAD:
        // Terms outside products, squares and divisions are not collected; only what those
        // contribute is added.
        return 0;
      case NL_NEG:
        return again(job, n->a.node, -job.f);
      case NL_SUM:
        return both(job);
      case NL_NSUM:
        return cells(job);
      case NL_PROD:
        return queue({qjob::product, n->a.node, n->b.node, nullptr, job.f});
      case NL_DIV:
        // The numerator is accumulated because root would skip its plain terms: (6x + 4) / 2 adds
        // 3 to x's column and 2 to the constant. A zero divisor fails the test and ends as
        // NLQ_NOTQUAD.
        if (const double d = divisor(n)) return queue({qjob::accumulate, n->a.node, nullptr, nullptr, job.f / d});
        return NLQ_NOTQUAD;
      case NL_POWK:
        // A square is the product of the node with itself: (x + 3)^2 adds 3 to x's column from
        // each side, 6 in all, and 9 to the constant.
        return issquare(n) ? queue({qjob::product, n->a.node, n->a.node, nullptr, job.f}) : NLQ_NOTQUAD;
      default:
        return NLQ_NOTQUAD;
    }
  }

  int accumulate(const qlinjob &job) {
    const nlnode *n = job.n;
    switch (nlkindof(n)) {
      case NL_CONST:
        constant_ += n->a.num * job.f;
        return 0;
      case NL_TERM:
        addcoef(n->a.var, job.f * n->b.num);
        return 0;
      case NL_LIN:
        for (auto *c = static_cast<const nlterm *>(n->a.ptr); c; c = c->next) addcoef(c->var, job.f * c->coef);
        return 0;
      case NL_QUAD:
        return 0;
      default:
        // root requeues sums and negations under job.kind, so their operands come back to
        // accumulate and their leaves are still counted.
        return root(job);  // the same structure; leaves differ only
    }
  }

  // Splits the first factor into constants and single variables, each then applied to the whole of
  // the other factor. The first factor may consist only of constants, linear terms, sums and
  // negations.
  int product(const qlinjob &job) {
    const nlnode *n = job.n;
    switch (nlkindof(n)) {
      case NL_CONST:
        return queue({qjob::accumulate, job.other, nullptr, nullptr, n->a.num * job.f});
      case NL_TERM:
        return queue({qjob::byvar, job.other, nullptr, n->a.var, n->b.num * job.f});
      case NL_LIN:
        for (auto *c = static_cast<const nlterm *>(n->a.ptr); c; c = c->next)
          if (const int code = queue({qjob::byvar, job.other, nullptr, c->var, c->coef * job.f})) return code;
        return 0;
      case NL_NEG:
        return again(job, n->a.node, -job.f);
      case NL_SUM:
        return both(job);
      case NL_NSUM:
        return cells(job);
      default:
        return NLQ_NOTQUAD;
    }
  }

  // Walks the other factor for one variable with coefficient f: only its constants yield linear
  // terms, so 2x times 5 adds 10 to x's column.
  int byvar(const qlinjob &job) {
    const nlnode *n = job.n;
    switch (nlkindof(n)) {
      case NL_CONST:
        addcoef(job.var, job.f * n->a.num);
        return 0;
      case NL_TERM:
      case NL_LIN:
        return 0;  // quadratic terms
      case NL_NEG:
        return again(job, n->a.node, -job.f);
      case NL_SUM:
        return both(job);
      case NL_NSUM:
        return cells(job);
      default:
        return NLQ_NOTQUAD;
    }
  }

  kvexecctx *ctx_;
  double *coef_;
  double constant_ = 0.0;
  nlstack<qlinjob> todo_;
};

}  // namespace

// Both coef and *constant are added to, so the caller sets their starting values.
int getquadlin(kvexecctx *ctx, const nlnode *n, double *coef, double *constant) {
  const int code = quadlin(ctx, coef).run(n, constant);
  if (code == NLQ_NOMEM) nloutofmemory(ctx);
  if (code == NLQ_NOTQUAD) nlinternal(ctx, "getquadlin");
  return code == 0 ? 0 : 1;
}
