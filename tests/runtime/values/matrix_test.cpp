// Matrix generation: rows and columns of the current problem, bounds from anonymous
// constraints, entities and sets, the descriptor a solver receives, reloading and
// reordering, and the solver modules' queries.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "export_fixture.h"

TEST(MatrixLayout, RecordsKeepTheirOffsets) {
  EXPECT_EQ(sizeof(kvmatdesc), 208u);
  EXPECT_EQ(offsetof(kvmatdesc, obj), 24u);
  EXPECT_EQ(offsetof(kvmatdesc, ub), 96u);
  EXPECT_EQ(offsetof(kvmatdesc, entlimit), 128u);
  EXPECT_EQ(offsetof(kvmatdesc, setweight), 168u);
  EXPECT_EQ(offsetof(kvmatdesc, colstart64), 184u);
  EXPECT_EQ(offsetof(kvsolveriface, colvalue), 32u);
}

TEST_F(MatrixTest, LatestPostedConstraintIsRowZero) {
  kvmpvar *x = var(), *y = var();
  kvlinctr *c1 = named(expr({{1, x}, {1, y}}, -1), CT_GEQ);
  kvlinctr *c2 = named(expr({{1, x}}, -2), CT_LEQ);
  kvlinctr *c3 = named(expr({{2, y}}, -3), CT_EQ);
  cptsizmat(&ctx, mainpb(), nullptr, nullptr, 1);
  EXPECT_EQ(c1->row, 2);
  EXPECT_EQ(c2->row, 1);
  EXPECT_EQ(c3->row, 0);
  EXPECT_EQ(mainpb()->mat.ncoefs, 4);
  int cols, rows, sets, ents;
  kvgetmatsize(&ctx, &cols, &rows, &sets, &ents);
  EXPECT_EQ(cols, 2);
  EXPECT_EQ(rows, 3);
  kvlinctr *out;
  int row;
  EXPECT_EQ(kvgetnextrow(&ctx, nullptr, &out, &row), c3);
  EXPECT_EQ(row, 0);
  EXPECT_EQ(kvgetnextrow(&ctx, c3, &out, &row), c2);
}

TEST_F(MatrixTest, DescriptorIsColumnWiseWithRowsInIncreasingOrder) {
  kvmpvar *x = var(), *y = var();
  objective(expr({{3, x}, {-1, y}}, 7));
  named(expr({{1, x}, {1, y}}, -4), CT_GEQ);  // row 1
  range(expr({{2, x}, {5, y}}), 1, 6);        // row 0
  ASSERT_EQ(load(), 0);
  ASSERT_EQ(solver.loads, 1);
  EXPECT_EQ(solver.desc.ncols, 2);
  EXPECT_EQ(solver.desc.nrows, 2);
  EXPECT_EQ(solver.desc.ncoefs32, 4);
  EXPECT_DOUBLE_EQ(solver.desc.objconst, -7);
  EXPECT_EQ(solver.obj, (std::vector<double>{3, -1}));
  EXPECT_EQ(solver.rowtype, "RG");
  EXPECT_EQ(solver.rhs, (std::vector<double>{6, 4}));
  ASSERT_EQ(solver.range.size(), 2u);
  EXPECT_DOUBLE_EQ(solver.range[0], 5);
  EXPECT_EQ(solver.colstart, (std::vector<int>{0, 2, 4}));
  EXPECT_EQ(solver.rowind, (std::vector<int>{0, 1, 0, 1}));
  EXPECT_EQ(solver.coef, (std::vector<double>{2, 1, 5, 1}));
  EXPECT_EQ(solver.lb, (std::vector<double>{0, 0}));  // '+': default lower bounds 0
  EXPECT_EQ(solver.ub, (std::vector<double>{DBL_MAX, DBL_MAX}));
  EXPECT_EQ(mainpb()->status, 0u);
}

TEST_F(MatrixTest, WideModeGivesSixtyFourBitStarts) {
  kvmpvar *x = var();
  named(expr({{1, x}}, -1), CT_GEQ);
  ASSERT_EQ(load(2), 0);
  EXPECT_EQ(solver.desc.ncoefs32, -1);
  EXPECT_EQ(solver.desc.colstart32, nullptr);
  EXPECT_NE(solver.desc.colstart64, nullptr);
  EXPECT_EQ(solver.colstart, (std::vector<int>{0, 1}));
}

TEST_F(MatrixTest, AnonymousSingleVariableConstraintIsABoundNamedOneIsARow) {
  kvmpvar *x = var(), *y = var();
  objective(expr({{1, x}, {1, y}}));
  ASSERT_EQ(anon(expr({{1, x}}, -3), CT_GEQ), KV_ST_OK);  // x >= 3
  ASSERT_EQ(anon(expr({{-2, y}}, 8), CT_GEQ), KV_ST_OK);  // -2y + 8 >= 0: y <= 4
  kvlinctr *c = named(expr({{1, x}}, -3), CT_GEQ);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(c->row, 0);
  EXPECT_EQ(solver.desc.nrows, 1);
  EXPECT_EQ(solver.lb, (std::vector<double>{3, 0}));
  EXPECT_EQ(solver.ub, (std::vector<double>{DBL_MAX, 4}));
}

TEST_F(MatrixTest, ConstantRelationsArePostedOnlyWhenFalse) {
  EXPECT_EQ(anon(expr({}, 1), CT_GEQ), KV_ST_OK);  // 3 >= 2
  EXPECT_EQ(mainpb()->ctrs, nullptr);
  const std::string out = messages([&] { EXPECT_EQ(anon(expr({}, -1), CT_GEQ), KV_ST_REPORTED); });
  EXPECT_NE(out.find("Infeasible constraint"), std::string::npos);
  EXPECT_EQ(mainpb()->ctrs, nullptr);
}

TEST_F(MatrixTest, UnaryOnlyVariableBecomesAColumnWhenItEntersARow) {
  kvmpvar *x = var(), *y = var();
  ASSERT_EQ(anon(expr({{1, x}}), CT_INT), KV_ST_OK);
  named(expr({{1, y}}, -1), CT_GEQ);
  cptsizmat(&ctx, mainpb(), nullptr, nullptr, 1);
  EXPECT_EQ(mainpb()->mat.ncols, 1);
  EXPECT_EQ(x->column, -2);
  named(expr({{1, x}, {1, y}}, -2), CT_LEQ);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(solver.desc.ncols, 2);
  EXPECT_EQ(solver.enttype, "I");
  EXPECT_EQ(solver.entcol, (std::vector<int>{x->column}));
}

TEST_F(MatrixTest, LatestUnaryTypeDecidesTheEntity) {
  kvmpvar *x = var();
  named(expr({{1, x}}, -1), CT_LEQ);
  ASSERT_EQ(anon(expr({{1, x}}), CT_INT), KV_ST_OK);
  ASSERT_EQ(anon(expr({{1, x}}), CT_BIN), KV_ST_OK);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(solver.enttype, "B");
  EXPECT_EQ(solver.ub, (std::vector<double>{1}));
  EXPECT_EQ(solver.desc.nentities, 1);
}

TEST_F(MatrixTest, SemiContinuousLimitAndSets) {
  kvmpvar *x = var(), *y = var(), *z = var();
  named(expr({{1, x}, {1, y}, {1, z}}, -10), CT_LEQ);
  ASSERT_EQ(anon(expr({{1, z}}, -2), CT_SEC), KV_ST_OK);
  ASSERT_EQ(anon(expr({{1, x}, {2, y}}), CT_SOS1), KV_ST_OK);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(solver.enttype, "S");
  EXPECT_EQ(solver.entlimit, (std::vector<double>{2}));
  EXPECT_EQ(solver.settype, "1");
  EXPECT_EQ(solver.setstart, (std::vector<int>{0, 2}));
  EXPECT_EQ(solver.setcol, (std::vector<int>{0, 1}));
  EXPECT_EQ(solver.setweight, (std::vector<double>{1, 2}));
  int index;
  EXPECT_NE(kvgetnextset(&ctx, nullptr, nullptr, &index), nullptr);
  EXPECT_EQ(index, 0);
}

TEST_F(MatrixTest, InconsistentBoundsFailWithTheVariable) {
  kvmpvar *x = var();
  objective(expr({{1, x}}));
  ASSERT_EQ(anon(expr({{1, x}}, 1), CT_LEQ), KV_ST_OK);  // x <= -1, default lower bound 0
  EXPECT_EQ(load(), 6);
  EXPECT_EQ(kvgeterrvar(&ctx), x);
  int kind;
  EXPECT_EQ(kvgeterrentity(&ctx, &kind), x);
  EXPECT_EQ(kind, 1);
  int cols;
  kvgetmatsize(&ctx, &cols, nullptr, nullptr, nullptr);
  EXPECT_EQ(cols, 0);
}

TEST_F(MatrixTest, EmptyRangeFailsWithTheConstraint) {
  kvmpvar *x = var(), *y = var();
  kvlinctr *c = range(expr({{1, x}, {1, y}}), 5, 1);
  EXPECT_EQ(load(), 6);
  int kind;
  EXPECT_EQ(kvgeterrentity(&ctx, &kind), c);
  EXPECT_EQ(kind, 2);
}

TEST_F(MatrixTest, EmptyProblemAndInvalidSolverAreReported) {
  std::string out = messages([&] { EXPECT_EQ(load(), -1); });
  EXPECT_NE(out.find("Empty problem"), std::string::npos);
  kvsolveriface bad = iface;
  bad.release = nullptr;
  out = messages([&] { EXPECT_EQ(kvloadmat(&ctx, nullptr, nullptr, 0, &bad, &solver), -2); });
  EXPECT_NE(out.find("MIP solver specification not valid"), std::string::npos);
}

TEST_F(MatrixTest, UnchangedReloadDoesNotCallTheSolver) {
  kvmpvar *x = var();
  objective(expr({{1, x}}));
  named(expr({{1, x}}, -1), CT_GEQ);
  ASSERT_EQ(load(), 0);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(solver.loads, 1);
  named(expr({{2, x}}, -1), CT_GEQ);  // a change: full load again
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(solver.loads, 2);
  EXPECT_EQ(solver.desc.nrows, 2);
}

TEST_F(MatrixTest, NewObjectiveOverSameColumnsLoadsOnlyTheObjective) {
  kvmpvar *x = var(), *y = var();
  named(expr({{1, x}, {1, y}}, -1), CT_GEQ);
  ASSERT_EQ(load(), 0);
  kvlinctr *obj = named(expr({{4, x}, {5, y}}, 1), CT_UNB);
  ASSERT_EQ(kvloadmat(&ctx, obj, nullptr, 0, &iface, &solver), 0);
  EXPECT_EQ(solver.loads, 2);
  EXPECT_EQ(solver.desc.rowind, nullptr);
  EXPECT_EQ(solver.obj, (std::vector<double>{4, 5}));
  EXPECT_DOUBLE_EQ(solver.desc.objconst, -1);
}

TEST_F(MatrixTest, AnotherSolverReleasesTheFirst) {
  kvmpvar *x = var();
  named(expr({{1, x}}, -1), CT_GEQ);
  ASSERT_EQ(load(), 0);
  FakeSolver other;
  ASSERT_EQ(kvloadmat(&ctx, nullptr, nullptr, 0, &iface, &other), 0);
  EXPECT_EQ(solver.releases, 1);
  EXPECT_EQ(other.loads, 1);
  kvunloadmat(&ctx);
  EXPECT_EQ(other.releases, 1);
  EXPECT_EQ(kvgetsolver(&ctx, nullptr, nullptr), 1);
}

namespace {

// The column-wise part of a descriptor as a solver keeps it.
kvmatdesc solver_desc(int ncols, int32_t *start, int32_t *count, int32_t *rowind, double *coef) {
  kvmatdesc d{};
  d.ncols = ncols;
  d.colstart32 = start;
  d.colcount = count;
  d.rowind = rowind;
  d.coef = coef;
  return d;
}

}  // namespace

TEST_F(MatrixTest, ReorderingPermutesColumnsAndRenumbersEntities) {
  kvmpvar *x = var(), *y = var();
  named(expr({{1, x}, {2, y}}, -1), CT_GEQ);
  ASSERT_EQ(anon(expr({{1, y}}), CT_INT), KV_ST_OK);
  cptsizmat(&ctx, mainpb(), nullptr, nullptr, 1);
  // A descriptor as a solver would keep it.
  int32_t start[] = {0, 1, 2}, count[] = {1, 1}, rowind[] = {0, 0}, entcol[] = {1};
  double coef[] = {1, 2}, obj[] = {0, 9}, lb[] = {0, 1}, ub[] = {5, 6}, lim[] = {0};
  unsigned char et[] = {'I'};
  kvmatdesc d = solver_desc(2, start, count, rowind, coef);
  d.obj = obj;
  d.lb = lb;
  d.ub = ub;
  d.nentities = 1;
  d.enttype = et;
  d.entcol = entcol;
  d.entlimit = lim;
  const int identity[] = {0, 1}, swap[] = {1, 0}, bad[] = {1, 1};
  EXPECT_EQ(kvreordercols(&ctx, &d, identity), 0);
  EXPECT_EQ(coef[0], 1);
  EXPECT_EQ(kvreordercols(&ctx, &d, bad), 1);
  EXPECT_EQ(kvreordercols(&ctx, &d, swap), 0);
  EXPECT_EQ(coef[0], 2);
  EXPECT_EQ(obj[0], 9);
  EXPECT_EQ(ub[0], 6);
  EXPECT_EQ(entcol[0], 0);
  EXPECT_EQ(y->column, 0);
  EXPECT_EQ(x->column, 1);
  kvmpvar *v;
  int col;
  EXPECT_EQ(kvgetnextcol(&ctx, 0, &v, &col), 1);
  EXPECT_EQ(v, y);
}

TEST_F(MatrixTest, NumberingOfAnotherProblemAnswersThroughItsMap) {
  kvmpvar *x = var(), *y = var();
  named(expr({{1, y}}, -1), CT_GEQ);
  cptsizmat(&ctx, mainpb(), nullptr, nullptr, 1);
  EXPECT_EQ(kvgetvarcol(&ctx, y), 0);
  EXPECT_EQ(kvgetvarcol(&ctx, x), -1);
  EXPECT_EQ(kvgetvarnum(&ctx, y), 1);
  EXPECT_EQ(kvgetvarnum(&ctx, nullptr), 2);
}

TEST_F(MatrixTest, GeneratedNames) {
  kvmpvar *x = var(), *y = var();
  named(expr({{1, x}, {1, y}}, -1), CT_GEQ);
  named(expr({{1, x}}, -1), CT_LEQ);
  ASSERT_EQ(anon(expr({{1, x}, {1, y}}), CT_SOS2), KV_ST_OK);
  kvmakenames(&ctx, nullptr, nullptr, 1);
  EXPECT_STREQ(kvgetmatname(&ctx, 0, 1), "_C2");
  EXPECT_STREQ(kvgetmatname(&ctx, 1, 0), "_R1");
  EXPECT_STREQ(kvgetmatname(&ctx, 2, -2), "_S1");
  EXPECT_EQ(kvgetmatname(&ctx, 1, 2), nullptr);
  EXPECT_TRUE(mainpb()->status & KVPB_GENNAMES);
}

// The generated name of every entry number, the digits made two pairs at a time below
// 10^8: every length's first and last number and the numbers around each, a stretch of
// small ones and the largest entry.
TEST(GeneratedName, IsTheKindAndTheNumberInDecimal) {
  std::vector<int64_t> numbers;
  for (int64_t n = 1; n <= 20000; n++) numbers.push_back(n);
  for (int64_t ten = 10; ten <= 10000000000; ten *= 10)
    for (int64_t n : {ten - 2, ten - 1, ten, ten + 1, ten / 2 + 7, 3 * ten - 1}) numbers.push_back(n);
  for (int64_t n = 12345679; n < 100000000; n += 9999991) numbers.push_back(n);
  for (const int64_t n : numbers) {
    if (n < 1 || n > int64_t{INT_MAX}) continue;
    char text[kvgennamesize + 8];
    std::memset(text, 'x', sizeof text);
    const int length = kvgenname(text, 1, static_cast<int>(n - 1));
    const std::string want = "_R" + std::to_string(n);
    ASSERT_EQ(std::string(text, size_t(length)), want) << n;
    ASSERT_EQ(text[length], 0) << n;
    for (size_t k = kvgennamesize; k < sizeof text; k++) ASSERT_EQ(text[k], 'x') << n;  // nothing past its room
  }
}

// Generated names are made into text when first asked for, then kept: the same pointer
// each time, and they move with their columns when a solver reorders them (also those
// never asked for before the reordering).
TEST_F(MatrixTest, GeneratedColumnNamesAreKeptAndFollowAReordering) {
  kvmpvar *x = var(), *y = var(), *z = var();
  named(expr({{1, x}, {2, y}, {3, z}}, -1), CT_GEQ);
  kvmakenames(&ctx, nullptr, nullptr, 1);
  const char *second = kvgetmatname(&ctx, 0, 1);
  ASSERT_STREQ(second, "_C2");
  EXPECT_EQ(kvgetmatname(&ctx, 0, 1), second);
  double coef[] = {1, 2, 3};
  int32_t start[] = {0, 1, 2, 3}, count[] = {1, 1, 1}, rowind[] = {0, 0, 0};
  kvmatdesc d = solver_desc(3, start, count, rowind, coef);
  const int order[] = {2, 0, 1};
  ASSERT_EQ(kvreordercols(&ctx, &d, order), 0);
  EXPECT_STREQ(kvgetmatname(&ctx, 0, 0), "_C3");
  EXPECT_STREQ(kvgetmatname(&ctx, 0, 1), "_C1");
  EXPECT_EQ(kvgetmatname(&ctx, 0, 2), second);
  EXPECT_STREQ(kvgetmatname(&ctx, 1, 0), "_R1");
}

// A solver module may reorder the columns of a sized matrix outside a load: an MPS
// export afterwards still gives every column its own coefficients and count.
TEST_F(ExportTest, MpsAfterAReorderingOutsideALoadFollowsTheNewOrder) {
  kvmpvar *x = var(), *y = var(), *z = var();
  named(expr({{1, x}, {2, y}, {3, z}}, -1), CT_GEQ);
  named(expr({{4, z}}, -1), CT_LEQ);
  kvmakenames(&ctx, nullptr, nullptr, 1);
  int32_t start[] = {0, 0, 0, 0};
  kvmatdesc d{};  // the solver's own descriptor, without coefficients
  d.ncols = 3;
  d.colstart32 = start;
  const int order[] = {2, 0, 1};
  ASSERT_EQ(kvreordercols(&ctx, &d, order), 0);
  const std::string mps = exported(EP_MPS);
  const std::string columns = mps.substr(mps.find("COLUMNS"), mps.find("RHS") - mps.find("COLUMNS"));
  EXPECT_EQ(columns,
            "COLUMNS\n"
            "    _C1       _R2       3\n"
            "    _C1       _R1       4\n"
            "    _C2       _R2       1\n"
            "    _C3       _R2       2\n\n");
}

TEST_F(MatrixTest, ObjectiveChangeCheck) {
  kvmpvar *x = var(), *y = var();
  named(expr({{1, x}}, -1), CT_GEQ);
  kvlinctr *obj = objective(expr({{1, x}}));
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(kvchkobjchange(&ctx, obj, 0), 0);
  kvsetobjective(&ctx, obj);
  mainpb()->status |= KVPB_OBJCHANGED;
  EXPECT_EQ(kvchkobjchange(&ctx, obj, 0), 1);
  push_real(2);
  push_ptr(y);
  push_ptr(obj);
  ASSERT_EQ(kvifsetcoefvar(&ctx), KV_ST_OK);
  EXPECT_EQ(kvchkobjchange(&ctx, obj, 2), -1);  // y has no column
  EXPECT_EQ(kvchkobjchange(&ctx, obj, 1), 1);
  EXPECT_EQ(kvchkobjchange(&ctx, obj, 1), 0);
  EXPECT_EQ(kvchkobjchange(&ctx, nullptr, 0), 0);
}

namespace {

std::string generated(char kind, int index) { return "_" + std::string(1, kind) + std::to_string(index + 1); }

// The name kvgetmatname gives, "(none)" for none.
std::string name_of(kvexecctx *ctx, int kind, int index) {
  const char *name = kvgetmatname(ctx, kind, index);
  return name ? name : "(none)";
}

class GeneratedNameStretches : public MatrixTest, public ::testing::WithParamInterface<int> {};

}  // namespace

// Generated names are made a stretch of entries at a time: whichever entry is asked for
// first, every entry comes out with its own name, the kept names of identifiers among
// them unchanged, at the edges of a stretch (0, 4095, 4096, the last), in a table
// shorter than one and past 10^6 entries (names of 9 bytes); a name handed out keeps its
// pointer and text through later requests, a reordering and the names being made again.
TEST_P(GeneratedNameStretches, EveryEntryHasItsOwnNameWhicheverIsAskedFirst) {
  static const std::string kept[] = {"first", "edge", "after_edge", "last"};
  const int ncols = GetParam(), last = ncols - 1;
  kvlinexp *e = nullptr;
  for (int j = 0; j < ncols; j++) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 1, var()));
  named(e, CT_GEQ);
  kvmakenames(&ctx, nullptr, nullptr, 1);
  kvproblem *p = mainpb();
  const int kept_at[] = {0, std::min(4095, last - 1), std::min(4096, last - 1), last};
  std::vector<std::string> want(static_cast<size_t>(ncols));
  std::vector<const char *> given(static_cast<size_t>(ncols), nullptr);
  for (int j = 0; j < ncols; j++) want[size_t(j)] = generated('C', j);
  for (int k = 0; k < 4; k++) {
    give_name(p, 0, kept_at[k], kept[k].c_str());
    want[size_t(kept_at[k])] = kept[k];
    given[size_t(kept_at[k])] = kept[k].c_str();
  }
  // Asked first: an entry next to a kept one, one past an edge, one before, the last but one.
  std::vector<std::pair<int, const char *>> handed;
  for (const int j : {1, std::min(4097, last), std::min(4094, last), last - 1}) {
    handed.emplace_back(j, kvgetmatname(&ctx, 0, j));
    ASSERT_EQ(name_of(&ctx, 0, j), want[size_t(j)]) << j;
  }
  for (int j = 0; j < ncols; j++) ASSERT_EQ(name_of(&ctx, 0, j), want[size_t(j)]) << j;
  for (int j = 0; j < ncols; j++)  // the kept names themselves, not copies
    EXPECT_TRUE(!given[size_t(j)] || kvgetmatname(&ctx, 0, j) == given[size_t(j)]) << j;
  for (const auto &[j, name] : handed) {
    EXPECT_EQ(kvgetmatname(&ctx, 0, j), name) << j;
    EXPECT_EQ(name, want[size_t(j)]) << j;
  }
  EXPECT_EQ(kvgetmatname(&ctx, 0, ncols), nullptr);

  // Reversed by a solver: each name moves with its column, its pointer too.
  std::vector<int> order(static_cast<size_t>(ncols));
  for (int j = 0; j < ncols; j++) order[size_t(j)] = last - j;
  kvmatdesc d{};
  d.ncols = ncols;
  ASSERT_EQ(kvreordercols(&ctx, &d, order.data()), 0);
  for (int j = 0; j < ncols; j++) ASSERT_EQ(name_of(&ctx, 0, j), want[size_t(last - j)]) << j;
  for (const auto &[j, name] : handed) EXPECT_EQ(kvgetmatname(&ctx, 0, last - j), name) << j;

  // Made again from identifiers (none here), then with generated names only: every
  // entry has the generated name of its new position, the kept ones gone.
  for (const int rule : {0, 1}) {
    kvmakenames(&ctx, nullptr, nullptr, rule);
    for (const int j : {last, 4096 % ncols, 0}) ASSERT_EQ(name_of(&ctx, 0, j), generated('C', j)) << rule << " " << j;
    for (int j = 0; j < ncols; j++) ASSERT_EQ(name_of(&ctx, 0, j), generated('C', j)) << rule << " " << j;
  }
  for (const auto &[j, name] : handed) EXPECT_EQ(name, want[size_t(j)]) << j;  // still readable
}

INSTANTIATE_TEST_SUITE_P(Columns, GeneratedNameStretches, ::testing::Values(10, 4096, 4097, 10000, 1000005));

// Rows and sets make their names the same way, past the edge of a stretch.
TEST_F(MatrixTest, GeneratedRowAndSetNamesPastAStretch) {
  constexpr int count = 4100;
  kvmpvar *x = var(), *y = var();
  for (int r = 0; r < count; r++) {
    named(expr({{1, x}, {1, y}}, -r), CT_GEQ);
    ASSERT_EQ(anon(expr({{1, x}, {2, y}}), CT_SOS1), KV_ST_OK);
  }
  kvmakenames(&ctx, nullptr, nullptr, 1);
  for (const int k : {4096, 4099, 4095, 0, 17}) {
    EXPECT_EQ(name_of(&ctx, 1, k), generated('R', k));
    EXPECT_EQ(name_of(&ctx, 2, -k - 2), generated('S', k));
  }
  EXPECT_EQ(kvgetmatname(&ctx, 1, count), nullptr);
}
