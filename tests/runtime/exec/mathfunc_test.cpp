// Tests of the mathematical functions of the virtual machine (kvmathfunc and the math
// instruction): results of each code on chosen operands, domain errors and their
// substituted values, unknown codes and control-parameter reads.
#include <climits>
#include <cmath>

#include "tests/runtime/exec/vmfixture.h"

namespace {

// Runs the numbered math functions on a small operand stack laid out by hand, and in the last test
// through math instructions in assembled routines. A table row lists a code with its operands;
// call pushes them, runs kvmathfunc, and keeps its status, the slot left on top and the captured
// error text for the checks. A code replaces its operands with its result, so codes with one or
// two operands end at the same stack depth.
class MathFunc : public VmTest {
 protected:
  kvslot area[8] = {};
  // The base set-up runs first; the two assignments then move the context's stack to area. Slot
  // area[0] lies below the stack base, so seven slots are usable.
  void SetUp() override {
    VmTest::SetUp();
    ctx.stackbase = area + 1;
    ctx.stackend = area + 8;
  }
  // Calls code on the given slots (first deepest); returns the status, result in *out.
  int call(int code, std::initializer_list<kvslot> args, kvslot *out) {
    // The pointer is raised before each store, so the first operand lands in area[1] and the last
    // one is at the top. Without operands the pointer stays at area[0], below the base.
    ctx.sp = area;
    for (const kvslot &s : args) *++ctx.sp = s;
    ::testing::internal::CaptureStderr();
    int st = kvmathfunc(&ctx, code);
    output = ::testing::internal::GetCapturedStderr();
    *out = *ctx.sp;
    return st;
  }
  static kvslot I(int32_t v) {
    kvslot s;
    s.i = v;
    return s;
  }
  static kvslot R(double v) {
    kvslot s;
    s.r = v;
    return s;
  }
  static kvslot S(const char *v) {
    kvslot s;
    s.p = const_cast<char *>(v);
    return s;
  }
};

// For the shift the top operand is the value and the one below it the count: {3, 1} is 1 << 3 = 8.
// A negative count shifts right, keeping the sign, and is taken modulo 32: -33 acts as -1, so -8
// becomes -4, and INT_MIN acts as 0, so 5 stays 5.
TEST_F(MathFunc, IntegerCodes) {
  struct Case {
    int code;
    std::initializer_list<kvslot> args;
    int32_t expect;
  };
  // Several rows sit on edges. The absolute value of INT_MIN does not fit and stays INT_MIN. The
  // remainder takes the sign of the dividend, and INT_MIN mod -1 is 0 although the plain C++
  // operation overflows. Strings compare as unsigned bytes, so "\xc3" is above "a", and a null
  // string equals an empty one. Reals that differ by 1e-14 compare equal.
  const Case cases[] = {
      {KVMF_IABS, {I(-5)}, 5},
      {KVMF_IABS, {I(INT_MIN)}, INT_MIN},
      {KVMF_ISODD, {I(-3)}, -1},
      {KVMF_ISODD, {I(4)}, 0},
      {KVMF_BITSHIFT, {I(-1), I(1)}, 0},
      {KVMF_BITSHIFT, {I(3), I(1)}, 8},
      {KVMF_BITSHIFT, {I(-33), I(-8)}, -4},
      {KVMF_BITSHIFT, {I(INT_MIN), I(5)}, 5},
      {KVMF_IMAX, {I(3), I(9)}, 9},
      {KVMF_IMIN, {I(3), I(9)}, 3},
      {KVMF_IMOD, {I(-7), I(3)}, -1},
      {KVMF_IMOD, {I(INT_MIN), I(-1)}, 0},
      {KVMF_BITAND, {I(12), I(10)}, 8},
      {KVMF_BITOR, {I(12), I(10)}, 14},
      {KVMF_BITXOR, {I(12), I(10)}, 6},
      {KVMF_BITNEG, {I(0)}, -1},
      {KVMF_ICMP, {I(2), I(5)}, -1},
      {KVMF_ICMP, {I(5), I(5)}, 0},
      {KVMF_STR2INT, {S("  -0x1f")}, -31},
      {KVMF_STR2INT, {S("+42abc")}, 42},
      {KVMF_STR2INT, {S(nullptr)}, 0},
      {KVMF_STRCMP, {S("abc"), S("abd")}, -1},
      {KVMF_STRCMP, {S(nullptr), S("")}, 0},
      {KVMF_STRCMP, {S("\xc3"), S("a")}, 1},
      {KVMF_RCMP, {R(1.0), R(1.0 + 1e-14)}, 0},
      {KVMF_RCMP, {R(1.0), R(2.0)}, -1},
      {KVMF_ISNAN, {R(std::nan(""))}, 1},
      {KVMF_ISINF, {R(-INFINITY)}, 1},
      {KVMF_ISFINITE, {R(5e-324)}, 1},
      {KVMF_ISFINITE, {R(INFINITY)}, 0},
  };
  for (const Case &c : cases) {
    kvslot out;
    EXPECT_EQ(call(c.code, c.args, &out), 0) << c.code;
    EXPECT_EQ(static_cast<int32_t>(out.i), c.expect) << "code " << c.code;
    EXPECT_EQ(ctx.sp, area + 1) << c.code;  // two-operand codes pop one
  }
}

TEST_F(MathFunc, RealCodes) {
  struct Case {
    int code;
    std::initializer_list<kvslot> args;
    double expect;
  };
  // Rounding takes halves away from zero: 2.5 gives 3 and -2.5 gives -3. The deeper operand is the
  // base of the power and the dividend of the remainder.
  const Case cases[] = {
      {KVMF_RABS, {R(-2.5)}, 2.5},
      {KVMF_CEIL, {R(1.2)}, 2.0},
      {KVMF_FLOOR, {R(-1.2)}, -2.0},
      {KVMF_ROUND, {R(2.5)}, 3.0},
      {KVMF_ROUND, {R(-2.5)}, -3.0},
      {KVMF_ROUND, {R(-0.4)}, -0.0},
      {KVMF_SQRT, {R(9.0)}, 3.0},
      {KVMF_EXP, {R(0.0)}, 1.0},
      {KVMF_LN, {R(1.0)}, 0.0},
      {KVMF_LOG, {R(1000.0)}, 3.0},
      {KVMF_POW, {R(2.0), R(10.0)}, 1024.0},
      {KVMF_POW, {R(-2.0), R(3.0)}, -8.0},
      {KVMF_RMAX, {R(1.0), R(2.0)}, 2.0},
      {KVMF_RMIN, {R(1.0), R(2.0)}, 1.0},
      {KVMF_RMOD, {R(7.5), R(2.0)}, 1.5},
      {KVMF_STR2REAL, {S("1.5e3")}, 1500.0},
      {KVMF_STR2REAL, {S(nullptr)}, 0.0},
      {KVMF_SIN, {R(0.0)}, 0.0},
      {KVMF_COS, {R(0.0)}, 1.0},
      {KVMF_ARCTAN, {R(0.0)}, 0.0},
  };
  for (const Case &c : cases) {
    kvslot out;
    EXPECT_EQ(call(c.code, c.args, &out), 0) << c.code;
    // The operands are chosen so that the results are exact, which allows plain equality. It does
    // not tell -0.0 from 0.0.
    EXPECT_EQ(out.r, c.expect) << "code " << c.code;
  }
}

TEST_F(MathFunc, DomainErrorsSubstituteAndReport) {
  struct Case {
    int code;
    std::initializer_list<kvslot> args;
    const char *name;
    double expect;  // NaN: expect NaN
  };
  // A logarithm of zero gives minus infinity and one of a negative number gives NaN. Zero to the
  // power zero is an error here, although the C function pow returns 1 for it.
  const Case cases[] = {
      {KVMF_SQRT, {R(-1.0)}, "sqrt", NAN},       {KVMF_LN, {R(0.0)}, "ln", -INFINITY},
      {KVMF_LN, {R(-1.0)}, "ln", NAN},           {KVMF_LOG, {R(0.0)}, "log", -INFINITY},
      {KVMF_RMOD, {R(1.0), R(0.0)}, "mod", NAN}, {KVMF_POW, {R(0.0), R(0.0)}, "pow", NAN},
      {KVMF_POW, {R(-8.0), R(0.5)}, "pow", NAN},
  };
  for (const Case &c : cases) {
    kvslot out;
    EXPECT_EQ(call(c.code, c.args, &out), 3) << c.name;
    EXPECT_EQ(output, std::string("Kavri: E-52: Math error performing function `") + c.name + "'.\n");
    // NaN is unequal to itself, so it needs its own test.
    if (std::isnan(c.expect))
      EXPECT_TRUE(std::isnan(out.r)) << c.name;
    else
      EXPECT_EQ(out.r, c.expect) << c.name;
  }
  kvslot out;
  EXPECT_EQ(call(KVMF_IMOD, {I(7), I(0)}, &out), 3);
  // An integer result has no NaN, so a remainder by zero leaves INT_MAX.
  EXPECT_EQ(static_cast<int32_t>(out.i), INT_MAX);
  EXPECT_EQ(output, "Kavri: E-52: Math error performing function `mod'.\n");
}

TEST_F(MathFunc, PushingCodesNeedRoom) {
  kvslot out;
  EXPECT_EQ(call(KVMF_NAN, {}, &out), 0);
  EXPECT_TRUE(std::isnan(out.r));
  EXPECT_EQ(call(KVMF_RANDOM, {}, &out), 0);
  EXPECT_TRUE(out.r >= 0 && out.r < 1);
  // Seven operands fill area[1] to area[7]. One more push would reach stackend, so the code must
  // refuse it.
  EXPECT_EQ(call(KVMF_NAN, {I(1), I(2), I(3), I(4), I(5), I(6), I(7)}, &out), KV_ST_NOSTACK);
}

TEST_F(MathFunc, UnknownCodeAndControlParameterRead) {
  kvslot out;
  EXPECT_EQ(call(36, {I(1)}, &out), 9);
  EXPECT_EQ(output, "Kavri: E-54: Unknown function code 36.\n");
  EXPECT_EQ(call(KVMF_GETCTRL, {I(KVCP_MODELNUMBER)}, &out), 0);
  EXPECT_EQ(out.i, 0);
  // Called directly, an unknown control parameter gives status 1; the next test shows the message
  // that the instruction adds.
  EXPECT_EQ(call(KVMF_GETCTRL, {I(23)}, &out), 1);
}

TEST_F(VmTest, MathInstructionErrors) {
  uint32_t f = a.routine(0, 0, 2);
  a.pushi(1);
  a.op(KVOP_MATHI, 40);
  a.op(KVOP_RET);
  EXPECT_EQ(run(f), 9);
  EXPECT_EQ(output, "Kavri: E-54: Unknown function code 40.\n");
  // The error status stays in the context after a failed run, so it is cleared before the next
  // routine is assembled and run.
  ctx.status = 0;
  a = kvtest::Asm();
  f = a.routine(0, 0, 2);
  a.pushi(99);
  a.op(KVOP_MATHI, KVMF_GETCTRL);  // an unknown control parameter: status 1, message 50
  a.op(KVOP_RET);
  EXPECT_EQ(run(f), 1);
  EXPECT_EQ(output, "Kavri: E-50: Unknown instruction at 6 (number 8 type 2 ptype 0 param 17).\n");
  ctx.status = 0;
  ctx.flags |= KVCTX_MATHCTRL;  // sqrt(-4) goes on with NaN
  a = kvtest::Asm();
  f = a.routine(0, 0, 2);
  a.pushr(-4.0);
  a.op(KVOP_MATHR, KVMF_SQRT);
  a.op(KVOP_RETR);
  EXPECT_EQ(run(f), 0);
  EXPECT_TRUE(std::isnan(realResult()));
}

}  // namespace
