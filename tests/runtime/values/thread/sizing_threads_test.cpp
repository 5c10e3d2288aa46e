// Matrix sizing on worker threads: the same columns, counts, entities and rows as the
// walk on the caller's thread alone, for an objective cut into slices, rows making
// columns of their own (some of variables with an entity type met before their column),
// sets, bounds, range rows and variable numbers left unused.
#include <string>
#include <vector>

#include "../export_fixture.h"
#include "runtime/values/threadwork.h"

namespace {

class SizingThreadsTest : public ExportTest {
 protected:
  void TearDown() override {
    kvsetpieceworkers(-1);
    ExportTest::TearDown();
  }
  // The matrix a solver receives, sized afresh with `workers` threads walking.
  FakeSolver loaded_with(int workers) {
    kvsetpieceworkers(workers);
    mainpb()->status |= KVPB_MODIFIED;  // sized again from scratch
    solver = FakeSolver();
    EXPECT_EQ(load(), 0);
    return solver;
  }
  static void expect_same(const FakeSolver &a, const FakeSolver &b) {
    EXPECT_EQ(a.desc.ncols, b.desc.ncols);
    EXPECT_EQ(a.desc.nrows, b.desc.nrows);
    EXPECT_EQ(a.desc.ncoefs, b.desc.ncoefs);
    EXPECT_EQ(a.desc.nentities, b.desc.nentities);
    EXPECT_TRUE(a.obj == b.obj);
    EXPECT_TRUE(a.colstart == b.colstart);
    EXPECT_TRUE(a.rowind == b.rowind);
    EXPECT_TRUE(a.coef == b.coef);
    EXPECT_TRUE(a.rhs == b.rhs && a.range == b.range && a.rowtype == b.rowtype);
    EXPECT_TRUE(a.lb == b.lb && a.ub == b.ub);
    EXPECT_TRUE(a.entcol == b.entcol && a.enttype == b.enttype && a.entlimit == b.entlimit);
    EXPECT_TRUE(a.setstart == b.setstart && a.setcol == b.setcol && a.setweight == b.setweight);
  }
};

}  // namespace

TEST_F(SizingThreadsTest, ColumnsMadeOnWorkersAreThoseOfOneThread) {
  constexpr int nvars = 120000;
  std::vector<kvmpvar *> v;
  for (int j = 0; j < nvars; j++) v.push_back(var());
  // Every third variable goes: its number is left unused, and the columns are renumbered.
  for (int j = 2; j < nvars; j += 3) kvdelvar(&ctx, v[size_t(j)]);
  const auto live = [](int j) { return j % 3 != 2; };
  // The objective over the first half of the live variables: several slices.
  kvlinexp *obj = nullptr;
  for (int j = 0; j < nvars / 2; j++)
    if (live(j)) obj = kvlinexpaddterm(&ctx, obj, kvnewterm(&ctx, j % 7 + 1, v[size_t(j)]));
  objective(obj);
  // Entity types met before any row gives their variables a column.
  for (int j = nvars / 2; j < nvars; j += 10) {
    if (!live(j)) continue;
    ASSERT_EQ(anon(expr({{1, v[size_t(j)]}}), j % 20 ? CT_INT : CT_BIN), KV_ST_OK);
  }
  // Rows over strided columns, the second half's columns made by them.
  for (int r = 0; r < 300; r++) {
    kvlinexp *e = kvtermexp(&ctx, kvconstterm(&ctx, -r));
    for (int j = r; j < nvars; j += 300)
      if (live(j)) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 1 + (j % 5), v[size_t(j)]));
    if (r % 4 == 3)
      range(e, -r, r);
    else
      named(e, r % 2 ? CT_GEQ : CT_LEQ);
  }
  ASSERT_EQ(anon(expr({{1, v[0]}, {2, v[nvars - 3]}}), CT_SOS1), KV_ST_OK);
  ASSERT_EQ(anon(expr({{1, v[4]}}, -8), CT_LEQ), KV_ST_OK);

  const FakeSolver alone = loaded_with(0);
  ASSERT_GT(alone.desc.nentities, 0);
  ASSERT_EQ(alone.desc.ncols, 2 * nvars / 3);
  for (int workers : {1, 4}) {
    SCOPED_TRACE(workers);
    expect_same(loaded_with(workers), alone);
  }
  // The exports read the sizing's notes of the rows' columns.
  kvsetpieceworkers(0);
  mainpb()->status |= KVPB_MODIFIED;
  const std::string mps = exported(EP_MPS);
  kvsetpieceworkers(4);
  mainpb()->status |= KVPB_MODIFIED;
  EXPECT_TRUE(exported(EP_MPS) == mps);
}
