// Operator builders: constant folding with the language's 32-bit arithmetic (overflow
// into reals, division and math errors), conversions, the shapes built for variables,
// decision variables, strings, sets and lists, comparisons and constraints, and the
// operator routines of module types.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "compiler/front/mcbuild.h"
#include "compiler/front/mccall.h"
#include "compiler/front/mcops.h"
#include "compiler/front/mcref.h"
#include "compiler/front/mcsig.h"
#include "compiler/front/mcsymbols.h"
#include "compiler/front/mctypeq.h"
#include "compiler/front/mctypes.h"
#include "tests/compiler/front/mcfixture.h"
#include "tests/compiler/front/parsefixture.h"

namespace {

using mctest::term;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// ---- Constant folding as the parser drives it ----

class FoldParse : public mctest::ParseTest {
 protected:
  // The folded term of one expression statement, or the messages when it failed.
  std::string fold(const std::string &expr) {
    // Messages win over the term, so an expression that prints even a warning cannot pass for a
    // clean fold.
    mctest::Result r = compile("model m\n" + expr + "\nend-model\n");
    if (!r.messages.empty()) return r.messages;
    // sizeof counts the terminating zero of the literal, so 1 is taken off to skip exactly the
    // `expr_stmt:` prefix. Any other number of statements gives `?`, which matches no expected
    // value.
    return r.stmts.size() == 1 ? r.stmts[0].substr(sizeof "expr_stmt:" - 1) : "?";
  }
};

// The products sit on both sides of the limit: 46340*46340 is 2147395600 and still an integer,
// while 65536*65536 is 4294967296 and becomes a real. The smallest integer is built as
// -2147483647-1, since 2147483648 alone is out of range. `div` truncates toward zero (-7 div 2 is
// -3), and `mod` takes the sign of its left operand (-7 mod 2 is -1). The power binds tighter than
// the minus, so -2^2 is -4.
TEST_F(FoldParse, ArithmeticFoldsWithThe32BitRules) {
  struct Case {
    const char *expr, *folded;
  } cases[] = {
      {"2147483647+1", "2147483648.000000"},  // integer overflow becomes a real
      {"1+2", "3"},
      {"-2147483647-1", "-2147483648"},
      {"-2147483647-2", "-2147483649.000000"},
      {"-(-2147483647-1)", "2147483648.000000"},  // no 32-bit negation: a real, not a wrap
      {"(-2147483647-1)*-1", "2147483648.000000"},
      {"7 div 2", "3"},
      {"-7 div 2", "-3"},
      {"7/2", "3.500000"},
      {"0/0", "0.000000"},                                 // 0 / x is 0 without a look at x
      {"(-2147483647-1) div -1", "idiv(-2147483648,-1)"},  // no 32-bit quotient: left to the run
      {"65536*65536", "4294967296.000000"},
      {"46340*46340", "2147395600"},
      {"-65536*65536", "-4294967296.000000"},
      {"7 mod -2", "1"},
      {"-7 mod 2", "-1"},
      {"2.5 mod 1.0", "0.500000"},
      {"5 mod 2.0", "1.000000"},
      {"2^10", "1024.000000"},
      {"-2^2", "-4.000000"},
      {"\"abc\"-\"bc\"", "\"a\""},
      {"\"abc\"-\"x\"", "\"abc\""},
      {"\"abc\"-\"abc\"", "\"\""},
      {"\"n\"+3", "\"n3\""},
      {"\"a\"+\"\"", "\"a\""},
      {"\"a\"+true", "\"atrue\""},
  };
  for (const Case &c : cases) EXPECT_EQ(fold(c.expr), c.folded) << c.expr;
}

// A zero divisor is E-106 for both divisions but E-107, a math error, for `mod`. In (-8)^(1/3) the
// exponent folds first to a real near 0.333, and a negative base has no real power for it.
TEST_F(FoldParse, ZeroDivisorsAndInvalidPowersAreCompileTimeErrors) {
  struct Case {
    const char *expr, *message;
  } cases[] = {
      {"1/0", "E-106"},         {"1 div 0", "E-106"}, {"1.5/0.0", "E-106"}, {"5 mod 0", "E-107"},
      {"5.5 mod 0.0", "E-107"}, {"0^0", "E-107"},     {"0^(-1)", "E-107"},  {"(-8)^(1/3)", "E-107"},
      {"3 + \"n\"", "E-101"},  // only a string on the left converts the other operand
      {"1.5 div 2", "E-101"},
  };
  for (const Case &c : cases) {
    std::string m = fold(c.expr);
    EXPECT_NE(m.find(c.message), std::string::npos) << c.expr << ": " << m;
    // Exactly one message is allowed, so a failed operand must not set off further errors in the
    // expression around it.
    EXPECT_EQ(count(m, "Kavri: "), 1) << c.expr << ": " << m;
  }
  EXPECT_NE(fold("5 mod 0").find("Math error detected on function `mod'"), std::string::npos);
  EXPECT_NE(fold("0^0").find("Math error detected on function `pow'"), std::string::npos);
  EXPECT_NE(fold("3 + \"n\"").find("Incompatible types for operator (`integer' + `string' not defined)"),
            std::string::npos);
}

// 1.0 and 1.9 differ by 0.9, so their comparison stays in the tree, whereas 1.0 and 3.0 are far
// enough apart to decide now. Exactly equal reals fold too. The accented letter starts with byte
// 0xc3, which is 195 and above `z` (122); read as a signed char it would be negative and sort
// before it.
TEST_F(FoldParse, ComparisonsFoldExceptRealsLessThanOneApart) {
  struct Case {
    const char *expr, *folded;
  } cases[] = {
      {"1.0=1.5", "cmp144(1.000000,1.500000)"},  // zerotol decides at run time
      {"1.0<>1.9", "cmp148(1.000000,1.900000)"},
      {"1.0=3.0", "false"},
      {"2.0=2.0", "true"},
      {"1.0<3.0", "true"},
      {"3 < 4", "true"},
      {"2 = 2.5", "cmp144(2.000000,2.500000)"},  // the integer side becomes real first
      {"\"b\" < \"a\"", "false"},
      {"\"\" = \"\"", "true"},
      {"\"\xc3\xa9\" > \"z\"", "true"},  // bytes compare unsigned
      {"true > false", "true"},
      {"not 1 = 2", "true"},
  };
  for (const Case &c : cases) EXPECT_EQ(fold(c.expr), c.folded) << c.expr;
  EXPECT_NE(fold("3 in 4").find("E-118"), std::string::npos);
}

// A leading zero does not mean octal, so "012" is 12, and text after the digits is ignored. The
// two overflows differ: a string that is too large stops at 2147483647, while the real 1e10 gives
// -2147483648. A real turned into a string stays a run-time conversion, although integers and
// booleans fold.
TEST_F(FoldParse, ConversionsOfConstants) {
  struct Case {
    const char *expr, *folded;
  } cases[] = {
      {"integer(\" 0x1f\")", "31"},
      {"integer(\"-0x10\")", "-16"},
      {"integer(\"012\")", "12"},
      {"integer(\"12abc\")", "12"},
      {"integer(\"\")", "0"},
      {"integer(\"99999999999\")", "2147483647"},
      {"integer(3.9)", "3"},
      {"integer(-3.9)", "-3"},
      {"integer(1e10)", "-2147483648"},
      {"integer(true)", "1"},
      {"real(2)", "2.000000"},
      {"real(\"2.5\")", "2.500000"},
      {"real(false)", "0.000000"},
      {"boolean(\"yes\")", "false"},
      {"boolean(\"TRUE\")", "true"},
      {"boolean(0)", "false"},
      {"boolean(0.5)", "true"},
      {"string(12)", "\"12\""},
      {"string(true)", "\"true\""},
      {"string(1.5)", "conv3(1.500000)"},
  };
  for (const Case &c : cases) EXPECT_EQ(fold(c.expr), c.folded) << c.expr;
}

// (1.0<1.5) stands for a boolean that is unknown at compile time, because the two reals are less
// than one apart. Comparing it with a constant still simplifies: nothing is less than false, so
// that test is false, and true is at least any boolean, so that one is true. When the condition is
// unknown both branches must share a type, hence the integer 1 becomes 1.000000.
TEST_F(FoldParse, LogicalOperatorsAndIfFold) {
  struct Case {
    const char *expr, *folded;
  } cases[] = {
      {"true and false", "false"},
      {"true or false", "true"},
      {"not not true", "true"},
      {"if(true, 1, \"x\")", "1"},  // the other branch is not checked
      {"if(false, 1, 2.5)", "2.500000"},
      {"if(1.0<1.5, 1, 2.5)", "if(cmp128(1.000000,1.500000),1.000000,2.500000)"},
      {"(1.0<1.5) and true", "cmp128(1.000000,1.500000)"},
      {"(1.0<1.5) or false", "cmp128(1.000000,1.500000)"},
      {"(1.0<1.5) = true", "cmp128(1.000000,1.500000)"},
      {"(1.0<1.5) < false", "false"},
      {"true >= (1.0<1.5)", "true"},
      {"(1.0<1.5) = false", "not(cmp128(1.000000,1.500000))"},
      {"not not (1.0<1.5)", "cmp128(1.000000,1.500000)"},
  };
  for (const Case &c : cases) EXPECT_EQ(fold(c.expr), c.folded) << c.expr;
  EXPECT_NE(fold("if(1, 2, 3)").find("E-111"), std::string::npos);
  // The same mix of integer and string passes under a constant condition but fails here, where
  // either branch may be needed at run time.
  EXPECT_NE(fold("if(1.0<1.5, 2, \"x\")").find("(if(boolean,integer,string) not defined)"), std::string::npos);
  EXPECT_NE(fold("not 3").find("Logical expression expected for operator `not'"), std::string::npos);
}

// ---- Builders called directly on variables ----

class Ops : public McFixture {
 protected:
  // Level 1 makes the lookup create a missing symbol. A known name gives back the same symbol with
  // its type overwritten, so using one name with two kinds in a test also changes the nodes built
  // earlier from it.
  kvhte *var(const char *name, uint32_t kind) {
    kvhte *s = kvfindstring(kvmcs.maindict, name, 1);
    s->type = kind;
    return s;
  }
  exprnode *ref(const char *name, uint32_t kind = STRUCT_REF | EXT_INT) { return mkexp_symref(var(name, kind)); }
  exprnode *x() { return ref("x"); }
  exprnode *r() { return ref("r", STRUCT_REF | EXT_REAL); }
  exprnode *v() { return ref("v", STRUCT_REF | EXT_LINEXP); }
  exprnode *b(const char *name = "b") { return ref(name, STRUCT_REF | EXT_BOOL); }
  exprnode *s(const char *name = "s") { return ref(name, STRUCT_REF | EXT_STRING); }
  exprnode *set(const char *name = "S") { return ref(name, STRUCT_SET | MCK_HASHED | EXT_INT); }
  exprnode *lst(const char *name = "L") { return ref(name, STRUCT_LIST | EXT_REAL); }

  // Runs a build and returns its term, with the messages it printed after a "|".
  template <class F>
  std::string built(F f) {
    // The capture has to close before the term is rendered, so that only the build's own messages
    // are joined to it. A refused build therefore reads as `null|` followed by the message.
    CaptureStderr();
    exprnode *e = f();
    std::string m = GetCapturedStderr();
    return term(e) + (m.empty() ? "" : "|" + m);
  }
};

// The third argument selects the operation: 2 is the real division `/`, 1 is `div`. That is why
// x/1 still needs a conversion to real instead of returning x itself.
TEST_F(Ops, DivisionAndModuloOnVariables) {
  EXPECT_EQ(term(mkexp_div(x(), mkexp_int(1), 2)), "conv2(x)");
  EXPECT_EQ(term(mkexp_div(x(), mkexp_int(-1), 2)), "neg(conv2(x))");
  EXPECT_EQ(term(mkexp_div(x(), mkexp_int(2), 1)), "idiv(x,2)");
  EXPECT_EQ(term(mkexp_div(mkexp_int(0), x(), 2)), "0.000000");
  EXPECT_EQ(term(mkexp_div(v(), mkexp_int(2), 2)), "div(v,2.000000)");
  EXPECT_NE(built([&] { return mkexp_div(x(), mkexp_int(0), 2); }).find("E-106"), std::string::npos);
  // The real operand is rejected for its type before its zero value matters, so this is E-101 and
  // not E-106.
  EXPECT_NE(built([&] { return mkexp_div(x(), mkexp_real(0.0), 1); }).find("E-101"), std::string::npos);
  // A decision variable may be divided by a constant but may not be the divisor, as the result
  // would not be linear.
  EXPECT_NE(built([&] { return mkexp_div(mkexp_int(1), v(), 2); }).find("E-101"), std::string::npos);
  EXPECT_EQ(term(mkexp_mod(x(), mkexp_int(1))), "0");
  EXPECT_EQ(term(mkexp_mod(x(), mkexp_int(-1))), "0");
  EXPECT_EQ(term(mkexp_mod(mkexp_int(0), x())), "0");
  // The shortcut to 0 for a divisor of 1 holds for integers only. For a real, r mod 1.0 is the
  // fractional part, so the call must remain.
  EXPECT_EQ(term(mkexp_mod(r(), mkexp_real(1.0))), "math14(r,1.000000)");
  EXPECT_EQ(term(mkexp_mod(x(), r())), "math14(conv2(x),r)");
  EXPECT_NE(built([&] { return mkexp_mod(x(), mkexp_int(0)); }).find("E-107"), std::string::npos);
}

TEST_F(Ops, ProductsSumsAndPowersOfVariables) {
  // Multiplying by zero gives a plain integer constant; the variable and its linear type both
  // vanish from the result.
  EXPECT_EQ(term(mkexp_mul(mkexp_int(0), v())), "0");
  EXPECT_EQ(term(mkexp_mul(v(), mkexp_int(-1))), "neg(v)");
  EXPECT_EQ(term(mkexp_mul(mkexp_real(1.0), x())), "x");
  // The integer factor is converted to real whichever side it stands on, and the operands keep
  // their source order.
  EXPECT_EQ(term(mkexp_mul(x(), v())), "mul(conv2(x),v)");
  EXPECT_EQ(term(mkexp_mul(v(), x())), "mul(v,conv2(x))");
  EXPECT_EQ(term(mkexp_mul(x(), r())), "mul(conv2(x),r)");
  EXPECT_NE(built([&] { return mkexp_mul(v(), v()); }).find("(`mpvar' * `mpvar' not defined)"), std::string::npos);
  EXPECT_EQ(term(mkexp_add(mkexp_int(0), x())), "x");
  EXPECT_EQ(term(mkexp_add(x(), mkexp_real(0.0))), "x");
  EXPECT_EQ(term(mkexp_sub(mkexp_int(0), x())), "neg(x)");
  EXPECT_EQ(term(mkexp_sub(x(), mkexp_int(3))), "add(x,-3)");
  // Subtracting a constant is built as adding its negation. Here the constant is -2147483648,
  // whose negation does not fit an integer, so it becomes the real 2147483648.0 and x has to be
  // converted as well.
  EXPECT_EQ(term(mkexp_sub(x(), mkexp_add(mkexp_int(-2147483647), mkexp_int(-1)))), "add(conv2(x),2147483648.000000)");
  EXPECT_EQ(term(mkexp_neg(mkexp_neg(x()))), "x");
  // An exponent of 0.5 gets a dedicated one-argument call, an integer constant keeps the `pow`
  // node, and a variable exponent goes through a general call with both operands as reals.
  EXPECT_EQ(term(mkexp_pow(x(), mkexp_real(0.5))), "math4(conv2(x))");
  EXPECT_EQ(term(mkexp_pow(r(), mkexp_int(2))), "pow(r,2)");
  EXPECT_EQ(term(mkexp_pow(r(), x())), "math16(r,conv2(x))");
  exprnode *p = mkexp_pow(x(), mkexp_int(3));
  // The result is real even when base and exponent are both integers.
  EXPECT_EQ(exptype(p), EXT_REAL);
}

TEST_F(Ops, StringsConcatenateIntoOneBuilder) {
  // A null string constant and an empty one both count as nothing to add or remove, so the other
  // operand comes back unchanged.
  EXPECT_EQ(term(mkexp_add(s(), mkexp_str(nullptr))), "s");
  EXPECT_EQ(term(mkexp_sub(s(), mkexp_str(mcintern("")))), "s");
  // The second addition extends the first one's node instead of nesting, so three operands share
  // one `cat`.
  exprnode *cat = mkexp_add(mkexp_add(s(), x()), s("t"));
  EXPECT_EQ(term(cat), "cat(s,conv3(x),t)");
  // The builder call passes x as a plain integer, with a `d` in the format, in place of the
  // conversion to string that the `cat` holds. The arguments come out last first: t, x, s.
  EXPECT_EQ(term(mpp_bldstr(cat)), "int200(\"+sds\",t,x,s)");
  EXPECT_EQ(term(cat), "cat(s,conv3(x),t)");  // the operand list keeps its order
  // With only two operands, both already strings, a simple `add` is built and no format is needed.
  EXPECT_EQ(term(mpp_bldstr(mkexp_add(s(), s("t")))), "add(s,t)");
  EXPECT_EQ(term(mkexp_sub(s(), x())), "sub(s,conv3(x))");
}

TEST_F(Ops, SetsAndLists) {
  exprnode *S = set(), *T = set("T");
  // Adding a set to itself returns the very same node, and subtracting it from itself is known to
  // be empty, so neither needs any work at run time.
  EXPECT_EQ(mkexp_add(S, S), S);
  EXPECT_EQ(term(mkexp_add(S, T)), "add(S,T)");
  EXPECT_EQ(expstruct(mkexp_add(S, T)), EXS_SET);
  exprnode *none = mkexp_sub(S, S);
  EXPECT_TRUE(isemptyset(none));
  // The product of two sets becomes a runtime call whose arguments are listed last first, so T
  // comes before S.
  EXPECT_EQ(term(mkexp_mul(S, T)), "int232(T,S)");
  EXPECT_NE(built([&] { return mkexp_add(S, ref("R", STRUCT_SET | MCK_HASHED | EXT_STRING)); }).find("E-101"),
            std::string::npos);
  // Two constant lists are joined at compile time into a single constant. Element type 0 in the
  // lines below makes an untyped empty list, which is accepted next to a list of reals.
  exprnode *one = mkexp_constlist(EXT_INT, lstcons(&kvmcs.pool, mkexp_int(1), nullptr));
  exprnode *two = mkexp_constlist(EXT_INT, lstcons(&kvmcs.pool, mkexp_int(2), nullptr));
  EXPECT_EQ(term(mkexp_add(one, two)), "[1,2]");
  EXPECT_EQ(term(mkexp_add(lst(), mkexp_constlist(0, nullptr))), "L");
  exprnode *L = lst();
  EXPECT_TRUE(isemptylist(mkexp_sub(L, L)));
  EXPECT_EQ(term(mkexp_sub(L, lst("M"))), "sub(L,M)");
}

TEST_F(Ops, LogicalChainsLeanLeft) {
  exprnode *ab = mkexp_and(b("a"), b("b")), *cd = mkexp_and(b("c"), b("d"));
  // Joining two chains re-hangs c and d one at a time on the left chain. This happens only when
  // the left side is itself a chain: with a lone a on the left, the right chain is kept as it
  // stands.
  EXPECT_EQ(term(mkexp_and(ab, cd)), "and(and(and(a,b),c),d)");
  EXPECT_EQ(term(mkexp_or(b("a"), mkexp_or(b("c"), b("d")))), "or(a,or(c,d))");
  exprnode *o1 = mkexp_or(b("a"), b("b")), *o2 = mkexp_or(b("c"), b("d"));
  EXPECT_EQ(term(mkexp_or(o1, o2)), "or(or(or(a,b),c),d)");
  // The comparison is by pointer, which works because the true and false constants are shared
  // nodes. The constant decides the result alone, so b is dropped.
  EXPECT_EQ(mkexp_and(b(), mkexp_false()), mkexp_false());
  EXPECT_EQ(term(mkexp_and(mkexp_true(), b())), "b");
  EXPECT_EQ(mkexp_or(b(), mkexp_true()), mkexp_true());
  EXPECT_EQ(term(mkexp_if(b(), x(), r())), "if(b,conv2(x),r)");
  // An integer and a decision variable meet in the linear type, the wider of the two.
  EXPECT_EQ(exptype(mkexp_if(b(), x(), v())), EXT_LINEXP);
}

// Both sides are gathered into one linear expression to be compared with zero, so v >= 3 becomes v
// plus -3. The codes are 270 for >=, 272 for <= and 271 for =. With the constant on the left the
// order is kept, giving 3 - v.
TEST_F(Ops, ConstraintsFromDecisionVariables) {
  EXPECT_EQ(term(mkexp_termls(270, v(), mkexp_int(3))), "ctr10000(lin(add(v,-3.000000)))");
  EXPECT_EQ(term(mkexp_termls(272, mkexp_int(3), v())), "ctr20000(lin(sub(3.000000,v)))");
  EXPECT_EQ(term(mkexp_termls(271, v(), x())), "ctr30000(lin(sub(v,conv2(x))))");
  exprnode *c = mkexp_termls(270, v(), mkexp_int(3));
  EXPECT_EQ(exptype(c), EXT_LINCTR);
  EXPECT_EQ(explevelof(c), 1u << EXP_LEVELSHIFT);
  // 60 and 62 are the characters < and >, and 273 is <>. None of them can form a constraint, so
  // the build returns null with E-118.
  for (long op : {60L, 62L, 273L}) {
    std::string out = built([&] { return mkexp_termls(op, v(), mkexp_int(3)); });
    EXPECT_NE(out.find("E-118"), std::string::npos) << op << out;
    EXPECT_EQ(out.substr(0, 5), "null|");
  }
  // The unary form also accepts an ordinary integer by converting it to real, but it has no
  // conversion for a string.
  EXPECT_EQ(term(mkexp_unaryctr(0x80000, x())), "ctr80000(lin(conv2(x)))");
  EXPECT_NE(built([&] { return mkexp_unaryctr(0x80000, s()); }).find("`constraint'"), std::string::npos);
}

TEST_F(Ops, ComparisonsOfVariablesSetsAndLists) {
  // Comparing with the constant true adds nothing, so b itself is returned.
  EXPECT_EQ(term(mkexp_termls(271, b(), mkexp_true())), "b");
  EXPECT_EQ(term(mkexp_termls(270, x(), r())), "cmp136(conv2(x),r)");
  exprnode *S = set(), *T = set("T");
  exprnode *empty = mkexp_constset(EXS_SET, nullptr, 1);
  // Equality with the empty set becomes a size test against 0, which avoids comparing two sets. It
  // works with the empty set on either side, and <> only changes the comparison code.
  EXPECT_EQ(term(mkexp_termls(271, S, empty)), "cmp144(int39(S),0)");
  EXPECT_EQ(term(mkexp_termls(273, empty, S)), "cmp148(int39(S),0)");
  // Both directions use one containment test with the containing set first, so S <= T swaps its
  // operands and S >= T does not. Membership below uses the same code, with an element in the
  // second place.
  EXPECT_EQ(term(mkexp_termls(272, S, T)), "cmp132(T,S)");
  EXPECT_EQ(term(mkexp_termls(270, S, T)), "cmp132(S,T)");
  // There is no direct code for unequal sets, so the equality test is negated.
  EXPECT_EQ(term(mkexp_termls(273, S, T)), "not(cmp144(S,T))");
  EXPECT_EQ(term(mkexp_termls(286, x(), S)), "cmp132(S,x)");
  EXPECT_EQ(term(mkexp_termls(287, x(), S)), "not(cmp132(S,x))");
  EXPECT_NE(built([&] { return mkexp_termls(286, r(), S); }).find("E-101"), std::string::npos);
  EXPECT_NE(built([&] { return mkexp_termls(60, S, T); }).find("E-118"), std::string::npos);
  EXPECT_EQ(term(mkexp_termls(271, lst(), mkexp_constlist(0, nullptr))), "cmp144(int153(L),0)");
  exprnode *ints = mkexp_constlist(EXT_INT, lstcons(&kvmcs.pool, mkexp_int(1), nullptr));
  // The constant integer list is converted at compile time to match the real elements of L, so no
  // conversion is left for the run.
  EXPECT_EQ(term(mkexp_termls(271, lst(), ints)), "cmp144(L,[1.000000])");
  EXPECT_NE(built([&] {
              return mkexp_termls(60, x(), s());
            }).find("Incompatible types for operator (`integer' < `string' not defined)"),
            std::string::npos);
}

TEST_F(Ops, ListConversionsAndRoutineFixing) {
  // An untyped empty list takes the target's element type without any run-time call.
  exprnode *empty = mkexp_listconv(EXT_REAL, mkexp_constlist(0, nullptr));
  EXPECT_TRUE(isemptylist(empty));
  EXPECT_EQ(exptype(empty), EXT_REAL);
  // The cells hold 2 and then 1.5 but the term prints 1.5 first, because element lists are kept
  // last element first. The mixed constants are converted one by one.
  kvlstcell *els = lstcons(&kvmcs.pool, mkexp_int(2), lstcons(&kvmcs.pool, mkexp_real(1.5), nullptr));
  EXPECT_EQ(term(mkexp_listconv(EXT_REAL, mkexp_constlist(0, els))), "[1.500000,2.000000]");
  EXPECT_EQ(term(mkexp_listconv(EXT_INT, lst())), "int221(1,L)");
  EXPECT_NE(built([&] { return mkexp_termls(286, x(), lst()); }).find("E-101"), std::string::npos);
  // Only an untyped routine reference can be fixed.
  EXPECT_NE(built([&] { return fixproc(x(), 0, nullptr); }).find("General error in `fixproc' (invalid parameters)"),
            std::string::npos);
  kvhte *f = kvfindstring(kvmcs.maindict, "f", 1);
  f->type = MCK_LIBROUTINE | EXT_INT;
  auto *rec = mcnew<kvmclibproc>();
  rec->src = 1;  // runtime internal function 5
  // The function number sits above the low byte, and the low byte is the argument count, here 0,
  // which agrees with the 0 and null arguments passed to fixproc.
  rec->numcount = 5 << 8;
  f->value.ptr = rec;
  // The node starts with only its symbol set. fixproc changes it in place, filling the second
  // field and the type, and returns the same pointer.
  exprnode *p = mkexp_node(EXP_PROCREF, 2);
  p->f[0].sym = f;
  ASSERT_EQ(fixproc(p, 0, nullptr), p);
  EXPECT_EQ(p->f[1].i, -262);
  EXPECT_NE(exptype(p), 0u);
}

TEST_F(Ops, UnionsCompareWithTheirMembers) {
  // The cells carry the type codes themselves, cast to pointers, so nothing here may be
  // dereferenced.
  kvlstcell *members = lstcons(&kvmcs.pool, reinterpret_cast<void *>(uintptr_t{EXT_INT}),
                               lstcons(&kvmcs.pool, reinterpret_cast<void *>(uintptr_t{EXT_STRING}), nullptr));
  uint32_t u = newuniontype(members) & MCK_TYPEMASK;
  exprnode *U = ref("u", STRUCT_REF | u);
  // Arguments in source order: the union, the negation flag, the member's type, the member.
  EXPECT_EQ(term(mkexp_termls(271, U, mkexp_int(3))), "int217(u,0,1,3)");
  EXPECT_EQ(term(mkexp_termls(273, mkexp_int(3), U)), "int217(u,4096,1,3)");
  EXPECT_NE(built([&] { return mkexp_termls(60, U, mkexp_int(3)); }).find("E-101"), std::string::npos);
  // A real is not among the union's members, so it is refused rather than converted to integer.
  EXPECT_NE(built([&] { return mkexp_termls(271, U, r()); }).find("E-101"), std::string::npos);
  // Converting to a member type passes the union's own type code along with the value; the code is
  // assigned at run time, so the expected text is put together from u.
  EXPECT_EQ(term(mkexp_conv(EXT_INT, U)), "int237(" + std::to_string(u) + ",u)");
}

// ---- Operators of a module type ----

class ModOps : public Ops {
 protected:
  // The base SetUp must run first, because the type is entered in the main dictionary. findtypnum
  // comes after the symbol has its type and record, and the resulting code is what every operand
  // and routine in these tests is built with.
  void SetUp() override {
    Ops::SetUp();
    kvhte *t = kvfindstring(kvmcs.maindict, "text", 1);
    t->type = STRUCT_NATTYPE | MCT_UNREG;
    auto *rec = mcnew<kvmctype>();
    rec->flags = 0x10;  // a module type whose values the runtime copies
    t->value.ptr = rec;
    code = static_cast<uint32_t>(findtypnum(t));
  }
  // A module routine under the operator key; its signature names a module result
  // before ":" ("text:|text|i").
  void define(const char *key, uint32_t result, const char *signature, int count) {
    // Defining the same key twice gives the symbol a fresh record, so the later signature replaces
    // the earlier one. The count goes in the low byte of numcount.
    kvhte *r = kvfindstring(kvmcs.maindict, key, 1);
    r->type = MCK_LIBROUTINE | result;
    auto *rec = mcnew<kvmclibproc>();
    // A module routine stores the address of its library here, unlike runtime functions, which are
    // marked by a small number.
    rec->src = reinterpret_cast<uintptr_t>(mcfakelib(1));
    rec->numcount = static_cast<uint32_t>(count);
    rec->signature = mcintern(signature);
    r->value.ptr = rec;
  }
  exprnode *a() { return ref("a", STRUCT_REF | code); }
  exprnode *b2() { return ref("b", STRUCT_REF | code); }
  // A value of the type that is not a variable, so that no copy is made.
  exprnode *tval() { return mkexp_intcall(code, 999, nullptr, 0); }
  uint32_t code = 0;
};

TEST_F(ModOps, KeysNameTheOperandTypes) {
  define("@+|text,n", code, "text:|text|i", 2);
  // The operand list holds the last operand first, so integer 1 followed by a yields the key
  // `text,n`: a is the left operand.
  kvlstcell *ops = lstcons(&kvmcs.pool, mkexp_int(1), lstcons(&kvmcs.pool, a(), nullptr));
  ASSERT_NE(opentry("@+", ops), nullptr);
  EXPECT_STREQ(opentry("@+", ops)->name, "@+|text,n");
  EXPECT_EQ(opentry("@*", ops), nullptr);
  kvlstcell *setop = lstcons(&kvmcs.pool, ref("TS", STRUCT_SET | MCK_HASHED | code), nullptr);
  EXPECT_EQ(opentry("@n", setop), nullptr);  // no key for a set operand
}

// Only the text-then-integer routine exists, yet 1 + text succeeds: when the key for the written
// order is missing, the operands are swapped and looked up again. The number after `lib` follows
// the order in which routines are first used.
TEST_F(ModOps, AdditionTriesBothOperandOrders) {
  define("@+|text,n", code, "text:|text|i", 2);
  EXPECT_EQ(term(mkexp_add(tval(), mkexp_int(1))), "lib1(int999(),1)");
  EXPECT_EQ(term(mkexp_add(mkexp_int(1), tval())), "lib1(int999(),1)");
  exprnode *call = mkexp_add(a(), mkexp_int(1));
  EXPECT_EQ(term(call), "lib1(int142(10,a),1)");  // a variable is copied first
  EXPECT_EQ(call->f[0].st->kind & 0xc00u, 0xc00u);
  EXPECT_NE(built([&] { return mkexp_mul(tval(), mkexp_int(1)); }).find("(`text' * `integer' not defined)"),
            std::string::npos);
}

// With no binary minus, a - b is built as a + (-b), which takes both routines defined here. The
// negation is built first and so becomes `lib1`, the addition `lib2`. Once a binary routine is
// defined it is preferred, and being the third one used it appears as `lib3`.
TEST_F(ModOps, SubtractionFallsBackOnAdditionOfTheNegation) {
  define("@+|text,|text", code, "text:|text||text|", 2);
  define("@-|text", code, "text:|text|", 1);
  EXPECT_EQ(term(mkexp_sub(tval(), tval())), "lib2(int999(),lib1(int999()))");
  define("@-|text,|text", code, "text:|text||text|", 2);
  EXPECT_EQ(term(mkexp_sub(tval(), tval())), "lib3(int999(),int999())");
}

TEST_F(ModOps, MissingComparisonsUseTheirOpposite) {
  define("@<|text,|text", EXT_BOOL, "|text||text|", 2);
  // Only < is defined, so a >= b becomes the negation of a < b.
  exprnode *ge = mkexp_termls(270, a(), b2());
  EXPECT_EQ(term(ge), "not(lib1(a,b))");  // operands of comparisons are not copied
  // The signature record shows the difference too: an addition sets both bits of 0xc00, a
  // comparison only 0x800.
  EXPECT_EQ(ge->f[0].e->f[0].st->kind & 0xc00u, 0x800u);
  EXPECT_EQ(term(mkexp_termls(60, a(), b2())), "lib1(a,b)");
  // a > b could be written as b < a, but operands are not swapped for comparisons. The opposite of
  // > is <=, which has no routine, so this is an error.
  EXPECT_NE(built([&] { return mkexp_termls(62, a(), b2()); }).find("E-101"), std::string::npos);
}

TEST_F(ModOps, ConstructorsAndConversions) {
  // The key names only the type being built, while the argument types are found in the signature.
  // This routine takes an integer, so it does not serve as a copy routine and mkexp_copyobj still
  // uses the runtime call.
  define("@&|text", code, "text:i", 1);
  kvlstcell *args = lstcons(&kvmcs.pool, mkexp_int(3), nullptr);
  EXPECT_EQ(term(mkexp_construct(code, args)), "lib1(3)");
  EXPECT_EQ(term(mkexp_copyobj(a())), "int142(10,a)");
  // An integer needs no copy and comes back as it is.
  EXPECT_EQ(term(mkexp_copyobj(x())), "x");
  EXPECT_NE(built([&] { return mkexp_conv(EXT_INT, a()); }).find("E-113"), std::string::npos);
}

TEST_F(ModOps, AModuleCopyRoutineIsPreferredToTheRuntimeCopy) {
  // The key is the same as for a constructor; taking a value of its own type is what makes this
  // routine the copy routine.
  define("@&|text", code, "text:|text|", 1);
  EXPECT_EQ(term(mkexp_copyobj(a())), "lib1(a)");
  define("@*|text,|text", code, "text:|text||text|", 2);
  // Both operands are variables, so each is copied before the product. The copy routine was used
  // first, which makes the product `lib2`.
  EXPECT_EQ(term(mkexp_mul(a(), b2())), "lib2(lib1(a),lib1(b))");
}

}  // namespace

// ---- Variables through the parser ----

namespace {

class VarParse : public mctest::ParseTest {
 protected:
  mctest::Result body(const std::string &text) {
    return compile(
        "model m\ndeclarations\n x, y: integer\n r: real\n v: mpvar\n S: set of integer\n"
        "end-declarations\n" +
        text + "end-model\n");
  }
};

TEST_F(VarParse, ShapesAndErrorsOnVariables) {
  // Failed statements still leave a `null` entry, so the nine source lines give nine terms and
  // each can be matched by position. Parsing goes on after each error.
  mctest::Result r = body("x/0\n0/x\nx mod 0\nx^0.5\nv >= 3\nv > 3\nS = {}\n{} <> S\nx mod -1\n");
  EXPECT_EQ(r.stmts, (std::vector<std::string>{"expr_stmt:null", "expr_stmt:0.000000", "expr_stmt:null",
                                               "expr_stmt:math4(conv2(x))", "expr_stmt:ctr10000(lin(add(v,-3.000000)))",
                                               "expr_stmt:null", "expr_stmt:cmp144(int39(S),0)",
                                               "expr_stmt:cmp148(int39(S),0)", "expr_stmt:0"}));
  EXPECT_EQ(count(r.messages, "Kavri: "), 3) << r.messages;
  EXPECT_NE(r.messages.find("E-106 at (8,3)"), std::string::npos) << r.messages;
  EXPECT_NE(r.messages.find("E-107 at (10,7)"), std::string::npos) << r.messages;
  EXPECT_NE(r.messages.find("E-118 at (13,5)"), std::string::npos) << r.messages;
  EXPECT_EQ(r.errors, 3);
}

TEST_F(VarParse, ALinearExpressionStandsForItsConstraint) {
  // A computed linear expression used as a statement is wrapped as a constraint without a
  // relation, shown as `ctr0`, while a bare variable is left alone.
  mctest::Result r = body("2*v\nv\n");
  EXPECT_EQ(r.stmts, (std::vector<std::string>{"expr_stmt:ctr0(lin(mul(2.000000,v)))", "expr_stmt:v"}));
  // Only error lines are counted, so a warning about such statements would not fail the test.
  EXPECT_EQ(count(r.messages, "E-"), 0) << r.messages;
}

}  // namespace
