// The golden LP and MPS files of the export tests, which the export wrote itself, solved
// by outside solvers to their known optima: glpsol reads the LP files, cbc the MPS files.
// Each file is given as it stands, except for what the reader does not know, which is
// rewritten or left out (and the optimum is that of what the reader was given):
// - glpsol reads no objective constant: it is taken off the objective line and added;
//   nor special ordered sets, semi-continuous or partial-integer sections: left out.
// - cbc reads no hexadecimal numbers: each is replaced by the double it is the image of;
//   its SOS section is our SETS section without the set name on the member lines; it
//   reads no partial-integer bound (left out) and no objective sense (given on its
//   command line).
// Skipped, with a message, where a solver is not installed (scripts/setup installs both).
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "export_fixture.h"
#include "outside_solver.h"

namespace {

std::string golden_path(const std::string &name) {
  return std::string(KAVRI_TEST_SOURCE_DIR) + "/runtime/values/golden/" + name;
}

// The words of a line.
std::vector<std::string> words(const std::string &line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The LP file for glpsol; the objective constant it took off.
double lp_for_glpsol_without_specials(const std::string &from, const std::string &to) {
  double constant = 0;
  bool objective = false, skipping = false;
  copy_lines(from, to, [&](std::string &line) {
    if (objective) {  // " 5 + 2 _C1 ...": a leading number followed by a sign is the constant
      objective = false;
      char *end;
      const double c = std::strtod(line.c_str(), &end);
      const size_t next = line.find_first_not_of(' ', size_t(end - line.c_str()));
      if (end != line.c_str() && next != std::string::npos && (line[next] == '+' || line[next] == '-')) {
        constant = c;
        line = std::string(1, ' ').append(line, line[next] == '+' ? next + 2 : next);
      }
    }
    if (line == "Minimize" || line == "Maximize") objective = true;
    if (line == "\\Special Ordered Sets" || line == "Semi Continuous" || line == "Partial Integers" ||
        line == "Semi Integers")
      skipping = true;
    if (line.empty()) skipping = false;
    return !skipping;
  });
  return constant;
}

// The double whose image `text` is ("0x" and 16 hexadecimal digits), in decimal.
std::string decimal_of_image(const std::string &text) {
  const uint64_t bits = std::strtoull(text.c_str() + 2, nullptr, 16);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", value);
  return buf;
}

// The MPS file for cbc, which reads sets in an SOS section after the bounds.
void mps_for_cbc(const std::string &from, const std::string &to) {
  bool insets = false;
  std::string sets;
  copy_lines(from, to, [&](std::string &line) {
    const std::vector<std::string> w = words(line);
    if (line == "SETS" || (insets && !line.empty())) {
      insets = true;
      if (w.size() == 2)  // " S1 NAME": a set's header
        sets += " " + w[0] + " SOS       " + w[1] + "\n";
      else if (w.size() == 3)  // "    NAME      COLUMN    WEIGHT"
        sets += "    " + w[1] + "  " + w[2] + "\n";
      return false;
    }
    insets = false;
    if (line == "ENDATA" && !sets.empty()) line = "SOS\n" + sets + line;
    if (w.size() == 4 && w[0] == "PI") return false;
    if (!w.empty() && w.back().rfind("0x", 0) == 0 && w.back().size() == 18)
      line.replace(line.size() - 18, 18, decimal_of_image(w.back()));
    return true;
  });
}

struct GoldenCase {
  const char *file;
  bool maximise;
  double optimum;
};

void PrintTo(const GoldenCase &c, std::ostream *os) { *os << c.file; }

class GoldenSolved : public ::testing::TestWithParam<GoldenCase> {
 protected:
  std::filesystem::path dir;

  void SetUp() override {
    char tmpl[] = "/tmp/kvgolden_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string path(const std::string &name) const { return (dir / name).string(); }
};

TEST_P(GoldenSolved, ToTheKnownOptimum) {
  const GoldenCase &c = GetParam();
  const std::string file = c.file;
  const bool lp = file.ends_with(".lp");
  const std::string solver = outside_program(lp ? "glpsol" : "cbc");
  if (solver.empty())
    GTEST_SKIP() << (lp ? "glpsol" : "cbc") << " not found: install " << (lp ? "glpk-utils" : "coinor-cbc")
                 << " (scripts/setup) to solve " << file;
  double found;
  if (lp) {
    const double constant = lp_for_glpsol_without_specials(golden_path(file), path("in.lp"));
    found = glpsol_optimum(solver, "--lp", path("in.lp"), path("glpsol"), c.maximise) + constant;
  } else {
    mps_for_cbc(golden_path(file), path("in.mps"));
    found = cbc_optimum(solver, path("in.mps"), path("cbc"), c.maximise);
  }
  std::ifstream log(path(lp ? "glpsol.log" : "cbc.log"));
  std::stringstream shown;
  shown << log.rdbuf();
  EXPECT_NEAR(found, c.optimum, 1e-6) << file << " solved as:\n"
                                      << std::ifstream(path(lp ? "in.lp" : "in.mps")).rdbuf() << "\n"
                                      << shown.str();
}

// continuous: min 2x + 3y - z + 5 is 3, its max 87; mip: 20 (see the export test), 27
// where the sets, the semi-continuous and the partial integer are left out (z 4, w 4,
// s 2.5, p 2.5), 20.5 without the partial integer (p 2.5).
INSTANTIATE_TEST_SUITE_P(Golden, GoldenSolved,
                         ::testing::Values(GoldenCase{"continuous.lp", false, 3},
                                           GoldenCase{"continuous.mps", false, 3},
                                           GoldenCase{"continuous_max_hex.mps", true, 87},
                                           GoldenCase{"mip.lp", true, 27}, GoldenCase{"mip.mps", true, 20.5}),
                         [](const ::testing::TestParamInfo<GoldenCase> &info) {
                           std::string name = info.param.file;
                           for (char &ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace
