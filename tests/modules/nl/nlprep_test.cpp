// kvnl's degree classes, the linear and quadratic parts of rows, the collection of
// quadratic terms, and the preparation of a problem for solver modules, on trees built
// node by node (no model reaches them: only solver modules call these entries).
#include <cmath>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "kvnl.h"
#include "nlclass.h"
#include "tests/modules/nl/nlbuilders.h"

namespace {

// Fixture for trees built by hand. The node builders come from NlModuleTest, and usetestcolumns
// runs only after the base SetUp. Results such as coef and marks are indexed by column, so the
// first variable a test makes is read at index 0, the second at 1.
class NlPrepTest : public NlModuleTest {
 protected:
  void SetUp() override {
    NlModuleTest::SetUp();
    usetestcolumns();
  }
  // nlprepare is never handed a problem, so it has to find the current one. A test that prepares
  // therefore calls this first, even when it attaches no row and ignores the result.
  nlprob *newproblem() {
    auto *p = static_cast<nlprob *>(nlprobnew(&ctx, c, nullptr, 0));
    setcurrent(p);
    return p;
  }
  // The type replaces the whole flags word, so a control starts with no changed, hidden or
  // in-problem bit. QuadraticCheck relies on this when it compares flags with CT_GEQ alone.
  nlctr *ctr(nlnode *root, uint32_t type = CT_GEQ) {
    nlctr *e = value(root);
    e->flags = type;
    return e;
  }
  // Gives x and y each other's numbers, so that numbering runs against their addresses.
  struct swapnumbers {
    kvmpvar *x, *y;
    swapnumbers(kvmpvar *a, kvmpvar *b) : x(a), y(b) { std::swap(x->number, y->number); }
    ~swapnumbers() { std::swap(x->number, y->number); }
  };
  // Two variables whose numbers run against their addresses: the first has the lower number.
  std::pair<kvmpvar *, kvmpvar *> againstaddresses(kvmpvar *a, kvmpvar *b) {
    if (a > b) std::swap(a, b);  // a below b in memory
    // The lower address must end with the higher number. With numbers 0 and 1 in address order
    // they are swapped, and the returned pair is {higher address with 0, lower address with 1}.
    // The swap is not undone.
    if (a->number < b->number) std::swap(a->number, b->number);
    return {b, a};
  }
  // Starts with no storage: the first push allocates it, and the test that made the array must
  // give it back with qtermfree.
  qtermarray array() { return {&ctx, nullptr, 0, 0}; }
};

using entries = std::vector<std::tuple<double, kvmpvar *, kvmpvar *>>;
// Each tuple is {coef, a, b}. A null a makes the entry linear in b, and two nulls make it a
// constant. A nonzero from looks only at the tail of the array.
entries contents(const qtermarray &arr, size_t from = 0) {
  entries out;
  for (size_t i = from; i < arr.count; ++i) out.emplace_back(arr.entries[i].coef, arr.entries[i].a, arr.entries[i].b);
  return out;
}

// ---- Degree classes ----

TEST_F(NlPrepTest, DegreeClassesOfShapes) {
  kvmpvar *x = var(), *y = var(), *z = var();
  // The classes are 0 constant, 1 linear, 2 quadratic and 4 for everything else; there is no 3, so
  // x*y*z goes straight to 4. Constants fold by shape: 2^5 is 0, x*y/2 stays 2, and (x*y)^1 stays
  // 2. A divisor with a variable or a NAN exponent gives 4.
  const std::vector<std::pair<nlnode *, int>> cases = {
      {nullptr, 0},
      {k(3), 0},
      {t(x), 1},
      {un(NL_POWK, sum(k(1), t(x)), 2.0), 2},
      {prod(prod(t(x), t(y)), t(z)), 4},
      {bin(NL_DIV, k(2), t(x)), 4},
      {un(NL_SQRT, t(x)), 4},
      {bin(NL_DIV, prod(t(x), t(y)), k(2)), 2},
      {un(NL_POWK, t(x), NAN), 4},
      {un(NL_POWK, k(2), 5.0), 0},
      {un(NL_POWK, prod(t(x), t(y)), 1.0), 2},
      {un(NL_NEG, prod(t(x), k(4))), 1},
      {nsum({t(x), quad({{x, y, 1.0}}), un(NL_SIN, t(z))}), 4},
      {nsum({t(x), quad({{x, y, 1.0}})}), 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(exprdegree(cases[i].first), cases[i].second) << "case " << i;
}

// ---- Quadratic terms ----

TEST_F(NlPrepTest, ProductOfSumsGivesFourMonomialsAndTheConstantComesOut) {
  kvmpvar *x = var(), *y = var();
  qtermarray arr = array();
  int degree = -1;
  size_t appended = 0;
  // (1 + x) * (-1 + y) multiplies out to -1 + y - x + x*y, one entry for each pair of operands.
  ASSERT_EQ(collectqterms(&arr, prod(sum(k(1), t(x)), sum(k(-1), t(y))), &degree, &appended), 0);
  EXPECT_EQ(degree, 2);
  EXPECT_EQ(appended, 4u);
  const entries got = contents(arr);
  // Compared as a multiset because the order before qtermfinish is not what is tested here. The
  // pair {x, y} itself is ordered, lower variable number first.
  EXPECT_EQ(std::multiset(got.begin(), got.end()),
            (std::multiset<std::tuple<double, kvmpvar *, kvmpvar *>>{
                {1.0, x, y}, {-1.0, nullptr, x}, {1.0, nullptr, y}, {-1.0, nullptr, nullptr}}));
  double constant = 0;
  // Finishing takes the constant entry out of the array and adds the sorted order: linear entries
  // first by variable, then the products.
  qtermfinish(&arr, 0, &constant);
  EXPECT_EQ(constant, -1.0);
  EXPECT_EQ(contents(arr), (entries{{-1.0, nullptr, x}, {1.0, nullptr, y}, {1.0, x, y}}));
  qtermfinish(&arr, 1, &constant);  // linear entries dropped on request
  EXPECT_EQ(contents(arr), (entries{{1.0, x, y}}));
  qtermfree(&arr);
}

TEST_F(NlPrepTest, EqualPairsMergeAndCancellingPairsVanish) {
  kvmpvar *x = var(), *y = var();
  // x*y and y*x are stored as the same pair, which is why they add up to 2 or cancel to nothing.
  // (2x)^2 squares the coefficient to 4, and in (x + y)^2 the two cross products merge into 2*x*y.
  struct {
    nlnode *n;
    entries want;
  } cases[] = {
      {sum(prod(t(x), t(y)), prod(t(y), t(x))), {{2.0, x, y}}},
      {sum(prod(t(x), t(y)), un(NL_NEG, prod(t(y), t(x)))), {}},
      {un(NL_POWK, t(x, 2.0), 2.0), {{4.0, x, x}}},
      {un(NL_POWK, sum(t(x), t(y)), 2.0), {{1.0, x, x}, {2.0, x, y}, {1.0, y, y}}},
      {bin(NL_DIV, prod(t(x), t(y)), k(4)), {{0.25, x, y}}},
      {prod(k(0), prod(t(x), t(y))), {}},
  };
  for (auto &[n, want] : cases) {
    qtermarray arr = array();
    int degree = 0;
    size_t appended = 0;
    double constant = 0;
    ASSERT_EQ(collectqterms(&arr, n, &degree, &appended), 0);
    qtermfinish(&arr, 0, &constant);
    EXPECT_EQ(contents(arr), want);
    if (want.empty()) {
      EXPECT_EQ(arr.entries, nullptr);  // an empty result frees the array
    }
    // Also runs after an empty result, where entries is already null, so qtermfree has to accept
    // an array without storage.
    qtermfree(&arr);
  }
}

TEST_F(NlPrepTest, ShapesBeyondDegreeTwoAreRefused) {
  kvmpvar *x = var(), *y = var(), *z = var();
  // Quadratic operands are not enough: (x*y)^2 has degree four. x/0 is refused as well, although
  // its divisor is a constant, so no infinite coefficient gets into the array.
  for (nlnode *n : {prod(prod(t(x), t(y)), t(z)), un(NL_SIN, t(x)), bin(NL_DIV, t(x), t(y)), un(NL_POWK, t(x), 3.0),
                    un(NL_POWK, prod(t(x), t(y)), 2.0), bin(NL_DIV, t(x), k(0))}) {
    qtermarray arr = array();
    int degree = 0;
    size_t appended = 0;
    EXPECT_EQ(collectqterms(&arr, n, &degree, &appended), NLQ_NOTQUAD);
    // A refusal leaves the array with the caller, who frees it just as after a success.
    qtermfree(&arr);
  }
}

TEST_F(NlPrepTest, TermProductInPlace) {
  kvmpvar *x = var(), *y = var();
  qtermarray arr = array();
  ASSERT_TRUE(qtermpush(&arr, 7.0, nullptr, y));  // s = 1: an entry below the two groups stays
  ASSERT_TRUE(qtermpush(&arr, 2.0, nullptr, x));
  ASSERT_TRUE(qtermpush(&arr, 3.0, nullptr, y));
  ASSERT_TRUE(qtermpush(&arr, 1.0, nullptr, x));
  ASSERT_TRUE(qtermpush(&arr, 4.0, nullptr, nullptr));
  size_t n = 0;
  // The two counts name groups at the end of the array: {2x, 3y} and, after it, {x, 4}. The
  // products replace both groups, starting from the last entry of the first: 3y*x, 3y*4, 2x*x,
  // 2x*4. That leaves four products over the untouched 7y, five entries in all.
  ASSERT_TRUE(qtermprod(&arr, 2, 2, &n));
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(arr.count, 5u);
  EXPECT_EQ(contents(arr),
            (entries{{7.0, nullptr, y}, {3.0, x, y}, {12.0, nullptr, y}, {2.0, x, x}, {8.0, nullptr, x}}));
  // One entry on either side: the other group is scaled where it stands.
  ASSERT_TRUE(qtermpush(&arr, 0.5, nullptr, nullptr));
  // The last two entries, 8x and 0.5, are the groups now, so the result 4x lands at index 4.
  ASSERT_TRUE(qtermprod(&arr, 1, 1, &n));
  EXPECT_EQ(contents(arr, 4), (entries{{4.0, nullptr, x}}));
  qtermfree(&arr);
}

TEST_F(NlPrepTest, GrowthFollowsTheSchedule) {
  qtermarray arr = array();
  std::vector<size_t> capacities;
  // 700 pushes pass 170, 340 and 680 entries, which shows the first capacity and three doublings.
  for (int i = 0; i < 700; ++i) {
    ASSERT_TRUE(qtermpush(&arr, 1.0, nullptr, nullptr));
    if (capacities.empty() || capacities.back() != arr.capacity) capacities.push_back(arr.capacity);
  }
  EXPECT_EQ(capacities, (std::vector<size_t>{170, 340, 680, 1360}));
  while (arr.count <= 696320) ASSERT_TRUE(qtermpush(&arr, 1.0, nullptr, nullptr));
  // 170 doubled twelve times is 696320. The step from 348160 still doubles, but the push that
  // overflows 696320 adds a flat 500000 and gives 1196320.
  EXPECT_EQ(arr.capacity, 696320u + 500000u);  // doubling stops past 500000 entries
  qtermfree(&arr);
  // The limit is 2^31 - 1 terms; one more is refused with a message.
  EXPECT_TRUE(qtermcountfits(&ctx, 2147483647u));
  std::string printed = messages([&] { EXPECT_FALSE(qtermcountfits(&ctx, 2147483648u)); });
  EXPECT_EQ(printed, "NL: Too many qterms.\n");
}

TEST_F(NlPrepTest, PairsAndOrderFollowVariableNumbersNotAddresses) {
  auto [low, high] = againstaddresses(var(), var());
  // Both conditions must hold, or the test could not tell ordering by number from ordering by
  // address.
  ASSERT_LT(low->number, high->number);
  ASSERT_GT(low, high);
  qtermarray arr = array();
  int degree = 0;
  size_t appended = 0;
  double constant = 0;
  ASSERT_EQ(collectqterms(&arr, sum(prod(t(high), t(low)), sum(t(high), t(low))), &degree, &appended), 0);
  qtermfinish(&arr, 0, &constant);
  // Sorting by address would put high before low, both among the linear entries and inside the
  // product pair.
  EXPECT_EQ(contents(arr), (entries{{1.0, nullptr, low}, {1.0, nullptr, high}, {1.0, low, high}}));
  qtermfree(&arr);
}

TEST_F(NlPrepTest, LongSumsAreCompactedWhileCollected) {
  kvmpvar *x = var(), *y = var();
  std::vector<nlnode *> cells;
  // Odd i gives x*x and even i gives y*x, 60000 of each, so the whole sum reduces to two entries.
  for (int i = 0; i < 120000; ++i) cells.push_back(prod(t(i % 2 ? x : y), t(x)));
  qtermarray arr = array();
  int degree = 0;
  size_t appended = 0;
  double constant = 0;
  ASSERT_EQ(collectqterms(&arr, nsum(cells), &degree, &appended), 0);
  // Each compaction leaves the two distinct pairs, and 50000 further monomials bring the count to
  // at most 50002 before the next one. Without compaction it would stand at 120000.
  EXPECT_LE(arr.count, 50002u);  // compacted at 50000 and at 100000 monomials
  qtermfinish(&arr, 0, &constant);
  EXPECT_EQ(contents(arr), (entries{{60000.0, x, x}, {60000.0, x, y}}));
  qtermfree(&arr);
}

// ---- Linear parts ----

TEST_F(NlPrepTest, QuadraticRowLinearAndConstantParts) {
  kvmpvar *x = var(), *y = var(), *z = var();
  std::vector<double> coef(3);
  double constant = 0;
  // (1 + 2x) * (3 + y) = 3 + y + 6x + 2xy: the linear part is 6 for x and 1 for y, the constant 3,
  // and 2xy is not reported.
  ASSERT_EQ(getquadlin(&ctx, prod(sum(k(1), t(x, 2)), sum(k(3), t(y))), coef.data(), &constant), 0);
  EXPECT_EQ(coef, (std::vector<double>{6, 1, 0}));
  EXPECT_EQ(constant, 3.0);
  std::vector<double> none(3);
  double zero = 0;
  // A term standing directly in the top sum is not reported: 3z leaves its coefficient at 0. Only
  // what comes out of multiplying products and powers is given.
  ASSERT_EQ(getquadlin(&ctx, sum(prod(t(x), t(y)), t(z, 3)), none.data(), &zero), 0);
  EXPECT_EQ(none, (std::vector<double>(3)));
  EXPECT_EQ(zero, 0.0);
  // Negations, divisions by constants and squares through the same walkers.
  std::vector<double> more(3);
  double cst = 0;
  ASSERT_EQ(
      getquadlin(&ctx,
                 sum(un(NL_NEG, bin(NL_DIV, prod(sum(k(2), t(x)), t(y)), k(4))), un(NL_POWK, sum(k(3), t(z)), 2.0)),
                 more.data(), &cst),
      0);
  // -((2 + x) * y / 4) contributes -0.5 for y, and (3 + z)^2 contributes 6 for z and the constant
  // 9.
  EXPECT_EQ(more, (std::vector<double>{0, -0.5, 6}));
  EXPECT_EQ(cst, 9.0);
  std::string printed = messages([&] { EXPECT_EQ(getquadlin(&ctx, un(NL_SIN, t(x)), none.data(), &zero), 1); });
  EXPECT_EQ(printed, "NL: Internal error (getquadlin).\n");
}

TEST_F(NlPrepTest, LinearTopMarksNonlinearUse) {
  kvmpvar *x = var(), *y = var(), *unused = var();
  (void)unused;
  std::vector<double> coef(3);
  std::vector<unsigned char> marks(3);
  std::vector<int> cols(3, -1);
  int n = 0;
  // The tree is x + (sin(x) + y), so x occurs both linearly and inside a function.
  ASSERT_EQ(getlinpart_int(&ctx, sum(t(x), sum(un(NL_SIN, t(x)), t(y))), 1, coef.data(), marks.data(), cols.data(), &n),
            0);
  EXPECT_EQ(n, 2);
  // Bit 2 marks a column that occurs at all, bit 1 one with nonlinear use: x has both, y is only
  // linear, and the unused variable keeps 0. x is listed once in cols despite its two uses.
  EXPECT_EQ(marks, (std::vector<unsigned char>{3, 2, 0}));
  EXPECT_EQ(coef, (std::vector<double>{1, 1, 0}));
  EXPECT_EQ(std::vector<int>(cols.begin(), cols.begin() + 2), (std::vector<int>{0, 1}));
  // The published entry takes its own marks when the caller gives none.
  auto linpart = nlpublished.linpart;
  std::vector<double> coef2(3);
  // The count comes back as the return value here. It is 2 because x is counted too, although
  // exp(x) and x*x give it a linear coefficient of 0.
  EXPECT_EQ(
      linpart(&ctx, nsum({t(y, 2), un(NL_EXP, t(x)), quad({{x, x, 1.0}})}), coef2.data(), nullptr, cols.data(), 3), 2);
  EXPECT_EQ(coef2, (std::vector<double>{0, 2, 0}));
}

// ---- Deep trees ----

TEST_F(NlPrepTest, DeepLeftProductIsClassifiedAndCollected) {
  kvmpvar *x = var();
  nlnode *linear = t(x);
  // Each product hangs on the left of the next, 100000 levels deep. A walker that recursed into
  // the left operand would use one stack frame per level and could run out of stack, so each entry
  // called below has to get down such a chain without that.
  for (int i = 0; i < 100000; ++i) linear = prod(linear, k(1.0));
  nlnode *power = t(x);
  for (int i = 0; i < 100000; ++i) power = prod(power, t(x));
  EXPECT_EQ(exprdegree(linear), 1);
  EXPECT_EQ(exprdegree(power), 4);
  qtermarray arr = array();
  int degree = 0;
  size_t appended = 0;
  ASSERT_EQ(collectqterms(&arr, linear, &degree, &appended), 0);
  EXPECT_EQ(contents(arr), (entries{{1.0, nullptr, x}}));
  // arr still holds the entry collected from the linear tree; the single qtermfree below covers
  // both calls.
  EXPECT_EQ(collectqterms(&arr, power, &degree, &appended), NLQ_NOTQUAD);
  qtermfree(&arr);
  nlprep prep{};
  ASSERT_EQ(nlnewvartab(&ctx, &prep), 0);
  EXPECT_EQ(countvars(&ctx, &prep, linear, 0x40, 0), 1);
  // Only the nonlinear bit, 4, is required; lower class bits may be set beside it. The two trees
  // share one registry, and x is still a single variable in it.
  EXPECT_GE(countvars(&ctx, &prep, power, 0x40, 1), 4);
  EXPECT_EQ(prep.nvars, 1);
  nlfreeprep(&ctx, &prep);
  std::vector<double> coef(1);
  std::vector<unsigned char> marks(1);
  int cols[1], n = 0;
  ASSERT_EQ(getlinpart_int(&ctx, power, 1, coef.data(), marks.data(), cols, &n), 0);
  EXPECT_EQ(marks[0], 3);
  nlnode *longsum = prod(t(x), k(1.0));
  for (int i = 0; i < 100000; ++i) longsum = sum(longsum, prod(t(x), k(1.0)));
  // getlinpart_int has used this vector, so it is cleared before getquadlin gets it.
  coef[0] = 0;
  double constant = 0;
  EXPECT_EQ(getquadlin(&ctx, longsum, coef.data(), &constant), 0);
  // One product from the start and 100000 added ones, each 1*x. They count here because each x
  // stands in a product, not directly in the sum.
  EXPECT_EQ(coef[0], 100001.0);
}

// ---- Classification and preparation ----

TEST_F(NlPrepTest, ClassesOfNodeShapes) {
  kvmpvar *x = var(), *y = var();
  // Unlike exprdegree's result this is a set of bits: 1 linear, 2 quadratic, 4 nonlinear. A sum
  // joins the bits of its operands, so x + x*y gives 1 | 2 = 3. A square gives 3, while a product
  // of two variables gives 2.
  const std::vector<std::pair<nlnode *, int>> cases = {
      {un(NL_POWK, t(x), 2.0), 3},           {prod(t(x), t(y)), 2},
      {prod(k(2), un(NL_SIN, t(x))), 4 | 1},  // nonlinear: bit 2 over the linear class of sin's operand
      {bin(NL_DIV, t(x), k(2)), 1},          {k(1), 0},
      {sum(t(x), prod(t(x), t(y))), 3},      {bin(NL_DIV, t(x), t(y)), 5},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    nlprep prep{};
    ASSERT_EQ(nlnewvartab(&ctx, &prep), 0);
    EXPECT_EQ(countvars(&ctx, &prep, cases[i].first, 0x40, 0), cases[i].second) << "case " << i;
    nlfreeprep(&ctx, &prep);
  }
}

TEST_F(NlPrepTest, PreparationOrdersRowsByClassAndDropsHiddenAndUntyped) {
  kvmpvar *x = var(), *y = var(), *z = var();
  nlprob *prob = newproblem();
  nlctr *a = ctr(un(NL_SIN, sum(t(x), prod(t(x), t(x)))));  // x three times in one row
  nlctr *b = ctr(sum(t(x), t(y)));
  nlctr *cq = ctr(prod(t(y), t(z)));
  nlctr *d = ctr(un(NL_EXP, t(z)));
  nlctr *hidden = ctr(t(x)), *untyped = ctr(t(y));
  for (nlctr *e : {d, untyped, cq, hidden, b, a}) ASSERT_EQ(attachctr(&ctx, c, e, prob), 0);
  // Both flags change only after attaching, so the rows are already in the problem's list and
  // nlprepare has to take them out.
  hidden->flags |= NLF_HIDDEN;
  untyped->flags &= ~NLF_TYPE;
  ++hidden->refcount;  // the test keeps looking at both after the list lets them go
  ++untyped->refcount;
  nlprep prep{};
  kvmpvar **v = nlprepare(&ctx, c, nullptr, &prep, 1, nullptr);
  ASSERT_NE(v, nullptr);
  std::vector<nlctr *> order;
  for (nlctrcell *cell = prob->ctrs; cell; cell = cell->next) order.push_back(cell->ctr);
  // Nonlinear rows come first, then quadratic, then linear, whatever the order of attaching.
  EXPECT_EQ(order, (std::vector<nlctr *>{a, d, cq, b}));
  // nnl includes the quadratic row: a, d and cq make 3, of which nquad counts cq alone.
  EXPECT_EQ(prep.nnl, 3u);
  EXPECT_EQ(prep.nquad, 1u);
  EXPECT_EQ(prep.nrows, 4u);
  EXPECT_EQ(prep.objclass, 0u);
  // Rows that are not linear carry 0x400, and a quadratic row has 0x800 in addition.
  EXPECT_EQ(a->flags & 0x1D00, 0x400u);
  EXPECT_EQ(cq->flags & 0x1D00, 0xC00u);
  EXPECT_EQ(b->flags & 0x1D00, 0u);
  EXPECT_EQ(hidden->flags & NLF_INPROB, 0u);
  EXPECT_EQ(untyped->flags & NLF_INPROB, 0u);
  EXPECT_EQ(prob->flags & NLP_CHANGED, 0u);
  ASSERT_EQ(prep.nvars, 3);
  EXPECT_EQ(std::vector<kvmpvar *>(v, v + 4), (std::vector<kvmpvar *>{x, y, z, nullptr}));
  // Each variable is in two kept rows: x in a and b, y in b and cq, z in cq and d. The three uses
  // of x inside a count once, and the dropped rows of x and y add nothing.
  EXPECT_EQ(std::vector<uint32_t>(prep.varrows, prep.varrows + 3), (std::vector<uint32_t>{2, 2, 2}));
  // 0x40 says the variable occurs in a row, 0x100 that it occurs there nonlinearly. For y the
  // product in cq is enough, although it is linear in b.
  EXPECT_EQ(prep.varflags[0], 0x40u | 0x100u);
  EXPECT_EQ(prep.varflags[1], 0x40u | 0x100u);
  EXPECT_EQ(prep.vartab, nullptr);
  nlfreeprep(&ctx, &prep);
  // Gives back the extra references taken above, now that the flags have been checked.
  nlrelease(&ctx, c, hidden);
  nlrelease(&ctx, c, untyped);
}

TEST_F(NlPrepTest, ObjectivesExtrasAndVariableOrder) {
  auto [low, high] = againstaddresses(var(), var());
  kvmpvar *extra = var();
  newproblem();
  nlctr *obj1 = ctr(prod(t(high), t(low)), CT_UNB);
  nlctr *obj2 = ctr(un(NL_LN, t(high)), CT_UNB);
  nlctr *objs[] = {obj1, nullptr};
  kvmpvar *extras[] = {extra, nullptr};
  nlprep prep{};
  // 0x20 in the mode says that the objective argument is a null-terminated list; without it, as in
  // the last call of this test, it is a single control. The low bits give the derivative order.
  kvmpvar **v = nlprepare(&ctx, c, objs, &prep, 0x20 | 2, extras);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(prep.objclass, 2u);
  EXPECT_EQ(prep.tokenmode, 1u);
  EXPECT_EQ(prep.nobjvars, 2u);
  // Expression variables come first by number, although high is met first in the product. The
  // extra one follows and has no flags, since no expression uses it.
  EXPECT_EQ(std::vector<kvmpvar *>(v, v + 4), (std::vector<kvmpvar *>{low, high, extra, nullptr}));
  EXPECT_EQ(prep.varflags[2], 0u);
  nlfreeprep(&ctx, &prep);
  nlctr *both[] = {obj1, obj2, nullptr};
  ASSERT_NE(nlprepare(&ctx, c, both, &prep, 0x20 | 2, nullptr), nullptr);
  // A list takes the most general class among its objectives: the logarithm makes it nonlinear
  // (1), although the product alone was quadratic (2).
  EXPECT_EQ(prep.objclass, 1u);
  EXPECT_GT(prep.ntok, 0u);
  nlfreeprep(&ctx, &prep);
  ASSERT_NE(nlprepare(&ctx, c, obj2, &prep, 0, nullptr), nullptr);
  EXPECT_EQ(prep.ntok, 0u);  // mode 0 counts no slots
  nlfreeprep(&ctx, &prep);
}

TEST_F(NlPrepTest, EveryNodeWithPartialsGetsItsOwnSlots) {
  kvmpvar *x = var(), *y = var();
  nlprob *prob = newproblem();
  nlnode *e = un(NL_EXP, t(x));
  nlnode *q = quad({{x, y, 2.0}, {y, y, 1.0}});
  nlnode *p = prod(t(x), un(NL_SIN, t(y)));
  ASSERT_EQ(attachctr(&ctx, c, ctr(nsum({e, q, p})), prob), 0);
  nlprep prep{};
  ASSERT_NE(nlprepare(&ctx, c, nullptr, &prep, 2, nullptr), nullptr);
  // exp owns 2 slots, the quadratic list 4 per cell, the product 4 and sin 3.
  EXPECT_EQ(e->kw >> 8, 0u);
  // kw holds the node's first slot above its low byte. exp has slots 0 and 1, the two quadratic
  // cells 2 to 9, the product 10 to 13 and sin 14 to 16, hence 17 in all.
  EXPECT_EQ(q->kw >> 8, 2u);
  EXPECT_EQ(p->kw >> 8, 10u);
  EXPECT_EQ(p->b.node->kw >> 8, 14u);
  EXPECT_EQ(prep.ntok, 17u);
  nlfreeprep(&ctx, &prep);
  // Preparing again renumbers the same nodes and overwrites the slots left from the first run.
  ASSERT_NE(nlprepare(&ctx, c, nullptr, &prep, 1, nullptr), nullptr);
  EXPECT_EQ(q->kw >> 8, 1u);  // first derivatives: 1 per function, 2 per cell and product
  // exp 1, two cells 4, the product 2 and sin 1 add up to 8.
  EXPECT_EQ(prep.ntok, 8u);
  nlfreeprep(&ctx, &prep);
}

// A token that registers its variable with the flags it is given.
struct tokenseen {
  kvmpvar *var;
  uint32_t flags;
};
int registeringtoken(kvexecctx *ctx, void *, nlprep *prep, uint32_t, void *data, uint32_t flags, int row) {
  auto *seen = static_cast<tokenseen *>(data);
  seen->flags = flags;
  // 4 is the nonlinear class bit, so the row or objective holding the token is classed as
  // nonlinear.
  return nlregvar(ctx, prep, seen->var, flags, row) ? 31 : 4;
}

TEST_F(NlPrepTest, TokensGetTheirContextFlags) {
  kvmpvar *x = var(), *y = var();
  nlprob *prob = newproblem();
  nltokdesc desc{};
  desc.prepare = registeringtoken;
  nltokentry entry{nullptr, &desc};
  tokenseen inrow{x, 0}, inobj{y, 0};
  // A token node carries its data in a and its entry in b. The preparation reaches the callback
  // through the entry's descriptor and passes it the data pointer.
  auto token = [&](tokenseen *seen) {
    nlnode *n = nlnewnode(&ctx, c, NL_TOKEN);
    n->a.ptr = seen;
    n->b.ptr = &entry;
    return n;
  };
  // Both tokens sit inside a nonlinear operation, so their flags already carry its bit.
  nlctr *row = ctr(un(NL_EXP, token(&inrow)));
  ASSERT_EQ(attachctr(&ctx, c, row, prob), 0);
  nlctr *obj = ctr(un(NL_EXP, token(&inobj)), CT_UNB);
  nlprep prep{};
  ASSERT_NE(nlprepare(&ctx, c, obj, &prep, 2, nullptr), nullptr);
  // A row gives 0x40, nonlinear use 0x100 and the token itself 0x400; the objective has its own
  // bits for the same three facts, 0x20, 0x80 and 0x200.
  EXPECT_EQ(inrow.flags, 0x40u | 0x100u | 0x400u);
  EXPECT_EQ(inobj.flags, 0x20u | 0x80u | 0x200u);
  // Bit 1 stands for a token in an objective and bit 2 for one in a row; the next test, with only
  // a row, gets 2.
  EXPECT_EQ(prep.tokflags, 3u);
  // 0x1000 joins the nonlinear bit 0x400 on a control that contains a token.
  EXPECT_EQ(row->flags & 0x1D00, 0x1400u);
  EXPECT_EQ(obj->flags & 0x1D00, 0x1400u);
  EXPECT_EQ(prep.objclass, 1u);
  nlfreeprep(&ctx, &prep);
  row->root->a.node = obj->root->a.node = nullptr;  // the tokens' data live on this stack
}

// A token whose classification reports more derivative slots than a node can number.
int hugetoken(kvexecctx *, void *, nlprep *prep, uint32_t, void *, uint32_t, int) {
  // 16777215 is 2^24 - 1: one callback brings the count to the limit without a tree of millions of
  // nodes.
  prep->ntok += 16777215;
  return 4;
}

TEST_F(NlPrepTest, ExpressionTooLongForSlotNumbers) {
  kvmpvar *x = var();
  nlprob *prob = newproblem();
  nltokdesc desc{};
  desc.prepare = hugetoken;
  nltokentry entry{nullptr, &desc};
  nlnode *token = nlnewnode(&ctx, c, NL_TOKEN);
  token->b.ptr = &entry;
  ASSERT_EQ(attachctr(&ctx, c, ctr(sum(t(x), token)), prob), 0);
  nlprep prep{};
  std::string printed = messages([&] { EXPECT_EQ(nlprepare(&ctx, c, nullptr, &prep, 1, nullptr), nullptr); });
  EXPECT_EQ(printed, "NL: Expression too long.\n");
  // A failed preparation leaves nvars at -1 and no variable table, and the record goes into the
  // next call without nlfreeprep.
  EXPECT_EQ(prep.nvars, -1);
  EXPECT_EQ(prep.vartab, nullptr);
  EXPECT_EQ(prep.tokflags, 2u);
  // Mode 0 numbers nothing that could overflow.
  ASSERT_NE(nlprepare(&ctx, c, nullptr, &prep, 0, nullptr), nullptr);
  EXPECT_EQ(prep.ntok, 0u);
  nlfreeprep(&ctx, &prep);
  prob->ctrs->ctr->root->b.node = nullptr;  // the token's entry lives on this stack
}

TEST_F(NlPrepTest, QuadraticCheck) {
  kvmpvar *x = var(), *y = var();
  kvmpvar *nocolumn = kvnewvar(&ctx);
  nocolumn->column = -1;
  EXPECT_EQ(nlchkquad(&ctx, c, nullptr, 2), 0);
  nlctr *e = ctr(prod(t(x), t(y)));
  EXPECT_EQ(nlchkquad(&ctx, c, e, 1), 0);  // unchanged: nothing to take
  EXPECT_EQ(e->flags, static_cast<uint32_t>(CT_GEQ));
  EXPECT_EQ(nlchkquad(&ctx, c, e, 0), 0);
  e->flags |= NLF_CHANGED;
  // Only mode 1 takes the changed bit. Modes 2, 0 and 7 report 0x100 and leave it set, so the
  // first call with 1 still sees it and the second returns 0.
  EXPECT_EQ(nlchkquad(&ctx, c, e, 2), 0x100);
  EXPECT_EQ(nlchkquad(&ctx, c, e, 0), 0x100);
  EXPECT_EQ(nlchkquad(&ctx, c, e, 7), 0x100);
  EXPECT_EQ(nlchkquad(&ctx, c, e, 1), 0x100);
  EXPECT_EQ(nlchkquad(&ctx, c, e, 1), 0);
  // A square has class 3 in countvars, not the 2 of a plain product, and is answered with -3. A
  // product with a variable that has no column gives -1.
  EXPECT_EQ(nlchkquad(&ctx, c, ctr(un(NL_POWK, t(x), 2.0)), 2), -3);
  EXPECT_EQ(nlchkquad(&ctx, c, ctr(prod(t(x), t(nocolumn))), 2), -1);
  // The check keeps the slots a preparation gave.
  nlnode *p = prod(t(x), t(y));
  p->kw |= 5u << 8;
  EXPECT_EQ(nlchkquad(&ctx, c, ctr(p), 2), 0);
  EXPECT_EQ(p->kw >> 8, 5u);
}

TEST_F(NlPrepTest, PublishedPreparationOnACallersRecord) {
  kvmpvar *x = var(), *y = var();
  nlprob *prob = newproblem();
  ASSERT_EQ(attachctr(&ctx, c, ctr(prod(t(x), t(y))), prob), 0);
  auto prepare = nlpublished.prepare;
  auto freeprep = nlpublished.freeprep;
  auto chkquad = nlpublished.chkquad;
  ASSERT_NE(nlpublished.countvars, nullptr);
  ASSERT_NE(nlpublished.regvar, nullptr);
  unsigned char record[80];
  // Filled with garbage so that the test fails if the preparation counts on a cleared record from
  // its caller.
  std::memset(record, 0xA5, sizeof record);
  auto *prep = reinterpret_cast<nlprep *>(record);
  ASSERT_NE(prepare(&ctx, c, nullptr, prep, 2, nullptr), nullptr);
  EXPECT_EQ(prep->nvars, 2);
  EXPECT_EQ(prep->nquad, 1u);
  freeprep(&ctx, prep);
  // freeprep clears the record to its last byte, so no stale pointer or count remains for a later
  // use.
  for (unsigned char b : record) EXPECT_EQ(b, 0);
  EXPECT_EQ(chkquad(&ctx, c, prob->ctrs->ctr, 1), 0);  // the preparation took the changed bit
}

TEST_F(NlPrepTest, RegistryGrowsAndCountsRowsOnce) {
  nlprep prep{};
  ASSERT_EQ(nlnewvartab(&ctx, &prep), 0);
  std::vector<kvmpvar *> many;
  for (int i = 0; i < 1000; ++i) many.push_back(var());
  for (int row = 0; row < 3; ++row)
    for (kvmpvar *v : many) {
      ASSERT_EQ(nlregvar(&ctx, &prep, v, 0x40, row), 0);
      ASSERT_EQ(nlregvar(&ctx, &prep, v, 0x40, row), 0);
    }
  // 0x20 registers the variable for the objective. It is known from the rows already, so nvars
  // stays at 1000 while nobjvars becomes 1.
  ASSERT_EQ(nlregvar(&ctx, &prep, many[0], 0x20, 3), 0);
  EXPECT_EQ(prep.nvars, 1000);
  EXPECT_EQ(prep.nobjvars, 1u);
  nlfreeprep(&ctx, &prep);
}

}  // namespace
