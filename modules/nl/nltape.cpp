// The flat tapes of an extracted problem and their sweeps. A tape lists a tree's nodes in
// the reverse of the order in which the tree passes' backward walk reaches them, so that
// the backward sweep, running from the root down the array, hands each variable its
// shares in the walk's order and the sums into the gradient round alike; forward sweeps
// may take any order in which operands come first, and this one has it.
#include "nltape.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "nlpartials.h"
#include "nlsolv.h"

using namespace nlpart;

namespace {

enum : uint8_t { T_CONST, T_TERM, T_LIN, T_LIST, T_UNARY, T_BINARY };
// An operand that is a variable with coefficient 1 is read in place: a or b then holds
// its column. (1 times a value is the value, so the tree's product changes nothing.)
enum : uint8_t { F_ACOL = 1, F_BCOL = 2 };

// One node in 16 bytes: for a term its column (a) and coefficient; for a constant its
// value; for a linear list or an n-ary sum the run [a, a+b) of its terms or cells; for an
// operation its operands' entries or columns (a, b) and its work slot, for one of one
// operand its power's constant (0 for other functions). Numbers are in the tape's
// constants at b.
struct tapeop {
  uint8_t shape;
  uint8_t kind;
  uint8_t flags;
  uint8_t local;  // a short tape's columns among its function's (see numbercolumns)
  uint32_t slot;
  int32_t a;
  int32_t b;
};
static_assert(sizeof(tapeop) == 16);

struct tapelin {
  int32_t col;
  double coef;
};

// Where a short tape's small Hessian matrix is added into the sparse structure.
struct tapepos {
  int32_t out;  // the structure's position
  int32_t h;    // the small matrix's entry
};

struct tapefn {
  int32_t first;
  int32_t count;  // 0: no tape
};

// A node still to put on the tape and where its entry number goes: operand a (0) or b (1)
// of the entry parent, or cell `link` of a list (2).
struct pending {
  const nlnode *n;
  int32_t parent;
  int32_t which;
  int32_t link;
};

// Whether the count entries of a tape come in an order the sweeps can run: every operand
// read from an entry lies below its user, and a list's cells' roots fall from the entry
// just below the list down, so that each cell's entries run from the next cell's root to
// its own. For asserts.
[[maybe_unused]] bool operandsfirst(const tapeop *ops, int32_t count, const int32_t *links) {
  for (int32_t i = 0; i < count; ++i) {
    const tapeop &o = ops[i];
    const bool unary = o.shape == T_UNARY, binary = o.shape == T_BINARY;
    if ((unary || binary) && !(o.flags & F_ACOL) && !(o.a >= 0 && o.a < i)) return false;
    if (binary && !(o.flags & F_BCOL) && !(o.b >= 0 && o.b < i)) return false;
    if (o.shape != T_LIST) continue;
    const int32_t *cell = links + o.a;
    if (o.b > 0 && cell[0] != i - 1) return false;
    for (int32_t c = 1; c < o.b; ++c)
      if (cell[c] < 0 || cell[c] >= cell[c - 1]) return false;
  }
  return true;
}

constexpr bool isunarykind(uint32_t kind) { return kind == NL_NEG || (kind >= NL_POWK && kind <= NL_ACOS); }
bool isbinarykind(uint32_t kind) { return kind == NL_SUM || kind == NL_PROD || kind == NL_DIV || kind == NL_POW; }

class builder {
 public:
  explicit builder(kvexecctx *ctx) : ctx_(ctx) {}

  // Appends the tape of root; false when memory ran out. A tree outside the tape form
  // leaves no entries and a count of 0.
  bool add(const nlnode *root, tapefn *fn) {
    fn->first = static_cast<int32_t>(ops_.size());
    fn->count = 0;
    const size_t links = links_.size(), lins = lins_.size();
    int got = preorder(root);
    if (got < 0) return false;
    // Entries are numbered in 32 bits: a larger problem is walked as trees.
    if (std::max({ops_.size(), links_.size(), lins_.size()}) > INT32_MAX) got = 0;
    if (got == 0) {
      ops_.truncate(static_cast<size_t>(fn->first));
      links_.truncate(links);
      lins_.truncate(lins);
      return true;
    }
    fn->count = static_cast<int32_t>(ops_.size()) - fn->first;
    turn(fn, links);
    assert(operandsfirst(ops_.data() + fn->first, fn->count, links_.data()));
    longest_ = std::max(longest_, fn->count);
    return true;
  }

  nltapes *finish(int nfn, tapefn *fns);
  size_t links() const { return links_count_; }

 private:
  // The nodes in the backward walk's order: 1, 0 when the tree has no tape, -1 when
  // memory ran out.
  int preorder(const nlnode *root) {
    stack_.clear();
    if (!stack_.push({root, -1, 0, 0})) return -1;
    const int32_t first = static_cast<int32_t>(ops_.size());
    while (!stack_.empty()) {
      const pending at = stack_.pop();
      const int32_t index = static_cast<int32_t>(ops_.size()) - first;
      if (at.which == 2)
        links_.data()[at.link] = index;
      else if (at.parent >= 0)
        (at.which == 0 ? ops_.data()[first + at.parent].a : ops_.data()[first + at.parent].b) = index;
      const int got = emit(at.n, index);
      if (got <= 0) return got;
    }
    return 1;
  }

  // Puts node n on the tape as entry index and queues its operands, the one the walk
  // follows first on top: 1, 0 outside the tape form, -1 out of memory.
  int emit(const nlnode *n, int32_t index) {
    tapeop op{T_CONST, 0, 0, 0, 0, 0, 0};  // constant 0 is 0
    if (!n) return ops_.push(op) ? 1 : -1;
    const uint32_t kind = nlkindof(n), cls = nlclassof(n);
    op.kind = static_cast<uint8_t>(kind);
    if (kind == NL_CONST) {
      op.b = constant(n->a.num);
      return op.b >= 0 && ops_.push(op) ? 1 : -1;
    }
    if (kind == NL_TERM) {
      op.shape = T_TERM;
      op.a = varnum_(ctx_, n->a.var);
      if (op.a < 0) return 0;
      op.b = constant(n->b.num);
      return op.b >= 0 && ops_.push(op) ? 1 : -1;
    }
    if (kind == NL_LIN) return linear(n, op);
    if (kind == NL_NSUM && cls == NL_LIST) return cells(n, op, index);
    op.slot = nlslotof(n);
    if (isunarykind(kind) && cls == NL_UNARY) {
      op.shape = T_UNARY;
      op.b = kind == NL_POWK || kind == NL_KPOW ? constant(n->b.num) : 0;
      if (op.b < 0) return -1;
      const int32_t col = unitcolumn(n->a.node);
      if (col >= 0) {
        op.flags = F_ACOL;
        op.a = col;
      }
      if (!ops_.push(op)) return -1;
      return col >= 0 || stack_.push({n->a.node, index, 0, 0}) ? 1 : -1;
    }
    if (!isbinarykind(kind) || cls != NL_BINARY) return 0;
    op.shape = T_BINARY;
    // The walk hands a term in the second operand its share before it follows the first,
    // and a first operand read in place gets its share when the node is reached: so it is
    // read in place only when nothing comes between.
    const nlnode *a = n->a.node, *b = n->b.node;
    const bool termfirst = b && nlkindof(b) == NL_TERM;
    const int32_t bcol = unitcolumn(b);
    const int32_t acol = !termfirst || bcol >= 0 ? unitcolumn(a) : -1;
    if (acol >= 0) op.a = acol;
    if (bcol >= 0) op.b = bcol;
    op.flags = static_cast<uint8_t>((acol >= 0 ? F_ACOL : 0) | (bcol >= 0 ? F_BCOL : 0));
    if (!ops_.push(op)) return -1;
    const pending pa{a, index, 0, 0}, pb{b, index, 1, 0};
    const pending &later = termfirst ? pa : pb, &sooner = termfirst ? pb : pa;
    const bool laterread = termfirst ? acol >= 0 : bcol >= 0, soonerread = termfirst ? bcol >= 0 : acol >= 0;
    if (!laterread && !stack_.push(later)) return -1;
    if (!soonerread && !stack_.push(sooner)) return -1;
    return 1;
  }

  // The column of a variable with coefficient 1, else -1.
  int32_t unitcolumn(const nlnode *n) const {
    if (!n || nlkindof(n) != NL_TERM || n->b.num != 1.0) return -1;
    return varnum_(ctx_, n->a.var);
  }

  // The index of constant k, or -1 out of memory. A repeat of the last constant (the same
  // bits) shares its entry: trees built in a loop repeat their exponents and coefficients.
  int32_t constant(double k) {
    if (consts_.empty() && !consts_.push(0.0)) return -1;
    const int32_t last = static_cast<int32_t>(consts_.size()) - 1;
    if (std::memcmp(&consts_.top(), &k, sizeof k) == 0) return last;
    return consts_.push(k) ? last + 1 : -1;
  }

  int linear(const nlnode *n, tapeop op) {
    op.shape = T_LIN;
    op.a = static_cast<int32_t>(lins_.size());
    for (auto *t = static_cast<const nlterm *>(n->a.ptr); t; t = t->next) {
      const int col = varnum_(ctx_, t->var);
      if (col < 0) return 0;
      if (!lins_.push({col, t->coef})) return -1;
    }
    op.b = static_cast<int32_t>(lins_.size()) - op.a;
    return ops_.push(op) ? 1 : -1;
  }

  // The cells in order, the first on top of the stack.
  int cells(const nlnode *n, tapeop op, int32_t index) {
    op.shape = T_LIST;
    op.a = static_cast<int32_t>(links_.size());
    const size_t base = stack_.size();
    for (const nlcell *c = n->a.cell; c; c = c->next) {
      const int32_t link = static_cast<int32_t>(links_.size());
      if (!links_.push(0) || !stack_.push({c->expr, index, 2, link})) return -1;
    }
    op.b = static_cast<int32_t>(links_.size()) - op.a;
    std::reverse(stack_.data() + base, stack_.data() + stack_.size());
    return ops_.push(op) ? 1 : -1;
  }

  // Reverses the tape of fn so that operands come first, renumbering references.
  void turn(const tapefn *fn, size_t links) {
    tapeop *ops = ops_.data() + fn->first;
    const int32_t last = fn->count - 1;
    std::reverse(ops, ops + fn->count);
    for (int32_t i = 0; i < fn->count; ++i) {
      if (ops[i].shape != T_UNARY && ops[i].shape != T_BINARY) continue;
      if (!(ops[i].flags & F_ACOL)) ops[i].a = last - ops[i].a;
      if (ops[i].shape == T_BINARY && !(ops[i].flags & F_BCOL)) ops[i].b = last - ops[i].b;
    }
    for (size_t l = links; l < links_.size(); ++l) links_.data()[l] = last - links_.data()[l];
  }

  kvexecctx *ctx_;
  const nlvarnumfn varnum_ = nlvarnum();
  nlstack<pending> stack_;
  nlstack<tapeop> ops_;
  nlstack<int32_t> links_;
  nlstack<tapelin> lins_;
  nlstack<double> consts_;
  int32_t longest_ = 0;
  size_t links_count_ = 0;  // the links handed to the tapes
};

}  // namespace

struct nltapes {
  int32_t nfn;
  tapefn *fns;
  tapeop *ops;
  int32_t *links;
  tapelin *lins;
  double *consts;
  double *val, *adj, *tan, *adj2;  // scratch of the sweeps, the longest tape's length each
  int32_t longest;
  // With a sparse Hessian: each function's lane count when it is of the short form (1 to
  // kShortCols; one for a function of no nonlinear column, which the forward sweep alone
  // serves), else 0, and the run of structure positions of each, posstart[f] ..
  // posstart[f + 1].
  int8_t *lanes;
  size_t *posstart;
  tapepos *pos;
  uint8_t *steps;  // beside each entry of a short function: its step (see stepof)
  // Beside the links of a list at a function's root: how many cells from this one on have
  // one form and are swept side by side (see sideform), and the scratch of those sweeps;
  // both null when no list has such cells.
  int32_t *alike;
  double *side;
  // Whether a later pass may read the gradient's partials in the work entries: with a
  // Hessian (a product without a point relies on the last forward sweep).
  bool keepgradient;
};

namespace {

nltapes *builder::finish(int nfn, tapefn *fns) {
  auto *t = static_cast<nltapes *>(std::calloc(1, sizeof(nltapes)));
  const size_t n = static_cast<size_t>(longest_ > 0 ? longest_ : 1);
  auto *scratch = static_cast<double *>(std::malloc(4 * n * sizeof(double)));
  if (!t || !scratch || (consts_.empty() && !consts_.push(0.0))) {
    std::free(t);
    std::free(scratch);
    std::free(fns);
    return nullptr;
  }
  links_count_ = links_.size();
  t->nfn = nfn;
  t->fns = fns;
  t->ops = ops_.detach();
  t->links = links_.detach();
  t->lins = lins_.detach();
  t->consts = consts_.detach();
  t->val = scratch;
  t->adj = scratch + n;
  t->tan = scratch + 2 * n;
  t->adj2 = scratch + 3 * n;
  t->longest = static_cast<int32_t>(n);
  return t;  // the other fields stay null until their forms are found
}

const tapeop *opsof(const nltapes *t, int f) { return t->ops + t->fns[f].first; }
double constantof(const nltapes *t, const tapeop &o) { return o.shape == T_UNARY ? t->consts[o.b] : 0.0; }

// Scratch of a span: entry i's value or adjoint at i - from.
struct scratch {
  double *v;
  int32_t from;
  double &operator[](int32_t i) const { return v[i - from]; }
};

double operanda(const tapeop &o, const double *x, scratch v) { return o.flags & F_ACOL ? x[o.a] : v[o.a]; }
double operandb(const tapeop &o, const double *x, scratch v) { return o.flags & F_BCOL ? x[o.b] : v[o.b]; }

// Hands operand a (b) of o its adjoint: into the gradient when it is read in place.
void toa(const tapeop &o, scratch adj, double *grad, double d) {
  if (o.flags & F_ACOL)
    grad[o.a] += d;
  else
    adj[o.a] = d;
}
void tob(const tapeop &o, scratch adj, double *grad, double d) {
  if (o.flags & F_BCOL)
    grad[o.b] += d;
  else
    adj[o.b] = d;
}

// The same for the second-order sweep: a variable read in place takes the second-order
// adjoint t; an entry keeps both.
void toa2(const tapeop &o, scratch tt, scratch ww, double *grad, double t, double w) {
  if (o.flags & F_ACOL) {
    grad[o.a] += t;
  } else {
    tt[o.a] = t;
    ww[o.a] = w;
  }
}
void tob2(const tapeop &o, scratch tt, scratch ww, double *grad, double t, double w) {
  if (o.flags & F_BCOL) {
    grad[o.b] += t;
  } else {
    tt[o.b] = t;
    ww[o.b] = w;
  }
}

// Entries from..to of a tape, to being the root of the part swept: the whole tape, or one
// cell of a list at its root. Scratch entries are numbered from `from`.
struct span {
  const tapeop *ops;
  int32_t from, to;
};

span whole(const nltapes *t, int f) { return {opsof(t, f), 0, t->fns[f].count - 1}; }

// Whether span s of function f fits the sweeps' scratch, which numbers its entries from
// s.from: not empty, within the tape. For asserts.
[[maybe_unused]] bool fitsscratch(const nltapes *t, int f, span s) {
  return s.from >= 0 && s.from <= s.to && s.to < t->fns[f].count && s.to - s.from < t->longest;
}

// The cells of a list at the root of f, or null. Each cell's entries run from the entry
// after the next cell's root to its own root: the tape holds the last cell first.
const tapeop *rootlist(const nltapes *t, int f) {
  const tapeop &root = opsof(t, f)[t->fns[f].count - 1];
  return root.shape == T_LIST && root.b > 0 ? &root : nullptr;
}
span cellspan(const nltapes *t, int f, const tapeop &list, int32_t c) {
  const int32_t *l = t->links + list.a;
  const span s{opsof(t, f), c + 1 < list.b ? l[c + 1] + 1 : 0, l[c]};
  assert(fitsscratch(t, f, s));
  return s;
}

// The forward sweep: leaves from the point (or, for tangents, the direction; constants
// then count 0), lists summed in cell order from their first cell, operations by op.
template <bool Tangent, class Op>
int forward(const nltapes *t, span s, const double *x, Op &&op, double *values, double *out) {
  const scratch v{values, s.from};
  // The runs of a list go down the tape while each is swept up it, against the direction
  // that the processor's prefetching follows: the sweep fetches the entries as far below
  // the run as it is long, a cache line of four entries at a time, for the next run.
  const int32_t length = s.to - s.from + 1;
  for (int32_t i = s.from; i <= s.to; ++i) {
    const tapeop &o = s.ops[i];
    if (i % 4 == 0 && i >= length) __builtin_prefetch(s.ops + (i - length));
    switch (o.shape) {
      case T_CONST:
        v[i] = Tangent ? 0.0 : t->consts[o.b];
        break;
      case T_TERM:
        v[i] = Tangent ? x[o.a] * t->consts[o.b] : t->consts[o.b] * x[o.a];
        break;
      case T_LIN: {
        double sum = 0.0;
        for (const tapelin *c = t->lins + o.a, *end = c + o.b; c < end; ++c)
          sum += Tangent ? x[c->col] * c->coef : c->coef * x[c->col];
        v[i] = sum;
        break;
      }
      case T_LIST: {
        const int32_t *l = t->links + o.a;
        double acc = o.b ? v[l[0]] : 0.0;
        for (int32_t c = 1; c < o.b; ++c) acc = acc + v[l[c]];
        v[i] = acc;
        break;
      }
      case T_UNARY:
        if (const int code = op(o, operanda(o, x, v), 0.0, &v[i])) return code;
        break;
      default:
        if (const int code = op(o, operanda(o, x, v), operandb(o, x, v), &v[i])) return code;
        break;
    }
  }
  *out = v[s.to];
  return NLX_OK;
}

// The value and the partials of operation o (nlgradop, nlhessop), the commonest kinds'
// arithmetic compiled for its kind: in a sweep that inlines it (flatten), without the
// general switches of the value and of the partials, which cost as much as that
// arithmetic.
template <bool Hess>
int opbykind(const nltapes *t, const tapeop &o, double a, double b, double *v, double *w) {
  switch (o.kind) {
    case NL_PROD:
      return partialop<Hess>(NL_PROD, 0.0, a, b, v, w);
    case NL_SUM:
      return partialop<Hess>(NL_SUM, 0.0, a, b, v, w);
    case NL_NEG:
      return partialop<Hess>(NL_NEG, 0.0, a, b, v, w);
    case NL_SIN:
      return partialop<Hess>(NL_SIN, 0.0, a, b, v, w);
    case NL_COS:
      return partialop<Hess>(NL_COS, 0.0, a, b, v, w);
    case NL_POWK:
      return partialop<Hess>(NL_POWK, t->consts[o.b], a, b, v, w);
    default:
      return partialop<Hess>(o.kind, constantof(t, o), a, b, v, w);
  }
}

[[gnu::flatten]] int gradforward(const nltapes *t, span s, double *work, const double *point, double *value) {
  auto op = [t, work](const tapeop &o, double a, double b, double *v) {
    return opbykind<false>(t, o, a, b, v, work + o.slot);
  };
  return forward<false>(t, s, point, op, t->val, value);
}

[[gnu::flatten]] int hessforward(const nltapes *t, span s, double *work, const double *point, double *value) {
  auto op = [t, work](const tapeop &o, double a, double b, double *v) {
    return opbykind<true>(t, o, a, b, v, work + o.slot);
  };
  return forward<false>(t, s, point, op, t->val, value);
}

// One operation's entry of hessforwardtan: its value and partials, then its tangent from
// them. The commonest kinds are compiled for their kind (Kind; 0 for the others): the
// switches of the value, the partials and the tangent fold away.
template <uint32_t Kind>
int fusedop(const nltapes *t, const tapeop &o, double *work, const double *point, const double *dir, scratch v,
            scratch tn, int32_t i) {
  const uint32_t kind = Kind ? Kind : o.kind;
  double *w = work + o.slot;
  const double k = kind == NL_POWK ? t->consts[o.b] : Kind ? 0.0 : constantof(t, o);
  if (Kind ? isunarykind(Kind) : o.shape == T_UNARY) {
    if (const int code = partialop<true>(kind, k, operanda(o, point, v), 0.0, &v[i], w)) return code;
    return nltanunary(kind, operanda(o, dir, tn), w, &tn[i]);
  }
  if (const int code = partialop<true>(kind, k, operanda(o, point, v), operandb(o, point, v), &v[i], w)) return code;
  return nltanbinary(kind, operanda(o, dir, tn), operandb(o, dir, tn), w, &tn[i]);
}

// hessforward and tangents in one sweep, each entry's value and partials followed by its
// tangent, with the arithmetic of both sweeps: one pass over the entries instead of two.
[[gnu::flatten]] int hessforwardtan(const nltapes *t, span s, double *work, const double *point, const double *dir) {
  const scratch v{t->val, s.from}, tn{t->tan, s.from};
  const int32_t length = s.to - s.from + 1;
  for (int32_t i = s.from; i <= s.to; ++i) {
    const tapeop &o = s.ops[i];
    if (i % 4 == 0 && i >= length) __builtin_prefetch(s.ops + (i - length));
    int code = NLX_OK;
    switch (o.shape) {
      case T_CONST:
        v[i] = t->consts[o.b];
        tn[i] = 0.0;
        break;
      case T_TERM:
        v[i] = t->consts[o.b] * point[o.a];
        tn[i] = dir[o.a] * t->consts[o.b];
        break;
      case T_LIN: {
        double sum = 0.0, tsum = 0.0;
        for (const tapelin *c = t->lins + o.a, *end = c + o.b; c < end; ++c) {
          sum += c->coef * point[c->col];
          tsum += dir[c->col] * c->coef;
        }
        v[i] = sum;
        tn[i] = tsum;
        break;
      }
      case T_LIST: {
        const int32_t *l = t->links + o.a;
        double acc = o.b ? v[l[0]] : 0.0, tacc = o.b ? tn[l[0]] : 0.0;
        for (int32_t c = 1; c < o.b; ++c) {
          acc = acc + v[l[c]];
          tacc = tacc + tn[l[c]];
        }
        v[i] = acc;
        tn[i] = tacc;
        break;
      }
      default:
        switch (o.kind) {
          case NL_PROD:
            code = fusedop<NL_PROD>(t, o, work, point, dir, v, tn, i);
            break;
          case NL_SUM:
            code = fusedop<NL_SUM>(t, o, work, point, dir, v, tn, i);
            break;
          case NL_NEG:
            code = fusedop<NL_NEG>(t, o, work, point, dir, v, tn, i);
            break;
          case NL_SIN:
            code = fusedop<NL_SIN>(t, o, work, point, dir, v, tn, i);
            break;
          case NL_COS:
            code = fusedop<NL_COS>(t, o, work, point, dir, v, tn, i);
            break;
          case NL_POWK:
            code = fusedop<NL_POWK>(t, o, work, point, dir, v, tn, i);
            break;
          default:
            code = fusedop<0>(t, o, work, point, dir, v, tn, i);
            break;
        }
        break;
    }
    if (code) return code;
  }
  return NLX_OK;
}

int tangents(const nltapes *t, span s, double *work, const double *dir, double *tangent) {
  auto op = [work](const tapeop &o, double ta, double tb, double *v) {
    return o.shape == T_UNARY ? nltanunary(o.kind, ta, work + o.slot, v)
                              : nltanbinary(o.kind, ta, tb, work + o.slot, v);
  };
  return forward<true>(t, s, dir, op, t->tan, tangent);
}

void gradreverse(const nltapes *t, span s, const double *work, double *grad, double factor) {
  const scratch adj{t->adj, s.from};
  adj[s.to] = factor;
  for (int32_t i = s.to; i >= s.from; --i) {
    const tapeop &o = s.ops[i];
    const double a = adj[i];
    switch (o.shape) {
      case T_TERM:
        grad[o.a] += a * t->consts[o.b];
        break;
      case T_LIN:
        for (const tapelin *c = t->lins + o.a, *end = c + o.b; c < end; ++c) grad[c->col] += a * c->coef;
        break;
      case T_LIST:
        for (const int32_t *l = t->links + o.a, *end = l + o.b; l < end; ++l) adj[*l] = a;
        break;
      case T_UNARY:
        toa(o, adj, grad, o.kind == NL_NEG ? -a : a * work[o.slot]);
        break;
      case T_BINARY:
        if (o.kind == NL_SUM) {
          tob(o, adj, grad, a);
          toa(o, adj, grad, a);
        } else {
          tob(o, adj, grad, a * work[o.slot + 1]);
          toa(o, adj, grad, a * work[o.slot]);
        }
        break;
      default:  // constants give nothing
        break;
    }
  }
}

void hessreverse(const nltapes *t, span s, const double *work, double *grad, double t0, double w0) {
  const scratch tt{t->adj2, s.from}, ww{t->adj, s.from};
  tt[s.to] = t0;
  ww[s.to] = w0;
  for (int32_t i = s.to; i >= s.from; --i) {
    const tapeop &o = s.ops[i];
    const double ti = tt[i], wi = ww[i];
    switch (o.shape) {
      case T_TERM:
        grad[o.a] += ti * t->consts[o.b];
        break;
      case T_LIN:
        for (const tapelin *c = t->lins + o.a, *end = c + o.b; c < end; ++c) grad[c->col] += ti * c->coef;
        break;
      case T_LIST:
        for (const int32_t *l = t->links + o.a, *end = l + o.b; l < end; ++l) {
          tt[*l] = ti;
          ww[*l] = wi;
        }
        break;
      case T_UNARY:
        if (o.kind == NL_NEG) {
          toa2(o, tt, ww, grad, -ti, -wi);
        } else {
          const nladjoints j = nlunaryadjoints(o.kind, work + o.slot, ti, wi);
          toa2(o, tt, ww, grad, j.ta, j.wa);
        }
        break;
      case T_BINARY:
        if (o.kind == NL_SUM) {
          tob2(o, tt, ww, grad, ti, wi);
          toa2(o, tt, ww, grad, ti, wi);
        } else {
          const nladjoints j = nlbinaryadjoints(o.kind, work + o.slot, ti, wi);
          tob2(o, tt, ww, grad, j.tb, j.wb);
          toa2(o, tt, ww, grad, j.ta, j.wa);
        }
        break;
      default:
        break;
    }
  }
}

// A list at the root hands each cell the root's adjoints unchanged, so a run of cells is
// swept backward right after its forward sweep, while its entries are still in the cache,
// each cell's root seeded with the root's adjoints; the variables receive their shares in
// the same order, and the cells' values are summed in the same order as a whole sweep
// would. Runs of about kRunOps entries pay each sweep's set-up once per run.
constexpr int32_t kRunOps = 512;

// Cells of one form side by side (below): at least kSideMin alike cells from cell c of
// the list at the root.
constexpr int32_t kSideMin = 4;
bool sidebyside(const nltapes *t, const tapeop &list, int32_t c) {
  return t->alike && t->alike[list.a + c] >= kSideMin;
}

// The cells c .. *last of list as one span, ending before cells swept side by side.
span cellrun(const nltapes *t, int f, const tapeop &list, int32_t c, int32_t *last) {
  const int32_t top = cellspan(t, f, list, c).to;
  int32_t end = c;
  while (end + 1 < list.b && top - cellspan(t, f, list, end + 1).from < kRunOps && !sidebyside(t, list, end + 1)) ++end;
  *last = end;
  const span s{opsof(t, f), cellspan(t, f, list, end).from, top};
  assert(fitsscratch(t, f, s));
  return s;
}

void seedcells(const nltapes *t, const tapeop &list, int32_t c, int32_t last, scratch s, double value) {
  for (int32_t k = c; k <= last; ++k) s[t->links[list.a + k]] = value;
}

// ---- Cells of one form side by side ----

// A sum at the root is often many cells of one form (the same operations on other
// variables, with other constants). Such cells are swept side by side, kSideCells at a
// time: each entry of the form once for every cell, so that one dispatch on its kind
// serves them all, instead of one per entry of every cell. Each cell's arithmetic is the
// sweeps' own, on its own entries (columns, constants, work slots); what the cells hand
// their variables is kept per cell and added afterwards cell by cell in the order of the
// backward sweep, and their values are summed in cell order, so the bits are the sweeps'.
constexpr int32_t kFormOps = 16;
constexpr int32_t kSideCells = 32;
constexpr size_t kSideBlock = size_t{kFormOps} * kSideCells;  // one scratch array
// Four arrays, the shares, the partials and a spare row.
constexpr size_t kSideScratch = 8 * kSideBlock + kSideCells;

// Whether a cell of entries from .. to can be swept side by side: operations and leaves
// of one column or none.
bool sideform(const tapeop *ops, int32_t from, int32_t to) {
  if (to - from + 1 > kFormOps) return false;
  for (int32_t i = from; i <= to; ++i)
    if (ops[i].shape == T_LIN || ops[i].shape == T_LIST) return false;
  return true;
}

// Whether the cells at x and y (len entries each) have one form: the same kinds, and
// operands read from the same entries of each cell or in place.
bool sameform(const tapeop *ops, int32_t x, int32_t y, int32_t len) {
  for (int32_t j = 0; j < len; ++j) {
    const tapeop &p = ops[x + j], &q = ops[y + j];
    if (p.shape != q.shape || p.kind != q.kind || p.flags != q.flags) return false;
    const bool op = p.shape == T_UNARY || p.shape == T_BINARY;
    if (op && !(p.flags & F_ACOL) && p.a - x != q.a - y) return false;
    if (p.shape == T_BINARY && !(p.flags & F_BCOL) && p.b - x != q.b - y) return false;
  }
  return true;
}

// For each cell of the list at the root of f, the number of cells from it on of its form
// into alike (beside the list's links): 0 for a cell not swept side by side. Whether
// any run reaches kSideMin.
bool countalike(nltapes *t, int f, int32_t *alike) {
  const tapeop *ops = opsof(t, f);
  const tapeop *list = rootlist(t, f);
  if (!list) return false;
  bool any = false;
  for (int32_t c = list->b - 1; c >= 0; --c) {
    const span s = cellspan(t, f, *list, c);
    const int32_t len = s.to - s.from + 1;
    int32_t &n = alike[list->a + c];
    n = sideform(ops, s.from, s.to) ? 1 : 0;
    if (n && c + 1 < list->b && alike[list->a + c + 1] > 0) {
      const span next = cellspan(t, f, *list, c + 1);
      if (next.to - next.from + 1 == len && sameform(ops, s.from, next.from, len)) n += alike[list->a + c + 1];
    }
    any = any || n >= kSideMin;
  }
  return any;
}

// The side-by-side forms of the lists at the functions' roots: false when memory ran out.
bool sideforms(nltapes *t, size_t nlinks) {
  if (nlinks == 0) return true;
  auto *alike = static_cast<int32_t *>(std::calloc(nlinks, sizeof(int32_t)));
  if (!alike) return false;
  bool any = false;
  for (int f = 0; f < t->nfn; ++f)
    if (nltaped(t, f) && countalike(t, f, alike)) any = true;
  if (!any) {
    std::free(alike);
    return true;
  }
  t->side = static_cast<double *>(std::malloc(kSideScratch * sizeof(double)));
  if (!t->side) return std::free(alike), false;
  t->alike = alike;
  return true;
}

// count alike cells from cell `first` on (at most kSideCells), each len entries, the
// first cell's entries from `top` on, the next ones below. Scratch arrays hold entry j
// of cell k at j * kSideCells + k.
class sidecells {
 public:
  sidecells(const nltapes *t, const tapeop *ops, int32_t top, int32_t len, int32_t first, int32_t count)
      : t_(t), ops_(ops), top_(top), len_(len), first_(first), count_(count) {
    assert(len > 0 && len <= kFormOps && count > 0 && count <= kSideCells);
    double *s = t->side;
    v_ = s;
    tan_ = s + kSideBlock;
    adj_ = s + 2 * kSideBlock;
    adj2_ = s + 3 * kSideBlock;
    shares_ = s + 4 * kSideBlock;
    partials_ = s + 6 * kSideBlock;
    spare_ = s + 8 * kSideBlock;
    listshares();
  }

  // gradforward of the cells, their values added to *sum in cell order (the first cell of
  // the list starts it), then gradreverse with the cells' roots at factor.
  [[gnu::flatten]] int gradient(double *work, const double *x, double *grad, double factor, double *sum) {
    // Partials no later pass reads stay in the scratch.
    keep_ = t_->keepgradient;
    for (int32_t j = 0; j < len_; ++j)
      if (const int code = forwardentry<false>(j, work, x, nullptr)) return code;
    const double *root = row(v_, len_ - 1);
    for (int32_t k = 0; k < count_; ++k) *sum = first_ + k == 0 ? root[k] : *sum + root[k];
    std::fill_n(row(adj_, len_ - 1), count_, factor);
    for (int32_t j = len_ - 1; j >= 0; --j) gradentry(j, work);
    addshares(grad);
    return NLX_OK;
  }

  // hessforwardtan of the cells, then hessreverse with the cells' roots at (0, factor).
  [[gnu::flatten]] int hessprod(double *work, const double *x, const double *dir, double *grad, double factor) {
    keep_ = true;
    for (int32_t j = 0; j < len_; ++j)
      if (const int code = forwardentry<true>(j, work, x, dir)) return code;
    std::fill_n(row(adj2_, len_ - 1), count_, 0.0);
    std::fill_n(row(adj_, len_ - 1), count_, factor);
    for (int32_t j = len_ - 1; j >= 0; --j) hessentry(j, work);
    addshares(grad);
    return NLX_OK;
  }

 private:
  const tapeop &at(int32_t k, int32_t j) const { return ops_[top_ - k * len_ + j]; }
  const tapeop &form(int32_t j) const { return ops_[top_ + j]; }
  double *row(double *a, int32_t j) const { return a + static_cast<size_t>(j) * kSideCells; }
  // The cell's entry that operand a (b) of form entry j reads, when not in place.
  int32_t entrya(int32_t j) const { return form(j).a - top_; }
  int32_t entryb(int32_t j) const { return form(j).b - top_; }
  // The partials of entry j of cell k: its work entries, or the scratch's.
  double *partials(const double *work, int32_t k, int32_t j) const {
    return keep_ ? const_cast<double *>(work) + at(k, j).slot
                 : partials_ + 2 * (static_cast<size_t>(j) * kSideCells + k);
  }

  // The columns the cells' entries hand shares to, in the backward sweep's order: from the
  // root down, a binary entry's second operand before its first.
  void listshares() {
    nshares_ = 0;
    for (int32_t j = len_ - 1; j >= 0; --j) {
      const tapeop &o = form(j);
      sharea_[j] = shareb_[j] = -1;
      if (o.shape == T_BINARY && (o.flags & F_BCOL)) addshare(j, 1, &shareb_[j]);
      if (o.shape == T_TERM || ((o.shape == T_UNARY || o.shape == T_BINARY) && (o.flags & F_ACOL)))
        addshare(j, 0, &sharea_[j]);
    }
  }
  void addshare(int32_t j, int32_t operand, int32_t *index) {
    *index = nshares_;
    shareentry_[nshares_] = j;
    shareoperand_[nshares_] = operand;
    ++nshares_;
  }
  void addshares(double *grad) const {
    for (int32_t k = 0; k < count_; ++k)
      for (int32_t r = 0; r < nshares_; ++r) {
        const tapeop &o = at(k, shareentry_[r]);
        grad[shareoperand_[r] ? o.b : o.a] += shares_[static_cast<size_t>(r) * kSideCells + k];
      }
  }

  // Entry j of every cell: its value and partials (and with Tangent its tangent along
  // dir), as gradforward (hessforwardtan) computes them.
  template <bool Tangent>
  int forwardentry(int32_t j, double *work, const double *x, const double *dir) {
    const tapeop &o = form(j);
    double *v = row(v_, j), *tn = row(tan_, j);
    switch (o.shape) {
      case T_CONST:
        for (int32_t k = 0; k < count_; ++k) {
          v[k] = t_->consts[at(k, j).b];
          if (Tangent) tn[k] = 0.0;
        }
        return NLX_OK;
      case T_TERM:
        for (int32_t k = 0; k < count_; ++k) {
          const tapeop &e = at(k, j);
          v[k] = t_->consts[e.b] * x[e.a];
          if (Tangent) tn[k] = dir[e.a] * t_->consts[e.b];
        }
        return NLX_OK;
      default:
        switch (o.kind) {
          case NL_PROD:
            return operation<Tangent, NL_PROD>(j, work, x, dir);
          case NL_SUM:
            return operation<Tangent, NL_SUM>(j, work, x, dir);
          case NL_NEG:
            return operation<Tangent, NL_NEG>(j, work, x, dir);
          case NL_SIN:
            return operation<Tangent, NL_SIN>(j, work, x, dir);
          case NL_COS:
            return operation<Tangent, NL_COS>(j, work, x, dir);
          case NL_POWK:
            return operation<Tangent, NL_POWK>(j, work, x, dir);
          default:
            return operation<Tangent, 0>(j, work, x, dir);
        }
    }
  }

  // An operation of the form, compiled for its kind (Kind; 0 for the others).
  template <bool Tangent, uint32_t Kind>
  int operation(int32_t j, double *work, const double *x, const double *dir) {
    const tapeop &o = form(j);
    const uint32_t kind = Kind ? Kind : o.kind;
    const bool unary = o.shape == T_UNARY, incola = o.flags & F_ACOL, incolb = o.flags & F_BCOL;
    const double *va = incola ? nullptr : row(v_, entrya(j)), *ta = incola ? nullptr : row(tan_, entrya(j));
    const double *vb = unary || incolb ? nullptr : row(v_, entryb(j));
    const double *tb = unary || incolb ? nullptr : row(tan_, entryb(j));
    double *v = row(v_, j), *tn = row(tan_, j);
    for (int32_t k = 0; k < count_; ++k) {
      const tapeop &e = at(k, j);
      double *w = partials(work, k, j);
      const double k0 = kind == NL_POWK || (!Kind && unary) ? t_->consts[e.b] : 0.0;
      const double a = incola ? x[e.a] : va[k];
      if (Kind == NL_POWK && k0 == 2.0) {  // squares are common: their arithmetic compiled apart
        if (const int code = partialop<Tangent>(NL_POWK, 2.0, a, 0.0, &v[k], w)) return code;
        if (Tangent) nltanunary(NL_POWK, incola ? dir[e.a] : ta[k], w, &tn[k]);
        continue;
      }
      if (unary) {
        if (const int code = partialop<Tangent>(kind, k0, a, 0.0, &v[k], w)) return code;
        if (Tangent) nltanunary(kind, incola ? dir[e.a] : ta[k], w, &tn[k]);
        continue;
      }
      const double b = incolb ? x[e.b] : vb[k];
      if (const int code = partialop<Tangent>(kind, k0, a, b, &v[k], w)) return code;
      if (Tangent)
        if (const int code = nltanbinary(kind, incola ? dir[e.a] : ta[k], incolb ? dir[e.b] : tb[k], w, &tn[k]))
          return code;
    }
    return NLX_OK;
  }

  // Where operand a (b) of entry j of the cells takes its adjoints: the rows of its
  // column's shares (the second-order sweep hands a column only t; its w goes to the
  // spare row), or of its entry's adjoints.
  struct sink {
    double *t, *w;
  };
  double *sharerow(int32_t r) const { return shares_ + static_cast<size_t>(r) * kSideCells; }
  sink sinkof(int32_t share, int32_t entry) const {
    if (share >= 0) return {sharerow(share), spare_};
    return {row(adj2_, entry), row(adj_, entry)};
  }
  sink sinka(int32_t j) const { return sinkof(sharea_[j], entrya(j)); }
  sink sinkb(int32_t j) const { return sinkof(shareb_[j], entryb(j)); }
  // The first-order sweep's: a column's shares, or the entry's adjoints.
  double *gradsinka(int32_t j) const { return sharea_[j] >= 0 ? sharerow(sharea_[j]) : row(adj_, entrya(j)); }
  double *gradsinkb(int32_t j) const { return shareb_[j] >= 0 ? sharerow(shareb_[j]) : row(adj_, entryb(j)); }

  // gradreverse's step at entry j of every cell.
  void gradentry(int32_t j, const double *work) {
    const tapeop &o = form(j);
    const double *adj = row(adj_, j);
    switch (o.shape) {
      case T_TERM: {
        double *to = sharerow(sharea_[j]);
        for (int32_t k = 0; k < count_; ++k) to[k] = adj[k] * t_->consts[at(k, j).b];
        break;
      }
      case T_UNARY: {
        double *to = gradsinka(j);
        if (o.kind == NL_NEG)
          for (int32_t k = 0; k < count_; ++k) to[k] = -adj[k];
        else
          for (int32_t k = 0; k < count_; ++k) to[k] = adj[k] * partials(work, k, j)[0];
        break;
      }
      case T_BINARY: {
        double *toa = gradsinka(j), *tob = gradsinkb(j);
        if (o.kind == NL_SUM) {
          for (int32_t k = 0; k < count_; ++k) tob[k] = toa[k] = adj[k];
          break;
        }
        for (int32_t k = 0; k < count_; ++k) {
          const double *w = partials(work, k, j);
          tob[k] = adj[k] * w[1];
          toa[k] = adj[k] * w[0];
        }
        break;
      }
      default:  // constants give nothing
        break;
    }
  }

  // hessreverse's step at entry j of every cell, its commonest kinds compiled apart.
  void hessentry(int32_t j, const double *work) {
    const tapeop &o = form(j);
    switch (o.shape) {
      case T_TERM: {
        const double *tt = row(adj2_, j);
        double *to = sharerow(sharea_[j]);
        for (int32_t k = 0; k < count_; ++k) to[k] = tt[k] * t_->consts[at(k, j).b];
        break;
      }
      case T_UNARY:
        switch (o.kind) {
          case NL_NEG:
            return hessunary<NL_NEG>(j, work);
          case NL_SIN:
            return hessunary<NL_SIN>(j, work);
          case NL_COS:
            return hessunary<NL_COS>(j, work);
          case NL_POWK:
            return hessunary<NL_POWK>(j, work);
          default:
            return hessunary<0>(j, work);
        }
      case T_BINARY:
        switch (o.kind) {
          case NL_SUM:
            return hessbinary<NL_SUM>(j, work);
          case NL_PROD:
            return hessbinary<NL_PROD>(j, work);
          default:
            return hessbinary<0>(j, work);
        }
      default:
        break;
    }
  }

  template <uint32_t Kind>
  void hessunary(int32_t j, const double *work) {
    const uint32_t kind = Kind ? Kind : form(j).kind;
    const double *tt = row(adj2_, j), *ww = row(adj_, j);
    const sink a = sinka(j);
    for (int32_t k = 0; k < count_; ++k) {
      if (kind == NL_NEG) {
        a.t[k] = -tt[k];
        a.w[k] = -ww[k];
        continue;
      }
      const nladjoints r = nlunaryadjoints(kind, work + at(k, j).slot, tt[k], ww[k]);
      a.t[k] = r.ta;
      a.w[k] = r.wa;
    }
  }

  template <uint32_t Kind>
  void hessbinary(int32_t j, const double *work) {
    const uint32_t kind = Kind ? Kind : form(j).kind;
    const double *tt = row(adj2_, j), *ww = row(adj_, j);
    const sink a = sinka(j), b = sinkb(j);
    for (int32_t k = 0; k < count_; ++k) {
      if (kind == NL_SUM) {
        b.t[k] = tt[k];
        b.w[k] = ww[k];
        a.t[k] = tt[k];
        a.w[k] = ww[k];
        continue;
      }
      const nladjoints r = nlbinaryadjoints(kind, work + at(k, j).slot, tt[k], ww[k]);
      b.t[k] = r.tb;
      b.w[k] = r.wb;
      a.t[k] = r.ta;
      a.w[k] = r.wa;
    }
  }

  const nltapes *t_;
  const tapeop *ops_;
  int32_t top_, len_, first_, count_;
  double *v_, *tan_, *adj_, *adj2_, *shares_;
  double *partials_;  // the gradient's first partials of entry j of cell k at 2 * (j * kSideCells + k)
  double *spare_;     // what no sweep reads
  int32_t sharea_[kFormOps], shareb_[kFormOps];
  int32_t shareentry_[2 * kFormOps], shareoperand_[2 * kFormOps];
  int32_t nshares_ = 0;
  bool keep_ = true;  // partials into the work entries
};

// The alike cells from cell c of the list at the root of f, at most kSideCells of them;
// *last: the last of them, as cellrun gives it.
sidecells sidegroup(const nltapes *t, int f, const tapeop &list, int32_t c, int32_t *last) {
  const int32_t count = std::min(t->alike[list.a + c], kSideCells);
  const span s = cellspan(t, f, list, c);
  *last = c + count - 1;
  return {t, opsof(t, f), s.from, s.to - s.from + 1, c, count};
}

// A short tape of a function with few nonlinear columns, every column it reads (in place
// or by a term) one of them, sweeps its sparse Hessian columns side by side into a small
// matrix, with no direction array and no gradient over all columns: per call and per
// column set-up outweighs the arithmetic of such rows. Its form is found once, when the
// tapes are built after the Hessian's structure: each entry's columns numbered among the
// function's (in the entry's `local` byte), and the structure positions that the small
// matrix is added at.
constexpr int32_t kShortOps = 32;
constexpr int32_t kShortCols = 8;
constexpr uint8_t kNoLocal = 0xF;

uint8_t localindex(const int32_t *cols, int32_t ncols, int32_t col) {
  for (int32_t c = 0; c < ncols; ++c)
    if (cols[c] == col) return static_cast<uint8_t>(c);
  return kNoLocal;
}
bool readsacolumn(const tapeop &o) { return o.shape == T_TERM || (o.flags & F_ACOL); }
bool readsbcolumn(const tapeop &o) { return o.shape == T_BINARY && (o.flags & F_BCOL); }

// Numbers the columns that the entries read among cols, into their local bytes (operand a
// in the low half): false, and nothing numbered, when the tape is not of the short form.
bool numbercolumns(tapeop *ops, int32_t count, const int32_t *cols, int32_t ncols) {
  if (count > kShortOps || ncols > kShortCols) return false;
  for (int32_t i = 0; i < count; ++i) {
    const tapeop &o = ops[i];
    if (o.shape == T_LIST || o.shape == T_LIN) return false;
    if (readsacolumn(o) && localindex(cols, ncols, o.a) == kNoLocal) return false;
    if (readsbcolumn(o) && localindex(cols, ncols, o.b) == kNoLocal) return false;
  }
  for (int32_t i = 0; i < count; ++i) {
    tapeop &o = ops[i];
    const uint8_t a = readsacolumn(o) ? localindex(cols, ncols, o.a) : 0;
    const uint8_t b = readsbcolumn(o) ? localindex(cols, ncols, o.b) : 0;
    o.local = static_cast<uint8_t>(a | b << 4);
  }
  return true;
}

// Rows of K lanes' tangents: a column read in place has the unit direction of its own lane.
struct unitrows {
  double row[kShortCols][kShortCols];
  constexpr unitrows() : row() {
    for (int32_t l = 0; l < kShortCols; ++l) row[l][l] = 1.0;
  }
};
constexpr unitrows kUnits;

// A short row's entries each take one step per sweep, chosen once when the form is found:
// its kind among those compiled apart (the others share a step that switches on the
// kind) and whether each operand is a column read in place. One dispatch an entry and
// sweep then stands for the shape, kind and operand tests that each lane's arithmetic
// would otherwise repeat, which cost more than that arithmetic in rows of a few entries.
enum : uint8_t { S_CONST, S_TERM, S_NEG, S_SIN, S_COS, S_POWK, S_UNARY, S_SUM, S_PROD, S_BINARY };
constexpr uint8_t kStepACol = 1, kStepBCol = 2;
constexpr uint8_t stepcode(uint8_t kind, bool acol, bool bcol) {
  return static_cast<uint8_t>(kind << 2 | (acol ? kStepACol : 0) | (bcol ? kStepBCol : 0));
}

uint8_t stepof(const tapeop &o) {
  const bool acol = o.flags & F_ACOL, bcol = o.flags & F_BCOL;
  switch (o.shape) {
    case T_CONST:
      return stepcode(S_CONST, false, false);
    case T_TERM:
      return stepcode(S_TERM, false, false);
    case T_UNARY: {
      const uint8_t kind = o.kind == NL_NEG    ? S_NEG
                           : o.kind == NL_SIN  ? S_SIN
                           : o.kind == NL_COS  ? S_COS
                           : o.kind == NL_POWK ? S_POWK
                                               : S_UNARY;
      return stepcode(kind, acol, false);
    }
    case T_BINARY:
      return stepcode(o.kind == NL_SUM ? S_SUM : o.kind == NL_PROD ? S_PROD : S_BINARY, acol, bcol);
    default:  // lists never reach a short row: its columns are numbered only without them
      assert(!"a short row's entry is a list");
      return stepcode(S_CONST, false, false);
  }
}

// The tape kind of a step compiled for its kind, 0 for the steps that read it.
constexpr uint32_t stepkind(uint8_t step) {
  switch (step >> 2) {
    case S_NEG:
      return NL_NEG;
    case S_SIN:
      return NL_SIN;
    case S_COS:
      return NL_COS;
    case S_POWK:
      return NL_POWK;
    case S_SUM:
      return NL_SUM;
    case S_PROD:
      return NL_PROD;
    default:
      return 0;
  }
}
constexpr bool stepunary(uint8_t step) { return (step >> 2) >= S_NEG && (step >> 2) <= S_UNARY; }

// Calls f with step as a constant (std::integral_constant), so that each step's body is
// compiled for it: f's result.
template <class F>
int bystep(uint8_t step, F &&f) {
  using std::integral_constant;
  switch (step) {
#define KVNL_STEP(kind, bits)              \
  case stepcode(kind, bits & 1, bits & 2): \
    return f(integral_constant<uint8_t, stepcode(kind, bits & 1, bits & 2)>{})
    KVNL_STEP(S_CONST, 0);
    KVNL_STEP(S_TERM, 0);
    KVNL_STEP(S_NEG, 0);
    KVNL_STEP(S_NEG, 1);
    KVNL_STEP(S_SIN, 0);
    KVNL_STEP(S_SIN, 1);
    KVNL_STEP(S_COS, 0);
    KVNL_STEP(S_COS, 1);
    KVNL_STEP(S_POWK, 0);
    KVNL_STEP(S_POWK, 1);
    KVNL_STEP(S_UNARY, 0);
    KVNL_STEP(S_UNARY, 1);
    KVNL_STEP(S_SUM, 0);
    KVNL_STEP(S_SUM, 1);
    KVNL_STEP(S_SUM, 2);
    KVNL_STEP(S_SUM, 3);
    KVNL_STEP(S_PROD, 0);
    KVNL_STEP(S_PROD, 1);
    KVNL_STEP(S_PROD, 2);
    KVNL_STEP(S_PROD, 3);
    KVNL_STEP(S_BINARY, 0);
    KVNL_STEP(S_BINARY, 1);
    KVNL_STEP(S_BINARY, 2);
    KVNL_STEP(S_BINARY, 3);
#undef KVNL_STEP
    default:  // stepof gives none but the steps above
      assert(false && "a short row's step out of range");
      __builtin_unreachable();
  }
}

// The columns' tangents and second-order adjoints side by side, one lane per column, each
// lane's tangents kept here rather than in the work entries (which hold one direction),
// after the values and partials of each entry: every lane gets the arithmetic of
// tangents and hessreverse along its unit direction, and the first-order adjoints, the
// same in every lane, are taken once. K lanes, fixed so that the lanes' loops unroll.
template <int32_t K>
class shortsweep {
 public:
  shortsweep(const nltapes *t, int f, double *work)
      : t_(t), ops_(opsof(t, f)), steps_(t->steps + t->fns[f].first), count_(t->fns[f].count), work_(work) {
    assert(count_ > 0 && count_ <= kShortOps);
  }

  // hessforward at point, with the lanes' tangents of each entry but the root, whose
  // tangents no entry reads.
  [[gnu::flatten]] int forward(const double *point) {
    for (int32_t i = 0; i < count_; ++i) {
      const tapeop &o = ops_[i];
      const bool lanes = i + 1 < count_;
      if (const int code = bystep(steps_[i], [&](auto step) { return forwardstep<step()>(i, o, point, lanes); }))
        return code;
    }
    return NLX_OK;
  }

  // Lane c's shares into h[c * K + column].
  [[gnu::flatten]] void reverse(double *h, double factor) {
    for (int32_t c = 0; c < K; ++c) tt_[count_ - 1][c] = 0.0;
    ww_[count_ - 1] = factor;
    for (int32_t i = count_ - 1; i >= 0; --i) {
      const tapeop &o = ops_[i];
      bystep(steps_[i], [&](auto step) { return reversestep<step()>(i, o, h); });
    }
  }

 private:
  static constexpr bool acol(uint8_t step) { return step & kStepACol; }
  static constexpr bool bcol(uint8_t step) { return step & kStepBCol; }
  static int32_t locala(const tapeop &o) { return o.local & 0xF; }
  static int32_t localb(const tapeop &o) { return o.local >> 4; }

  // Operand a's (b's) value and lanes' tangents: a column's point and unit row, or an
  // entry's.
  template <uint8_t Step>
  double valuea(const tapeop &o, const double *point) const {
    return acol(Step) ? point[o.a] : val_[o.a];
  }
  template <uint8_t Step>
  double valueb(const tapeop &o, const double *point) const {
    return bcol(Step) ? point[o.b] : val_[o.b];
  }
  template <uint8_t Step>
  const double *rowa(const tapeop &o) const {
    assert(!acol(Step) || locala(o) < K);
    return acol(Step) ? kUnits.row[locala(o)] : tan_[o.a];
  }
  template <uint8_t Step>
  const double *rowb(const tapeop &o) const {
    assert(!bcol(Step) || localb(o) < K);
    return bcol(Step) ? kUnits.row[localb(o)] : tan_[o.b];
  }

  // Entry i's value and partials (into its work entries), then its lanes' tangents when
  // asked for.
  template <uint8_t Step>
  int forwardstep(int32_t i, const tapeop &o, const double *point, bool lanes) {
    constexpr uint8_t form = Step >> 2;
    double *out = tan_[i];
    if constexpr (form == S_CONST) {
      val_[i] = t_->consts[o.b];
      for (int32_t c = 0; lanes && c < K; ++c) out[c] = 0.0;
      return NLX_OK;
    } else if constexpr (form == S_TERM) {
      const double k = t_->consts[o.b];
      const double *unit = kUnits.row[locala(o)];
      val_[i] = k * point[o.a];
      for (int32_t c = 0; lanes && c < K; ++c) out[c] = unit[c] * k;
      return NLX_OK;
    } else {
      constexpr uint32_t compiled = stepkind(Step);
      const uint32_t kind = compiled ? compiled : o.kind;
      double *s = work_ + o.slot;
      const double *a = rowa<Step>(o);
      if constexpr (stepunary(Step)) {
        const double k = kind == NL_NEG || kind == NL_SIN || kind == NL_COS ? 0.0 : t_->consts[o.b];
        // Squares are common: their checks and arithmetic compiled for the exponent 2.
        const int code = form == S_POWK && k == 2.0
                             ? partialop<true>(NL_POWK, 2.0, valuea<Step>(o, point), 0.0, &val_[i], s)
                             : partialop<true>(kind, k, valuea<Step>(o, point), 0.0, &val_[i], s);
        if (code || !lanes) return code;
        if (kind == NL_NEG)
          for (int32_t c = 0; c < K; ++c) out[c] = -a[c];
        else
          for (int32_t c = 0; c < K; ++c) out[c] = a[c] * s[0];
      } else {
        const int code = partialop<true>(kind, 0.0, valuea<Step>(o, point), valueb<Step>(o, point), &val_[i], s);
        if (code || !lanes) return code;
        const double *b = rowb<Step>(o);
        if (kind == NL_SUM)
          for (int32_t c = 0; c < K; ++c) out[c] = a[c] + b[c];
        else if (kind == NL_POW)
          for (int32_t c = 0; c < K; ++c) out[c] = b[c] * s[1] + s[0] * a[c];
        else  // products and quotients
          for (int32_t c = 0; c < K; ++c) out[c] = b[c] * s[1] + a[c] * s[0];
      }
      return NLX_OK;
    }
  }

  // Entry i hands its operands their second-order adjoints: a column read in place takes
  // each lane's share into h.
  template <uint8_t Step>
  int reversestep(int32_t i, const tapeop &o, double *h) {
    constexpr uint8_t form = Step >> 2;
    const double *ti = tt_[i];
    if constexpr (form == S_TERM) {
      const int32_t col = locala(o);
      for (int32_t c = 0; c < K; ++c) h[c * K + col] += ti[c] * t_->consts[o.b];
    } else if constexpr (form != S_CONST) {
      constexpr uint32_t compiled = stepkind(Step);
      const uint32_t kind = compiled ? compiled : o.kind;
      const double *s = work_ + o.slot, w = ww_[i];
      if constexpr (stepunary(Step))
        unary<acol(Step)>(kind, o, s, ti, w, rowa<Step>(o), h);
      else
        binary<acol(Step), bcol(Step)>(kind, o, s, ti, w, rowa<Step>(o), rowb<Step>(o), h);
    }
    return NLX_OK;
  }

  template <bool ACol>
  void unary(uint32_t kind, const tapeop &o, const double *s, const double *ti, double w, const double *a, double *h) {
    double ta[K];
    double wa;
    if (kind == NL_NEG) {
      wa = -w;
      for (int32_t c = 0; c < K; ++c) ta[c] = -ti[c];
    } else if (kind == NL_EXP) {
      for (int32_t c = 0; c < K; ++c) ta[c] = s[0] * (ti[c] + w * a[c]);
      wa = s[0] * w;
    } else if (kind >= NL_FLOOR && kind <= NL_ABS) {
      for (int32_t c = 0; c < K; ++c) ta[c] = ti[c] * s[0];
      wa = w * s[0];
    } else {
      for (int32_t c = 0; c < K; ++c) ta[c] = ti[c] * s[0] + w * s[1] * a[c];
      wa = w * s[0];
    }
    give<ACol>(locala(o), o.a, ta, wa, h);
  }

  template <bool ACol, bool BCol>
  void binary(uint32_t kind, const tapeop &o, const double *s, const double *ti, double w, const double *a,
              const double *b, double *h) {
    double ta[K], tb[K];
    double wa, wb;
    if (kind == NL_SUM) {
      for (int32_t c = 0; c < K; ++c) ta[c] = tb[c] = ti[c];
      wa = wb = w;
    } else {
      wa = w * s[0];
      wb = w * s[1];
      if (kind == NL_PROD) {
        for (int32_t c = 0; c < K; ++c) {
          ta[c] = ti[c] * s[0] + w * b[c];
          tb[c] = ti[c] * s[1] + w * a[c];
        }
      } else if (kind == NL_DIV) {
        for (int32_t c = 0; c < K; ++c) {
          ta[c] = ti[c] * s[0] + w * b[c] * s[3];
          tb[c] = ti[c] * s[1] + w * (b[c] * s[2] + a[c] * s[3]);
        }
      } else {
        for (int32_t c = 0; c < K; ++c) {
          ta[c] = ti[c] * s[0] + w * (a[c] * s[2] + b[c] * s[4]);
          tb[c] = ti[c] * s[1] + w * (b[c] * s[3] + a[c] * s[4]);
        }
      }
    }
    give<BCol>(localb(o), o.b, tb, wb, h);
    give<ACol>(locala(o), o.a, ta, wa, h);
  }

  // Hands an operand its adjoints: a column read in place takes each lane's share.
  template <bool InCol>
  void give(int32_t col, int32_t entry, const double *t, double w, double *h) {
    if constexpr (InCol) {
      for (int32_t c = 0; c < K; ++c) h[c * K + col] += t[c];
    } else {
      for (int32_t c = 0; c < K; ++c) tt_[entry][c] = t[c];
      ww_[entry] = w;
    }
  }

  const nltapes *t_;
  const tapeop *ops_;
  const uint8_t *steps_;
  int32_t count_;
  double *work_;
  double val_[kShortOps];
  double tan_[kShortOps][K];
  double tt_[kShortOps][K];
  double ww_[kShortOps];
};

// The lane count of function f when it is short, else 0.
int shortlanes(const nltapes *t, int f) {
  if (!t || !t->lanes || f < 0 || f >= t->nfn) return 0;
  assert(t->lanes[f] >= 0 && t->lanes[f] <= kShortCols);
  return t->lanes[f];
}

template <int32_t K>
[[gnu::flatten]] int sweepshort(const nltapes *t, int f, double *work, const double *point, double *out,
                                double factor) {
  const tapepos *p = t->pos + t->posstart[f], *end = t->pos + t->posstart[f + 1];
  // A function with no structure position to add at is still evaluated: it may fail.
  if (p == end) {
    double value = 0.0;
    return hessforward(t, whole(t, f), work, point, &value);
  }
  shortsweep<K> sweep(t, f, work);
  if (const int code = sweep.forward(point)) return code;
  double h[K * K] = {};
  sweep.reverse(h, factor);
  for (; p < end; ++p) {
    assert(p->h >= 0 && p->h < K * K);
    out[p->out] += h[p->h];
  }
  return NLX_OK;
}

// The short forms of the functions of a record with a sparse Hessian, and the structure
// positions of each: false when memory ran out.
bool shortforms(nltapes *t, const nlsolvprob *r) {
  if (!(r->flags & KVNL_XF_HESSSPARSE) || !r->hesscolstart || !r->nlcolstart) return true;
  const size_t nfn = static_cast<size_t>(t->nfn);
  int32_t entries = 0;
  for (int f = 0; f < t->nfn; ++f) entries = std::max(entries, t->fns[f].first + t->fns[f].count);
  t->lanes = static_cast<int8_t *>(std::malloc(nfn));
  t->posstart = static_cast<size_t *>(std::malloc((nfn + 1) * sizeof(size_t)));
  t->steps = static_cast<uint8_t *>(std::calloc(static_cast<size_t>(entries) + 1, 1));
  if (!t->lanes || !t->posstart || !t->steps) return false;
  nlstack<tapepos> pos;
  for (int f = 0; f < t->nfn; ++f) {
    t->posstart[f] = pos.size();
    t->lanes[f] = 0;
    const int32_t *cols = r->nlcols + r->nlcolstart[f];
    const int32_t ncols = r->nlcolstart[f + 1] - r->nlcolstart[f];
    if (!nltaped(t, f) || !numbercolumns(t->ops + t->fns[f].first, t->fns[f].count, cols, ncols)) continue;
    t->lanes[f] = static_cast<int8_t>(std::max(ncols, 1));
    for (int32_t i = t->fns[f].first; i < t->fns[f].first + t->fns[f].count; ++i) t->steps[i] = stepof(t->ops[i]);
    for (int32_t c = 0; c < ncols; ++c)
      for (int32_t p = r->hesscolstart[cols[c]]; p < r->hesscolstart[cols[c] + 1]; ++p)
        for (int32_t k = 0; k < ncols; ++k)
          if (cols[k] == r->hessrow[p] && !pos.push({p, c * ncols + k})) return false;
  }
  t->posstart[nfn] = pos.size();
  t->pos = pos.detach();
  return true;
}

}  // namespace

nltapes *nltapesbuild(kvexecctx *ctx, const nlsolvprob *r) {
  const int nfn = r->nnl + 1;
  auto *fns = static_cast<tapefn *>(std::calloc(static_cast<size_t>(nfn), sizeof(tapefn)));
  if (!fns) return nullptr;
  builder b(ctx);
  for (int k = 0; k < r->nnl; ++k)
    if (!b.add(nlrowroot(r, k), &fns[k])) return std::free(fns), nullptr;
  if (r->objective && r->objclass >= 1 && !b.add(nlobjroot(r), &fns[r->nnl])) return std::free(fns), nullptr;
  nltapes *t = b.finish(nfn, fns);
  if (t) t->keepgradient = (r->flags & KVNL_XF_HESS) != 0;
  if (t && (!shortforms(t, r) || !sideforms(t, b.links()))) return nltapesfree(t), nullptr;
  return t;
}

void nltapesfree(nltapes *t) {
  if (!t) return;
  std::free(t->fns);
  std::free(t->ops);
  std::free(t->links);
  std::free(t->lins);
  std::free(t->consts);
  std::free(t->val);
  std::free(t->lanes);
  std::free(t->posstart);
  std::free(t->pos);
  std::free(t->steps);
  std::free(t->alike);
  std::free(t->side);
  std::free(t);
}

bool nltaped(const nltapes *t, int f) { return t && f >= 0 && f < t->nfn && t->fns[f].count > 0; }

bool nlsidebyside(const nltapes *t, int f) {
  const tapeop *list = nltaped(t, f) ? rootlist(t, f) : nullptr;
  for (int32_t c = 0; list && c < list->b; ++c)
    if (sidebyside(t, *list, c)) return true;
  return false;
}

int tapegradient(nltapes *t, int f, double *work, const double *point, double *grad, double factor, double *value) {
  const tapeop *list = rootlist(t, f);
  if (!list) {
    if (const int code = gradforward(t, whole(t, f), work, point, value)) return code;
    gradreverse(t, whole(t, f), work, grad, factor);
    return NLX_OK;
  }
  double sum = 0.0;
  for (int32_t c = 0, last = 0; c < list->b; c = last + 1) {
    if (sidebyside(t, *list, c)) {
      if (const int code = sidegroup(t, f, *list, c, &last).gradient(work, point, grad, factor, &sum)) return code;
      continue;
    }
    const span s = cellrun(t, f, *list, c, &last);
    double v = 0.0;
    if (const int code = gradforward(t, s, work, point, &v)) return code;
    const scratch values{t->val, s.from};
    for (int32_t k = c; k <= last; ++k)
      sum = k == 0 ? values[t->links[list->a + k]] : sum + values[t->links[list->a + k]];
    seedcells(t, *list, c, last, {t->adj, s.from}, factor);
    gradreverse(t, s, work, grad, factor);
  }
  *value = sum;
  return NLX_OK;
}

int tapehessprod(nltapes *t, int f, double *work, const double *point, const double *dir, double *grad, double factor) {
  const tapeop *list = rootlist(t, f);
  const int32_t parts = list ? list->b : 1;
  for (int32_t c = 0, last = 0; c < parts; c = last + 1) {
    if (list && point && sidebyside(t, *list, c)) {
      if (const int code = sidegroup(t, f, *list, c, &last).hessprod(work, point, dir, grad, factor)) return code;
      continue;
    }
    const span s = list ? cellrun(t, f, *list, c, &last) : whole(t, f);
    double v = 0.0;
    if (const int code = point ? hessforwardtan(t, s, work, point, dir) : tangents(t, s, work, dir, &v)) return code;
    if (list) {
      seedcells(t, *list, c, last, {t->adj2, s.from}, 0.0);
      seedcells(t, *list, c, last, {t->adj, s.from}, factor);
    }
    hessreverse(t, s, work, grad, 0.0, factor);
  }
  return NLX_OK;
}

namespace {

// The short functions from *f on, below to, whose lane count is K, each with its factor
// (none with a factor of 0), until one fails: an exit code, *f at the function it stopped
// at.
template <int32_t K>
[[gnu::flatten]] int sweepshortrun(const nltapes *t, int *f, int to, const double *factors, double *work,
                                   const double *point, double *out) {
  for (; *f < to && t->lanes[*f] == K; ++*f)
    if (factors[*f] != 0)  // a NaN counts as nonzero: the caller asked for it
      if (const int code = sweepshort<K>(t, *f, work, point, out, factors[*f])) return code;
  return NLX_OK;
}

// One short-row sweep and one run of them per lane count, 1 to kShortCols.
template <size_t... Lanes>
constexpr auto shortsweeps(std::index_sequence<Lanes...>) {
  return std::array{&sweepshort<static_cast<int32_t>(Lanes + 1)>...};
}
template <size_t... Lanes>
constexpr auto shortruns(std::index_sequence<Lanes...>) {
  return std::array{&sweepshortrun<static_cast<int32_t>(Lanes + 1)>...};
}
constexpr auto kShortSweeps = shortsweeps(std::make_index_sequence<kShortCols>{});
constexpr auto kShortRuns = shortruns(std::make_index_sequence<kShortCols>{});

}  // namespace

int tapehessshort(nltapes *t, int f, double *work, const double *point, double *out, double factor) {
  const int lanes = shortlanes(t, f);
  if (!lanes) return -1;
  return kShortSweeps[static_cast<size_t>(lanes - 1)](t, f, work, point, out, factor);
}

int tapehessshortrows(nltapes *t, int from, int to, const double *factors, double *work, const double *point,
                      double *out, int *next) {
  assert(!t || to <= t->nfn);
  int f = from;
  for (int lanes = 0; f < to && (lanes = shortlanes(t, f)) > 0;)
    if (const int code = kShortRuns[static_cast<size_t>(lanes - 1)](t, &f, to, factors, work, point, out)) {
      *next = f;
      return code;
    }
  *next = f;
  return NLX_OK;
}

int tapehessfwd(nltapes *t, int f, double *work, const double *point, double *value) {
  return hessforward(t, whole(t, f), work, point, value);
}

void nlsettapes(nlsolvprob *r, nltapes *t) {
  std::memcpy(reinterpret_cast<char *>(r->workvals) + nlworkbytes(r), &t, sizeof t);
}

nltapes *nltapesof(const nlsolvprob *r) {
  if (!r->workvals) return nullptr;
  nltapes *t = nullptr;
  std::memcpy(&t, reinterpret_cast<const char *>(r->workvals) + nlworkbytes(r), sizeof t);
  return t;
}
