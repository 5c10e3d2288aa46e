// Outside solvers read what the export writes: LPs and MIPs exported in LP and free MPS
// format are solved with glpsol and their optima compared with the known values
// (without objective constants: glpsol takes the MPS objective constant with the other
// sign). glpsol's MPS reader refuses empty lines and the OBJSENSE section, so the MPS
// file it reads has them removed and the sense is given on its command line. The LP file
// is read as written.
// Skipped, with a message, only where glpsol is not installed.
#include "export_fixture.h"
#include "outside_solver.h"

class GlpsolTest : public ExportTest {
 protected:
  std::string glpsol;

  void SetUp() override {
    glpsol = outside_program("glpsol");
    if (glpsol.empty()) GTEST_SKIP() << "glpsol not found: install glpk-utils (scripts/setup) to run this test";
    ExportTest::SetUp();
  }
  void TearDown() override {
    if (!glpsol.empty()) ExportTest::TearDown();
  }

  // Exports the current problem in both formats and solves each.
  void expect_optimum(int options, double want) {
    ASSERT_EQ(exportprob(options, path("p")), KV_ST_OK);
    ASSERT_EQ(exportprob(options | EP_MPS, path("p")), KV_ST_OK);
    const bool max = (options & EP_MAX) != 0;
    mps_for_glpsol(path("p.mps"), path("glpk.mps"));
    EXPECT_NEAR(glpsol_optimum(glpsol, "--lp", path("p.lp"), path("lp"), max), want, 1e-6) << read(path("p.lp"));
    EXPECT_NEAR(glpsol_optimum(glpsol, "--freemps", path("glpk.mps"), path("mps"), max), want, 1e-6)
        << read(path("p.mps"));
  }
};

TEST_F(GlpsolTest, LinearProgram) {
  kvmpvar *x = var(), *y = var();
  objective(expr({{1, x}, {1, y}}));
  named(expr({{1, x}, {2, y}}, -4), CT_GEQ);
  named(expr({{3, x}, {1, y}}, -6), CT_GEQ);
  expect_optimum(0, 2.8);
}

TEST_F(GlpsolTest, RangeAndBounds) {
  kvmpvar *x = var(), *y = var();
  objective(expr({{-1, x}, {-1, y}}));
  range(expr({{1, x}, {1, y}}), 1, 3);
  ASSERT_EQ(anon(expr({{1, x}}, -2), CT_LEQ), KV_ST_OK);
  ASSERT_EQ(anon(expr({{1, y}}, -0.5), CT_GEQ), KV_ST_OK);
  expect_optimum(0, -3);
}

TEST_F(GlpsolTest, FreeVariableAndEquality) {
  kvmpvar *x = var(), *y = var();
  objective(expr({{1, x}, {2, y}}));
  named(expr({{1, x}, {-1, y}}, 4), CT_EQ);  // x = y - 4
  ASSERT_EQ(anon(expr({{1, x}}), CT_FREE), KV_ST_OK);
  ASSERT_EQ(anon(expr({{1, y}}, -1), CT_GEQ), KV_ST_OK);
  expect_optimum(0, -3 + 2);  // y = 1, x = -3
}

TEST_F(GlpsolTest, IntegerProgramMaximised) {
  kvmpvar *x = var(), *y = var();
  objective(expr({{5, x}, {4, y}}));
  named(expr({{6, x}, {4, y}}, -24), CT_LEQ);
  named(expr({{1, x}, {2, y}}, -6), CT_LEQ);
  ASSERT_EQ(anon(expr({{1, x}}), CT_INT), KV_ST_OK);
  ASSERT_EQ(anon(expr({{1, y}}), CT_INT), KV_ST_OK);
  expect_optimum(EP_MAX, 20);
}

TEST_F(GlpsolTest, BinaryKnapsack) {
  kvmpvar *a = var(), *b = var(), *c = var();
  objective(expr({{10, a}, {13, b}, {7, c}}));
  named(expr({{3, a}, {4, b}, {2, c}}, -6), CT_LEQ);
  for (kvmpvar *v : {a, b, c}) ASSERT_EQ(anon(expr({{1, v}}), CT_BIN), KV_ST_OK);
  expect_optimum(EP_MAX, 20);
}
