// LP files formatted on worker threads: byte for byte those the caller's thread alone
// writes, for an objective, runs of short rows, long rows and a long range row cut into
// pieces, kept names (one longer than a term's room) and generated ones.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "../export_fixture.h"
#include "runtime/foundation/fmtout.h"
#include "runtime/values/threadwork.h"

namespace {

using Terms = std::vector<std::pair<double, std::string>>;

// Terms laid out by the rule of the LP lines, `count` characters into the first line: a
// separator, then a line break once the line holds more than 75 characters.
std::string laid_out(kvexecctx *ctx, const Terms &terms, size_t count, bool first) {
  std::string text;
  char number[64];
  for (const auto &[coef, name] : terms) {
    const std::string sep = first ? (coef < 0 ? " -" : " ") : (coef < 0 ? " - " : " + ");
    first = false;
    text += sep;
    count += sep.size();
    if (count > 75) {
      text += "\n";
      count = 0;
    }
    std::string term = name;
    if (std::fabs(coef) != 1) {
      kvfmtreal(ctx, number, sizeof number, nullptr, std::fabs(coef));
      term = std::string(number) + " " + name;
    }
    text += term;
    count += term.size();
  }
  return text;
}

std::string column_name(int j) { return "_C" + std::to_string(j + 1); }

// Whether `text` holds `want` at `at`; else where they first differ, with what follows.
testing::AssertionResult holds_at(const std::string &text, size_t at, const std::string &want) {
  const std::string got = text.substr(at, want.size());
  if (got == want) return testing::AssertionSuccess();
  size_t k = 0;
  while (k < got.size() && got[k] == want[k]) k++;
  return testing::AssertionFailure() << "differs " << k << " bytes on: \"" << got.substr(k, 60) << "\" instead of \""
                                     << want.substr(k, 60) << "\"";
}

class LpThreadsTest : public ExportTest {
 protected:
  void TearDown() override {
    kvsetpieceworkers(-1);
    ExportTest::TearDown();
  }
  // The LP text with `workers` threads formatting (0: the caller's alone).
  std::string lp_with(int workers, int options) {
    kvsetpieceworkers(workers);
    return exported(options);
  }
};

}  // namespace

TEST_F(LpThreadsTest, PiecesMadeOnWorkersGiveTheSameFile) {
  constexpr int ncols = 30000;
  std::vector<kvmpvar *> v;
  for (int j = 0; j < ncols; j++) v.push_back(var());
  // The objective: coefficients of many values (more than the caller's number texts
  // hold), some 1 and negative, which move each piece's start on its line.
  kvlinexp *obj = kvlinexpaddterm(&ctx, nullptr, kvconstterm(&ctx, 12.5));
  Terms objterms;
  for (int j = 0; j < ncols; j++) {
    const double coef = j % 11 == 0 ? 1 : j % 5 == 0 ? -(j % 9000) * 0.37 - 2 : (j * 7919 % 1000) / 10.0 + 1.5;
    obj = kvlinexpaddterm(&ctx, obj, kvnewterm(&ctx, coef, v[size_t(j)]));
    objterms.emplace_back(coef, column_name(j));
  }
  objective(obj);
  // Short rows over one column of a 100 x 300 table, and over a line of it.
  for (int i = 0; i < 300; i++) {
    kvlinexp *e = kvlinexpaddterm(&ctx, nullptr, kvconstterm(&ctx, -(i % 17) - 100));
    for (int k = 0; k < 100; k++) e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, 1, v[size_t(k * 300 + i)]));
    named(e, i % 3 == 0 ? CT_GEQ : i % 3 == 1 ? CT_LEQ : CT_EQ);
  }
  for (int k = 0; k < 100; k++) {
    kvlinexp *e = nullptr;
    for (int i = 0; i < 300; i++)
      e = kvlinexpaddterm(&ctx, e, kvnewterm(&ctx, k % 4 + 0.5 * (i % 3), v[size_t(k * 300 + i)]));
    range(e, -k, 1000 + k);
  }
  // Long rows, one sharing a coefficient, one a range written twice.
  kvlinexp *shared = kvlinexpaddterm(&ctx, nullptr, kvconstterm(&ctx, -7));
  kvlinexp *varied = nullptr, *ranged = nullptr;
  Terms sharedterms, variedterms(25000), rangedterms;
  for (int j = 0; j < 25000; j++) {
    shared = kvlinexpaddterm(&ctx, shared, kvnewterm(&ctx, 3, v[size_t(j)]));
    sharedterms.emplace_back(3, column_name(j));
    const int c = ncols - 1 - j;  // the terms come in column order
    varied = kvlinexpaddterm(&ctx, varied, kvnewterm(&ctx, j % 13 - 6.25, v[size_t(c)]));
    variedterms[size_t(c - (ncols - 25000))] = {j % 13 - 6.25, column_name(c)};
    ranged = kvlinexpaddterm(&ctx, ranged, kvnewterm(&ctx, j % 2 ? 1 : -1, v[size_t(j + 1000)]));
    rangedterms.emplace_back(j % 2 ? 1 : -1, column_name(j + 1000));
  }
  named(shared, CT_LEQ);
  named(varied, CT_GEQ);
  range(ranged, -50, 50);

  const std::string generated = lp_with(4, EP_STRIP);
  ASSERT_GT(generated.size(), size_t{1} << 20);
  // The lists cut into pieces, each laid out as one.
  const std::string objective = "Minimize\n 12.5" + laid_out(&ctx, objterms, 5, false) + "\n\nSubject To\n";
  EXPECT_TRUE(holds_at(generated, 0, objective));
  // A long row found by its first terms: its name, then its lines.
  const auto expect_row = [&](const Terms &terms, const std::string &relation, const std::string &lower = "") {
    const size_t first = generated.find(laid_out(&ctx, Terms(terms.begin(), terms.begin() + 3), 0, true));
    ASSERT_NE(first, std::string::npos);
    const size_t start = generated.rfind('\n', first) + 1;
    const std::string name = generated.substr(start, first - start);
    std::string want = name + laid_out(&ctx, terms, name.size(), true) + relation;
    if (!lower.empty()) want += "   " + laid_out(&ctx, terms, 3, true) + lower;
    EXPECT_TRUE(holds_at(generated, start, want)) << name;
  };
  expect_row(sharedterms, " <= 7\n");
  expect_row(variedterms, " >= 0\n");
  expect_row(rangedterms, " <= 50\n", " >= -50\n");
  EXPECT_TRUE(lp_with(0, EP_STRIP) == generated);
  EXPECT_TRUE(lp_with(2, EP_STRIP | EP_MAX) == lp_with(0, EP_STRIP | EP_MAX));
  // The objective in linked terms again (a coefficient changed, then set back, turns it
  // back): its pieces are found by walking it, not cut from slots; the same file.
  kvlinexp *&objexpr = mainpb()->objective->expr;
  ASSERT_TRUE(kvlinexppacked(objexpr));
  ASSERT_TRUE(kvlinexpsetcoef(&ctx, &objexpr, v[1], objterms[1].first + 1));
  ASSERT_TRUE(kvlinexpsetcoef(&ctx, &objexpr, v[1], objterms[1].first));
  ASSERT_FALSE(kvlinexppacked(objexpr));
  EXPECT_TRUE(lp_with(4, EP_STRIP) == generated);

  // Kept names of every length among generated ones, one beyond a term's room and one
  // longer than the longest step between two separators that a piece notes at once.
  kvmakenames(&ctx, nullptr, nullptr, 0);
  std::vector<std::string> names;
  for (int j = 0; j < ncols; j += 97) {
    const bool longer = j == 970 || j == 1940;
    std::string name(j == 970 ? 5000 : j == 1940 ? 140000 : size_t(j % 40) + 1, longer ? 'n' : 'y');
    name[0] = longer ? 'n' : 'x';
    names.push_back(name);
  }
  for (size_t k = 0; k < names.size(); k++) give_name(mainpb(), 0, int(k * 97), names[k].c_str());
  const std::string kept = lp_with(0, 0);
  EXPECT_NE(kept.find(std::string(5000, 'n')), std::string::npos);
  EXPECT_NE(kept.find(std::string(140000, 'n')), std::string::npos);
  EXPECT_TRUE(lp_with(4, 0) == kept);
}
