// LP and MPS export: the files byte for byte (golden files for a small problem of each
// kind), bound forms, sections, options, default extensions and the exportprob forms.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <limits>

#include "export_fixture.h"
#include "runtime/foundation/fmtout.h"

namespace {

// Writes the golden file instead of comparing when KAVRI_UPDATE_GOLDEN is set.
void expect_golden(const std::string &text, const std::string &name) {
  const std::string file = std::string(KAVRI_TEST_SOURCE_DIR) + "/runtime/values/golden/" + name;
  if (getenv("KAVRI_UPDATE_GOLDEN")) {
    std::ofstream(file, std::ios::binary) << text;
    return;
  }
  std::ifstream in(file, std::ios::binary);
  std::ostringstream want;
  want << in.rdbuf();
  EXPECT_EQ(text, want.str()) << "golden file " << name;
}

// The COLUMNS section of an MPS text, up to the blank line after it; the whole text when
// it has none (a comparison then shows what came instead).
std::string columns_section(const std::string &mps) {
  const size_t from = mps.find("\nCOLUMNS");
  return from == std::string::npos ? mps : mps.substr(from, mps.find("\n\n", from) - from);
}

}  // namespace

class ExportGolden : public ExportTest {
 protected:
  kvmpvar *x{}, *y{}, *z{}, *w{};

  // min 2x + 3y - z + 5 over rows of every kind and bounds of every form.
  void continuous() {
    x = var(), y = var(), z = var(), w = var();
    objective(expr({{2, x}, {3, y}, {-1, z}}, 5));
    named(expr({{1, x}, {1, y}}, -2), CT_GEQ);
    named(expr({{1, x}, {-2, z}}, -8), CT_LEQ);
    named(expr({{1, y}, {1, z}, {1, w}}, -4), CT_EQ);
    range(expr({{1, x}, {0.5, w}}), 1, 6);
    ASSERT_EQ(anon(expr({{1, x}}, -10), CT_LEQ), KV_ST_OK);  // x <= 10
    ASSERT_EQ(anon(expr({{1, z}}, 5), CT_GEQ), KV_ST_OK);    // z >= -5
    ASSERT_EQ(anon(expr({{1, w}}), CT_FREE), KV_ST_OK);      // w free
  }

  // A MIP with an integer, a binary, a set, a semi-continuous and a partial integer.
  // Maximised, each of them changes the optimum (20: x 6, z 4, p 2, the others 0): a
  // row keeps each column below a fraction (x 6.5, y 0.5, z and w 4, s 2.5 below its
  // limit 3, p 2.5 below its limit 4).
  void mip() {
    x = var(), y = var(), z = var(), w = var();
    kvmpvar *s = var(), *p = var();
    objective(expr({{1, x}, {2, y}, {3, z}, {1, w}, {1, s}, {1, p}}));
    named(expr({{1, x}, {1, y}, {1, z}, {1, w}, {1, s}, {1, p}}, -20), CT_LEQ);
    const struct {
      kvmpvar *column;
      double times, most;
    } caps[] = {{x, 2, 13}, {y, 2, 1}, {z, 1, 4}, {w, 1, 4}, {s, 2, 5}, {p, 2, 5}};
    for (const auto &cap : caps) named(expr({{cap.times, cap.column}}, -cap.most), CT_LEQ);
    ASSERT_EQ(anon(expr({{1, x}}), CT_INT), KV_ST_OK);
    ASSERT_EQ(anon(expr({{1, x}}, -7), CT_LEQ), KV_ST_OK);
    ASSERT_EQ(anon(expr({{1, y}}), CT_BIN), KV_ST_OK);
    ASSERT_EQ(anon(expr({{1, s}}, -3), CT_SEC), KV_ST_OK);
    ASSERT_EQ(anon(expr({{1, s}}, -9), CT_LEQ), KV_ST_OK);
    ASSERT_EQ(anon(expr({{1, p}}, -4), CT_PINT), KV_ST_OK);
    ASSERT_EQ(anon(expr({{1, z}, {2, w}}), CT_SOS1), KV_ST_OK);
  }
};

TEST_F(ExportGolden, ContinuousLp) {
  continuous();
  expect_golden(exported(0), "continuous.lp");
}

TEST_F(ExportGolden, ContinuousMps) {
  continuous();
  expect_golden(exported(EP_MPS), "continuous.mps");
}

TEST_F(ExportGolden, MaximisedHexMps) {
  continuous();
  expect_golden(exported(EP_MPS | EP_MAX | EP_HEX), "continuous_max_hex.mps");
}

TEST_F(ExportGolden, MipLp) {
  mip();
  expect_golden(exported(EP_MAX), "mip.lp");
}

TEST_F(ExportGolden, MipMps) {
  mip();
  expect_golden(exported(EP_MPS | EP_MAX), "mip.mps");
}

TEST_F(ExportTest, ProblemWithoutColumnsGivesEmptyFiles) {
  EXPECT_EQ(exported(0), "");
  EXPECT_EQ(exported(EP_MPS), "");
}

TEST_F(ExportTest, MpsNeedsAnObjectiveOrARow) {
  kvmpvar *x = var();
  kvlinctr *obj = named(expr({{1, x}}), CT_UNB);
  EXPECT_EQ(exported(EP_MPS, nullptr), "");
  EXPECT_EQ(exported(EP_MPS, obj),
            "NAME          kavriP\nROWS\n N  _OBJ_\n\nCOLUMNS\n    _C1       _OBJ_     1\n\nBOUNDS\n\nENDATA\n");
}

struct BoundCase {
  int type;
  double coef, constant;
  int kind;  // unary type applied after, 0 none
  const char *lp, *mps;
};

class BoundForms : public ExportTest, public ::testing::WithParamInterface<BoundCase> {};

TEST_P(BoundForms, InLpAndMps) {
  const BoundCase &c = GetParam();
  kvmpvar *x = var(), *y = var();
  named(expr({{1, x}, {1, y}}, -1), CT_GEQ);
  if (c.type) {
    ASSERT_EQ(anon(expr({{c.coef, x}}, c.constant), c.type), KV_ST_OK);
  }
  if (c.kind) {
    ASSERT_EQ(anon(expr({{1, x}}), c.kind), KV_ST_OK);
  }
  const std::string lp = exported(0), mps = exported(EP_MPS);
  const size_t b = lp.find("\nBounds\n");
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(lp.substr(b + 8, std::strlen(c.lp)), c.lp) << lp;
  const size_t m = mps.find("\n\nBOUNDS");
  ASSERT_NE(m, std::string::npos);
  EXPECT_EQ(mps.substr(m + 8, mps.size() - m - 8 - 9), c.mps) << mps;
}

INSTANTIATE_TEST_SUITE_P(
    Columns, BoundForms,
    ::testing::Values(BoundCase{CT_GEQ, 1, 5, 0, "-5 <= _C1\n", "\n LO _BND_     _C1       -5"},
                      BoundCase{CT_LEQ, 1, -10, CT_FREE, "-inf <= _C1 <= 10\n",
                                "\n LO _BND_     _C1       -1.797693135e+307\n UP _BND_     _C1       10"},
                      BoundCase{0, 0, 0, CT_INT, "_C1 <= +inf\n", "\n LI _BND_     _C1       0"},
                      BoundCase{CT_EQ, -2, 6, 0, "_C1 = 3\n", "\n FX _BND_     _C1       3"},
                      BoundCase{CT_LEQ, 1, 0, 0, "_C1 <= 0\n", "\n FX _BND_     _C1       0"},
                      BoundCase{0, 0, 0, CT_BIN, "", "\n BV _BND_     _C1"},
                      // An integer's upper bound is written even where it is 1: glpsol and
                      // cbc take no bound for an integer without one.
                      BoundCase{CT_LEQ, 1, -1, CT_INT, "_C1 <= 1\n", "\n UI _BND_     _C1       1"},
                      BoundCase{CT_GEQ, 1, 5, CT_INT, "-5 <= _C1 <= +inf\n", "\n LI _BND_     _C1       -5"},
                      // An infinity of the C library is written as the largest double is.
                      BoundCase{CT_GEQ, 1, -INFINITY, 0, "+inf <= _C1\n", "\n LO _BND_     _C1       inf"}));

TEST_F(ExportTest, RangeRowIsWrittenTwice) {
  kvmpvar *x = var(), *y = var();
  range(expr({{1, x}, {1, y}}), 2, 5);
  const std::string lp = exported(0);
  EXPECT_NE(lp.find("\nSubject To\n_R1: _C1 + _C2 <= 5\n    _C1 + _C2 >= 2\n"), std::string::npos) << lp;
}

// A range with an infinite side is the one-sided row it stands for, in both formats;
// short rows and the long ones written in pieces alike.
class RangeSides : public ExportTest, public ::testing::WithParamInterface<int> {};

TEST_P(RangeSides, AnInfiniteSideMakesTheRowOneSided) {
  std::vector<kvmpvar *> v;
  for (int i = 0; i < GetParam(); i++) v.push_back(var());
  auto sum = [&] {
    kvlinexp *e = nullptr;
    for (kvmpvar *x : v) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 1, x));
    return e;
  };
  range(sum(), -INFINITY, 5);
  range(sum(), -2, INFINITY);
  const std::string lp = exported(EP_STRIP), mps = exported(EP_STRIP | EP_MPS);
  EXPECT_EQ(lp.find("inf"), std::string::npos);
  EXPECT_EQ(lp.find("\n    _C1 + "), std::string::npos);  // no range's second line
  EXPECT_NE(lp.find(" <= 5\n"), std::string::npos);
  EXPECT_NE(lp.find(" >= -2\n"), std::string::npos);
  EXPECT_NE(mps.find("\n L  _R"), std::string::npos) << mps.substr(0, 200);
  EXPECT_NE(mps.find("\n G  _R"), std::string::npos) << mps.substr(0, 200);
  EXPECT_EQ(mps.find("inf"), std::string::npos);
  EXPECT_EQ(mps.find("RANGES"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Rows, RangeSides, ::testing::Values(2, 40000));

TEST_F(ExportTest, LongRowsBreakAfterTheSeparator) {
  std::vector<kvmpvar *> v;
  kvlinexp *e = nullptr;
  for (int i = 0; i < 30; i++) {
    v.push_back(var());
    e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 2, v.back()));
  }
  named(e, CT_GEQ);
  const std::string lp = exported(EP_STRIP);
  const size_t at = lp.find("_R1:");
  ASSERT_NE(at, std::string::npos);
  const std::string first = lp.substr(at, lp.find('\n', at) - at);
  EXPECT_EQ(first, "_R1: 2 _C1 + 2 _C2 + 2 _C3 + 2 _C4 + 2 _C5 + 2 _C6 + 2 _C7 + 2 _C8 + 2 _C9 + ");
  EXPECT_NE(lp.find("\n2 _C10 + 2 _C11"), std::string::npos);
}

namespace {

// Gives the first n columns of a named problem the kept names `names`.
void name_columns(kvproblem *p, const std::string *names, int n) {
  for (int j = 0; j < n; j++) {
    kvpbname(p, 0, j);
    p->mat.colnames[j] = names[j].c_str();
  }
}

}  // namespace

// Kept names of every length, the longest beyond what a term is written in at once, and
// numbers longer than a cached number text: each row line follows the rule of a
// separator, then a line break once the line holds more than 75 characters.
TEST_F(ExportTest, LpTermsKeepTheLineRuleWithLongNamesAndNumbers) {
  static const std::string colnames[] = {
      "a", "abcdefgh", std::string(30, 'c'), std::string(5000, 'd'), std::string(90, 'e'), "f"};
  constexpr int ncols = 6;
  const double coefs[ncols] = {1, -2.5, 3, -1, 0.125, 7};
  kvmpvar *v[ncols];
  for (kvmpvar *&x : v) x = var();
  kvlinexp *e = nullptr;
  for (int j = 0; j < ncols; j++) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, coefs[j], v[j]));
  e = kvlinexpaddterm(&ctx, e, kvconstterm(&ctx, -5));
  named(e, CT_LEQ);
  kvmakenames(&ctx, nullptr, nullptr, 0);
  name_columns(mainpb(), colnames, ncols);
  for (const char *fmt : {"%g", "%.40f"}) {
    ctx.realfmt = fmt;
    ctx.realfmtflags = kvrealfmtflags(fmt);
    std::string want = "_R1:";
    size_t count = want.size();
    char num[64];
    for (int j = 0; j < ncols; j++) {
      const std::string sep = j == 0 ? (coefs[j] < 0 ? " -" : " ") : (coefs[j] < 0 ? " - " : " + ");
      want += sep;
      count += sep.size();
      if (count > 75) {
        want += "\n";
        count = 0;
      }
      std::snprintf(num, sizeof num, fmt, std::fabs(coefs[j]));
      const std::string piece = (std::fabs(coefs[j]) == 1 ? std::string() : std::string(num) + " ") + colnames[j];
      want += piece;
      count += piece.size();
    }
    std::snprintf(num, sizeof num, fmt, 5.0);
    want += std::string(" <= ") + num + "\n";
    const std::string lp = exported(0);
    const size_t at = lp.find("_R1:");
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(lp.substr(at, want.size()), want) << fmt;
  }
}

// Generated column names made from the previous one: runs of columns one after another
// across 9, 99 and 999, runs broken by a gap, by a repeated column and by a kept name.
TEST_F(ExportTest, LpColumnNamesOfColumnsInARowAndApart) {
  constexpr int n = 1200;
  std::vector<kvmpvar *> v;
  for (int j = 0; j < n; j++) v.push_back(var());
  const auto row_over = [&](const std::vector<int> &columns) {
    kvlinexp *e = nullptr;
    for (int j : columns) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 1, v[size_t(j)]));
    return e;
  };
  std::vector<int> all(n), apart, runs;
  for (int j = 0; j < n; j++) all[size_t(j)] = j;
  for (int j = 3; j < n; j += 97) apart.push_back(j);
  for (int j : {5, 6, 7, 8, 9, 10, 98, 99, 100, 998, 999, 1000, 1001}) runs.push_back(j);
  const std::vector<std::vector<int>> rows = {all, apart, runs, {8, 9}, {9, 10}};
  for (auto r = rows.rbegin(); r != rows.rend(); ++r) named(row_over(*r), CT_GEQ);  // the last made is _R1
  kvmakenames(&ctx, nullptr, nullptr, 0);
  static const std::string kept = "kept";
  give_name(mainpb(), 0, 999, kept.c_str());  // between _C999 and _C1001
  std::string want;
  for (const std::vector<int> &r : rows) {
    want += "|";
    for (int j : r) want += " " + (j == 999 ? kept : "_C" + std::to_string(j + 1));
  }
  // The names of the rows section, a row per "|".
  const std::string lp = exported(EP_STRIP);
  std::string got;
  for (size_t at = lp.find("Subject To"); at < lp.find("Bounds");) {
    const size_t end = lp.find_first_of(" \n", at);
    const std::string word = lp.substr(at, end - at);
    if (word.size() > 3 && word.compare(0, 2, "_R") == 0 && word.back() == ':') got += "|";
    if (word == kept || (word.size() > 2 && word.compare(0, 2, "_C") == 0)) got += " " + word;
    at = end + 1;
  }
  EXPECT_EQ(got, want);
}

// Generated names of seven digits and more span both words of the kept name: a row over
// columns one after another past _C1000000, whose steps change the digits of bytes 8 and
// beyond (and carry into those before).
TEST_F(ExportTest, LpColumnNamesPastAMillionColumns) {
  constexpr int n = 1000120;
  kvlinexp *e = nullptr;
  for (int j = 0; j < n; j++) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 1, var()));
  named(e, CT_GEQ);
  kvmakenames(&ctx, nullptr, nullptr, 0);
  const std::string lp = exported(EP_STRIP);
  std::vector<std::string> names;
  for (size_t at = lp.find("_C"); at != std::string::npos; at = lp.find("_C", at)) {
    const size_t end = lp.find_first_of(" \n", at);
    names.push_back(lp.substr(at, end - at));
    at = end;
  }
  ASSERT_EQ(names.size(), size_t(n));
  for (int j = 999980; j < n; j++) EXPECT_EQ(names[size_t(j)], "_C" + std::to_string(j + 1));
}

// Column names reach the field width (_C100000) and the COLUMNS section spans many
// output buffers: every line keeps the field layout of the small golden files.
TEST_F(ExportTest, MpsColumnLinesKeepTheirFieldsAtAnyLength) {
  constexpr int n = 100000;
  kvlinexp *rows[2] = {nullptr, nullptr};
  for (int j = 1; j <= n; j++) {
    kvmpvar *v = var();
    rows[j % 2] = kvlinexpaddterm(&ctx, rows[j % 2], kvnewterm(&ctx, j % 7 + 1, v));
    if (j % 2 == 0) rows[1] = kvlinexpaddterm(&ctx, rows[1], kvnewterm(&ctx, 0.5, v));
  }
  named(rows[0], CT_GEQ);
  named(rows[1], CT_LEQ);
  const std::string mps = exported(EP_MPS);
  std::string want = "\nCOLUMNS";
  for (int j = 1; j <= n; j++) {
    std::string name = "_C" + std::to_string(j);
    name.append(name.size() < 8 ? 8 - name.size() : 0, ' ');
    const std::string coef = std::to_string(j % 7 + 1);
    if (j % 2)
      want += "\n    " + name + "  _R1       " + coef;  // the later row is _R1
    else
      want += "\n    " + name + "  _R2       " + coef + "\n    " + name + "  _R1       0.5";
  }
  const std::string got = columns_section(mps);
  const auto [w, g] = std::mismatch(want.begin(), want.end(), got.begin(), got.end());
  EXPECT_TRUE(w == want.end() && g == got.end())
      << "differs at " << (w - want.begin()) << ": " << want.substr(size_t(w - want.begin()), 80) << " | "
      << got.substr(size_t(g - got.begin()), 80);
}

// The sizing notes each row coefficient's column for the export: right when variable
// numbers go unused (b is in no row at first), after a row is added (sized again) and
// after a load (the notes are gone; the export reads the variables).
TEST_F(ExportTest, MpsColumnsFollowTheSizingThroughChangesAndLoads) {
  kvmpvar *a = var(), *b = var(), *c = var();
  named(expr({{1, a}, {2, c}}, -4), CT_LEQ);
  EXPECT_EQ(columns_section(exported(EP_MPS)), "\nCOLUMNS\n    _C1       _R1       1\n    _C2       _R1       2");
  named(expr({{3, b}, {5, c}}), CT_GEQ);  // the later row is _R1
  const std::string want =
      "\nCOLUMNS\n    _C1       _R2       1\n    _C2       _R1       3\n    _C3       _R2       2"
      "\n    _C3       _R1       5";
  EXPECT_EQ(columns_section(exported(EP_MPS)), want);
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(columns_section(exported(EP_MPS)), want);
}

// LP rows read their columns from the same notes: a row added later (sized again), a range
// row written twice and a load (no notes: the rows' variables are read) give the same rows.
TEST_F(ExportTest, LpRowsFollowTheSizingThroughChangesAndLoads) {
  const auto rows = [](const std::string &lp) { return lp.substr(lp.find("Subject To")); };
  kvmpvar *a = var(), *b = var(), *c = var();
  named(expr({{1, a}, {2, c}}, -4), CT_LEQ);
  EXPECT_EQ(rows(exported(0)), "Subject To\n_R1: _C1 + 2 _C2 <= 4\n\nBounds\n\nEnd\n");
  range(expr({{3, b}, {5, c}}), -1, 6);  // the later row is _R1, written twice
  const std::string before_load = exported(0);
  EXPECT_EQ(rows(before_load),
            "Subject To\n_R1: 3 _C2 + 5 _C3 <= 6\n    3 _C2 + 5 _C3 >= -1\n_R2: _C1 + 2 _C3 <= 4\n\nBounds\n\nEnd\n");
  ASSERT_EQ(load(), 0);
  EXPECT_EQ(exported(0), before_load);
}

// The COLUMNS lines copy their fields in fixed-size pieces when they fit: names and
// numbers on either side of that size keep the layout of entry() (name padded to 8,
// two blanks).
TEST_F(ExportTest, MpsColumnLinesKeepTheirFieldsWithLongNamesAndNumbers) {
  static const std::string colnames[] = {
      "a", "abcdefgh", std::string(24, 'c'), std::string(25, 'd'), std::string(26, 'e'), std::string(40, 'f')};
  static const std::string rownames[] = {std::string(22, 'r'), std::string(30, 's'), std::string(31, 't')};
  constexpr int ncols = 6, nrows = 3;
  kvmpvar *v[ncols];
  for (kvmpvar *&x : v) x = var();
  for (int r = 0; r < nrows; r++) {  // posted r-th: every column, coefficient j + 1 + r / 2
    kvlinexp *e = nullptr;
    for (int j = 0; j < ncols; j++) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, j + 1 + r / 2.0, v[j]));
    named(e, CT_LEQ);
  }
  kvmakenames(&ctx, nullptr, nullptr, 0);
  kvproblem *p = mainpb();
  name_columns(p, colnames, ncols);
  for (int r = 0; r < nrows; r++) {
    kvpbname(p, 1, r);
    p->mat.rownames[r] = rownames[r].c_str();
  }
  const auto pad = [](const std::string &s) { return s + std::string(s.size() < 8 ? 10 - s.size() : 2, ' '); };
  for (const char *fmt : {"%g", "%.40f"}) {
    ctx.realfmt = fmt;
    ctx.realfmtflags = kvrealfmtflags(fmt);
    std::string want = "\nCOLUMNS";
    char num[64];
    for (int j = 0; j < ncols; j++)
      for (int r = 0; r < nrows; r++) {
        std::snprintf(num, sizeof num, fmt, j + 1 + r / 2.0);
        want += "\n    " + pad(colnames[j]) + pad(rownames[nrows - 1 - r]) + num;  // the earliest posted first
      }
    const std::string mps = exported(EP_MPS);
    EXPECT_EQ(columns_section(mps), want) << fmt;
  }
}

// Coefficients that floats hold are regrouped in narrow entries; one they do not hold
// met part way (here within the last row regrouped, the earliest posted) widens those
// already placed, and the lines do not change.
TEST_F(ExportTest, MpsColumnsAreTheSameWhetherCoefficientsFitAFloatOrNot) {
  constexpr int ncols = 5;
  kvmpvar *v[ncols];
  for (kvmpvar *&x : v) x = var();
  const double late[] = {7, 1.0 / 3, -0.0, 1e300, 0.1};
  const double early[] = {1, -2.5, 0.125, 3, 1e10};
  for (const double *coefs : {late, early, early}) {
    kvlinexp *e = nullptr;
    for (int j = 0; j < ncols; j++) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, coefs[j], v[j]));
    named(e, CT_LEQ);
  }
  const std::string want =
      "\nCOLUMNS"
      "\n    _C1       _R3       7\n    _C1       _R2       1\n    _C1       _R1       1"
      "\n    _C2       _R3       0.3333333333\n    _C2       _R2       -2.5\n    _C2       _R1       -2.5"
      "\n    _C3       _R3       0\n    _C3       _R2       0.125\n    _C3       _R1       0.125"
      "\n    _C4       _R3       1e+300\n    _C4       _R2       3\n    _C4       _R1       3"
      "\n    _C5       _R3       0.1\n    _C5       _R2       1e+10\n    _C5       _R1       1e+10";
  const std::string mps = exported(EP_MPS);
  EXPECT_EQ(columns_section(mps), want);
}

// Rows whose variables share one coefficient each (none of them a float's value here)
// give the same lines as any other row.
TEST_F(ExportTest, MpsColumnsOfRowsSharingOneCoefficient) {
  constexpr int ncols = 2;
  kvmpvar *v[ncols];
  for (kvmpvar *&x : v) x = var();
  for (const double coef : {1.0 / 3, -2.5, 1e300}) {
    kvlinexp *e = kvtermexp(&ctx, kvconstterm(&ctx, -4));
    for (kvmpvar *x : v) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, coef, x));
    const kvlinctr *c = named(e, CT_LEQ);
    EXPECT_TRUE(kvlinexppacked(c->expr) && c->expr->coefstep == 0);
  }
  const std::string want =
      "\nCOLUMNS"
      "\n    _C1       _R3       0.3333333333\n    _C1       _R2       -2.5\n    _C1       _R1       1e+300"
      "\n    _C2       _R3       0.3333333333\n    _C2       _R2       -2.5\n    _C2       _R1       1e+300";
  const std::string mps = exported(EP_MPS);
  EXPECT_EQ(columns_section(mps), want);
}

// A large matrix of rows sharing one coefficient each is regrouped a slice of columns at
// a time: a column with more entries than a slice holds, columns that fill several
// slices and more columns in no row (the objective's only) than a slice spans give the
// lines of the regrouping that reads the variables (after a load, which drops the
// sizing's notes).
TEST_F(ExportTest, MpsColumnsOfRowsSharingCoefficientsInSlices) {
  constexpr int nrows = 70000, nspread = 5, nunused = 70000;
  kvmpvar *dense = var();
  std::vector<kvmpvar *> spread(nspread);
  for (kvmpvar *&x : spread) x = var();
  kvlinexp *obj = expr({{2, dense}});
  for (int j = 0; j < nunused; j++) obj = kvlinexpaddterm(&ctx, obj, kvnewterm(&ctx, j % 4 + 1, var()));
  objective(obj);
  for (int k = 0; k < nrows; k++) {
    const double coef = k % 3 + 1;
    const kvlinctr *c = named(expr({{coef, dense}, {coef, spread[size_t(k % nspread)]}}, -k), CT_LEQ);
    if (k == 0) {
      EXPECT_TRUE(kvlinexppacked(c->expr) && c->expr->coefstep == 0);
    }
  }
  const std::string sliced = exported(EP_MPS);
  ASSERT_EQ(load(), 0);
  const std::string read = exported(EP_MPS);
  const auto [s, r] = std::mismatch(sliced.begin(), sliced.end(), read.begin(), read.end());
  EXPECT_TRUE(s == sliced.end() && r == read.end())
      << "differs at " << (s - sliced.begin()) << ": " << sliced.substr(size_t(s - sliced.begin()), 80) << " | "
      << read.substr(size_t(r - read.begin()), 80);
  EXPECT_NE(sliced.find("\n    _C70006   _OBJ_     4\n\n"), std::string::npos);
}

// A coefficient beyond a float's range is the first one met that a narrow entry cannot
// hold: written as it is.
TEST_F(ExportTest, MpsCoefficientBeyondTheFloatRange) {
  kvmpvar *x = var(), *y = var();
  named(expr({{2, x}, {-1e300, y}}, -1), CT_GEQ);
  const std::string mps = exported(EP_MPS);
  EXPECT_NE(mps.find("\n    _C1       _R1       2\n    _C2       _R1       -1e+300"), std::string::npos) << mps;
}

// Every hexadecimal number has its 16 digits, leading zeros included: a tiny or
// subnormal value, whose image starts with 0, as well as an ordinary one.
TEST_F(ExportTest, HexNumbersAreTheImageOfTheDouble) {
  const struct {
    double value;
    const char *image;
  } cases[] = {{1, "0x3ff0000000000000"},
               {-2, "0xc000000000000000"},
               {1e-300, "0x01a56e1fc2f8f359"},
               {DBL_MIN, "0x0010000000000000"},
               {std::numeric_limits<double>::denorm_min(), "0x0000000000000001"}};
  kvlinexp *row = nullptr;
  for (const auto &c : cases) row = kvlinexpaddterm(&ctx, row, kvnewterm(&ctx, c.value, var()));
  named(row, CT_GEQ);
  const std::string mps = exported(EP_MPS | EP_HEX);
  int column = 0;
  for (const auto &c : cases) {
    const std::string line = "\n    _C" + std::to_string(++column) + "       _R1       " + c.image + "\n";
    EXPECT_NE(mps.find(line), std::string::npos) << c.value << "\n" << mps;
  }
  EXPECT_EQ(mps.find('\0'), std::string::npos) << mps;
}

TEST_F(ExportTest, RealFormatOfTheModelIsUsed) {
  kvmpvar *x = var();
  named(expr({{1.0 / 3, x}}, -1), CT_GEQ);
  ctx.realfmt = "%j";
  ctx.realfmtflags = kvrealfmtflags("%j");
  EXPECT_NE(exported(0).find("0.3333333333333333 _C1 >= 1"), std::string::npos);
  EXPECT_NE(exported(EP_MPS).find("  0.3333333333333333"), std::string::npos);
}

TEST_F(ExportTest, FileNamesGetTheDefaultExtension) {
  kvmpvar *x = var();
  named(expr({{1, x}}, -1), CT_GEQ);
  ASSERT_EQ(exportprob(EP_MPS, path("model")), KV_ST_OK);
  EXPECT_TRUE(std::filesystem::exists(path("model.mps")));
  ASSERT_EQ(exportprob(0, path("model")), KV_ST_OK);
  EXPECT_TRUE(std::filesystem::exists(path("model.lp")));
  ASSERT_EQ(exportprob(EP_MPS, path("out.txt")), KV_ST_OK);
  EXPECT_TRUE(std::filesystem::exists(path("out.txt")));
}

TEST_F(ExportTest, UnwritableFileSetsTheOutputError) {
  kvmpvar *x = var();
  named(expr({{1, x}}, -1), CT_GEQ);
  messages([&] { EXPECT_EQ(exportprob(0, "/dev/null/x.lp"), KV_ST_STREAM); });
  EXPECT_TRUE(ctx.iostatus & IOERR_OUT);
}

TEST_F(ExportTest, ShortFormsCompleteTheirOperands) {
  kvmpvar *x = var();
  named(expr({{1, x}}, -1), CT_GEQ);
  const std::string file = path("short");
  push_ptr(const_cast<char *>(file.c_str()));
  ASSERT_EQ(kvifexportfile(&ctx), KV_ST_OK);
  EXPECT_TRUE(std::filesystem::exists(file + ".lp"));
  kvslot *before = ctx.sp;
  push_ptr(const_cast<char *>(file.c_str()));  // exportprob(options, file): options on top
  push_int(EP_MPS);
  ASSERT_EQ(kvifexportopts(&ctx), KV_ST_OK);
  EXPECT_EQ(ctx.sp, before);
  EXPECT_TRUE(std::filesystem::exists(file + ".mps"));
  ctx.sp = stack + 30;  // no room for the three missing operands
  EXPECT_EQ(kvifexportdef(&ctx), KV_ST_NOSTACK);
  ctx.sp = stack;
}

TEST_F(ExportTest, OptionLetters) {
  EXPECT_EQ(kvexportoptions("pmsx"), EP_MAX | EP_MPS | EP_STRIP | EP_HEX);
  EXPECT_EQ(kvexportoptions("m?"), EP_MPS);
  EXPECT_EQ(kvexportoptions(nullptr), 0);
}

TEST_F(ExportTest, HostFormNeedsAStartedRun) {
  kvmodel fresh{};
  EXPECT_EQ(KVDAexportprob(&fresh, "m", path("h").c_str(), nullptr), KV_ST_REPORTED);
}

namespace {

// A unary constraint on the first column: coefficient, constant term and type.
struct Post {
  int type;
  double coef, constant;
};

// Columns worked out by hand from the layout rules: the LP text from the Bounds header
// to the end, and the MPS text from the BOUNDS header to ENDATA. Every case has the
// row _R1: _C1 + _C2 >= 1, and _C2 has no bound.
struct HandCase {
  const char *what;
  std::vector<Post> posts;
  const char *lp, *mps;
};

void PrintTo(const HandCase &c, std::ostream *os) { *os << c.what; }

class HandChecked : public ExportTest, public ::testing::WithParamInterface<HandCase> {};

TEST_P(HandChecked, LpAndMpsBounds) {
  const HandCase &c = GetParam();
  kvmpvar *x = var(), *y = var();
  named(expr({{1, x}, {1, y}}, -1), CT_GEQ);
  for (const Post &p : c.posts) ASSERT_EQ(anon(expr({{p.coef, x}}, p.constant), p.type), KV_ST_OK);
  ctx.flags |= KVCTX_TXTZTOL;  // as in a running model
  const std::string lp = exported(0), mps = exported(EP_MPS);
  const size_t b = lp.find("\nBounds\n"), m = mps.find("\n\nBOUNDS");
  ASSERT_NE(b, std::string::npos) << lp;
  ASSERT_NE(m, std::string::npos) << mps;
  EXPECT_EQ(lp.substr(b + 8), c.lp) << c.what;
  EXPECT_EQ(mps.substr(m + 8), c.mps) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Columns, HandChecked,
    ::testing::Values(
        HandCase{"semi-continuous integer, no upper bound",
                 {{CT_SINT, 1, -3}},
                 "\nSemi Integers\n_C1 > 3\n\nEnd\n",
                 "\n SI _BND_     _C1       2147483647\n LO _BND_     _C1       3\n\nENDATA\n"},
        HandCase{"semi-continuous integer, limit 1 and an upper bound",
                 {{CT_LEQ, 1, -40}, {CT_SINT, 1, -1}},
                 "_C1 <= 40\n\nSemi Integers\n_C1 > 1\n\nEnd\n",
                 "\n SI _BND_     _C1       40\n\nENDATA\n"},
        HandCase{"semi-continuous with a positive lower bound",
                 {{CT_GEQ, 1, -2}, {CT_LEQ, 1, -9}, {CT_SEC, 1, -5}},
                 "2 <= _C1 <= 9\n\nSemi Continuous\n_C1 > 5\n\nEnd\n",
                 "\n LO _BND_     _C1       5\n UP _BND_     _C1       9\n\nENDATA\n"},
        HandCase{"semi-continuous with a lower bound above its limit",
                 {{CT_GEQ, 1, -7}, {CT_SEC, 1, -5}},
                 "7 <= _C1\n\nSemi Continuous\n_C1 > 5\n\nEnd\n",
                 "\n LO _BND_     _C1       7\n\nENDATA\n"},
        HandCase{"binary fixed at 1",
                 {{CT_BIN, 1, 0}, {CT_GEQ, 1, -1}},
                 "_C1 = 1\n\nBinaries\n_C1 \n\nEnd\n",
                 "\n BV _BND_     _C1\n FX _BND_     _C1       1\n\nENDATA\n"},
        HandCase{"partial integer with both bounds",
                 {{CT_GEQ, 1, 2}, {CT_LEQ, 1, -8}, {CT_PINT, 1, -4}},
                 "-2 <= _C1 <= 8\n\nPartial Integers\n_C1 > 4\n\nEnd\n",
                 "\n PI _BND_     _C1       4\n LO _BND_     _C1       -2\n UP _BND_     _C1       8\n\nENDATA\n"},
        // Bounds and limits below the zero tolerance are exported as they are.
        HandCase{"upper bound below the default tolerance",
                 {{CT_LEQ, 1, -5e-14}},
                 "_C1 <= 5e-14\n\nEnd\n",
                 "\n UP _BND_     _C1       5e-14\n\nENDATA\n"},
        HandCase{"lower bound and limit below the default tolerance",
                 {{CT_GEQ, 1, -5e-14}, {CT_SEC, 1, -2e-14}},
                 "5e-14 <= _C1\n\nSemi Continuous\n_C1 > 2e-14\n\nEnd\n",
                 "\n LO _BND_     _C1       5e-14\n\nENDATA\n"}));

// LP coefficients, constants and right-hand sides use the text zero tolerance; MPS
// values, LP bounds and set weights do not.
TEST_F(ExportTest, OnlyLpCoefficientsAndRightHandSidesUseTheZeroTolerance) {
  kvmpvar *x = var(), *y = var();
  named(expr({{5e-5, x}, {1, y}}, -5e-5), CT_GEQ);
  ASSERT_EQ(anon(expr({{1, y}}, -5e-5), CT_LEQ), KV_ST_OK);
  ASSERT_EQ(anon(expr({{5e-5, x}, {1, y}}), CT_SOS1), KV_ST_OK);
  ctx.flags |= KVCTX_TXTZTOL;
  ctx.zerotol = 1e-4;
  const std::string lp = exported(0), mps = exported(EP_MPS);
  EXPECT_NE(lp.find("\n_R1: 0 _C1 + _C2 >= 0\n"), std::string::npos) << lp;
  EXPECT_NE(lp.find("\n_S1: 5e-05 _C1 + _C2 = S1\n"), std::string::npos) << lp;
  EXPECT_NE(lp.find("\nBounds\n_C2 <= 5e-05\n"), std::string::npos) << lp;
  EXPECT_NE(mps.find("\n    _C1       _R1       5e-05\n"), std::string::npos) << mps;
  EXPECT_NE(mps.find("\n    _S1       _C1       5e-05\n"), std::string::npos) << mps;
  EXPECT_NE(mps.find("\n    _RHS_     _R1       5e-05\n"), std::string::npos) << mps;
  EXPECT_NE(mps.find("\n UP _BND_     _C2       5e-05\n"), std::string::npos) << mps;
}

}  // namespace
