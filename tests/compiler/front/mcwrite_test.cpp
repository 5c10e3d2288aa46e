// Write formatting and the special procedures: the format texts built at compile time,
// the values passed, folded strfmt calls, the stream check, reading, assertions and the
// parameter procedures, compiled from source texts or built from trees.
#include <gtest/gtest.h>

#include <string>

#include "compiler/front/mcstmts.h"
#include "runtime/exec/kvifuncs.h"
#include "tests/compiler/front/stmtfixture.h"

namespace {

class Write : public mctest::StmtTest {
 protected:
  // Compiles a model body and gives the main block's statements without the problem
  // opening and the autofinal setting every model gets first and the end statement it
  // gets last.
  std::string body(const std::string &text, mctest::Result *out = nullptr) {
    std::string dump = StmtTest::body(text, out);
    const std::string head = "intcall85(0)";
    if (dump.compare(0, head.size(), head) == 0)
      dump.erase(0, dump.size() > head.size() ? head.size() + 1 : head.size());
    const std::string autofinal = "stmt16";  // autofinal set to true at the start of every model
    if (dump.compare(0, autofinal.size(), autofinal) == 0)
      dump.erase(0, dump.size() > autofinal.size() ? autofinal.size() + 1 : autofinal.size());
    const std::string tail = "stmt20";  // the end-of-model statement
    if (dump.size() >= tail.size() && dump.compare(dump.size() - tail.size(), tail.size(), tail) == 0)
      dump.erase(dump.size() - tail.size() - (dump.size() > tail.size() ? 1 : 0));
    return dump;
  }
};

TEST_F(Write, ConstantsFoldIntoTheFormat) {
  mctest::Result r;
  EXPECT_EQ(body("writeln(\"hi\")", &r), "intcall123(\"hi\n\")");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(body("writeln(\"50%\",3)"), "intcall123(\"50%%3\n\")");
  EXPECT_EQ(body("write(true, \" \", false, 7)"), "intcall123(\"true false7\")");
  EXPECT_EQ(body("writeln"), "intcall123(\"\n\")");
}

TEST_F(Write, RealConstantsArePassedWithTheirCode) {
  EXPECT_EQ(body("write(1.5)"), "intcall123(1.5,\"%r\")");
  EXPECT_EQ(body("write(\"a\", 2.5, \"b\", 0.5)"), "intcall123(0.5,2.5,\"a%rb%r\")");
}

TEST_F(Write, NothingToPrintIsAWarningAndNoStatement) {
  mctest::Result r;
  EXPECT_EQ(body("write(\"\")", &r), "nop");
  EXPECT_NE(r.messages.find("W-121"), std::string::npos) << r.messages;
  EXPECT_EQ(r.errors, 0);
}

TEST_F(Write, StreamFormsCheckTheirFirstArgument) {
  mctest::Result r;
  EXPECT_EQ(body("fwriteln(2, \"x\", 1.0)"), "intcall126(1,\"x%r\n\",2)");
  body("fwrite(\"s\", 1)", &r);
  EXPECT_NE(r.messages.find("E-102"), std::string::npos) << r.messages;
  EXPECT_NE(r.messages.find("parameters of `fwrite'"), std::string::npos) << r.messages;
  EXPECT_EQ(r.errors, 1);
}

TEST_F(Write, MissingArgumentsAreCounted) {
  // The procedures as the call builder hands them over (overload resolution passed).
  std::string messages;
  inspect = [&] {
    testing::internal::CaptureStderr();
    EXPECT_EQ(makespprocall("read", 41, nullptr), nullptr);
    EXPECT_EQ(makespprocall("fwrite", 63, lstcons(&kvmcs.pool, mkexp_int(2), nullptr)), nullptr);
    EXPECT_EQ(makespprocall("write", 39, nullptr), nullptr);
    messages = testing::internal::GetCapturedStderr();
  };
  compile("model m\nend-model\n");
  inspect = nullptr;
  EXPECT_NE(messages.find("E-104"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Incorrect number of parameters for `read'(1/0)"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Incorrect number of parameters for `fwrite'(2/1)"), std::string::npos) << messages;
  EXPECT_NE(messages.find("Incorrect number of parameters for `write'(1/0)"), std::string::npos) << messages;
}

TEST_F(Write, ReadAndReadln) {
  mctest::Result r;
  EXPECT_EQ(body("readln", &r), "readln()");
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(body("read(\"x\", 1, true)", &r), "read(\"x\",1,true)");
  std::string messages;
  inspect = [&] {
    testing::internal::CaptureStderr();
    EXPECT_EQ(makespprocall("readln", 42, lstcons(&kvmcs.pool, mkexp_constset(EXT_INT, nullptr, 1), nullptr)), nullptr);
    messages = testing::internal::GetCapturedStderr();
  };
  compile("model m\nend-model\n");
  EXPECT_NE(messages.find("parameters of `readln'"), std::string::npos) << messages;
}

TEST_F(Write, LocalsetparamOnlyInsideARoutine) {
  mctest::Result r;
  body("localsetparam(\"realfmt\", \"%g\")", &r);
  EXPECT_NE(r.messages.find("E-219"), std::string::npos) << r.messages;
  EXPECT_EQ(r.errors, 1);
}

TEST_F(Write, AssertCompilesToNothingUnlessKept) {
  mctest::Result r;
  EXPECT_EQ(body("assert(true)", &r), "");
  EXPECT_EQ(r.errors, 0);
  EXPECT_EQ(body("options keepassert\nassert(false, \": broken\", 3)", &r),
            "if{cond(true);then{intcall126(\"Assertion at `" + path("m.kav") +
                "':3 failed: broken\n\",2);intcall227(0);intcall0(3)}}");
  EXPECT_EQ(r.messages, "");
}

// strfmt calls as the call builders make them: folded into the code when the widths
// are constants.
class WriteTree : public Write {};

TEST_F(WriteTree, StrfmtWithConstantWidthsFolds) {
  std::string got;
  inspect = [&] {
    exprnode *x = mkexp_node(EXP_REF | EXT_REAL, 3);
    kvhte sym{};
    sym.name = "x";
    x->f[0].sym = &sym;
    auto fmt = [&](int number, std::vector<exprnode *> rest) {
      kvlstcell *a = lstcons(&kvmcs.pool, x, nullptr);
      for (exprnode *e : rest) a = lstcons(&kvmcs.pool, e, a);
      exprnode *call = mkexp_intcall(EXT_STRING, number, a, 0);
      return mctest::stmt(makewrite(lstcons(&kvmcs.pool, call, nullptr), 0, 0, 0));
    };
    got = fmt(KVIF_STRFMTR, {mkexp_int(8)}) + "|" + fmt(KVIF_STRFMTRD, {mkexp_int(8), mkexp_int(-2)}) + "|" +
          fmt(KVIF_STRFMTR, {x});
  };
  compile("model m\nend-model\n");
  EXPECT_EQ(got, "intcall123(x,\"%8g\")|intcall123(x,\"%8.2f\")|intcall123(call109(x,x),\"%s\")");
}

}  // namespace

namespace {

TEST_F(Write, StrfmtAndIntrinsicsThroughTheCallBuilders) {
  mctest::Result r;
  EXPECT_EQ(body("write(strfmt(2.5, 8))", &r), "intcall123(2.5,\"%8g\")");
  EXPECT_EQ(r.messages, "");
  EXPECT_EQ(body("write(strfmt(2.5, 8, 2), strfmt(\"a\", 4), strfmt(7, 3))"),
            "intcall123(7,\"a\",2.5,\"%8.2f%4ls%3d\")");
  EXPECT_EQ(body("writeln(getchar(\"A\"), datablock(\" \"))"), "intcall123(\"65null:\n\")");
}

}  // namespace

namespace {

TEST_F(Write, TranslatedFormatsGoThroughTheTranslation) {
  mctest::Result r;
  std::string got = body("writeln_(\"hello\")", &r);
  EXPECT_EQ(r.messages, "");
  // The model opens its message domain first; the format is translated at run time.
  EXPECT_NE(got.find("call176(\"m\")"), std::string::npos) << got;
  EXPECT_NE(got.find(";intcall123(call178(\"hello\n\",0))"), std::string::npos) << got;
}

}  // namespace
