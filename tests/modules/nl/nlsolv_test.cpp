// What kvnl gives solver modules: the extraction of a problem (merged with a matrix the
// test hands to the load callback, as the runtime's generator would), the evaluation
// entries, and the Hessian of the Lagrangian in every layout, checked against central
// differences of gradients. No model reaches these entries: only solver modules do.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "kvnl.h"
#include "nlclass.h"
#include "nlsolv.h"
#include "nltape.h"
#include "tests/modules/nl/nlbuilders.h"

namespace {

// The runtime's matrix as the generator hands it over: columns with bounds, an objective
// and rows given column by column.
struct testmatrix {
  int ncols = 0;
  std::vector<double> obj, lb, ub;
  double objconst = 0.0;
  std::vector<unsigned char> rowtype;
  std::vector<double> rhs;
  std::vector<int32_t> colstart, rowind;
  std::vector<double> coef;
  kvmatdesc desc{};

  // rows[r] = {(column, value)...}
  void build(int n, const std::vector<std::vector<std::pair<int, double>>> &rows = {}) {
    ncols = n;
    if (obj.empty()) obj.assign(static_cast<size_t>(n), 0.0);
    if (lb.empty()) lb.assign(static_cast<size_t>(n), -1.7976931348623157e308);
    ub.assign(static_cast<size_t>(n), 1.7976931348623157e308);
    colstart.assign(static_cast<size_t>(n) + 1, 0);
    for (int j = 0; j < n; ++j) {
      colstart[static_cast<size_t>(j) + 1] = colstart[static_cast<size_t>(j)];
      for (size_t r = 0; r < rows.size(); ++r)
        for (auto [col, v] : rows[r])
          if (col == j) {
            rowind.push_back(static_cast<int32_t>(r));
            coef.push_back(v);
            ++colstart[static_cast<size_t>(j) + 1];
          }
    }
    if (rowtype.size() < rows.size()) rowtype.resize(rows.size(), CT_GEQ);
    if (rhs.size() < rows.size()) rhs.resize(rows.size(), 0.0);
    desc = {};
    desc.ncols = n;
    desc.nrows = static_cast<int32_t>(rows.size());
    desc.ncoefs32 = static_cast<int32_t>(coef.size());
    desc.ncoefs = desc.ncoefs32;
    desc.objconst = objconst;
    desc.obj = obj.data();
    desc.rowtype = rowtype.data();
    desc.rhs = rhs.data();
    desc.colstart32 = colstart.data();
    desc.rowind = rowind.data();
    desc.coef = coef.data();
    desc.lb = lb.data();
    desc.ub = ub.data();
    desc.nsetmembers32 = 0;
  }
};

// The runtime's generator stood in for by the test: loadmat hands the test's matrix to
// the descriptor's load function and keeps the record as the runtime would.
struct fakeruntime {
  testmatrix *matrix = nullptr;
  int loads = 0;
  int status = 0;  // what loadmat answers after a successful load callback
  const kvsolveriface *iface = nullptr;
  void *record = nullptr;
  kvlinctr *objective = nullptr;
  std::vector<std::pair<void *, std::string>> named;  // what foreachent finds
  void *errentity = nullptr;
  int errkind = 0;
};
fakeruntime *fake = nullptr;

int fakeloadmat(kvexecctx *ctx, kvlinctr *, kvmpvar **, int, const kvsolveriface *iface, void *rec) {
  if (fake->record && fake->record != rec) fake->iface->release(ctx, fake->record);
  fake->iface = iface;
  fake->record = rec;
  ++fake->loads;
  if (fake->status > 0) return fake->status;
  return iface->load(ctx, rec, &fake->matrix->desc) ? -1 : 0;
}
kvlinctr *fakegetobjective(kvexecctx *) { return fake->objective; }
int fakegetprobstat(kvexecctx *) { return 0; }
kvproblem *fakesetprobstat(kvexecctx *, unsigned, double) { return nullptr; }
int fakeforeachent(kvexecctx *ctx, int, const int *codes, kventfilter *filters, kventcallback *callbacks, void **data) {
  for (auto &[obj, name] : fake->named)
    if (filters[0](ctx, data[0], codes[0], obj) && callbacks[0](ctx, data[0], codes[0], obj, name.c_str())) return 1;
  return 0;
}
void *fakegetmaterr(kvexecctx *, int *kind) {
  *kind = fake->errkind;
  return fake->errentity;
}
std::string modeloutput;
int fakeprintf(kvexecctx *, const char *format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  modeloutput += buf;
  return n;
}
void fakemkmatnames(kvexecctx *, kvlinctr *, kvmpvar **, int) {}
const char *fakegetmatname(kvexecctx *, int kind, int index) {
  static std::string name;
  name = (kind == 0 ? "C" : "R") + std::to_string(index);
  return name.c_str();
}

class NlSolvTest : public NlModuleTest {
 protected:
  nlprob *prob = nullptr;
  std::vector<nlsolvprob *> records;
  fakeruntime runtime;

  void SetUp() override {
    NlModuleTest::SetUp();
    usetestcolumns();
    ni.loadmat = fakeloadmat;
    ni.getobjective = fakegetobjective;
    ni.getprobstat = fakegetprobstat;
    ni.setprobstat = fakesetprobstat;
    ni.foreachent = fakeforeachent;
    ni.getmaterr = fakegetmaterr;
    ni.mkmatnames = fakemkmatnames;
    ni.getmatname = fakegetmatname;
    ni.printf = fakeprintf;
    modeloutput.clear();
    fake = &runtime;
    prob = static_cast<nlprob *>(nlprobnew(&ctx, c, nullptr, 0));
    setcurrent(prob);
  }
  void TearDown() override {
    for (nlsolvprob *r : records) nlrelmat(&ctx, r);
    if (runtime.record) nlrelmat(&ctx, static_cast<nlsolvprob *>(runtime.record));
    fake = nullptr;
    NlModuleTest::TearDown();
  }

  nlctr *row(nlnode *root, uint32_t type = CT_GEQ) {
    nlctr *e = value(root);
    e->flags = type;
    EXPECT_EQ(attachctr(&ctx, c, e, prob), 0);
    return e;
  }

  // Prepares the problem and hands the matrix to the load callback: the record, or null
  // when the callback refused (its status in *status).
  nlsolvprob *extract(uint32_t flags, nlctr *objective, testmatrix &m, int *status = nullptr) {
    if ((flags & KVNL_XF_HESS) == KVNL_XF_HESSSPARSE) flags |= KVNL_XF_HESSUPPER;
    const int mode = (flags & KVNL_XF_NOSLOTS) ? 0 : (flags & KVNL_XF_HESS) ? 2 : 1;
    auto *r = static_cast<nlsolvprob *>(std::calloc(1, sizeof(nlsolvprob)));
    records.push_back(r);
    r->nlctx = c;
    r->flags = flags;
    r->objective = objective;
    nlprep prep{};
    nlprepare(&ctx, c, objective, &prep, mode, nullptr);
    r->prep = &prep;
    if (m.ncols != static_cast<int>(vars.size())) m.build(static_cast<int>(vars.size()));
    const int st = nlloadmat(&ctx, r, &m.desc);
    nlfreeprep(&ctx, &prep);
    r->prep = nullptr;
    if (status) *status = st;
    EXPECT_TRUE(st == 0 || status) << "the load failed";
    return st == 0 ? r : nullptr;
  }
  nlsolvprob *extract(uint32_t flags, nlctr *objective = nullptr) {
    testmatrix m;
    return extract(flags, objective, m);
  }
  // An extraction the load callback refuses with this message and status 1.
  void expectrefused(uint32_t flags, nlctr *objective, testmatrix &m, const std::string &message) {
    int status = 0;
    EXPECT_EQ(messages([&] { extract(flags, objective, m, &status); }), message) << "flags " << flags;
    EXPECT_EQ(status, 1) << "flags " << flags;
  }

  // The extraction as a solver module asks for it, the runtime's generator handing over
  // a matrix of the test's columns (as there are at the first call) and no rows:
  // nlgetprob's status.
  int getprob(nlsolvprob **r, uint32_t flags = 0) {
    if (!runtime.matrix) {
      generated.build(static_cast<int>(vars.size()));
      runtime.matrix = &generated;
    }
    return nlgetprob(&ctx, c, r, flags, nullptr, nullptr, nullptr, nullptr, nullptr);
  }
  testmatrix generated;
};

// ---- Reference Hessians by central differences of gradients ----

using matrix = std::vector<std::vector<double>>;

// σ∇²f + Σ λi∇²gi by differences of the dense gradients the entry gives.
matrix numerichessian(kvexecctx *ctx, nlsolvprob *r, double sigma, const std::vector<double> &lambda,
                      const std::vector<double> &x) {
  const int n = r->ncols;
  matrix h(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(n), 0.0));
  std::vector<double> gp(static_cast<size_t>(n)), gm(static_cast<size_t>(n));
  const double step = 1e-6;
  auto add = [&](int fn, double weight) {
    for (int j = 0; j < n; ++j) {
      std::vector<double> xp = x, xm = x;
      xp[static_cast<size_t>(j)] += step;
      xm[static_cast<size_t>(j)] -= step;
      EXPECT_EQ(nlevalgrad(ctx, r, fn, gp.data(), xp.data(), nullptr, 1), 0);
      EXPECT_EQ(nlevalgrad(ctx, r, fn, gm.data(), xm.data(), nullptr, 1), 0);
      for (int k = 0; k < n; ++k)
        h[static_cast<size_t>(k)][static_cast<size_t>(j)] +=
            weight * (gp[static_cast<size_t>(k)] - gm[static_cast<size_t>(k)]) / (2 * step);
    }
  };
  if (sigma != 0 && r->objclass >= 1) add(-1, sigma);
  for (int i = 0; i < r->nnl; ++i)
    if (lambda[static_cast<size_t>(i)] != 0) add(i, lambda[static_cast<size_t>(i)]);
  return h;
}

// The (column, value) pairs of row k, by column: rows list their entries in no set order.
using entrylist = std::vector<std::pair<int32_t, double>>;
entrylist rowentries(const nlsolvprob *r, const double *values, int k) {
  entrylist out;
  for (int32_t e = r->rowstart[k]; e < r->rowstart[k + 1]; ++e) out.emplace_back(r->jaccol[e], values[e]);
  std::sort(out.begin(), out.end());
  return out;
}

void expectnear(double got, double want, const std::string &where) {
  EXPECT_NEAR(got, want, 1e-5 * (1 + std::fabs(want))) << where;
}

// ---- Hessian structure and values ----

TEST_F(NlSolvTest, ProductGivesOneOffDiagonalEntry) {
  kvmpvar *x = var(), *y = var();
  nlctr *f = value(prod(t(x), t(y)));
  nlsolvprob *r = extract(KVNL_XF_HESSSPARSE, f);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->flags & KVNL_XF_HESS, KVNL_XF_HESSSPARSE | KVNL_XF_HESSUPPER);
  ASSERT_EQ(r->nhess, 1);
  EXPECT_EQ(std::vector<int32_t>(r->hesscolstart, r->hesscolstart + 3), (std::vector<int32_t>{0, 0, 1}));
  EXPECT_EQ(r->hessrow[0], 0);  // column of y, row of x
  const double point[] = {3.0, 5.0};
  double value = 0.0;
  ASSERT_EQ(nlevalhess(&ctx, r, &value, 1.0, nullptr, point), 0);
  EXPECT_EQ(value, 1.0);
}

TEST_F(NlSolvTest, CubeGivesTwelveOnTheDiagonalInEveryLayout) {
  kvmpvar *x = var(), *y = var();
  nlctr *f = value(sum(un(NL_POWK, t(x), 3.0), un(NL_SIN, t(y))));
  // (flags, position of (x, x) in the layout)
  const std::vector<std::pair<uint32_t, int>> layouts = {
      {KVNL_XF_HESSSPARSE, 0}, {KVNL_XF_HESSLOWER, 0}, {KVNL_XF_HESSUPPER, 0}, {0x30, 0}};
  for (auto [flags, at] : layouts) {
    nlsolvprob *r = extract(flags, f);
    ASSERT_NE(r, nullptr);
    std::vector<double> h(static_cast<size_t>(r->nhess), -1.0);
    const double point[] = {2.0, 0.0};
    ASSERT_EQ(nlevalhess(&ctx, r, h.data(), 1.0, nullptr, point), 0) << flags;
    EXPECT_EQ(h[static_cast<size_t>(at)], 12.0) << "flags " << flags;
    f->flags |= NLF_CHANGED;
  }
}

TEST_F(NlSolvTest, LayoutsPlaceEntriesWhereTheirTablesSay) {
  kvmpvar *x = var(), *y = var(), *z = var();
  // H = [[0, 1, 0], [1, 0, 2z], [0, 2z, 2y]] from x·y + y·z²
  nlctr *f = value(sum(prod(t(x), t(y)), prod(t(y), un(NL_POWK, t(z), 2.0))));
  const double point[] = {1.0, 2.0, 3.0};
  const double h01 = 1, h12 = 6, h22 = 4;
  struct layout {
    uint32_t flags;
    int nhess;
    std::vector<std::pair<int, double>> entries;  // position, value; the rest 0
  };
  const int n = 3;
  auto lower = [n](int k, int j) { return j * n - j * (j - 1) / 2 + (k - j); };
  auto upper = [](int k, int j) { return j * (j + 1) / 2 + k; };
  const std::vector<layout> layouts = {
      {KVNL_XF_HESSLOWER, 6, {{lower(1, 0), h01}, {lower(2, 1), h12}, {lower(2, 2), h22}}},
      {KVNL_XF_HESSUPPER, 6, {{upper(0, 1), h01}, {upper(1, 2), h12}, {upper(2, 2), h22}}},
      {0x30, 9, {{1 * n + 0, h01}, {2 * n + 1, h12}, {2 * n + 2, h22}}},
  };
  for (const layout &l : layouts) {
    nlsolvprob *r = extract(l.flags, f);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->nhess, l.nhess);
    std::vector<double> h(static_cast<size_t>(r->nhess), -1.0), want(static_cast<size_t>(r->nhess), 0.0);
    for (auto [at, v] : l.entries) want[static_cast<size_t>(at)] = v;
    ASSERT_EQ(nlevalhess(&ctx, r, h.data(), 1.0, nullptr, point), 0);
    EXPECT_EQ(h, want) << "flags " << l.flags;
    f->flags |= NLF_CHANGED;
  }
}

TEST_F(NlSolvTest, RowsWithZeroFactorAreNotEvaluatedAndDivFails) {
  kvmpvar *x = var(), *y = var();
  row(un(NL_LN, sum(t(x), k(-2))));  // undefined at x = 2
  nlsolvprob *r = extract(KVNL_XF_HESSLOWER);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->nnl, 1);
  std::vector<double> h(static_cast<size_t>(r->nhess));
  const double point[] = {2.0, 1.0};
  const double zero[] = {0.0}, one[] = {1.0};
  EXPECT_EQ(nlevalhess(&ctx, r, h.data(), 0.0, zero, point), 0);
  EXPECT_EQ(nlevalhess(&ctx, r, h.data(), 0.0, one, point), 1);
  std::vector<double> out(2);
  const double dir[] = {1.0, 0.0};
  EXPECT_EQ(nlhessvec(&ctx, r, out.data(), dir, 0.0, zero, point), 0);
  EXPECT_EQ(nlhessvec(&ctx, r, out.data(), dir, 0.0, one, point), 1);
  (void)y;
}

TEST_F(NlSolvTest, IntegerDivisionMakesTheValuesFailAndTheSparseStructureReport) {
  kvmpvar *x = var(), *y = var();
  nlctr *f = value(sum(bin(NL_IDIV, t(x), t(y)), prod(t(x), t(x))));
  nlsolvprob *r = extract(KVNL_XF_HESSLOWER, f);
  ASSERT_NE(r, nullptr);
  std::vector<double> h(static_cast<size_t>(r->nhess));
  const double point[] = {4.0, 2.0};
  EXPECT_EQ(nlevalhess(&ctx, r, h.data(), 1.0, nullptr, point), 1);
  f->flags |= NLF_CHANGED;
  testmatrix m;
  expectrefused(KVNL_XF_HESSSPARSE, f, m, "NL: Math error (sphess).\n");
}

// Term lists under nonlinear nodes: their variables interact like those of sums of terms
// and products of two terms.
TEST_F(NlSolvTest, TermListsUnderFunctionsGetTheirStructure) {
  kvmpvar *x = var(), *y = var(), *z = var(), *w = var();
  row(un(NL_SIN, lin({{x, 1.0}, {y, 2.0}})));
  row(un(NL_SIN, quad({{x, y, 1.0}, {z, w, 3.0}})));
  nlsolvprob *r = extract(KVNL_XF_HESSSPARSE | KVNL_XF_HESSLOWER | KVNL_XF_HESSUPPER);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->nnl, 2);
  // Every pair of the 4 columns: sin(x·y + 3z·w) couples them all.
  EXPECT_EQ(r->flags & KVNL_XF_HESSSPARSE, 0u) << "a full structure is dense anyway";
  const std::vector<double> x0 = {0.3, 0.7, -0.4, 0.9}, lambda = {1.5, -0.5};
  const matrix want = numerichessian(&ctx, r, 0.0, lambda, x0);
  std::vector<double> h(static_cast<size_t>(r->nhess));
  ASSERT_EQ(nlevalhess(&ctx, r, h.data(), 0.0, lambda.data(), x0.data()), 0);
  for (int j = 0; j < 4; ++j)
    for (int kk = 0; kk <= j; ++kk) expectnear(h[static_cast<size_t>(j * 4 + kk)], want[kk][j], "entry");
}

TEST_F(NlSolvTest, SineOfALinearListHasItsSparseEntries) {
  kvmpvar *x = var(), *y = var(), *z = var();
  row(un(NL_SIN, lin({{x, 1.0}, {y, 2.0}})));
  row(prod(t(z), t(z)));
  nlsolvprob *r = extract(KVNL_XF_HESSSPARSE);
  ASSERT_NE(r, nullptr);
  // Upper triangle by columns: x: (x); y: (x, y); z: (z).
  ASSERT_EQ(r->nhess, 4);
  EXPECT_EQ(std::vector<int32_t>(r->hesscolstart, r->hesscolstart + 4), (std::vector<int32_t>{0, 1, 3, 4}));
  EXPECT_EQ(std::vector<int32_t>(r->hessrow, r->hessrow + 4), (std::vector<int32_t>{0, 0, 1, 2}));
}

// Random trees: the sparse, packed and square layouts and the Hessian-vector product
// agree with differences of gradients, and the structure covers every nonzero.
class RandomTrees {
 public:
  RandomTrees(NlSolvTest *t, std::vector<kvmpvar *> vars, unsigned seed) : t_(t), vars_(std::move(vars)), g_(seed) {}

  nlnode *tree(int depth) {
    const int choice = depth == 0 ? pick(0, 2) : pick(3, 17);
    switch (choice) {
      case 0:
      case 1:
        return t_->t(anyvar(), coef());
      case 2:
        return t_->k(coef());
      case 3:
        return t_->sum(tree(depth - 1), tree(depth - 1));
      case 4:
      case 5:
        return t_->prod(tree(depth - 1), tree(depth - 1));
      case 6:
        return t_->bin(NL_DIV, tree(depth - 1), t_->sum(t_->k(2), square(tree(depth - 1))));
      case 7:
        return t_->un(NL_SIN, tree(depth - 1));
      case 8:
        return t_->un(NL_COS, tree(depth - 1));
      case 9:
        return t_->un(NL_EXP, t_->prod(t_->k(0.3), tree(depth - 1)));
      case 10:
        return t_->un(NL_SQRT, t_->sum(t_->k(1), square(tree(depth - 1))));
      case 11:
        return t_->un(NL_LN, t_->sum(t_->k(1.5), square(tree(depth - 1))));
      case 12:
        return t_->un(NL_POWK, tree(depth - 1), 3.0);
      case 13:
        return t_->nsum({tree(depth - 1), tree(depth - 1), tree(depth - 1)});
      case 14:
        return t_->lin({{anyvar(), coef()}, {anyvar(), coef()}});
      case 15:
        return t_->quad({{anyvar(), anyvar(), coef()}, {anyvar(), anyvar(), coef()}});
      case 16:
        return t_->un(NL_NEG, tree(depth - 1));
      default:
        return t_->bin(NL_POW, t_->sum(t_->k(1.5), square(tree(depth - 1))),
                       t_->sum(t_->k(1.0), t_->prod(t_->k(0.3), t_->un(NL_ATAN, tree(depth - 1)))));
    }
  }
  double coef() { return std::uniform_real_distribution<double>(-1.5, 1.5)(g_); }

 private:
  nlnode *square(nlnode *e) { return t_->un(NL_POWK, e, 2.0); }
  kvmpvar *anyvar() { return vars_[static_cast<size_t>(pick(0, static_cast<int>(vars_.size()) - 1))]; }
  int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(g_); }

  NlSolvTest *t_;
  std::vector<kvmpvar *> vars_;
  std::mt19937 g_;
};

TEST_F(NlSolvTest, HessiansOfRandomTreesMatchDifferencesOfGradients) {
  const int n = 5;
  std::vector<kvmpvar *> xs;
  for (int i = 0; i < n; ++i) xs.push_back(var());
  for (unsigned seed = 1; seed <= 12; ++seed) {
    RandomTrees gen(this, xs, seed);
    detachctrs(&ctx, c, prob);
    nlctr *f = value(gen.tree(3));
    for (int i = 0; i < 3; ++i) row(gen.tree(3));
    std::vector<double> x0(static_cast<size_t>(n)), dir(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x0[static_cast<size_t>(i)] = gen.coef(), dir[static_cast<size_t>(i)] = gen.coef();
    const double sigma = 1.5;
    const std::vector<double> lambda = {0.7, -1.3, 2.1};
    const std::string where = "seed " + std::to_string(seed);
    // dense square: the k <= j half
    nlsolvprob *square = extract(0x30, f);
    ASSERT_NE(square, nullptr) << where;
    const matrix want = numerichessian(&ctx, square, sigma, lambda, x0);
    std::vector<double> h(static_cast<size_t>(square->nhess));
    ASSERT_EQ(nlevalhess(&ctx, square, h.data(), sigma, lambda.data(), x0.data()), 0) << where;
    for (int j = 0; j < n; ++j)
      for (int kk = 0; kk <= j; ++kk) expectnear(h[static_cast<size_t>(j * n + kk)], want[kk][j], where + " square");
    // Hessian-vector product
    std::vector<double> hv(static_cast<size_t>(n));
    ASSERT_EQ(nlhessvec(&ctx, square, hv.data(), dir.data(), sigma, lambda.data(), x0.data()), 0) << where;
    for (int kk = 0; kk < n; ++kk) {
      double sum = 0.0;
      for (int j = 0; j < n; ++j) sum += want[kk][j] * dir[static_cast<size_t>(j)];
      expectnear(hv[static_cast<size_t>(kk)], sum, where + " product");
    }
    // packed lower triangle
    f->flags |= NLF_CHANGED;
    nlsolvprob *lower = extract(KVNL_XF_HESSLOWER, f);
    ASSERT_NE(lower, nullptr);
    h.assign(static_cast<size_t>(lower->nhess), 0.0);
    ASSERT_EQ(nlevalhess(&ctx, lower, h.data(), sigma, lambda.data(), x0.data()), 0) << where;
    for (int j = 0; j < n; ++j)
      for (int kk = j; kk < n; ++kk)
        expectnear(h[static_cast<size_t>(j * n - j * (j - 1) / 2 + (kk - j))], want[kk][j], where + " lower");
    // sparse structure: every nonzero covered, values in place
    f->flags |= NLF_CHANGED;
    nlsolvprob *sparse = extract(KVNL_XF_HESSSPARSE, f);
    ASSERT_NE(sparse, nullptr);
    matrix got(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(n), 0.0));
    if (sparse->flags & KVNL_XF_HESSSPARSE) {
      h.assign(static_cast<size_t>(sparse->nhess), 0.0);
      ASSERT_EQ(nlevalhess(&ctx, sparse, h.data(), sigma, lambda.data(), x0.data()), 0) << where;
      for (int j = 0; j < n; ++j)
        for (int32_t p = sparse->hesscolstart[j]; p < sparse->hesscolstart[j + 1]; ++p) {
          EXPECT_LE(sparse->hessrow[p], j) << where;
          got[static_cast<size_t>(sparse->hessrow[p])][static_cast<size_t>(j)] = h[static_cast<size_t>(p)];
        }
      for (int j = 0; j < n; ++j)
        for (int kk = 0; kk <= j; ++kk) expectnear(got[kk][j], want[kk][j], where + " sparse");
    }
    f->flags |= NLF_CHANGED;
  }
}

// ---- Tapes beside the trees ----

// Sets a record's tapes aside for a scope, so that the entries walk its trees.
class treesonly {
 public:
  explicit treesonly(nlsolvprob *r) : r_(r), kept_(nltapesof(r)) { nlsettapes(r, nullptr); }
  ~treesonly() { nlsettapes(r_, kept_); }
  treesonly(const treesonly &) = delete;
  treesonly &operator=(const treesonly &) = delete;

 private:
  nlsolvprob *r_;
  nltapes *kept_;
};

// The bits of what every evaluation entry gives at x: each function's value and gradient
// (dense and as a list), the rows' Jacobian values, the Hessian-vector product along dir
// and the Hessian of the record's layout.
std::vector<uint64_t> entrybits(kvexecctx *ctx, nlsolvprob *r, const std::vector<double> &x,
                                const std::vector<double> &dir, double sigma, const std::vector<double> &lambda) {
  std::vector<double> out;
  const size_t n = static_cast<size_t>(r->ncols);
  std::vector<double> g(n + static_cast<size_t>(r->njac) + 1), values(static_cast<size_t>(r->nrows) + 1);
  for (int fn = -1; fn < r->nnl; ++fn) {
    for (int dense = 0; dense <= 1; ++dense) {
      double v = 0.0;
      EXPECT_EQ(nlevalgrad(ctx, r, fn, g.data(), x.data(), &v, dense), 0) << "function " << fn;
      out.insert(out.end(), g.begin(), g.end());
      out.push_back(v);
    }
  }
  EXPECT_EQ(nlevalgrad(ctx, r, -2, g.data(), x.data(), values.data(), 0), 0);
  out.insert(out.end(), g.begin(), g.end());
  out.insert(out.end(), values.begin(), values.end());
  if (r->flags & KVNL_XF_HESS) {
    std::vector<double> hv(n), h(static_cast<size_t>(r->nhess));
    EXPECT_EQ(nlhessvec(ctx, r, hv.data(), dir.data(), sigma, lambda.data(), x.data()), 0);
    EXPECT_EQ(nlevalhess(ctx, r, h.data(), sigma, lambda.data(), x.data()), 0);
    out.insert(out.end(), hv.begin(), hv.end());
    out.insert(out.end(), h.begin(), h.end());
  }
  std::vector<uint64_t> bits;
  for (double d : out) bits.push_back(std::bit_cast<uint64_t>(d));
  return bits;
}

// Entries on the tapes and on the trees alike; the number of functions with a tape.
int expectsamebits(kvexecctx *ctx, nlsolvprob *r, const std::vector<double> &x, const std::vector<double> &dir,
                   const std::string &where) {
  const double sigma = 1.5;
  std::vector<double> lambda(static_cast<size_t>(r->nnl) + 1);
  for (size_t i = 0; i < lambda.size(); ++i) lambda[i] = 0.7 - 0.9 * static_cast<double>(i);
  const std::vector<uint64_t> taped = entrybits(ctx, r, x, dir, sigma, lambda);
  std::vector<uint64_t> walked;
  {
    treesonly trees(r);
    walked = entrybits(ctx, r, x, dir, sigma, lambda);
  }
  EXPECT_EQ(taped, walked) << where;
  int count = 0;
  for (int fn = 0; fn <= r->nnl; ++fn) count += nltaped(nltapesof(r), fn);
  return count;
}

TEST_F(NlSolvTest, TapesGiveTheTreePassesBitsOnRandomTrees) {
  const int n = 5;
  std::vector<kvmpvar *> xs;
  for (int i = 0; i < n; ++i) xs.push_back(var());
  int taped = 0;
  for (unsigned seed = 1; seed <= 12; ++seed) {
    RandomTrees gen(this, xs, seed);
    detachctrs(&ctx, c, prob);
    // A list at the root is swept cell by cell; other roots in one piece.
    nlctr *f = value(nsum({gen.tree(3), gen.tree(2), gen.tree(3)}));
    for (int i = 0; i < 3; ++i) row(gen.tree(3));
    row(t(xs[0], 1.0));  // a linear row beside them
    std::vector<double> x0(static_cast<size_t>(n)), dir(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x0[static_cast<size_t>(i)] = gen.coef(), dir[static_cast<size_t>(i)] = gen.coef();
    for (uint32_t flags :
         {0u, 0x30u, static_cast<uint32_t>(KVNL_XF_HESSLOWER), static_cast<uint32_t>(KVNL_XF_HESSSPARSE)}) {
      const std::string where = "seed " + std::to_string(seed) + " flags " + std::to_string(flags);
      nlsolvprob *r = extract(flags, f);
      ASSERT_NE(r, nullptr) << where;
      taped += expectsamebits(&ctx, r, x0, dir, where);
      f->flags |= NLF_CHANGED;
    }
  }
  EXPECT_GT(taped, 100) << "most random trees have a tape (quadratic lists have none)";
}

// The tapes of trees as deep as they are long are built and swept without recursion; a
// long list at the root is swept cell by cell.
TEST_F(NlSolvTest, TapesOfDeepTreesGiveTheTreePassesBits) {
  kvmpvar *x = var(), *y = var();
  const int depth = 100000;
  nlnode *chain = t(x, 0.5);
  for (int i = 0; i < depth; ++i) chain = prod(chain, k(1.0));
  nlnode *negated = t(x);
  for (int i = 0; i < depth; ++i) negated = un(NL_NEG, negated);
  std::vector<nlnode *> cells;
  for (int i = 0; i < depth; ++i) cells.push_back(i % 2 ? prod(t(x), un(NL_SIN, t(y))) : un(NL_POWK, t(y, 1.5), 2.0));
  nlctr *f = value(nsum(cells));
  row(sum(prod(chain, t(y)), un(NL_SIN, negated)));
  const std::vector<double> point = {0.5, 3.0}, dir = {1.0, 2.0};
  for (uint32_t flags : {0u, static_cast<uint32_t>(KVNL_XF_HESSSPARSE)}) {
    nlsolvprob *r = extract(flags, f);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(expectsamebits(&ctx, r, point, dir, "flags " + std::to_string(flags)), 2);
    f->flags |= NLF_CHANGED;
  }
}

// Cells of one form in a sum at the root are swept side by side: random forms on other
// columns in each cell (every column shared by many cells, so the order in which the
// cells hand their shares shows), in groups longer than one sweep takes, between cells of
// other forms, with the bits of the tree passes.
TEST_F(NlSolvTest, CellsOfOneFormSideBySideGiveTheTreePassesBits) {
  const int n = 5;
  std::vector<kvmpvar *> xs;
  for (int i = 0; i < n; ++i) xs.push_back(var());
  int sidebyside = 0;
  for (unsigned seed = 1; seed <= 16; ++seed) {
    detachctrs(&ctx, c, prob);
    std::vector<nlnode *> cells;
    for (int i = 0; i < 90; ++i) {
      std::vector<kvmpvar *> turned(xs);
      std::rotate(turned.begin(), turned.begin() + i % n, turned.end());
      RandomTrees form(this, turned, i % 37 == 36 ? seed + 100 : seed);
      cells.push_back(form.tree(2));
    }
    nlctr *f = value(nsum(cells));
    RandomTrees gen(this, xs, seed + 200);
    row(gen.tree(2));
    std::vector<double> x0(static_cast<size_t>(n)), dir(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) x0[static_cast<size_t>(i)] = gen.coef(), dir[static_cast<size_t>(i)] = gen.coef();
    for (uint32_t flags : {0u, 0x30u, static_cast<uint32_t>(KVNL_XF_HESSSPARSE)}) {
      const std::string where = "seed " + std::to_string(seed) + " flags " + std::to_string(flags);
      nlsolvprob *r = extract(flags, f);
      ASSERT_NE(r, nullptr) << where;
      sidebyside += nlsidebyside(nltapesof(r), r->nnl);
      expectsamebits(&ctx, r, x0, dir, where);
      f->flags |= NLF_CHANGED;
    }
  }
  EXPECT_GT(sidebyside, 20) << "most forms of depth 2 are swept side by side";
}

// Short rows sweep their sparse Hessian columns side by side: every kind of operation,
// a column read twice in place, and a row of more columns than the lanes hold, with the
// bits of the tree passes.
TEST_F(NlSolvTest, ShortRowsSideBySideGiveTheTreePassesBits) {
  std::vector<kvmpvar *> v;
  for (int i = 0; i < 9; ++i) v.push_back(var());
  kvmpvar *x = v[0], *y = v[1], *z = v[2];
  nlctr *f = value(nsum({prod(t(x), t(y)), k(1.0)}));
  row(prod(t(x), t(x)));
  row(bin(NL_DIV, t(x), un(NL_SIN, t(y))));
  row(bin(NL_POW, t(x), t(y, 0.5)));
  row(un(NL_EXP, prod(t(x), t(y, 2.0))));
  row(un(NL_NEG, prod(t(x), un(NL_COS, t(z)))));
  row(prod(un(NL_ABS, t(x, -1.0)), t(y)));
  row(sum(prod(t(x), t(y)), un(NL_SQRT, t(z, 3.0))));
  row(prod(un(NL_KPOW, t(x), 2.0), un(NL_POWK, t(z), 3.0)));
  // Sums and binary operations with the second operand, or both, read in place.
  row(un(NL_SIN, sum(t(x), t(y))));
  row(un(NL_COS, sum(un(NL_SIN, t(x)), t(y))));
  row(bin(NL_DIV, un(NL_SIN, t(x)), t(y)));
  row(bin(NL_DIV, t(x), t(y)));
  row(bin(NL_POW, t(x), t(y)));
  nlnode *wide = t(v[0]);
  for (int i = 1; i < 9; ++i) wide = prod(wide, t(v[static_cast<size_t>(i)]));
  row(wide);
  std::vector<double> point, dir;
  for (int i = 0; i < 9; ++i) point.push_back(0.4 + 0.15 * i), dir.push_back(1.0 - 0.2 * i);
  nlsolvprob *r = extract(KVNL_XF_HESSSPARSE, f);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(expectsamebits(&ctx, r, point, dir, "short rows"), 15);
}

// The sparse Hessian's status and bits at x with the rows' factors lambda.
std::pair<int, std::vector<uint64_t>> sparsebits(kvexecctx *ctx, nlsolvprob *r, const std::vector<double> &x,
                                                 double sigma, const std::vector<double> &lambda) {
  std::vector<double> h(static_cast<size_t>(r->nhess), -1.0);
  const int status = nlevalhess(ctx, r, h.data(), sigma, lambda.data(), x.data());
  std::vector<uint64_t> bits;
  for (double d : h) bits.push_back(std::bit_cast<uint64_t>(d));
  return {status, bits};
}

// Stretches of short rows are swept in one call, up to a row that is not short: factors
// of 0 skip a row, a NaN factor sweeps it, and a row that fails stops the Hessian, each
// as the tree passes have it.
TEST_F(NlSolvTest, StretchesOfShortRowsGiveTheTreePassesBits) {
  std::vector<kvmpvar *> v;
  for (int i = 0; i < 9; ++i) v.push_back(var());
  kvmpvar *x = v[0], *y = v[1], *z = v[2];
  nlctr *f = value(prod(un(NL_SIN, t(x)), t(z)));
  row(prod(un(NL_POWK, t(x), 2.0), un(NL_SIN, t(y))));
  row(prod(un(NL_POWK, t(y), 2.0), un(NL_COS, t(z))));
  nlnode *wide = t(v[0]);
  for (int i = 1; i < 9; ++i) wide = prod(wide, t(v[static_cast<size_t>(i)]));
  row(wide);  // more columns than the lanes hold
  row(bin(NL_DIV, t(z), un(NL_EXP, t(x))));
  row(un(NL_SQRT, prod(t(x), t(y))));  // fails where x y < 0
  row(un(NL_POWK, sum(t(x), un(NL_NEG, t(z))), 3.0));
  row(un(NL_SIN, t(y)));                          // one column: a run of another lane count
  row(prod(prod(t(x), t(y)), un(NL_SIN, t(z))));  // and of three
  nlsolvprob *r = extract(KVNL_XF_HESSSPARSE, f);
  ASSERT_NE(r, nullptr);
  std::vector<double> point;
  for (int i = 0; i < 9; ++i) point.push_back(0.3 + 0.2 * i);
  std::vector<double> failing(point);
  failing[0] = -0.5;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::vector<double>> factors = {{1.5, -0.5, 2.0, 0.25, 3.0, -1.0, 0.5, -2.0},
                                                    {0.0, 1.0, 0.0, 0.0, 2.0, 0.0, 0.0, 1.0},
                                                    {1.0, 0.0, 1.0, nan, 0.0, 1.0, 1.0, 0.0}};
  int failures = 0;
  for (size_t k = 0; k < factors.size(); ++k)
    for (const std::vector<double> *at : {&point, &failing})
      for (double sigma : {0.0, 0.75}) {
        const std::string where =
            "factors " + std::to_string(k) + (at == &failing ? " failing" : "") + " sigma " + std::to_string(sigma);
        const auto taped = sparsebits(&ctx, r, *at, sigma, factors[k]);
        std::pair<int, std::vector<uint64_t>> walked;
        {
          treesonly trees(r);
          walked = sparsebits(&ctx, r, *at, sigma, factors[k]);
        }
        EXPECT_EQ(taped.first, walked.first) << where;
        if (at == &point) EXPECT_EQ(taped.first, 0) << where;
        failures += taped.first;
        if (taped.first == 0) EXPECT_EQ(taped.second, walked.second) << where;
      }
  EXPECT_GT(failures, 0) << "the square root's row fails where its factor is not 0";
}

// ---- Evaluation entries ----

TEST_F(NlSolvTest, LinearObjectiveIsItsConstantPlusProducts) {
  kvmpvar *x = var(), *y = var();
  nlctr *f = value(nsum({k(3.0), t(x, 2.0), t(y, -4.0)}));
  for (uint32_t flags : {0u, static_cast<uint32_t>(KVNL_XF_OBJLIST)}) {
    nlsolvprob *r = extract(flags, f);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->objclass, 0);
    const double point[] = {1.5, 0.25};
    double out = 0.0;
    ASSERT_EQ(nlevalrows(&ctx, r, -1, point, &out), 0);
    EXPECT_EQ(out, 3.0 + 3.0 - 1.0);
    std::vector<double> grad(2, -1.0);
    double value = 0.0;
    ASSERT_EQ(nlevalgrad(&ctx, r, -1, grad.data(), point, &value, 1), 0);
    EXPECT_EQ(grad, (std::vector<double>{2.0, -4.0}));
    EXPECT_EQ(value, 5.0);
    f->flags |= NLF_CHANGED;
  }
}

TEST_F(NlSolvTest, RowSelectorsOutOfRange) {
  kvmpvar *x = var();
  row(t(x));
  nlsolvprob *r = extract(0);
  ASSERT_NE(r, nullptr);
  const double point[] = {1.0};
  double out = 42.0;
  EXPECT_EQ(nlevalrows(&ctx, r, r->nrows, point, &out), 1);
  EXPECT_EQ(nlevalrows(&ctx, r, -5, point, &out), 0);
  EXPECT_EQ(out, 42.0);
  EXPECT_EQ(nlevalgrad(&ctx, r, r->nrows, &out, point, nullptr, 0), 1);
}

// What an extraction was not asked for: gradients without derivative slots, second
// derivatives without a Hessian flag.
TEST_F(NlSolvTest, EntriesRefuseWhatTheExtractionLeftOut) {
  kvmpvar *x = var();
  row(un(NL_SIN, t(x)));
  const double point[] = {0.5}, dir[] = {1.0}, lambda[] = {1.0};
  double out[1] = {}, h[1] = {};
  nlsolvprob *noslots = extract(KVNL_XF_NOSLOTS);
  ASSERT_NE(noslots, nullptr);
  EXPECT_EQ(nlevalgrad(&ctx, noslots, 0, out, point, nullptr, 1), 1);
  EXPECT_EQ(nlevalrows(&ctx, noslots, 0, point, out), 0) << "values need no slots";
  EXPECT_EQ(out[0], std::sin(0.5));
  nlsolvprob *first = extract(0);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(nlhessvec(&ctx, first, out, dir, 1.0, lambda, point), 1);
  EXPECT_EQ(nlevalhess(&ctx, first, h, 1.0, lambda, point), 1);
}

TEST_F(NlSolvTest, GradientOfALinearRowListsItsJacobianValues) {
  kvmpvar *x = var(), *y = var(), *z = var();
  row(un(NL_SIN, t(z)));
  row(nsum({k(1.0), t(x, 3.0), t(y, -2.0)}));
  testmatrix m;
  m.build(3, {{{0, 7.0}, {2, 8.0}}});
  nlsolvprob *r = extract(0, nullptr, m);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->nnl, 1);
  ASSERT_EQ(r->nrows, 3);
  const double point[] = {1.0, 2.0, 0.5};
  for (int k = 1; k < 3; ++k) {
    const int32_t from = r->rowstart[k], to = r->rowstart[k + 1];
    std::vector<double> grad(static_cast<size_t>(to - from), 0.0);
    ASSERT_EQ(nlevalgrad(&ctx, r, k, grad.data(), point, nullptr, 0), 0);
    EXPECT_EQ(grad, std::vector<double>(r->jacbase + from, r->jacbase + to)) << "row " << k;
  }
  // the row values without their constant, as the right-hand side carries it
  std::vector<double> values(3);
  ASSERT_EQ(nlevalrows(&ctx, r, -2, point, values.data()), 0);
  EXPECT_EQ(values, (std::vector<double>{std::sin(0.5), 3.0 - 4.0, 7.0 + 4.0}));
  EXPECT_EQ(r->rhs[1], -1.0);
  // the whole Jacobian in entry order
  std::vector<double> jac(static_cast<size_t>(r->njac)), rows(3);
  ASSERT_EQ(nlevalgrad(&ctx, r, -2, jac.data(), point, rows.data(), 0), 0);
  EXPECT_EQ(jac[0], std::cos(0.5));
  EXPECT_EQ(rowentries(r, jac.data(), 1), (entrylist{{0, 3.0}, {1, -2.0}}));
  EXPECT_EQ(std::vector<double>(jac.begin() + 3, jac.end()), (std::vector<double>{7.0, 8.0}));
  EXPECT_EQ(rows, values);
}

TEST_F(NlSolvTest, ValueAtTheSolutionReportsDivisionByZero) {
  int err = -1;
  const char *name = "unset";
  nlnode *root = bin(NL_DIV, k(1.0), k(0.0));
  EXPECT_EQ(nlevalsol(&ctx, root, &err, &name), 0.0);
  EXPECT_EQ(err, 1);
  EXPECT_STREQ(name, "");
  nlnode *ok = sum(k(1.0), k(2.0));
  EXPECT_EQ(nlevalsol(&ctx, ok, &err, nullptr), 3.0);
  EXPECT_EQ(err, 0);
  delexpr(&ctx, c, root);
  delexpr(&ctx, c, ok);
}

// ---- Extraction ----

TEST_F(NlSolvTest, LinearListRowsComeAheadOfTheRuntimesRows) {
  kvmpvar *x = var(), *y = var();
  row(nsum({k(2.0), t(x, 1.0), t(y, 5.0)}), CT_LEQ);
  testmatrix m;
  m.obj = {4.0, 0.0};
  m.objconst = 2.5;
  m.build(2, {{{1, 6.0}}});
  nlsolvprob *r = extract(0, nullptr, m);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nnl, 0);
  EXPECT_EQ(r->nlist, 1);
  EXPECT_EQ(r->nrows, 2);
  EXPECT_EQ(r->njac, 3);
  EXPECT_EQ(std::vector<int32_t>(r->rowstart, r->rowstart + 3), (std::vector<int32_t>{0, 2, 3}));
  EXPECT_EQ(rowentries(r, r->jacbase, 0), (entrylist{{0, 1.0}, {1, 5.0}}));
  EXPECT_EQ(rowentries(r, r->jacbase, 1), (entrylist{{1, 6.0}}));
  // the runtime's dense objective, its constant negated
  EXPECT_EQ(std::vector<double>(r->objcoef, r->objcoef + 2), (std::vector<double>{4.0, 0.0}));
  EXPECT_EQ(r->nobjcoef, 1);
  EXPECT_EQ(r->objcols[0], 0);
  EXPECT_EQ(r->objconst, -2.5);
  EXPECT_EQ(r->rowtype[0], CT_LEQ);
  EXPECT_EQ(r->rhs[0], -2.0);
}

TEST_F(NlSolvTest, DefaultLowerBoundsBecomeZeroUnlessKept) {
  var();
  var();
  for (uint32_t flags : {0u, static_cast<uint32_t>(KVNL_XF_RAWLB)}) {
    testmatrix m;
    m.lb = {-1.7976931348623157e308, -1.7976931348623158e307};
    m.build(2);
    nlsolvprob *r = extract(flags, nullptr, m);
    ASSERT_NE(r, nullptr);
    if (flags)
      EXPECT_EQ(std::vector<double>(r->collb, r->collb + 2), m.lb);
    else
      EXPECT_EQ(std::vector<double>(r->collb, r->collb + 2), (std::vector<double>{0.0, -1.7976931348623157e308}));
  }
}

TEST_F(NlSolvTest, BoundsFormAndColumnWiseJacobian) {
  kvmpvar *x = var(), *y = var();
  row(un(NL_EXP, t(y)), CT_EQ);
  row(nsum({k(-1.0), t(x, 2.0)}), CT_GEQ);
  testmatrix m;
  m.rowtype = {CT_LEQ};
  m.rhs = {9.0};
  m.build(2, {{{0, 4.0}, {1, 3.0}}});
  nlsolvprob *r = extract(KVNL_XF_BOUNDS | KVNL_XF_COLJAC, nullptr, m);
  ASSERT_NE(r, nullptr);
  const double max = 1.7976931348623157e308;
  EXPECT_EQ(std::vector<double>(r->rowlb, r->rowlb + 3), (std::vector<double>{0.0, 1.0, -max}));
  EXPECT_EQ(std::vector<double>(r->rowub, r->rowub + 3), (std::vector<double>{0.0, max, 9.0}));
  // column x: row 1 (2), row 2 (4); column y: row 0 (0), row 2 (3)
  EXPECT_EQ(std::vector<int32_t>(r->colstart, r->colstart + 3), (std::vector<int32_t>{0, 2, 4}));
  EXPECT_EQ(std::vector<int32_t>(r->jacrow, r->jacrow + 4), (std::vector<int32_t>{1, 2, 0, 2}));
  EXPECT_EQ(std::vector<double>(r->jacval, r->jacval + 4), (std::vector<double>{2.0, 4.0, 0.0, 3.0}));
  double out = 0.0;
  const double point[] = {1.0, 1.0};
  EXPECT_EQ(nlevalrows(&ctx, r, 2, point, &out), 1) << "linear rows need the row-wise Jacobian";
}

TEST_F(NlSolvTest, ExternalTokensAreRefused) {
  kvmpvar *x = var();
  nlnode *token = nlnewnode(&ctx, c, NL_TOKEN);
  row(sum(t(x), token));
  testmatrix m;
  expectrefused(0, nullptr, m, "NL: External tokens not supported by this API.\n");
}

TEST_F(NlSolvTest, SecondExtractionWithoutChangeReusesTheRecord) {
  kvmpvar *x = var();
  row(un(NL_SIN, t(x)));
  nlsolvprob *r = nullptr;
  ASSERT_EQ(getprob(&r), 0);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(runtime.loads, 1);
  nlsolvprob *first = r;
  ASSERT_EQ(getprob(&r), 0);
  EXPECT_EQ(r, first);
  EXPECT_EQ(runtime.loads, 1);
  row(un(NL_COS, t(x)));  // a change: a new extraction, the old record released
  ASSERT_EQ(getprob(&r), 0);
  EXPECT_EQ(runtime.loads, 2);
  EXPECT_EQ(r->nnl, 2);
}

// The descriptor loadmat receives: the runtime's solver interface with kvnl's codes, then
// the row filter and namer; its value functions forward to the record's hooks.
double hookvalue(kvexecctx *, void *data, int kind, int index) {
  return *static_cast<double *>(data) + 10 * kind + index;
}
TEST_F(NlSolvTest, DescriptorForwardsTheRuntimesValueReadsToTheHooks) {
  kvmpvar *x = var();
  row(un(NL_SIN, t(x)));
  nlsolvprob *r = nullptr;
  ASSERT_EQ(getprob(&r), 0);
  const kvsolveriface *iface = runtime.iface;
  const unsigned char codes[13] = {0, 1, 2, 3, 4, '1', '2', ' ', 'I', 'B', 'P', 'S', 'R'};
  EXPECT_EQ(std::memcmp(iface->types, codes, sizeof codes), 0);
  const auto *namers = reinterpret_cast<const char *>(iface) + sizeof(kvsolveriface);
  EXPECT_EQ(sizeof(kvsolveriface), 48u);
  EXPECT_EQ(*reinterpret_cast<const kventfilter *>(namers), &nlrowfilter);
  EXPECT_EQ(*reinterpret_cast<const kventcallback *>(namers + 8), &nlrowname);
  EXPECT_EQ(iface->colvalue(&ctx, r, 0, 0), 0.0) << "no hook yet";
  EXPECT_EQ(iface->rowvalue(&ctx, r, 1, 0), 0.0);
  double base = 100.0;
  r->valuehook = reinterpret_cast<kvnl_valuehook_fn>(reinterpret_cast<void *>(hookvalue));
  r->rowvaluehook = hookvalue;
  r->hookdata = &base;
  EXPECT_EQ(iface->colvalue(&ctx, r, 1, 0), 110.0);
  EXPECT_EQ(iface->rowvalue(&ctx, r, 0, 0), 100.0 + r->nlist) << "runtime rows follow the list rows";
  r->valuehook = nullptr;
  r->rowvaluehook = nullptr;
}

TEST_F(NlSolvTest, RowNamesFromTheModelAndByClass) {
  kvmpvar *x = var(), *y = var();
  nlctr *named = row(un(NL_SIN, t(x)));
  nlctr *hashed = row(un(NL_COS, t(y)));
  row(prod(t(x), t(y)));
  row(t(x));
  runtime.named = {{named, "#c"}, {hashed, "plain"}};
  nlsolvprob *r = nullptr;
  ASSERT_EQ(getprob(&r, KVNL_XF_NAMES), 0);
  ASSERT_EQ(r->nlist, 4);
  std::vector<std::string> names;
  for (int i = 0; i < 4; ++i) names.emplace_back(r->rownames[i] ? r->rownames[i] : "(null)");
  // the two nonlinear rows keep the list's order, whichever it is
  const size_t at = r->rows[0] == named ? 0 : 1;
  EXPECT_EQ(names[at], "(" + std::to_string(at + 1) + ",c)");
  EXPECT_EQ(names[1 - at], "plain");
  EXPECT_EQ(std::vector<std::string>(names.begin() + 2, names.end()), (std::vector<std::string>{"_Q3", "_L4"}));
  EXPECT_EQ(named->reserved, at + 1);
}

TEST_F(NlSolvTest, InconsistentBoundsNameTheVariable) {
  kvmpvar *x = var();
  row(un(NL_SIN, t(x)));
  runtime.status = 6;
  runtime.errentity = x;
  runtime.errkind = 1;
  nlsolvprob *r = nullptr;
  const int status = getprob(&r, KVNL_XF_NAMEINFEAS);
  const std::string printed = modeloutput;
  EXPECT_EQ(status, 6);
  EXPECT_EQ(r, nullptr);
  EXPECT_EQ(printed, "NL: Inconsistent bounds for variable `C0'.\n");
}

TEST_F(NlSolvTest, FreeingPartsZeroesTheirFields) {
  kvmpvar *x = var(), *y = var();
  row(prod(t(x), t(y)));
  nlsolvprob *r = extract(KVNL_XF_HESSSPARSE);
  ASSERT_NE(r, nullptr);
  nlfreeprobparts(&ctx, r, KVNL_PART_HESS | KVNL_PART_BOUNDS);
  EXPECT_EQ(r->hessblock, nullptr);
  EXPECT_EQ(r->hesscolstart, nullptr);
  EXPECT_EQ(r->nhess, 0);
  EXPECT_EQ(r->collb, nullptr);
  EXPECT_EQ(r->colub, nullptr);
  EXPECT_NE(r->mainblock, nullptr);
}

// With flag 0x200 a quadratic objective keeps its linear part and constant in the arrays
// (its squares go to the solver as terms), and a problem without other second
// derivatives asks for no Hessian.
TEST_F(NlSolvTest, QuadraticObjectiveWithItsConstantsTakenOut) {
  kvmpvar *x = var();
  nlctr *f = value(un(NL_POWK, sum(t(x), k(1.0)), 2.0));  // x² + 2x + 1
  nlsolvprob *r = extract(KVNL_XF_QUADCONST | KVNL_XF_OBJLIST | KVNL_XF_HESSLOWER, f);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->objclass, 2);
  EXPECT_EQ(r->objconst, 1.0);
  ASSERT_EQ(r->nobjcoef, 1);
  EXPECT_EQ(r->objcoef[0], 2.0);
  EXPECT_EQ(r->flags & KVNL_XF_HESS, 0u);
}

// A matrix described with 64-bit starts has more entries than the record's int counts
// hold, and so may the Jacobian or a dense Hessian: the load is refused, never truncated.
TEST_F(NlSolvTest, MatrixPastTheIntRangeIsRefused) {
  var();
  testmatrix m;
  m.build(1);
  std::vector<int64_t> starts = {0, 0};
  m.desc.colstart32 = nullptr;
  m.desc.colstart64 = starts.data();
  m.desc.ncoefs32 = -1;
  m.desc.ncoefs = int64_t{1} << 31;
  expectrefused(0, nullptr, m, "NL: Out of memory error.\n");
}

TEST_F(NlSolvTest, JacobianPastTheIntRangeIsRefused) {
  kvmpvar *x = var();
  row(un(NL_SIN, t(x)));  // one more entry than the runtime's matrix
  testmatrix m;
  m.build(1);
  m.desc.ncoefs32 = INT32_MAX;
  m.desc.ncoefs = INT32_MAX;
  expectrefused(0, nullptr, m, "NL: Out of memory error.\n");
}

// 65536 columns: the square has 2^32 entries and the packed triangle 2^31 + 2^15.
TEST_F(NlSolvTest, DenseHessianPastTheIntRangeIsRefused) {
  const int n = 65536;
  for (int j = 0; j < n; ++j) var();
  row(un(NL_SIN, t(vars[0])));
  for (uint32_t flags : {0x30u, static_cast<uint32_t>(KVNL_XF_HESSLOWER), static_cast<uint32_t>(KVNL_XF_HESSUPPER)}) {
    testmatrix m;
    expectrefused(flags, nullptr, m, "NL: Out of memory error.\n");
  }
}

// Trees as deep as they are long: every Hessian pass keeps its walk on the heap.
// f = ((x·1)·1 ... ·1)·y, and the same x under 10^5 negations (an even number).
TEST_F(NlSolvTest, DeepTreesGetTheirStructureAndValues) {
  kvmpvar *x = var(), *y = var();
  const int depth = 100000;
  nlnode *chain = t(x);
  for (int i = 0; i < depth; ++i) chain = prod(chain, k(1.0));
  nlnode *negated = t(x);
  for (int i = 0; i < depth; ++i) negated = un(NL_NEG, negated);
  nlctr *f = value(sum(prod(chain, t(y)), un(NL_SIN, negated)));
  const double point[] = {0.5, 3.0};
  nlsolvprob *r = extract(KVNL_XF_HESSSPARSE, f);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->flags & KVNL_XF_HESSSPARSE, KVNL_XF_HESSSPARSE) << "(x, x) and (x, y): the triangle less (y, y)";
  ASSERT_EQ(r->nhess, 2);
  EXPECT_EQ(std::vector<int32_t>(r->hesscolstart, r->hesscolstart + 3), (std::vector<int32_t>{0, 1, 2}));
  EXPECT_EQ(std::vector<int32_t>(r->hessrow, r->hessrow + 2), (std::vector<int32_t>{0, 0}));
  std::vector<double> h(2);
  ASSERT_EQ(nlevalhess(&ctx, r, h.data(), 1.0, nullptr, point), 0);
  EXPECT_EQ(h, (std::vector<double>{-std::sin(0.5), 1.0}));
  std::vector<double> hv(2);
  const double dir[] = {1.0, 2.0};
  ASSERT_EQ(nlhessvec(&ctx, r, hv.data(), dir, 1.0, nullptr, point), 0);
  EXPECT_DOUBLE_EQ(hv[0], -std::sin(0.5) + 2.0);
  EXPECT_DOUBLE_EQ(hv[1], 1.0);
}

TEST_F(NlSolvTest, ProblemWithoutEntriesHasAZeroHessian) {
  var();
  var();
  nlsolvprob *r = extract(KVNL_XF_HESSSPARSE);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->nhess, 0);
  const double point[] = {1.0, 2.0};
  EXPECT_EQ(nlevalhess(&ctx, r, nullptr, 1.0, nullptr, point), 0);
  std::vector<double> out(2, -1.0);
  const double dir[] = {1.0, 1.0};
  EXPECT_EQ(nlhessvec(&ctx, r, out.data(), dir, 1.0, nullptr, point), 0);
  EXPECT_EQ(out, (std::vector<double>{0.0, 0.0}));
}

}  // namespace
