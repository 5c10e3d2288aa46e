// kvnl's function nodes, fmax/fmin lists and pwlin point lists as built (their shape is
// what no model can print), the evaluation and derivative passes at a point (against
// each other and against central differences on random trees, on trees 10^5 deep, and at
// the edges of their domains), the value at the solution through a solver's value
// function, initial values, and the small entries of the published table.
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "kvnl.h"
#include "nleval.h"
#include "tests/modules/nl/nlbuilders.h"

namespace {

// Line positions resolve to one file.
int testlineloc(kvexecctx *, int index, int *line, const char **file) {
  *line = index;
  // The file is optional for the caller. Since the line is the index itself, the row name test can
  // expect (4,prod,12) from position 12, with the folder and the extension of this path cut off.
  if (file) *file = "models/prod.kav";
  return 0;
}

// The members are public because the tree maker and other helpers outside the class build through
// it. Unlike the operators that use up their operands, the function routines run here leave their
// arguments with the test, which releases them along with the results.
class NlFuncTest : public NlModuleTest {
 public:
  void SetUp() override {
    NlModuleTest::SetUp();
    // The module is loaded first, since usetestcolumns then copies the runtime's table and
    // installs the copy. The installed pointer leads to ni itself, so entries set later, here or
    // in a test, take effect at once.
    usetestcolumns();
    ni.getlineloc = testlineloc;
  }

  // Runs a routine on arguments given first to last: its status; the result in *out.
  int run(int code, std::vector<kvslot> args, kvslot *out = nullptr) {
    // Pushing from the last argument to the first leaves the first on top, where the routines look
    // for it.
    for (size_t i = args.size(); i-- > 0;) *++ctx.sp = args[i];
    const int status = callRoutine(code);
    if (out) *out = *ctx.sp;
    // Resetting the stack to its base removes whatever the routine left, be it a result, nothing
    // or the remains of a failure. A test therefore never has to pop after run.
    ctx.sp = stack;
    return status;
  }
  static kvslot p(const void *v) { return kvslot{.p = const_cast<void *>(v)}; }
  static kvslot r(double v) { return kvslot{.r = v}; }
  static kvslot i(int64_t v) { return kvslot{.i = v}; }
  // For routines that answer with an expression value. A null result is a legal answer and goes
  // together with a failing status in the refusal tests.
  nlctr *routine(int code, std::vector<kvslot> args, int *status = nullptr) {
    kvslot out{};
    const int s = run(code, std::move(args), &out);
    if (status) *status = s;
    return static_cast<nlctr *>(out.p);
  }
  kvlist *reals(std::vector<double> values) {
    auto *l = static_cast<kvlist *>(kvmod_ni()->newobj(&ctx, KV_TYP_LIST, nullptr));
    for (double v : values) {
      kvvalue x{};
      x.r = v;
      kvmod_ni()->addlistelt(&ctx, l, KV_TYP_REAL, &x);
    }
    return l;
  }
  // The record takes its own reference to the variable, as the builders do for terms. A null
  // variable stands for a segment that is only a constant.
  nlpws *segment(double x, kvmpvar *v, double a, double m) {
    auto *g = static_cast<nlpws *>(nlpwscreate(&ctx, c, nullptr, 0));
    g->x = x;
    g->var = v;
    g->coef = a;
    g->cst = m;
    nlvarref(&ctx, v);
    return g;
  }
  // A list of segments. The test model knows no pws type, so the list carries the
  // records' addresses as the bits of reals; the routine reads only the addresses.
  kvlist *segments(std::vector<nlpws *> gs) {
    auto *l = static_cast<kvlist *>(kvmod_ni()->newobj(&ctx, KV_TYP_LIST, nullptr));
    for (nlpws *g : gs) {
      kvvalue x{};
      x.p = g;
      kvmod_ni()->addlistelt(&ctx, l, KV_TYP_REAL, &x);
    }
    return l;
  }
  // Reads the points in stored order from the second operand of a pwlin node; the node must be of
  // that kind, as nothing is checked here.
  static std::vector<std::pair<double, double>> points(const nlnode *n) {
    std::vector<std::pair<double, double>> out;
    for (const nlpoint *q = static_cast<const nlpoints *>(n->b.ptr)->first; q; q = q->next) out.push_back({q->x, q->y});
    return out;
  }
};

using Points = std::vector<std::pair<double, double>>;

// ---- Function nodes and fmax/fmin lists ----

TEST_F(NlFuncTest, FunctionsOfZeroFold) {
  nlctr *zero = nlnewctr(&ctx, c);
  // sin 0 is 0 and comes back as a value without a root, whereas cos 0 needs a constant node of 1.
  // The argument may be either form of zero, an empty value or null.
  nlctr *s = routine(1166, {p(zero)});
  EXPECT_EQ(s->root, nullptr);
  nlctr *co = routine(1168, {p(nullptr)});
  ASSERT_TRUE(nliskind(co->root, NL_CONST));
  EXPECT_EQ(co->root->a.num, 1.0);
  EXPECT_EQ(co->refcount, 1u);
  for (nlctr *e : {zero, s, co}) nlrelease(&ctx, c, e);
}

TEST_F(NlFuncTest, LogarithmOfZeroIsRefusedOfNegativeFolds) {
  int status = 0;
  nlctr *e = nullptr;
  EXPECT_EQ(messages([&] { e = routine(1160, {p(nullptr)}, &status); }), "NL: Math error (ln).\n");
  EXPECT_EQ(status, KV_ST_MATH);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(messages([&] { e = routine(1163, {p(nullptr)}, &status); }), "NL: Math error (log).\n");
  EXPECT_EQ(status, KV_ST_MATH);
  // Only zero is refused with a message. For -1 the logarithm is folded like any other constant,
  // which stores a NaN and reports success.
  nlctr *minusone = value(k(-1.0));
  EXPECT_EQ(messages([&] { e = routine(1160, {p(minusone)}, &status); }), "");
  EXPECT_EQ(status, 0);
  ASSERT_TRUE(nliskind(e->root, NL_CONST));
  EXPECT_TRUE(std::isnan(e->root->a.num));
  nlrelease(&ctx, c, e);
  nlrelease(&ctx, c, minusone);
}

TEST_F(NlFuncTest, FunctionCopiesItsArgument) {
  kvmpvar *x = var();
  nlctr *a = value(t(x, 2.0));
  nlctr *e = routine(1166, {p(a)});
  ASSERT_NE(e, a);
  // The whole word is compared, not just the kind, so this also shows that the upper bits, where
  // numberslots later writes a slot, are still 0 after building.
  EXPECT_EQ(e->root->kw, NL_SIN | NL_UNARY);
  EXPECT_NE(e->root->a.node, a->root);
  EXPECT_EQ(a->refcount, 1u);
  nlrelease(&ctx, c, e);
  nlrelease(&ctx, c, a);
}

TEST_F(NlFuncTest, NestedFmaxIsOneListOfThreeCells) {
  kvmpvar *x = var(), *y = var(), *z = var();
  nlctr *vx = value(t(x)), *vy = value(t(y)), *vz = value(t(z));
  nlctr *inner = routine(1188, {p(vy), p(vz)});
  // The inner list is opened and its cells are taken over one by one, so the result has the cells
  // x, y and z and no list within a list.
  nlctr *outer = routine(1188, {p(vx), p(inner)});
  EXPECT_EQ(outer->root->kw, NL_FMAX | NL_LIST);
  const std::vector<nlnode *> parts = cells(outer->root);
  ASSERT_EQ(parts.size(), 3u);
  for (nlnode *part : parts) EXPECT_TRUE(nliskind(part, NL_TERM));
  for (nlctr *e : {vx, vy, vz, inner, outer}) nlrelease(&ctx, c, e);
}

TEST_F(NlFuncTest, ListsKeepOneConstantInFront) {
  kvmpvar *x = var();
  nlctr *vx = value(t(x));
  nlctr *three = value(k(3.0));
  // Null counts as the constant 0 and gets a cell of its own. Adding 3 then merges the two
  // constants, max(0, 3) = 3, and leaves one constant cell in front of x.
  nlctr *withzero = routine(1188, {p(vx), p(nullptr)});  // fmax(x, 0)
  nlctr *e = routine(1188, {p(withzero), p(three)});     // fmax(fmax(x, 0), 3)
  std::vector<nlnode *> parts = cells(e->root);
  ASSERT_EQ(parts.size(), 2u);
  ASSERT_TRUE(nliskind(parts[0], NL_CONST));
  EXPECT_EQ(parts[0]->a.num, 3.0);
  EXPECT_TRUE(nliskind(parts[1], NL_TERM));
  nlctr *five = value(k(5.0));
  nlctr *low = routine(1189, {p(vx), p(five)});  // fmin(x, 5)
  // The list fmin(x, 5) already keeps 5, so another 2 replaces it and another 7 does not.
  const struct { double with, kept; } cases[] = {{2.0, 2.0}, {7.0, 5.0}};
  for (const auto &k2 : cases) {
    nlctr *w = value(k(k2.with));
    nlctr *m = routine(1189, {p(low), p(w)});
    parts = cells(m->root);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0]->a.num, k2.kept) << k2.with;
    nlrelease(&ctx, c, m);
    nlrelease(&ctx, c, w);
  }
  for (nlctr *v : {vx, three, withzero, e, five, low}) nlrelease(&ctx, c, v);
}

// ---- Piecewise-linear functions ----

TEST_F(NlFuncTest, PwlinFromBreakpointsAndSlopes) {
  kvmpvar *x = var();
  // The function is fixed by being 0 at x = 0. In the last case slope 3 holds from -1 to 3, which
  // gives (-1,-3) and (3,9); slope 2 leads back to (-2,-5) and slope 1 to (-3,-6). The closing
  // point lies 1 beyond the last break, or 1000 when the last slope is 0. Equal slopes throughout
  // give a plain term.
  const struct {
    std::vector<double> breaks, slopes;
    Points expected;  // empty: a term
    double termcoef;
  } cases[] = {
      {{1, 2}, {0, 1, 0}, {{0, 0}, {1, 0}, {2, 1}, {1002, 1}}, 0},
      {{}, {3}, {}, 3},
      {{1}, {2, 2}, {}, 2},
      {{-2, -1, 3}, {1, 2, 3, 4}, {{-3, -6}, {-2, -5}, {-1, -3}, {3, 9}, {4, 13}}, 0},
  };
  for (const auto &k2 : cases) {
    int status = -1;
    nlctr *e = routine(1207, {p(x), p(reals(k2.breaks)), p(reals(k2.slopes))}, &status);
    ASSERT_EQ(status, 0);
    if (k2.expected.empty()) {
      ASSERT_TRUE(nliskind(e->root, NL_TERM));
      EXPECT_EQ(e->root->b.num, k2.termcoef);
    } else {
      ASSERT_TRUE(nliskind(e->root, NL_PWLIN));
      EXPECT_EQ(points(e->root), k2.expected);
    }
    nlrelease(&ctx, c, e);
  }
}

TEST_F(NlFuncTest, PwlinThroughPoints) {
  kvmpvar *x = var();
  // Two points make a line and the simplest node for it is chosen: (0,1), (1,3) is 1 + 2x, (1,2),
  // (2,4) passes through the origin and is the term 2x, and equal heights give a constant.
  const struct {
    std::vector<double> list;
    uint32_t kind;
    double a, b;  // constant, or coefficient and constant of the line
  } cases[] = {
      {{0, 1, 1, 3}, NL_SUM, 2, 1},
      {{1, 2, 2, 4}, NL_TERM, 2, 0},
      {{1, 5, 3, 5}, NL_CONST, 5, 0},
      {{0, 0, 1, 1, 1, 1, 2, 4}, NL_PWLIN, 0, 0},  // the repeated point is stored once
  };
  for (const auto &k2 : cases) {
    nlctr *e = routine(1206, {p(x), p(reals(k2.list))});
    ASSERT_TRUE(nliskind(e->root, k2.kind));
    // A sum keeps its constant in the first operand and the term in the second, so the intercept
    // is looked up on the left and the slope on the right.
    if (k2.kind == NL_SUM) {
      EXPECT_EQ(e->root->a.node->a.num, k2.b);
      EXPECT_EQ(e->root->b.node->b.num, k2.a);
    } else if (k2.kind == NL_TERM) {
      EXPECT_EQ(e->root->b.num, k2.a);
    } else if (k2.kind == NL_CONST) {
      EXPECT_EQ(e->root->a.num, k2.a);
    } else {
      EXPECT_EQ(points(e->root), (Points{{0, 0}, {1, 1}, {2, 4}}));
    }
    nlrelease(&ctx, c, e);
  }
}

TEST_F(NlFuncTest, PwlinOfSegments) {
  kvmpvar *x = var();
  // Each segment holds from its breakpoint on. With x from 0 and x + 1 from 1 the function jumps
  // at 1, so both (1,1) and (1,2) are stored. In the last case the breakpoint at 1 changes nothing
  // and disappears, while 2x from 3 makes the step from 3 to 6 and ends in (4,8).
  const struct {
    std::vector<std::tuple<double, double, double>> segs;  // breakpoint, coefficient, constant
    Points expected;
  } cases[] = {
      {{{0, 1, 0}, {2, 0, 2}}, {{0, 0}, {2, 2}, {1002, 2}}},
      {{{0, 1, 0}, {1, 1, 1}}, {{0, 0}, {1, 1}, {1, 2}, {2, 3}}},
      {{{0, 1, 0}, {1, 1, 0}, {3, 2, 0}}, {{0, 0}, {3, 3}, {3, 6}, {4, 8}}},
  };
  for (const auto &k2 : cases) {
    std::vector<nlpws *> gs;
    // A segment with coefficient 0 gets no variable, so the routine has to take the variable from
    // the other segments.
    for (auto [b, a, m] : k2.segs) gs.push_back(segment(b, a != 0 ? x : nullptr, a, m));
    nlctr *e = routine(1208, {p(segments(gs))});
    ASSERT_TRUE(nliskind(e->root, NL_PWLIN));
    EXPECT_EQ(points(e->root), k2.expected);
    nlrelease(&ctx, c, e);
  }
}

TEST_F(NlFuncTest, PwlinRefusals) {
  kvmpvar *x = var(), *y = var();
  // Every refusal must report its message, give KV_ST_REPORTED and return null. One breakpoint
  // needs two slopes, hence 2<>1 in the third case. Breakpoints must rise strictly, so equal ones
  // are refused for slopes and for segments alike.
  const struct {
    int code;
    std::vector<kvslot> args;
    const char *message;
  } cases[] = {
      {1206, {p(x), p(reals({1, 2, 3, 4, 5}))}, "NL: `pwlin' requires a list of at least 4 elements.\n"},
      {1206, {p(nullptr), p(reals({1, 2, 3, 4}))}, "NL: Null reference (pwlin).\n"},
      {1207, {p(x), p(reals({1})), p(reals({1}))}, "NL: Invalid number of slopes for `pwlin' (2<>1).\n"},
      {1207, {p(x), p(reals({1, 1})), p(reals({1, 2, 3}))}, "NL: Invalid list of breakpoints for `pwlin'.\n"},
      {1208, {p(segments({}))}, "NL: Empty list of segments for `pwlin'.\n"},
      {1208,
       {p(segments({segment(0, x, 1, 0), segment(1, y, 1, 0)}))},
       "NL: Only 1 variable should appear in the list of segments for `pwlin'.\n"},
      {1208,
       {p(segments({segment(0, x, 1, 0), segment(0, x, 2, 0)}))},
       "NL: Invalid list of breakpoints for `pwlin'.\n"},
      {1208,
       {p(segments({segment(0, nullptr, 0, 1), segment(1, nullptr, 0, 2)}))},
       "NL: Missing variable for `pwlin'.\n"},
  };
  for (const auto &k2 : cases) {
    int status = 0;
    nlctr *e = nullptr;
    EXPECT_EQ(messages([&] { e = routine(k2.code, k2.args, &status); }), k2.message);
    EXPECT_EQ(status, KV_ST_REPORTED);
    EXPECT_EQ(e, nullptr);
  }
}

// ---- Passes at a point ----

// Numbers the nodes of a tree so that each owns enough work entries; the count.
size_t numberslots(nlnode *root) {
  // Slots start at 1. A node owns 8 entries and a quadratic one 4 more for each of its terms, so a
  // tree x * y built from two term nodes gets slots 1, 9 and 17 and the returned count is 25.
  size_t next = 1;
  std::vector<nlnode *> todo = {root};
  // The nodes still to visit are kept on the heap, as the trees of the depth test would overrun
  // the machine stack if this function called itself.
  while (!todo.empty()) {
    nlnode *n = todo.back();
    todo.pop_back();
    if (!n) continue;
    // The low 8 bits keep kind and class and the slot goes above them. Any earlier slot is cleared
    // first, so a tree can be numbered again. The 24 bits left hold the 1.6 million entries of the
    // largest tree used here.
    n->kw = (n->kw & 0xff) | static_cast<uint32_t>(next << 8);
    size_t entries = 8;
    if (nlkindof(n) == NL_QUAD)
      for (auto *q = static_cast<nlqterm *>(n->a.ptr); q; q = q->next) entries += 4;
    next += entries;
    if (nlclassof(n) == NL_UNARY) todo.push_back(n->a.node);
    if (nlclassof(n) == NL_BINARY) todo.insert(todo.end(), {n->a.node, n->b.node});
    if (nlkindof(n) == NL_NSUM || nlkindof(n) == NL_FMAX || nlkindof(n) == NL_FMIN)
      for (nlcell *cell = n->a.cell; cell; cell = cell->next) todo.push_back(cell->expr);
  }
  return next;
}

// The data is the point as an array in column order, so a variable's column must lie within the
// array.
double pointvalue(void *data, kvmpvar *v) { return static_cast<const double *>(data)[v->column]; }

// The passes over one tree, with the stack and arrays they share.
struct Passes {
  kvexecctx *ctx;
  const nlnode *root;
  std::vector<double> work, grad;
  nlwalkstack stack;

  // Building the object numbers the tree, which writes into its nodes, and sizes the work array
  // from the count. The tree stays with the test and must outlive this object.
  Passes(kvexecctx *context, nlnode *tree) : ctx(context), root(tree), work(numberslots(tree) + 8) {}
  // The result only points into the arrays, so the point must outlive it, and it has to be made
  // anew once grad has been resized.
  nlpass pass(const std::vector<double> &point) { return {ctx, work.data(), grad.data(), point.data(), &stack}; }
  int evalexpr(const std::vector<double> &point, double *v) {
    // Takes the variables through a callback and uses no work entries, unlike the other passes,
    // which read the point array and store into work by slot.
    nleval e = {nullptr, pointvalue, const_cast<double *>(point.data()), nullptr, &stack};
    return ::evalexpr(&e, root, v);
  }
  int evalpoint(const std::vector<double> &point, double *v) {
    nlpass q = pass(point);
    return ::evalpoint(&q, root, v);
  }
  int gradient(const std::vector<double> &point, double *v) {
    // The gradient is cleared and sized before the pass takes its address. Contributions of a
    // variable that occurs several times are summed into one entry, so it must start at 0.
    grad.assign(point.size(), 0.0);
    nlpass q = pass(point);
    // The forward pass leaves the partial derivatives in the work entries and the reverse pass
    // spreads them from the root, whose derivative by itself is 1. If the forward pass fails, its
    // code is returned and the gradient stays 0.
    if (const int code = gradfwd(&q, root, v)) return code;
    q.grad = grad.data();
    return gradrev(&q, root, 1.0);
  }
  int tangent(const std::vector<double> &point, const std::vector<double> &dir, double *v, double *tan) {
    nlpass q = pass(point);
    if (const int code = hessfwd(&q, root, v)) return code;
    // The forward pass needs the point, but hesstan reads the direction through the same field.
    // The exchange must therefore come between the two calls.
    q.point = dir.data();
    return hesstan(&q, root, tan);
  }
};

TEST_F(NlFuncTest, ValuesAtThePointEdges) {
  kvmpvar *x = var(), *y = var();
  const std::vector<double> at = {-8.0, 2.0};
  nlctr *nan = value(k(NAN));
  // With x = -8 and y = 2 the sums hit the edges exactly: 8 + x and -2 + y are 0, and 5.5 + x is
  // -2.5, which rounds away from zero to -3. The quotient -8 / 3 is cut to -2, a NaN among the
  // fmax operands is passed over, and a negative base fails only for a fractional exponent.
  const struct {
    nlnode *tree;
    int code;
    double value;
  } cases[] = {
      {un(NL_POWK, t(x), 1.0 / 3), NLX_MATH, 0},
      {un(NL_POWK, t(x), 3.0), NLX_OK, -512},
      {bin(NL_DIV, t(y), bin(NL_SUM, k(-2), t(y))), NLX_DIVZERO, 0},
      {bin(NL_IDIV, t(x), bin(NL_SUM, k(-2), t(y))), NLX_DIVZERO, 0},
      {bin(NL_MOD, t(x), bin(NL_SUM, k(-2), t(y))), NLX_DIVZERO, 0},
      {bin(NL_IDIV, t(x), k(3)), NLX_OK, -2},
      {bin(NL_POW, bin(NL_SUM, k(8), t(x)), k(-1)), NLX_MATH, 0},  // 0 ^ -1
      {bin(NL_POW, bin(NL_SUM, k(8), t(x)), t(y)), NLX_OK, 0},     // 0 ^ 2
      {list(NL_FMAX, {bin(NL_SUM, k(-1), t(y)), bin(NL_SUM, k(NAN), t(y)), t(y)}), NLX_OK, 2},
      {un(NL_ROUND, bin(NL_SUM, k(5.5), t(x))), NLX_OK, -3},
      {un(NL_ROUND, bin(NL_SUM, k(10.5), t(x))), NLX_OK, 3},
      {un(NL_SQRT, t(x)), NLX_MATH, 0},
      {un(NL_LN, bin(NL_SUM, k(8), t(x))), NLX_MATH, 0},
      {un(NL_ACOS, t(y)), NLX_MATH, 0},
  };
  for (const auto &k2 : cases) {
    Passes passes(&ctx, k2.tree);
    double v = -1.0, w = -1.0;
    EXPECT_EQ(passes.evalexpr(at, &v), k2.code) << nlkindof(k2.tree);
    if (k2.code == NLX_OK) {
      EXPECT_EQ(v, k2.value) << nlkindof(k2.tree);
    }
    // The point pass is not asked for fmax here; the value comes from the expression pass alone.
    if (nlkindof(k2.tree) != NL_FMAX) {
      EXPECT_EQ(passes.evalpoint(at, &w), k2.code);
      if (k2.code == NLX_OK) {
        EXPECT_EQ(w, k2.value);
      }
    }
    delexpr(&ctx, c, k2.tree);
  }
  nlrelease(&ctx, c, nan);
}

TEST_F(NlFuncTest, ExpressionPassNamesTheFailingOperation) {
  kvmpvar *x = var();
  const std::vector<double> at = {-1.0};
  // The name must be the one a model's author would recognise, so both power kinds report ^. In
  // the second case the constant is the base: -2 raised to -0.5 * -1 = 0.5.
  const struct {
    nlnode *tree;
    const char *name;
  } cases[] = {
      {un(NL_POWK, t(x), 0.5), "^"},    {un(NL_KPOW, t(x, -0.5), -2.0), "^"},
      {un(NL_SQRT, t(x)), "sqrt"},      {un(NL_LN, t(x)), "ln"},
      {un(NL_LOG, t(x)), "log"},        {un(NL_ASIN, t(x, 2)), "arcsin"},
      {un(NL_ACOS, t(x, 2)), "arccos"},
  };
  for (const auto &k2 : cases) {
    // The last field is null, so the expression pass also has to work without a walk stack shared
    // by the caller.
    nleval e = {nullptr, pointvalue, const_cast<double *>(at.data()), nullptr, nullptr};
    double v = 0;
    EXPECT_EQ(evalexpr(&e, k2.tree, &v), NLX_MATH);
    EXPECT_STREQ(e.errname, k2.name);
    delexpr(&ctx, c, k2.tree);
  }
}

TEST_F(NlFuncTest, PwlinValueExtendsOuterSegments) {
  kvmpvar *x = var();
  nlctr *e = routine(1206, {p(x), p(reals({0, 0, 1, 1, 2, 4}))});
  // The slopes are 1 and 3. Beyond the last point the second one goes on, 4 + 3 = 7 at x = 3, and
  // before the first point the first one does, giving -1 at x = -1. Between the points 1.5 gives 1
  // + 0.5 * 3 = 2.5.
  const struct { double at, value; } cases[] = {{3, 7}, {-1, -1}, {1, 1}, {1.5, 2.5}};
  for (const auto &k2 : cases) {
    std::vector<double> point = {k2.at};
    nleval ev = {nullptr, pointvalue, point.data(), nullptr, nullptr};
    double v = 0;
    ASSERT_EQ(evalexpr(&ev, e->root, &v), NLX_OK);
    EXPECT_EQ(v, k2.value) << k2.at;
  }
  Passes passes(&ctx, e->root);
  double v = 0;
  // The point pass has no rule for pwlin and answers with NLX_KIND, even though the expression
  // pass can compute the value.
  EXPECT_EQ(passes.evalpoint({1.0}, &v), NLX_KIND);
  nlrelease(&ctx, c, e);
}

TEST_F(NlFuncTest, SignOfMinusZeroIsZero) {
  kvmpvar *x = var();
  nlnode *tree = un(NL_SIGN, t(x, -1.0));
  std::vector<double> at = {0.0};
  nleval e = {nullptr, pointvalue, at.data(), nullptr, nullptr};
  double v = 1;
  ASSERT_EQ(evalexpr(&e, tree, &v), NLX_OK);
  EXPECT_EQ(v, 0.0);
  // The term gives -1 * 0 = -0.0. Comparing with 0.0 would accept that as well, so the sign bit is
  // checked on its own.
  EXPECT_FALSE(std::signbit(v));
  delexpr(&ctx, c, tree);
}

TEST_F(NlFuncTest, DerivativePassesRefuseWhatTheyDoNotHandle) {
  kvmpvar *x = var(), *y = var();
  const std::vector<double> at = {7.0, 2.0}, dir = {1.0, 1.0};
  // The divisor is 2 at this point, so NLX_DIVZERO does not describe the data: it is the answer
  // the derivative passes give for an integer quotient or remainder. Both orders must refuse with
  // the same code.
  const struct {
    nlnode *tree;
    int code;
  } cases[] = {
      {bin(NL_IDIV, t(x), t(y)), NLX_DIVZERO},
      {bin(NL_MOD, t(x), t(y)), NLX_DIVZERO},
      {un(NL_SIGN, t(x)), NLX_KIND},
      {un(NL_ERF, t(x)), NLX_KIND},
      {un(NL_ERFC, t(x)), NLX_KIND},
      {list(NL_FMAX, {t(x), t(y)}), NLX_KIND},
      {un(NL_KPOW, t(x, -1.0), 2.0), NLX_MATH},  // 2 ^ -7: defined, yet no derivative
  };
  for (const auto &k2 : cases) {
    Passes passes(&ctx, k2.tree);
    double v = 0, tan = 0;
    EXPECT_EQ(passes.gradient(at, &v), k2.code) << nlkindof(k2.tree);
    EXPECT_EQ(passes.tangent(at, dir, &v, &tan), k2.code) << nlkindof(k2.tree);
    delexpr(&ctx, c, k2.tree);
  }
}

TEST_F(NlFuncTest, PowerAtZeroBaseHasZeroExponentPartial) {
  kvmpvar *x = var(), *y = var();
  nlnode *tree = bin(NL_POW, t(x), t(y));
  Passes passes(&ctx, tree);
  const std::vector<double> at = {0.0, 2.0};
  double v = -1;
  ASSERT_EQ(passes.gradient(at, &v), NLX_OK);
  EXPECT_EQ(v, 0.0);
  EXPECT_EQ(passes.grad[0], 0.0);
  EXPECT_EQ(passes.grad[1], 0.0);  // the limit of ln(x) x^y, not -inf * 0
  double tan = 0;
  // The second-order pass does not take the limit the first-order one uses and refuses a base of
  // 0.
  EXPECT_EQ(passes.tangent(at, {1.0, 1.0}, &v, &tan), NLX_MATH);
  delexpr(&ctx, c, tree);
}

// A random tree over the variables whose every node is defined and differentiable near
// the points drawn below (coordinates in [-1, 1]).
class TreeMaker {
 public:
  // The seed fixes the sequence of random draws. The maker holds no tree: whoever calls make must
  // release the result.
  TreeMaker(NlFuncTest *test, std::vector<kvmpvar *> vars, unsigned seed) : t_(test), vars_(vars), rng_(seed) {}

  nlnode *make(int depth) {
    if (depth == 0) return leaf();
    // The 14 equally likely shapes are cases 0 to 12 and the default. Operands that must not be
    // zero or negative, such as divisors, logarithm arguments and the bases of fractional powers,
    // come from positive().
    switch (pick(14)) {
      case 0:
        return t_->un(NL_NEG, make(depth - 1));
      case 1:
        return t_->bin(NL_SUM, make(depth - 1), make(depth - 1));
      case 2:
        return t_->bin(NL_PROD, make(depth - 1), make(depth - 1));
      case 3:
        return t_->bin(NL_DIV, make(depth - 1), positive(depth - 1));
      case 4:
        return t_->un(NL_POWK, make(depth - 1), pick(2) ? 2.0 : 3.0);
      case 5:
        return t_->un(NL_KPOW, positive(depth - 1), 1.5);
      case 6:
        return t_->bin(NL_POW, positive(depth - 1), positive(depth - 1));
      case 7:
        return t_->un(pick(2) ? NL_SIN : NL_COS, make(depth - 1));
      case 8:
        return t_->un(pick(2) ? NL_EXP : NL_ATAN, make(depth - 1));
      case 9:
        return t_->un(pick(2) ? NL_SQRT : NL_LN, positive(depth - 1));
      case 10:
        return t_->un(NL_LOG, positive(depth - 1));
      case 11:
        return t_->list(NL_NSUM, {make(depth - 1), make(depth - 1), make(depth - 1)});
      case 12:
        // The inner sine keeps the argument of asin and acos within [-1, 1], whatever the subtree
        // gives.
        return t_->un(pick(2) ? NL_ASIN : NL_ACOS, t_->un(NL_SIN, t_->bin(NL_PROD, t_->k(0.5), make(depth - 1))));
      default:
        // The arc tangent lies between the poles of tan, so the tangent stays defined for any
        // subtree.
        return t_->un(NL_TAN, t_->un(NL_ATAN, make(depth - 1)));
    }
  }

 private:
  // 1 + e^x: positive, away from 0.
  nlnode *positive(int depth) { return t_->bin(NL_SUM, t_->k(1.0), t_->un(NL_EXP, make(depth))); }
  nlnode *leaf() {
    switch (pick(4)) {
      case 0:
        return t_->k(coef());
      case 1:
        return t_->t(anyvar(), coef());
      case 2: {
        // Builds a linear node the way the operators leave it: one term becomes a list, a second
        // is chained behind it, and the tail is moved to the new end. With a stale tail a later
        // append would lose the second term.
        nlnode *l = t_->t(vars_[0], coef());
        termtolist(&t_ctx(), t_->c, l);
        static_cast<nlterm *>(l->a.ptr)->next = mkltlin(&t_ctx(), t_->c, vars_[1], coef());
        l->b.ptr = static_cast<nlterm *>(l->a.ptr)->next;
        return l;
      }
      default:
        return t_->quad({{anyvar(), anyvar(), coef()}, {anyvar(), anyvar(), coef()}});
    }
  }
  kvexecctx &t_ctx() { return *t_->context(); }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // The size lies between 0.25 and 2 with either sign, so a term never vanishes and its
  // derivatives stay measurable.
  double coef() { return std::uniform_real_distribution<double>(0.25, 2.0)(rng_) * (pick(2) ? 1 : -1); }
  kvmpvar *anyvar() { return vars_[static_cast<size_t>(pick(static_cast<int>(vars_.size())))]; }

  NlFuncTest *t_;
  std::vector<kvmpvar *> vars_;
  std::mt19937 rng_;
};

// The central difference of the value along a direction.
double centraldiff(Passes &passes, const std::vector<double> &at, const std::vector<double> &dir) {
  // The step is a compromise: a larger one adds error from the curvature, a smaller one loses
  // digits in the subtraction. A unit direction gives one gradient entry, and any other direction
  // the value the tangent pass should return.
  const double h = 1e-6;
  std::vector<double> plus = at, minus = at;
  for (size_t j = 0; j < at.size(); ++j) {
    plus[j] += h * dir[j];
    minus[j] -= h * dir[j];
  }
  double fp = 0, fm = 0;
  EXPECT_EQ(passes.evalpoint(plus, &fp), NLX_OK);
  EXPECT_EQ(passes.evalpoint(minus, &fm), NLX_OK);
  return (fp - fm) / (2 * h);
}

// Central differences lose digits on steep trees; a wrong formula misses by far more.
bool near(double a, double b) { return std::fabs(a - b) <= 1e-4 * std::max(1.0, std::fabs(b)); }

TEST_F(NlFuncTest, RandomTreesAgreeWithCentralDifferences) {
  std::vector<kvmpvar *> xs = {var(), var(), var()};
  std::mt19937 rng(20261218);
  std::uniform_real_distribution<double> coordinate(-1.0, 1.0);
  int checked = 0;
  // The depth runs from 1 to 4 with the seed, so each depth gets 75 of the 300 trees.
  for (unsigned seed = 1; seed <= 300; ++seed) {
    TreeMaker maker(this, xs, seed);
    nlnode *tree = maker.make(static_cast<int>(seed % 4) + 1);
    Passes passes(&ctx, tree);
    const std::vector<double> at = {coordinate(rng), coordinate(rng), coordinate(rng)};
    const std::vector<double> dir = {coordinate(rng), coordinate(rng), coordinate(rng)};
    double byexpr = 0, bypoint = 0, bygrad = 0, byhess = 0, tangent = 0;
    ASSERT_EQ(passes.evalexpr(at, &byexpr), NLX_OK) << seed;
    ASSERT_EQ(passes.evalpoint(at, &bypoint), NLX_OK) << seed;
    ASSERT_EQ(passes.gradient(at, &bygrad), NLX_OK) << seed;
    ASSERT_EQ(passes.tangent(at, dir, &byhess, &tangent), NLX_OK) << seed;
    // Nested exponentials may overflow; such a tree tells nothing about derivatives.
    if (!std::isfinite(byexpr) || std::fabs(byexpr) > 1e6 || !std::isfinite(tangent) || std::fabs(tangent) > 1e6) {
      delexpr(&ctx, c, tree);
      continue;
    }
    ++checked;
    // The passes must agree to the last bit, not just closely, since each of them computes the
    // same value by its own code. Only the derivatives are compared with a tolerance.
    EXPECT_EQ(byexpr, bypoint) << seed;
    EXPECT_EQ(byexpr, bygrad) << seed;
    EXPECT_EQ(byexpr, byhess) << seed;
    for (size_t j = 0; j < at.size(); ++j) {
      std::vector<double> unit(at.size(), 0.0);
      unit[j] = 1.0;
      EXPECT_PRED2(near, passes.grad[j], centraldiff(passes, at, unit)) << seed << " column " << j;
    }
    EXPECT_PRED2(near, tangent, centraldiff(passes, at, dir)) << seed;
    delexpr(&ctx, c, tree);
  }
  // Trees that are skipped check nothing, so at least 250 of them must have been compared for the
  // test to mean something.
  EXPECT_GE(checked, 250);
}

TEST_F(NlFuncTest, TreesTenThousandTimesDeeperThanTheMachineStackAllows) {
  kvmpvar *x = var();
  constexpr int kDepth = 100000;
  // Two shapes are needed: a chain of nodes with one operand, and a chain of products that is deep
  // on the left, which makes a pass come back for a second operand at every level.
  nlnode *sines = t(x);
  for (int j = 0; j < kDepth; ++j) sines = un(NL_SIN, sines);
  nlnode *product = t(x, 1.0);
  for (int j = 1; j < kDepth; ++j) product = bin(NL_PROD, product, t(x));  // left-deep
  for (nlnode *tree : {sines, product}) {
    Passes passes(&ctx, tree);
    const std::vector<double> at = {1.0};
    double v = 0, tan = 0;
    ASSERT_EQ(passes.evalexpr(at, &v), NLX_OK);
    ASSERT_EQ(passes.evalpoint(at, &v), NLX_OK);
    ASSERT_EQ(passes.gradient(at, &v), NLX_OK);
    ASSERT_EQ(passes.tangent(at, {1.0}, &v, &tan), NLX_OK);
    EXPECT_PRED2(near, passes.grad[0], tan);
    if (tree == product) {
      EXPECT_EQ(v, 1.0);
      // At x = 1 the derivative of x^100000 is 100000. The passes add and multiply whole numbers
      // only, so the comparison can be exact.
      EXPECT_EQ(tan, kDepth);  // d/dx x^n at 1
    }
    delexpr(&ctx, c, tree);
  }
}

// The work entries of a tree's root after the second-order forward pass.
std::vector<double> rootpartials(Passes &passes, const std::vector<double> &at) {
  nlpass q = passes.pass(at);
  double v = 0;
  EXPECT_EQ(hessfwd(&q, passes.root, &v), NLX_OK);
  // The five entries read lie within the 8 that numberslots gives to each node. They are copied
  // out because the next pass over the same tree overwrites them.
  const double *w = passes.work.data() + nlslotof(passes.root);
  return std::vector<double>(w, w + 5);
}

TEST_F(NlFuncTest, SecondPartialsOfFunctionsMatchDifferencesOfFirst) {
  kvmpvar *x = var();
  const struct {
    uint32_t kind;
    double constant, at;
  } cases[] = {
      {NL_POWK, 2.0, 1.3}, {NL_POWK, 3.5, 1.3}, {NL_POWK, -1.5, 0.7}, {NL_KPOW, 2.5, 0.8}, {NL_SQRT, 0, 2.0},
      {NL_LN, 0, 0.6},     {NL_LOG, 0, 3.0},    {NL_TAN, 0, 0.4},     {NL_SIN, 0, 0.9},    {NL_COS, 0, 0.9},
      {NL_ATAN, 0, -1.2},  {NL_ASIN, 0, 0.3},   {NL_ACOS, 0, -0.4},   {NL_EXP, 0, 0.5},
  };
  const double h = 1e-6;
  for (const auto &k2 : cases) {
    nlnode *tree = un(k2.kind, t(x), k2.constant);
    Passes passes(&ctx, tree);
    const std::vector<double> w = rootpartials(passes, {k2.at});
    // Entry 0 is the first partial and entry 1 the second. The first is compared with differences
    // of the value and the second with differences of entry 0, so an error in one of them cannot
    // hide in the other.
    const double firstup = rootpartials(passes, {k2.at + h})[0], firstdown = rootpartials(passes, {k2.at - h})[0];
    double up = 0, down = 0;
    passes.evalpoint({k2.at + h}, &up);
    passes.evalpoint({k2.at - h}, &down);
    EXPECT_PRED2(near, w[0], (up - down) / (2 * h)) << k2.kind;
    // exp keeps only its first partial: its second is the same number.
    const double second = k2.kind == NL_EXP ? w[0] : w[1];
    EXPECT_PRED2(near, second, (firstup - firstdown) / (2 * h)) << k2.kind;
    delexpr(&ctx, c, tree);
  }
}

TEST_F(NlFuncTest, SecondPartialsOfQuotientAndPower) {
  kvmpvar *a = var(), *b = var();
  const double h = 1e-6;
  for (uint32_t kind : {NL_DIV, NL_POW}) {
    nlnode *tree = bin(kind, t(a), t(b));
    Passes passes(&ctx, tree);
    const std::vector<double> at = {1.7, 1.3};
    const std::vector<double> w = rootpartials(passes, at);
    const std::vector<double> aup = rootpartials(passes, {at[0] + h, at[1]});
    const std::vector<double> adown = rootpartials(passes, {at[0] - h, at[1]});
    const std::vector<double> bup = rootpartials(passes, {at[0], at[1] + h});
    const std::vector<double> bdown = rootpartials(passes, {at[0], at[1] - h});
    // Entry 0 is the partial by the first operand and entry 1 the one by the second, so the mixed
    // partial is the change of entry 0 along b.
    const double daa = (aup[0] - adown[0]) / (2 * h), dbb = (bup[1] - bdown[1]) / (2 * h);
    const double dab = (bup[0] - bdown[0]) / (2 * h);
    // The entries are laid out by kind. A quotient is linear in its first operand, so that second
    // partial is 0 and is not stored: entry 2 belongs to b twice and entry 3 to the mixed partial.
    // A power stores all three, in entries 2 to 4.
    if (kind == NL_DIV) {
      EXPECT_PRED2(near, w[2], dbb);
      EXPECT_PRED2(near, w[3], dab);
      EXPECT_PRED2(near, 0.0, daa);
    } else {
      EXPECT_PRED2(near, w[2], daa);
      EXPECT_PRED2(near, w[3], dbb);
      EXPECT_PRED2(near, w[4], dab);
    }
    delexpr(&ctx, c, tree);
  }
}

// ---- Values at the solution ----

double solvalue(void *data, kvmpvar *v) { return static_cast<const double *>(data)[v->column]; }

TEST_F(NlFuncTest, SolutionValueThroughSolversFunction) {
  kvmpvar *x = var(), *y = var();
  auto install = nlpublished.setuserdata;
  double solution[2] = {3.0, 1.0};
  // The context keeps the function and the address of the array, not the numbers, so the
  // assignments to solution below change the next result without another installation.
  install(&ctx, c, solvalue, solution);
  nlctr *e = value(bin(NL_DIV, t(x), bin(NL_SUM, k(-1.0), t(y))));  // x / (y - 1)
  int status = 0;
  kvslot out{};
  EXPECT_EQ(messages([&] { status = run(1950, {p(e)}, &out); }), "NL: Division by 0.\n");
  EXPECT_EQ(status, KV_ST_MATH);
  // With y = 1 the divisor is 0 and the routine still leaves a result of 0.0 along with the
  // failing status. With y = 2 the same expression gives 3 / 1 = 3.
  EXPECT_EQ(out.r, 0.0);
  solution[1] = 2.0;
  EXPECT_EQ(run(1950, {p(e)}, &out), 0);
  EXPECT_EQ(out.r, 3.0);
  nlctr *lnx = value(un(NL_LN, t(x)));
  solution[0] = 0.0;
  EXPECT_EQ(messages([&] { status = run(1950, {p(lnx)}, &out); }), "NL: Math error (ln).\n");
  EXPECT_EQ(status, KV_ST_MATH);
  // A null expression is worth 0 and is no error.
  EXPECT_EQ(run(1950, {p(nullptr)}, &out), 0);
  EXPECT_EQ(out.r, 0.0);
  nlrelease(&ctx, c, e);
  nlrelease(&ctx, c, lnx);
}

// ---- Constraint attributes and initial values ----

TEST_F(NlFuncTest, TypesAndHiddenFlags) {
  auto *prob = static_cast<nlprob *>(nlprobnew(&ctx, c, nullptr, 0));
  setcurrent(prob);
  kvmpvar *x = var();
  nlctr *e = value(un(NL_SIN, t(x)));
  int status = 0;
  // A refused type must not attach the constraint: the problem's list is still empty after both
  // attempts, and the first accepted type fills it.
  EXPECT_EQ(messages([&] { status = run(1900, {p(e), i(5)}); }), "NL: Constraint type not supported.\n");
  EXPECT_EQ(status, KV_ST_REPORTED);
  EXPECT_EQ(messages([&] { status = run(1900, {p(e), i(-1)}); }), "NL: Constraint type not supported.\n");
  EXPECT_EQ(prob->ctrs, nullptr);
  EXPECT_EQ(run(1910, {p(e), i(0)}), 0);  // shown already: nothing happens
  EXPECT_EQ(prob->ctrs, nullptr);
  EXPECT_EQ(run(1900, {p(e), i(CT_LEQ)}), 0);
  ASSERT_NE(prob->ctrs, nullptr);
  EXPECT_EQ(prob->ctrs->ctr, e);
  kvslot out{};
  run(1901, {p(e)}, &out);
  // Only the low 32 bits of the slot are compared, for this and the other integer answers. A null
  // value reads as type 0 but as hidden.
  EXPECT_EQ(out.i & 0xffffffff, CT_LEQ);
  run(1901, {p(nullptr)}, &out);
  EXPECT_EQ(out.i & 0xffffffff, 0);
  run(1911, {p(nullptr)}, &out);
  EXPECT_EQ(out.i & 0xffffffff, 1);
  // Setting the type has marked the problem, so the mark is cleared to show that hiding sets it
  // too. The same is done below before the type is taken away.
  prob->flags = 0;
  EXPECT_EQ(run(1910, {p(e), i(1)}), 0);
  run(1911, {p(e)}, &out);
  EXPECT_EQ(out.i & 0xffffffff, 1);
  EXPECT_EQ(prob->flags & NLP_CHANGED, NLP_CHANGED);
  EXPECT_EQ(prob->ctrs->ctr, e);  // stays listed; the preparation leaves it out
  auto hide = nlpublished.sethidden;
  EXPECT_EQ(hide(&ctx, c, e, 0), 0);
  EXPECT_EQ(e->flags & NLF_HIDDEN, 0u);
  prob->flags = 0;
  EXPECT_EQ(run(1900, {p(e), i(CT_UNB)}), 0);  // untyped: still listed, marked changed
  EXPECT_EQ(prob->ctrs->ctr, e);
  EXPECT_EQ(prob->ctrs->next, nullptr);
  EXPECT_EQ(prob->flags & NLP_CHANGED, NLP_CHANGED);
  nlrelease(&ctx, c, e);
  nlprobdel(&ctx, c, prob, 0);
}

TEST_F(NlFuncTest, InitialValuesNewestFirstAndKeptWithoutSolution) {
  auto *prob = static_cast<nlprob *>(nlprobnew(&ctx, c, nullptr, 0));
  setcurrent(prob);
  kvmpvar *x = var();
  const int base = x->nref;
  auto setinit = nlpublished.setinitval;
  for (double v : {1.0, 2.0}) {
    // The published entry is called directly and takes its operands from the stack like a routine,
    // with the variable on top of the number.
    pushReal(v);
    pushPtr(x);
    ASSERT_EQ(setinit(&ctx, c), 0);
    ASSERT_EQ(depth(), 0);
  }
  ASSERT_NE(prob->initvals, nullptr);
  ASSERT_NE(prob->initvals->next, nullptr);
  EXPECT_EQ(prob->initvals->coef, 2.0);
  EXPECT_EQ(prob->initvals->next->coef, 1.0);
  // Each cell holds its own reference, so the same variable set twice is counted twice.
  EXPECT_EQ(x->nref, base + 2);
  EXPECT_EQ(run(1962, {}), 0);  // no solution: nothing changes
  EXPECT_EQ(prob->initvals->coef, 2.0);
  EXPECT_EQ(prob->initvals->next->coef, 1.0);
  // This routine empties the whole list.
  EXPECT_EQ(run(1965, {}), 0);
  EXPECT_EQ(prob->initvals, nullptr);
  nlprobdel(&ctx, c, prob, 0);
}

// A solved matrix of the test's columns: each variable's solution value is 10 times its
// column plus 10.
std::vector<kvmpvar *> matrixcols;
int solvedstatus(kvexecctx *) { return 1; }
void matrixsize(kvexecctx *, int *cols, int *rows, int *sets, int *ents) {
  // Callers may pass null for sizes they do not need. The other counts are reported as 0.
  if (cols) *cols = static_cast<int>(matrixcols.size());
  for (int *other : {rows, sets, ents})
    if (other) *other = 0;
}
int nextcolumn(kvexecctx *, int iter, kvmpvar **var, int *column) {
  // The answer is the next position to ask for, and 0 ends the walk. Column 0 therefore answers 1,
  // and an empty matrix ends at the first call.
  if (iter < 0 || iter >= static_cast<int>(matrixcols.size())) return 0;
  *var = matrixcols[static_cast<size_t>(iter)];
  *column = iter;
  return iter + 1;
}
double solutionvalue(kvexecctx *, kvmpvar *v) { return 10.0 * v->column + 10.0; }

TEST_F(NlFuncTest, SolutionBecomesInitialValuesOfEveryColumn) {
  auto *prob = static_cast<nlprob *>(nlprobnew(&ctx, c, nullptr, 0));
  setcurrent(prob);
  kvmpvar *x = var(), *y = var(), *z = var(), *outside = var();
  // A column of -1 means that the variable is not in the solved matrix, so its initial value has
  // to survive.
  outside->column = -1;
  matrixcols = {x, y, z};
  ni.getprobstat = solvedstatus;
  ni.getmatsize = matrixsize;
  ni.getnextmatcol = nextcolumn;
  ni.getvsol = solutionvalue;
  ASSERT_EQ(run(1960, {p(x), r(1.0)}), 0);
  ASSERT_EQ(run(1960, {p(x), r(2.0)}), 0);  // x twice: two cells, one column
  ASSERT_EQ(run(1960, {p(outside), r(7.0)}), 0);
  ASSERT_EQ(run(1962, {}), 0);
  std::vector<std::pair<kvmpvar *, double>> cellsnow;
  for (const nlterm *t = prob->initvals; t; t = t->next) cellsnow.push_back({t->var, t->coef});
  // Before the call the list is outside, x, x, newest first. Both cells of x get its solution
  // value 10, outside keeps 7, and y and z, which had no cell, are put in front one after the
  // other, so z comes first.
  const std::vector<std::pair<kvmpvar *, double>> expected = {
      {z, 30.0}, {y, 20.0}, {outside, 7.0}, {x, 10.0}, {x, 10.0}};
  EXPECT_EQ(cellsnow, expected);
  // The list is shared by the whole file and its variables end with this test, so no pointer to
  // them is left behind.
  matrixcols.clear();
  nlprobdel(&ctx, c, prob, 0);
}

// ---- Published entries ----

TEST_F(NlFuncTest, ConstantOfCanonicalSums) {
  kvmpvar *x = var(), *y = var();
  auto constvalue = nlpublished.constvalue;
  // The constant is looked for where canonical sums keep it, in front. In the third case it sits
  // one level down, in the list that is the first operand of a sum. An expression that is not a
  // sum gives 0, and so does null, which delexpr accepts as well.
  const struct {
    nlnode *tree;
    double constant;
  } cases[] = {
      {list(NL_NSUM, {k(3), t(x, 2), quad({{x, y, 1}})}), 3},
      {bin(NL_SUM, k(3), quad({{x, y, 1}})), 3},
      {bin(NL_SUM, list(NL_NSUM, {k(4), t(x), un(NL_SIN, t(y))}), un(NL_COS, t(x))), 4},
      {un(NL_SIN, t(x)), 0},
      {k(2.5), 2.5},
      {nullptr, 0},
  };
  for (const auto &k2 : cases) {
    EXPECT_EQ(constvalue(k2.tree), k2.constant);
    delexpr(&ctx, c, k2.tree);
  }
}

TEST_F(NlFuncTest, AddCoefKeepsSortedIndexList) {
  auto addcoef = nlpublished.addcoef;
  const struct {
    int col;
    std::vector<int> expected;
  } cases[] = {{5, {2, 5, 9}},      {7, {2, 5, 7, 9}}, {1, {1, 2, 5, 9}},
               {12, {2, 5, 9, 12}}, {2, {2, 5, 9}},    {9, {2, 5, 9}}};  // the first and last already held
  // The values are stored by column while idx lists the columns in use, in rising order and
  // without repeats. Column 7 goes between 5 and 9, and 5 leaves the list as it was. The caller
  // must leave room in idx for one more entry.
  for (const auto &k2 : cases) {
    double vec[16] = {};
    int idx[8] = {2, 5, 9};
    int n = 3;
    addcoef(vec, idx, &n, 1.5, k2.col);
    EXPECT_EQ(vec[k2.col], 1.5);
    EXPECT_EQ(std::vector<int>(idx, idx + n), k2.expected) << k2.col;
  }
  double vec[4] = {};
  int idx[4] = {};
  int n = 0;
  addcoef(vec, idx, &n, 2.0, 3);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(idx[0], 3);
}

TEST_F(NlFuncTest, RowNamesFromSourcePositions) {
  auto getname = nlpublished.getname;
  nlctr *e = value(k(1.0));
  char buf[64];
  // Without a map of positions the name is the prefix and the row number, and the answer is its
  // length.
  EXPECT_EQ(getname(&ctx, c, "_NL", 4, e, buf, sizeof buf), 4);
  EXPECT_STREQ(buf, "_NL4");
  c->locmap = kvmod_ni()->hmnew(&ctx, 0);
  // The map is keyed by the value's address and holds the position itself in place of a pointer.
  kvmod_ni()->hmset(&ctx, c->locmap, reinterpret_cast<uintptr_t>(e), reinterpret_cast<void *>(intptr_t{12}), 2);
  EXPECT_EQ(getname(&ctx, c, "_NL", 4, e, buf, sizeof buf), 11);
  EXPECT_STREQ(buf, "(4,prod,12)");
  EXPECT_EQ(getname(&ctx, c, "_NL", 4, e, buf, 8), 4);  // too long for 8 bytes: the default
  EXPECT_STREQ(buf, "_NL4");
  // The default name needs 5 bytes with its end mark, so 4 are too few and there is nothing
  // shorter to fall back on.
  EXPECT_EQ(getname(&ctx, c, "_NL", 4, e, buf, 4), -1);
  nlctr *first = value(k(2.0));  // attached at the first position of the code
  // Position 0 is stored as a null pointer, so the lookup must tell a stored null from a missing
  // entry; otherwise this row would get the default name.
  kvmod_ni()->hmset(&ctx, c->locmap, reinterpret_cast<uintptr_t>(first), nullptr, 2);
  EXPECT_EQ(getname(&ctx, c, "_NL", 5, first, buf, sizeof buf), 10);
  EXPECT_STREQ(buf, "(5,prod,0)");
  nlrelease(&ctx, c, first);
  kvmod_ni()->hmdel(&ctx, c->locmap);
  c->locmap = nullptr;
  nlrelease(&ctx, c, e);
}

TEST_F(NlFuncTest, InstallersAndFirstWord) {
  auto sethook1 = nlpublished.sethook1;
  auto sethook2 = nlpublished.sethook2;
  int data = 0;
  // Any function address will do, as it is only stored and compared here and never called.
  void *fn = reinterpret_cast<void *>(solvalue);
  EXPECT_EQ(sethook1(&ctx, c, fn, &data), 0);
  EXPECT_EQ(sethook2(&ctx, c, fn, &data), 0);
  EXPECT_EQ(reinterpret_cast<void *>(c->hook1fn), fn);
  EXPECT_EQ(c->hook2data, &data);
  // Installing null takes the hook away again.
  EXPECT_EQ(sethook1(&ctx, c, nullptr, &data), 0);
  EXPECT_EQ(c->hook1fn, nullptr);
  auto kind = nlpublished.exprkind;
  nlnode *n = un(NL_SIN, k(1.0));
  // Compared with the plain number, so that renumbering the node kinds would show here.
  EXPECT_EQ(kind(n), 85u);
  delexpr(&ctx, c, n);
  ASSERT_EQ(table->nfct, 113);
  EXPECT_EQ(table->fcts[112].code, 1965);
  for (int j = 0; j < table->nfct; ++j)
    if (table->fcts[j].code == 1960) {
      // The published entry and routine 1960 must be one function, which is why the tests above
      // may call it either way.
      EXPECT_EQ(table->fcts[j].fct, nlpublished.setinitval);
    }
}

}  // namespace
