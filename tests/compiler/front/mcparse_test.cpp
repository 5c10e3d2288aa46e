// Parser and parse driver: syntax errors and recovery, operator precedence as the
// expression builders receive it, the newline rule across statements, a missing
// `end-model`, the options statement, include files and their nesting limit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/compiler/front/parsefixture.h"

namespace {

using Stmts = std::vector<std::string>;

class Parse : public mctest::ParseTest {};

TEST_F(Parse, SyntaxErrorNamesTheTokenAndRecovers) {
  mctest::Result r = compile("model m\nx == 1\n2*3\nend-model\n");
  EXPECT_NE(r.messages.find("E-100"), std::string::npos) << r.messages;
  EXPECT_NE(r.messages.find("Syntax error before `='"), std::string::npos) << r.messages;
  EXPECT_EQ(count(r.messages, "Kavri: "), 1) << r.messages;
  // Recovery skips the `=' and reads the rest of the line as a statement of its own.
  EXPECT_EQ(r.stmts, (Stmts{"expr_stmt:1", "expr_stmt:6"}));
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, 1);
}

TEST_F(Parse, TruncatedSourceReportsTheUnexpectedEndAndNoSyntaxError) {
  for (const char *text : {"model m\nx := (1 +", "model m\nx := (1", "model m\nif 1 < 2 then\n3", "model m\n1\nend-"}) {
    mctest::Result r = compile(text);
    EXPECT_EQ(count(r.messages, "E-154"), 1) << text << "\n" << r.messages;
    EXPECT_EQ(count(r.messages, "E-100"), 0) << text << "\n" << r.messages;
    EXPECT_NE(r.status, 0) << text;
  }
}

TEST_F(Parse, ErrorsWithinThreeTokensGiveOneMessage) {
  mctest::Result r = compile("model m\n1 + ) ) 2\n4\nend-model\n");
  EXPECT_EQ(count(r.messages, "E-100"), 1) << r.messages;
  EXPECT_EQ(r.stmts, (Stmts{"expr_stmt:2", "expr_stmt:4"}));
  EXPECT_EQ(r.errors, 1);
}

TEST_F(Parse, OperatorPrecedence) {
  mctest::Result r = compile(
      "model m\ndeclarations\n x, y, z: integer\n r: real\n b, c: boolean\nend-declarations\n"
      "-x*y\nr^2^3\nnot x = y\nnot b and c\nx/y*z\nx + y * z - x\nx div y mod z\n+x\nb or c and b\nend-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.stmts, (Stmts{"expr_stmt:neg(mul(x,y))", "expr_stmt:math16(r,8.000000)", "expr_stmt:not(cmp144(x,y))",
                            "expr_stmt:and(not(b),c)", "expr_stmt:mul(div(conv2(x),conv2(y)),conv2(z))",
                            "expr_stmt:sub(add(x,mul(y,z)),x)", "expr_stmt:math13(idiv(x,y),z)", "expr_stmt:x",
                            "expr_stmt:or(b,and(c,b))"}));
  EXPECT_EQ(r.status, 0);
}

// Constants fold, so each case is chosen to give another value under another grouping;
// reals less than 1.0 apart are compared at run time and keep the comparison's shape.
TEST_F(Parse, OperatorPrecedenceOfFoldedConstants) {
  mctest::Result r = compile(
      "model m\n-2^2\n2^3^2\nnot 1 = 2\nnot true and false\n4/2*3\n"
      "1 + 2 * 3 - 4\n6 div 4 mod 3\n+5\n1.0 < 1.5 or 1.0 < 1.5 and 1.0 = 1.5\nend-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.stmts, (Stmts{"expr_stmt:-4.000000", "expr_stmt:512.000000", "expr_stmt:true", "expr_stmt:false",
                            "expr_stmt:6.000000", "expr_stmt:3", "expr_stmt:1", "expr_stmt:5",
                            "expr_stmt:or(cmp128(1.000000,1.500000),and(cmp128(1.000000,1.500000),"
                            "cmp144(1.000000,1.500000)))"}));
  EXPECT_EQ(r.status, 0);
}

TEST_F(Parse, ComparisonsAssociateToTheLeft) {
  mctest::Result r = compile("model m\n1 < 2 < 3\nend-model\n");
  EXPECT_NE(r.messages.find("Incompatible types for operator (`boolean' < `integer' not defined)"), std::string::npos)
      << r.messages;
  EXPECT_EQ(r.errors, 1);
}

TEST_F(Parse, LineEndingInAnOperatorContinuesTheStatement) {
  mctest::Result r = compile("model m\nx := 1 +\n2\ny := 1\n+2\nend-model\n");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.stmts, (Stmts{"implicit_assign:3", "implicit_assign:1", "expr_stmt:2"}));
}

TEST_F(Parse, RealConstantsKeepTheirValues) {
  std::string sum = "1.5";
  for (int i = 2; i <= 20; ++i) sum += " + -" + std::to_string(i) + ".5";
  mctest::Result r = compile("model m\n" + sum + "\nend-model\n");
  // 1.5 - (2.5 + ... + 20.5): every constant must still hold its own value when folded.
  EXPECT_EQ(r.stmts, (Stmts{"expr_stmt:-217.000000"}));
}

TEST_F(Parse, MissingEndModelIsReportedOnceAndTheBodyCompiled) {
  mctest::Result r = compile("model m\n2*3\n");
  EXPECT_EQ(count(r.messages, "E-168"), 1) << r.messages;
  EXPECT_NE(r.messages.find("`end-model' expected here"), std::string::npos) << r.messages;
  EXPECT_EQ(r.stmts, Stmts{"expr_stmt:6"});
  EXPECT_EQ(r.errors, 0);  // reported, not counted
}

TEST_F(Parse, UnknownOptionIsOneError) {
  mctest::Result r = compile("model m\noptions foo, explterm\n1;\nend-model\n");
  EXPECT_EQ(count(r.messages, "E-159"), 1) << r.messages;
  EXPECT_NE(r.messages.find("Compiler option `foo' unknown"), std::string::npos) << r.messages;
  EXPECT_EQ(r.errors, 1);
  EXPECT_EQ(r.stmts, Stmts{"expr_stmt:1"});
}

TEST_F(Parse, UnclosedCommentIsReportedOnce) {
  mctest::Result r = compile("model m\n1\n(! never (! closed !)\n");
  EXPECT_EQ(count(r.messages, "E-150"), 1) << r.messages;
  EXPECT_EQ(count(r.messages, "E-100"), 0) << r.messages;
  EXPECT_EQ(count(r.messages, "E-154"), 0) << r.messages;
  EXPECT_NE(r.status, 0);
}

TEST_F(Parse, IncludeExpandsEnvironmentVariables) {
  write("a.kav", "5*5\n");
  const char *home = std::getenv("HOME");
  std::string saved = home ? home : "";
  setenv("HOME", dir_.path().c_str(), 1);
  mctest::Result r = compile("model m\ninclude \"${HOME}/a.kav\"\n1\nend-model\n");
  if (home)
    setenv("HOME", saved.c_str(), 1);
  else
    unsetenv("HOME");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.stmts, (Stmts{"expr_stmt:25", "expr_stmt:1"}));
  EXPECT_EQ(r.status, 0);
}

TEST_F(Parse, SeventeenthNestedFileIsRefused) {
  for (int i = 1; i <= 20; ++i)
    write("f" + std::to_string(i) + ".kav",
          std::to_string(i) + "\ninclude \"" + path("f" + std::to_string(i + 1) + ".kav") + "\"\n");
  mctest::Result r = compile("model m\ninclude \"" + path("f1.kav") + "\"\nend-model\n");
  EXPECT_EQ(count(r.messages, "E-105"), 1) << r.messages;
  EXPECT_NE(r.messages.find("Too many file included (inclusion loop?)"), std::string::npos);
  ASSERT_EQ(r.stmts.size(), 15u);  // the main file and 15 included ones are open at once
  EXPECT_EQ(r.stmts.back(), "expr_stmt:15");
  EXPECT_EQ(r.errors, 1);
}

// The first statement of the main block other than line markers: its kind.
uint32_t first_kind() {
  kvmcblock *main = kvmcs.curblock;
  while (main->up) main = main->up;
  for (kvmcstat *c = main->first; c; c = c->next)
    if (stakind(c->stmt) != STA_LINE) return stakind(c->stmt);
  return STA_NOP;
}

TEST_F(Parse, CompletionOpensTheModelProblemButNotAPackageOne) {
  uint32_t kind = 0;
  inspect = [&] { kind = first_kind(); };
  EXPECT_EQ(compile("model m\n1\nend-model\n").status, 0);
  EXPECT_EQ(kind, STA_INTCALL);
  // A package whose main block is empty gets neither the problem nor the run-once guard.
  EXPECT_EQ(compile("package p\ndeclarations\n  c = 1\nend-declarations\nend-package\n").status, 0);
  EXPECT_EQ(kind, STA_EVAL);
}

TEST_F(Parse, VersionStatement) {
  int version = 0;
  inspect = [&] { version = kvmcs.modelversion; };
  mctest::Result r = compile("model m\nversion 1.2.3\nversion 4\nend-model\n");
  EXPECT_EQ(version, 1002003);
  EXPECT_EQ(count(r.messages, "W-121"), 1) << r.messages;
  r = compile("model m\nversion 2.1000\nend-model\n");
  EXPECT_EQ(version, 2999000);
  EXPECT_NE(r.messages.find("Version number truncated (m)"), std::string::npos) << r.messages;
  r = compile("model m\nversion x\nend-model\n");
  EXPECT_NE(r.messages.find("E-202"), std::string::npos) << r.messages;
  EXPECT_EQ(version, -1);
}

TEST_F(Parse, MissingSourceIsStatusMinusOne) {
  testing::internal::CaptureStderr();
  int status = parse(&ctx_, 0x10, path("absent.kav").c_str(), parsemodel, nullptr, nullptr);
  testing::internal::GetCapturedStderr();
  endcompiler();
  EXPECT_EQ(status, -1);
}

}  // namespace

namespace {

// Sources the compiler once failed on after reporting syntax errors: recovery closing
// more blocks than it opened ended the process, and a new name read as lookahead inside
// a closing scope was recycled before its statement used it. Both end in messages now.
TEST_F(Parse, RecoveryFromBrokenBlocksEndsInMessages) {
  for (const char *fixture : {"unpaired_block_close.kav", "lookahead_after_scope.kav"}) {
    std::ifstream in(std::string(KAVRI_TEST_SOURCE_DIR) + "/fuzz/corpus/compile/" + fixture, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(text.empty()) << fixture;
    mctest::Result r = compile(text);
    EXPECT_NE(r.status, 0) << fixture;
    EXPECT_NE(r.messages.find("E-100"), std::string::npos) << fixture;
  }
}

}  // namespace
