// Outside solvers read what the export writes: LPs and MIPs exported in LP and free MPS
// format are solved with glpsol and their optima compared with the known values
// (without objective constants: glpsol takes the MPS objective constant with the other
// sign). glpsol's MPS reader refuses empty lines and the OBJSENSE section, so the MPS
// file it reads has them removed and the sense is given on its command line; its LP
// reader wants a sign on "infinity", which it gets.
// Skipped, with a message, only where glpsol is not installed.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>

#include "export_fixture.h"

extern char **environ;

namespace {

std::string glpsol_path() {
  for (const char *dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string p = dir;
    p += "/glpsol";
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// Runs glpsol on the file; the optimum from its solution report, NAN on failure.
double solve(const std::string &glpsol, const char *format, const std::string &file, const std::string &report,
             bool maximise) {
  std::vector<std::string> args = {glpsol, format, file, maximise ? "--max" : "--min", "-o", report};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc = posix_spawn(&pid, glpsol.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return NAN;
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return NAN;
  std::ifstream in(report);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Objective:", 0) != 0) continue;
    const size_t eq = line.find('=');
    return eq == std::string::npos ? NAN : std::strtod(line.c_str() + eq + 1, nullptr);
  }
  return NAN;
}

// The MPS file without what glpsol's reader refuses.
void for_glpsol(const std::string &from, const std::string &to) {
  std::ifstream in(from);
  std::ofstream out(to);
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line != "OBJSENSE" && line != " MAXIMIZE") out << line << '\n';
}

void lp_for_glpsol(const std::string &from, const std::string &to) {
  std::ifstream in(from);
  std::ofstream out(to);
  std::string line;
  while (std::getline(in, line)) {
    if (const size_t at = line.find("<= infinity"); at != std::string::npos) line.insert(at + 3, 1, '+');
    out << line << '\n';
  }
}

}  // namespace

class GlpsolTest : public ExportTest {
 protected:
  std::string glpsol;

  void SetUp() override {
    glpsol = glpsol_path();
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
    for_glpsol(path("p.mps"), path("glpk.mps"));
    lp_for_glpsol(path("p.lp"), path("glpk.lp"));
    EXPECT_NEAR(solve(glpsol, "--lp", path("glpk.lp"), path("lp.sol"), max), want, 1e-6) << read(path("p.lp"));
    EXPECT_NEAR(solve(glpsol, "--freemps", path("glpk.mps"), path("mps.sol"), max), want, 1e-6) << read(path("p.mps"));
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
