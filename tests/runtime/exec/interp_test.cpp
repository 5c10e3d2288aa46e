// Tests of the interpreter loop on hand-assembled code: control flow, locals and globals,
// integer and real arithmetic with their math errors, tolerant comparisons, routine
// headers, unknown instructions, jump tables, setctrl, the stop request, run-time error
// locations and the bound on recursion.
#include <pthread.h>

#include <climits>
#include <cmath>
#include <cstring>

#include "runtime/values/records.h"
#include "tests/runtime/exec/vmfixture.h"

namespace {

// sum = 0; for i = 1 to n: sum += i; return sum   (n the argument, slot 1)
TEST_F(VmTest, IntegerLoopReturnsItsResult) {
  // Slot 1 is the argument n, slot 2 holds i and slot 3 the sum. The sum is not stored before the
  // first addition, so the result depends on locals starting at zero.
  uint32_t f = a.routine(1, 2, 4);
  a.pushi(1);
  a.op(KVOP_STORELI, 2);
  int top = a.mark(), end = a.label();
  a.op(KVOP_PUSHLI, 2);
  a.op(KVOP_PUSHLI, 1);
  // i was pushed before n, so this tests i > n: with n = 10 the loop leaves at i = 11, after
  // adding 1 to 10.
  a.op(KVOP_GTI);
  a.jump(KVOP_JT, end);
  a.op(KVOP_PUSHLI, 3);
  a.op(KVOP_PUSHLI, 2);
  a.op(KVOP_ADDI);
  a.op(KVOP_STORELI, 3);
  a.op(KVOP_INCL, 2);
  a.jump(KVOP_JMP, top);
  a.bind(end);
  a.op(KVOP_PUSHLI, 3);
  a.op(KVOP_RETI);
  EXPECT_EQ(run(f, {10}), 0);
  EXPECT_EQ(intResult(), 55);
  EXPECT_EQ(ctx.sp, stack + 1);  // the result replaced the argument
  EXPECT_EQ(ctx.frame, nullptr);
  EXPECT_EQ(output, "");
}

TEST_F(VmTest, CallsPassArgumentsAndResults) {
  // g(x, y) = x - y; f() = g(10, 3) * 2, stored into global 1
  int g = a.label();
  // g is still an unbound label here. routineAt below gives it its address, so f can call a
  // routine that comes later in the code.
  uint32_t f = a.routine(0, 0, 4);
  // The first value pushed becomes the callee's slot 1: g gets x = 10 and y = 3 and returns 7, and
  // 7 * 2 stores 14.
  a.pushi(10);
  a.pushi(3);
  a.callLabel(g);
  a.pushi(2);
  a.op(KVOP_MULI);
  a.ref(KVOP_STOREGI, 1);
  a.op(KVOP_RET);
  a.routineAt(g, 2, 0, 2);
  a.op(KVOP_PUSHLI, 1);
  a.op(KVOP_PUSHLI, 2);
  a.op(KVOP_SUBI);
  a.op(KVOP_RETI);
  EXPECT_EQ(run(f), 0);
  int32_t v;
  // Global 1 is cells[0]. An integer takes four bytes of the 8-byte cell, so just those are
  // compared.
  std::memcpy(&v, &cells[0], 4);
  EXPECT_EQ(v, 14);
  EXPECT_EQ(ctx.sp, stack);
}

TEST_F(VmTest, IntegerArithmeticWrapsWithoutTrapping) {
  struct Case {
    int32_t x, y;
    uint32_t op;
    int32_t expect;
  };
  // INT_MAX * 2 is 4294967294, which wraps to -2. INT_MIN / -1 would be 2147483648 and wraps to
  // INT_MIN, where a plain machine division may trap. The cases -7 / 2 and 7 / -2 fix truncation
  // toward zero.
  const Case cases[] = {
      {INT_MAX, 1, KVOP_ADDI, INT_MIN},  {INT_MIN, 1, KVOP_SUBI, INT_MAX}, {INT_MAX, 2, KVOP_MULI, -2},
      {INT_MIN, -1, KVOP_DIVI, INT_MIN}, {-7, 2, KVOP_DIVI, -3},           {7, -2, KVOP_DIVI, -3},
  };
  for (const Case &c : cases) {
    a = kvtest::Asm();
    uint32_t f = a.routine(0, 0, 2);
    a.pushi(c.x);
    a.pushi(c.y);
    a.op(c.op);
    a.op(KVOP_RETI);
    EXPECT_EQ(run(f), 0);
    EXPECT_EQ(intResult(), c.expect) << c.x << " op " << c.op << " " << c.y;
    EXPECT_EQ(stack[1].i, int64_t{c.expect});  // integers stay sign-extended in their slot
  }
  a = kvtest::Asm();
  uint32_t f = a.routine(0, 0, 1);
  a.pushi(INT_MIN);
  a.op(KVOP_NEGI);
  a.op(KVOP_RETI);
  EXPECT_EQ(run(f), 0);
  EXPECT_EQ(intResult(), INT_MIN);
}

TEST_F(VmTest, RealToIntegerNeverLeavesTheRange) {
  // The fraction is dropped before the range matters, so 2147483647.5 still fits as INT_MAX. What
  // does not fit gives INT_MIN whatever its sign: 1e10 is not clamped to INT_MAX.
  const std::pair<double, int32_t> cases[] = {
      {2.9, 2},        {-2.9, -2},       {2147483647.5, INT_MAX}, {-2147483648.9, INT_MIN}, {std::nan(""), INT_MIN},
      {1e10, INT_MIN}, {-1e10, INT_MIN}, {INFINITY, INT_MIN}};
  for (auto [x, expect] : cases) {
    a = kvtest::Asm();
    uint32_t f = a.routine(0, 0, 1);
    a.pushr(x);
    a.op(KVOP_TOINT);
    a.op(KVOP_RETI);
    EXPECT_EQ(run(f), 0);
    EXPECT_EQ(intResult(), expect) << x;
  }
}

// x op y as a function returning the integer result.
class BinaryOp : public VmTest {
 protected:
  // x is pushed first and is therefore the left operand. The routine is rebuilt on every call, so
  // one test can run several operations in a row.
  int runInt(int32_t x, int32_t y, uint32_t op) {
    a = kvtest::Asm();
    uint32_t f = a.routine(0, 0, 2);
    a.pushi(x);
    a.pushi(y);
    a.op(op);
    a.op(KVOP_RETI);
    return run(f);
  }
  // ret must suit the result of op: KVOP_RETR for arithmetic, KVOP_RETI for comparisons, which
  // leave an integer.
  int runReal(double x, double y, uint32_t op, uint32_t ret = KVOP_RETR) {
    a = kvtest::Asm();
    uint32_t f = a.routine(0, 0, 2);
    a.pushr(x);
    a.pushr(y);
    a.op(op);
    a.op(ret);
    return run(f);
  }
};

TEST_F(BinaryOp, IntegerDivisionByZeroIsAMathError) {
  EXPECT_EQ(runInt(7, 0, KVOP_DIVI), 3);
  EXPECT_NE(output.find("Kavri: E-51: Division by zero.\n"), std::string::npos) << output;
  // The failed run left its status in the context; it is cleared so that the second run starts
  // from 0.
  ctx.status = 0;
  ctx.flags |= KVCTX_MATHCTRL;  // the run goes on with the substituted value
  EXPECT_EQ(runInt(7, 0, KVOP_DIVI), 0);
  EXPECT_EQ(intResult(), INT_MAX);
  EXPECT_NE(output.find("E-51"), std::string::npos);
}

TEST_F(BinaryOp, RealDivisionByZeroFollowsTheSignsOfIeee) {
  ctx.flags |= KVCTX_MATHCTRL;
  // The sign of the zero counts: 1 / -0 is minus infinity and -2 / -0 plus infinity, while 0 / 0
  // is NaN.
  EXPECT_EQ(runReal(1.0, -0.0, KVOP_DIVR), 0);
  EXPECT_TRUE(std::isinf(realResult()) && realResult() < 0);
  EXPECT_NE(output.find("E-51"), std::string::npos);
  EXPECT_EQ(runReal(-2.0, -0.0, KVOP_DIVR), 0);
  EXPECT_TRUE(std::isinf(realResult()) && realResult() > 0);
  EXPECT_EQ(runReal(0.0, 0.0, KVOP_DIVR), 0);
  EXPECT_TRUE(std::isnan(realResult()));
  ctx.flags &= ~KVCTX_MATHCTRL;
  EXPECT_EQ(runReal(1.0, 0.0, KVOP_DIVR), 3);
  EXPECT_EQ(ctx.status, 3);
  ctx.status = 0;
  EXPECT_EQ(runReal(1.0, 4.0, KVOP_DIVR), 0);
  EXPECT_EQ(realResult(), 0.25);
}

TEST_F(BinaryOp, RealComparisonsUseTheTolerance) {
  struct Case {
    double x, y;
    uint32_t op;
    int32_t expect;
  };
  const double nan = std::nan("");
  // The tolerance is 1e-13. A gap of 1e-14 makes two values equal, so LTR and GTR fail while LER
  // and GER hold, but a gap of 1e-12 still separates them. Of the relations tried with a NaN, NER
  // alone holds.
  const Case cases[] = {
      {1.0, 1.0 + 1e-14, KVOP_LTR, 0},
      {1.0 + 1e-14, 1.0, KVOP_LER, 1},
      {1.0, 1.0 + 1e-14, KVOP_EQR, 1},
      {1.0, 1.0 + 1e-14, KVOP_NER, 0},
      {1.0, 1.0 + 1e-12, KVOP_LTR, 1},
      {1.0 + 1e-14, 1.0, KVOP_GTR, 0},
      {1.0, 1.0 + 1e-14, KVOP_GER, 1},
      {2.0, 1.0, KVOP_GTR, 1},
      {nan, nan, KVOP_EQR, 0},
      {nan, 1.0, KVOP_NER, 1},
      {nan, 1.0, KVOP_LER, 0},
      {1.0, nan, KVOP_GER, 0},
      {-INFINITY, INFINITY, KVOP_LTR, 1},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(runReal(c.x, c.y, c.op, KVOP_RETI), 0);
    EXPECT_EQ(intResult(), c.expect) << c.x << " op " << c.op << " " << c.y;
  }
}

// Code that runs off its end meets the word after it: an unrecognised instruction.
TEST_F(VmTest, CodeRunningOffItsEndStops) {
  uint32_t f = a.routine(0, 0, 1);
  // The code starts at word 4 and pushi fills two words, the instruction and its value, so
  // execution falls through to word 6.
  a.pushi(1);
  EXPECT_EQ(run(f), 1);
  EXPECT_EQ(output, "Kavri: E-50: Unknown instruction at 6 (number 43 type 0 ptype 0 param 0).\n");
}

TEST_F(VmTest, RoutineHeaders) {
  // A 3-word header with the flag bit: runs from word 3.
  a.code = {0x2f4ac, kvhdr_word1(0, 1), kvhdr_word2(0), kvi_make(KVOP_PUSHINT, KVI_PTYPE_IMM), 5, kvi_make(KVOP_RETI)};
  EXPECT_EQ(run(0), 0);
  EXPECT_EQ(intResult(), 5);
  // The declared length sits above bit 15: 2 in the header that runs, 1 here, and 0x64, or 100, in
  // the next one, far past the 6 words of code.
  a.code[0] = 0x1f0ac;  // declared length 1
  EXPECT_EQ(run(0), 5);
  EXPECT_EQ(output, "Kavri: E-53: Missing procedure at 0.\n");
  // A null header has a status of its own, where an unusable header gives 5.
  EXPECT_EQ(kvexecproc(&ctx, nullptr), KV_ST_NULLREF);
  a.code[0] = 0x64f0ac;  // first instruction past the end of the code
  EXPECT_EQ(run(0), 5);
  EXPECT_EQ(output, "Kavri: E-53: Missing procedure at 0.\n");
  // A call whose operand leaves no room for a header.
  a = kvtest::Asm();
  uint32_t f = a.routine(0, 0, 1);
  a.imm(KVOP_CALL, 5);
  EXPECT_EQ(run(f), 5);
  // The first 36 characters are exactly this message; whatever is printed after it is not
  // compared.
  EXPECT_EQ(output.substr(0, 36), "Kavri: E-53: Missing procedure at 5.");
}

TEST_F(VmTest, UnknownInstructionsEndTheRun) {
  for (uint32_t key : {1u, 25u, 36u, 172u, 129u, 177u, 255u}) {
    a = kvtest::Asm();
    ctx.status = 0;
    uint32_t f = a.routine(0, 0, 1);
    // The key holds the number above two type bits: 25 is number 6 type 1, and 172 is number 43
    // type 0. The 0x200 added to the word shows up as ptype 2 in the message.
    a.code.push_back(kvi_make(key, 0, 7) | 0x200);
    EXPECT_EQ(run(f), 1) << key;
    char expect[160];
    std::snprintf(expect, sizeof expect, "Kavri: E-50: Unknown instruction at 4 (number %u type %u ptype 2 param 7).\n",
                  key >> 2, key & 3);
    EXPECT_EQ(output, expect);
  }
}

TEST_F(VmTest, InternalFunctionNumberPastTheTableIsRefused) {
  uint32_t f = a.routine(0, 0, 1);
  a.op(KVOP_IFN, KV_NBIFUNCS);
  EXPECT_EQ(run(f), 1);
  EXPECT_NE(output.find("E-50"), std::string::npos);
  // An entry with no routine yet reports itself (when the table still has one).
  int missing = static_cast<int>(KV_NBIFUNCS) - 1;
  while (missing >= 0 && !kvifuncmissing(missing)) --missing;
  if (missing < 0) return;
  ctx.status = 0;
  a = kvtest::Asm();
  f = a.routine(0, 0, 1);
  a.op(KVOP_IFN, static_cast<uint32_t>(missing));
  // The number is inside the table, so the status is 11 and not the 1 given for an unknown
  // instruction.
  EXPECT_EQ(run(f), 11);
  EXPECT_NE(output.find("internal function " + std::to_string(missing) + " not available"), std::string::npos)
      << output;
}

TEST_F(VmTest, JumpTablesCheckTheirLength) {
  // return 10 * (selector's branch): default 0, then 1, 2
  auto build = [&] {
    a = kvtest::Asm();
    uint32_t f = a.routine(1, 0, 2);
    int d = a.label(), b1 = a.label(), b2 = a.label();
    a.op(KVOP_PUSHLI, 1);
    a.jmptab({d, b1, b2});
    a.bind(d);
    a.pushi(0);
    a.op(KVOP_RETI);
    a.bind(b1);
    a.pushi(10);
    a.op(KVOP_RETI);
    a.bind(b2);
    a.pushi(20);
    a.op(KVOP_RETI);
    return f;
  };
  for (int s : {0, 1, 2}) {
    uint32_t f = build();
    EXPECT_EQ(run(f, {s}), 0);
    EXPECT_EQ(intResult(), 10 * s);
  }
  // The table has three entries, so 3 is the first index past it. Such a selector does not fall
  // back to branch d; it ends the run with status 1.
  for (int s : {3, -1, 1 << 20}) {
    ctx.status = 0;
    uint32_t f = build();
    EXPECT_EQ(run(f, {s}), 1) << s;
  }
}

TEST_F(VmTest, SetCtrlRefusalIsAWarning) {
  uint32_t f = a.routine(0, 0, 1);
  // 2.0 is refused and zerotol keeps its 1e-13, and 30 has no parameter name, hence the `?'.
  // Neither stops the run, so the third setting still takes effect. Refused or not, each setting
  // pops its value.
  a.pushr(2.0);
  a.op(KVOP_SETCTRL, KVCP_ZEROTOL);
  a.pushi(1);
  a.op(KVOP_SETCTRL, 30);
  a.pushi(1);
  a.op(KVOP_SETCTRL, KVCP_MATHCTRL);
  a.op(KVOP_RET);
  EXPECT_EQ(run(f), 0);
  EXPECT_EQ(output,
            "Kavri: W-55: Invalid setting for parameter `zerotol' ignored.\n"
            "Kavri: W-55: Invalid setting for parameter `?' ignored.\n");
  EXPECT_EQ(ctx.zerotol, 1e-13);
  EXPECT_TRUE(ctx.flags & KVCTX_MATHCTRL);
  EXPECT_EQ(ctx.sp, stack);
}

TEST_F(VmTest, StackShuffles) {
  // 1 2 3, rot 3: 3 1 2, swap (77): 3 2 1, dupn 2 and popn 2 leave it; then 1 3 2 and
  // 100 * 1 + 10 * 2 + 3
  uint32_t f = a.routine(0, 0, 6);
  a.pushi(1);
  a.pushi(2);
  a.pushi(3);
  a.op(KVOP_ROT, 3);
  a.op(KVOP_SWAP + 1);
  // The stack grows to 3 2 1 2 1 here, five of the six slots reserved, and popn drops the two
  // copies again.
  a.op(KVOP_DUPN, 2);
  a.op(KVOP_POPN, 2);
  a.op(KVOP_ROT, 3);  // 1 3 2
  a.pushi(10);
  a.op(KVOP_MULI);  // 1 3 20
  a.op(KVOP_ADDI);  // 1 23
  // Leaves 23 1; multiplying the top by 100 and adding gives 23 + 100 = 123.
  a.op(KVOP_SWAP);
  a.pushi(100);
  a.op(KVOP_MULI);
  a.op(KVOP_ADDI);
  a.op(KVOP_RETI);
  EXPECT_EQ(run(f), 0);
  EXPECT_EQ(intResult(), 123);
}

TEST_F(VmTest, PointersLoadAndStore) {
  // local 1 := 7 through its address; field loads from a global record of int64 cells
  cells[2] = 0x1122334455667788;
  uint32_t f = a.routine(0, 1, 4);
  a.pushi(7);
  a.op(KVOP_PUSHLADDR, 1);
  a.op(KVOP_STOREINDI);
  a.ref(KVOP_PUSHGADDR, 1);  // &cells[0]
  a.op(KVOP_LOADP, 2);       // cells[2]
  // Globals are numbered from 1, so this stores into cells[1]; reference 0 is the null one used in
  // NullPointersAndReferences.
  a.ref(KVOP_STOREGP, 2);
  a.ref(KVOP_PUSHGADDR, 3);
  a.op(KVOP_LOADB, 0);  // low byte 0x88, sign-extended
  a.op(KVOP_PUSHLI, 1);
  a.op(KVOP_ADDI);
  a.op(KVOP_RETI);
  EXPECT_EQ(run(f), 0);
  // The byte 0x88 is 136 unsigned but -120 as a signed byte; adding local 1 gives -113.
  EXPECT_EQ(intResult(), -120 + 7);
  EXPECT_EQ(cells[1], 0x1122334455667788);
}

TEST_F(VmTest, NullPointersAndReferences) {
  for (uint32_t op : {KVOP_LOADI, KVOP_ADDOFFR, KVOP_STOREINDP, KVOP_REFCALL}) {
    a = kvtest::Asm();
    ctx.status = 0;
    uint32_t f = a.routine(0, 0, 2);
    // Gives KVOP_STOREINDP the value it would store; the null address on top is what the four
    // operations must refuse.
    a.pushi(1);
    a.ref(KVOP_PUSHGADDR, 0);  // null
    a.op(op);
    a.op(KVOP_RET);
    EXPECT_EQ(run(f), 16) << op;
    EXPECT_EQ(output, "Kavri: E-1006: Null reference (vima).\n");
  }
}

TEST_F(VmTest, ModuleRoutinesThroughTheBoundTable) {
  // Static, because the lambda may not capture anything if it is to convert to a kvboundfn.
  static int seen;
  kvboundfn add = [](kvexecctx *c, void *cell) {
    // The table entry holds &cell, yet the routine receives the pointer stored there, &modctx: the
    // table's second member is followed once before the call.
    seen = *static_cast<int *>(cell);
    c->sp[-1].i += c->sp[0].i;
    c->sp--;
    return 0;
  };
  int modctx = 42;
  void *cell = &modctx;
  kvmodroutine routines[2] = {{nullptr, nullptr}, {reinterpret_cast<void *>(add), &cell}};
  uint32_t f = a.routine(0, 0, 2);
  a.pushi(3);
  a.pushi(4);
  a.ref(KVOP_MODCALL, 1);
  a.op(KVOP_RETI);
  load();
  block.routines = routines;
  block.nbroutines = 1;  // entries 0 and 1
  EXPECT_EQ(run(f), 0);
  EXPECT_EQ(intResult(), 7);
  EXPECT_EQ(seen, 42);
}

TEST_F(VmTest, StopRequestEndsTheRunAtAJump) {
  uint32_t f = a.routine(0, 0, 1);
  a.line(3);
  int top = a.mark();
  a.pushi(1);
  a.jump(KVOP_JT, top);
  // Requested before the run, so the first jump must notice it. The loop has no other way out,
  // since its condition is always 1.
  kvsetstopreq(model.get(), KV_ST_STOPPED);
  EXPECT_EQ(run(f), 128);
  EXPECT_EQ(output, "Kavri: Interrupted at line 3 of `test.kav'.\n");
}

TEST_F(VmTest, BreakpointWithoutDebuggerInterrupts) {
  uint32_t f = a.routine(0, 0, 1);
  a.line(4);
  // The third argument marks the line as a breakpoint. With no dbgcb set, the run ends here with
  // 14 and a stop request stays recorded in the model.
  a.line(5, "test.kav", true);
  a.op(KVOP_RET);
  EXPECT_EQ(run(f), 14);
  EXPECT_EQ(kvstopreq(model.get()), 128);
  EXPECT_EQ(output, "Kavri: Interrupted at line 5 of `test.kav'.\n");
}

TEST_F(VmTest, ErrorLocationAndCallStack) {
  kvintdefs.sdmax = 5;
  uint32_t f = callerAndCallee();
  a.line(20, "lib.kav");
  a.pushi(1);
  a.pushi(0);
  a.op(KVOP_DIVI);
  a.op(KVOP_RET);
  EXPECT_EQ(run(f), 3);
  // kvintdefs is global, so a depth left here would add call stacks to the output of later tests.
  kvintdefs.sdmax = 0;
  EXPECT_EQ(output,
            "Kavri: E-51: Division by zero.\n"
            "Kavri: Error located at line 20 of `lib.kav'.\n"
            "Kavri: Dumping call stack (2/2):\n"
            "Kavri: #0   line 20 of `lib.kav'\n"
            "Kavri: #1   line 10 of `main.kav'\n");
  EXPECT_EQ(ctx.status, 3);
  EXPECT_EQ(ctx.frame, nullptr);
  EXPECT_EQ(ctx.sp, stack);
}

TEST_F(VmTest, PackageCodeWithoutLinesIsNamedByFile) {
  uint32_t f = a.routine(0, 0, 2);
  a.line(0, "pkg.bim");
  a.pushi(1);
  a.pushi(0);
  a.op(KVOP_DIVI);
  EXPECT_EQ(run(f), 3);
  EXPECT_EQ(output, "Kavri: E-51: Division by zero.\nKavri: Error located in package `pkg.bim'.\n");
}

TEST_F(VmTest, LocalAddressesStayValidAcrossCalls) {
  // f: local 1's address is handed to g, whose large stack needs a new area; g stores
  // 99 through it.
  int g = a.label();
  uint32_t f = a.routine(0, 1, 2);
  a.op(KVOP_PUSHLADDR, 1);
  a.callLabel(g);
  a.op(KVOP_PUSHLI, 1);
  a.op(KVOP_RETI);
  // 500 slots cannot fit in the fixture's area, which ends at stack + 64, so g runs in another
  // area while f's local stays where its address points. The checks at the end show the first area
  // in place again.
  a.routineAt(g, 1, 0, 500);
  a.pushi(99);
  a.op(KVOP_PUSHLP, 1);
  a.op(KVOP_STOREINDI);
  a.op(KVOP_RET);
  EXPECT_EQ(run(f), 0);
  EXPECT_EQ(intResult(), 99);
  EXPECT_EQ(ctx.stackbase, stack + 1);
  EXPECT_EQ(ctx.stackend, stack + 64);
}

TEST_F(VmTest, ExitStoresTheExitCode) {
  constexpr int kExit = 0;  // internal function exit
  kvifuncfn previous = kvifunctable.fn[kExit];
  // The replacement returns without touching the stack, so the 7 still on top is what becomes the
  // exit code.
  kvsetifunc(kExit, [](kvexecctx *) { return KV_ST_EXIT; });
  uint32_t f = a.routine(0, 0, 2);
  a.pushi(7);
  a.op(KVOP_IFN, kExit);
  a.op(KVOP_RET);
  EXPECT_EQ(run(f), 12);
  EXPECT_EQ(ctx.exitcode, 7);
  EXPECT_EQ(ctx.status, 12);
  // The function table is global; other tests need the real exit back.
  kvifunctable.fn[kExit] = previous;
}

// Endless recursion on a thread with a small stack ends in a run-time error.
TEST_F(VmTest, RecursionIsBoundedByTheThreadStack) {
  uint32_t f = a.routine(0, 2, 3);
  // Each level leaves one value on its stack and calls itself again. Nothing in the code ends
  // this, so the run must be stopped by the interpreter's own limit.
  a.pushi(1);
  a.call(f);
  a.op(KVOP_RET);
  load();
  struct Run {
    kvexecctx *ctx;
    kvslot *stack;
    const uint32_t *header;
    int status;
  } r{&ctx, stack, a.code.data() + f, -1};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 4 << 20);
  pthread_t thread;
  ::testing::internal::CaptureStderr();
  ASSERT_EQ(pthread_create(
                &thread, &attr,
                [](void *p) -> void * {
                  auto *r = static_cast<Run *>(p);
                  // The thread calls kvexecproc directly, so it sets the bounds itself: an empty
                  // stack has sp one slot below stackbase.
                  r->ctx->stackbase = r->stack + 1;
                  r->ctx->stackend = r->stack + 64;
                  r->ctx->sp = r->stack;
                  r->ctx->nativelow = nullptr;  // this thread's stack
                  r->status = kvexecproc(r->ctx, r->header);
                  return nullptr;
                },
                &r),
            0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
  output = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 11);
  EXPECT_NE(output.find("routine calls nested too deeply"), std::string::npos) << output.substr(0, 200);
  EXPECT_EQ(ctx.frame, nullptr);
  EXPECT_EQ(ctx.sp, stack);
}

// fieldaddr: a field's address through the run-time layout of a record type.
TEST_F(VmTest, FieldAddressOfProtectedRecords) {
  std::vector<kvutype> types(1);
  types[0].type = KV_TYP_RECORD | static_cast<uint32_t>(KV_TYP_FIRSTUSER) << KV_TYP_CODESHIFT;
  types[0].index = -1;
  model->types = types.data();
  model->nbtypes = 1;
  const uint32_t ftypes[] = {KV_TYP_BOOL, KV_TYP_STRING, KV_TYP_INT, KV_TYP_REAL};
  ASSERT_EQ(kvrecordlayout(model.get(), &types[0], 4, ftypes, nullptr), 0);
  alignas(8) uint32_t rec[8] = {};
  void *recp = rec;
  std::memcpy(&cells[0], &recp, sizeof recp);
  auto build = [&](uint32_t field) {
    a = kvtest::Asm();
    uint32_t f = a.routine(0, 0, 3);
    a.pushi(9);
    a.ref(KVOP_PUSHGP, 1);
    // Replaces the record's address by that of the field, through which the next instruction
    // stores the 9 pushed first.
    a.op(KVOP_FIELDADDR, kvfieldaddr_param(0, field));
    a.op(KVOP_STOREINDI);
    a.op(KVOP_RET);
    return f;
  };
  EXPECT_EQ(run(build(2)), 0);
  EXPECT_EQ(rec[5], 9u);  // the integer field: 4-byte position 5
  ctx.status = 0;
  EXPECT_EQ(run(build(4)), 1);  // no such field
  ctx.status = 0;
  // The constant mark lives in the record itself, in its count slot, so the code that worked on
  // this record before is now refused.
  rec[kvrecinfoof(&types[0])->countslot] |= kvrecconst;
  EXPECT_EQ(run(build(2)), 11);
  EXPECT_EQ(output, "Kavri: E-1021: Trying to modify a constant.\n");
  // types is local to the test, so the model must not keep a pointer to it.
  model->types = nullptr;
  model->nbtypes = 0;
}

// With a debugger, a breakpoint hands it the status and the line; its answer decides.
TEST_F(VmTest, DebuggerDecidesAtABreakpoint) {
  struct Seen {
    int event = -1, line = -1, answer = 0;
  } seen;
  ctx.dbgdata = &seen;
  // A function pointer cannot carry captures, so the callback reaches the test's Seen through
  // dbgdata.
  ctx.dbgcb = [](void *data, int event, int line) {
    auto *s = static_cast<Seen *>(data);
    s->event = event;
    s->line = line;
    return s->answer;
  };
  uint32_t f = a.routine(0, 0, 1);
  a.line(4);
  a.line(5, "test.kav", true);
  a.pushi(3);
  a.op(KVOP_RETI);
  seen.answer = 0;  // resume
  EXPECT_EQ(run(f), 0);
  EXPECT_EQ(intResult(), 3);
  EXPECT_EQ(seen.event, KV_ST_DBGSTOP);
  EXPECT_EQ(seen.line, 1);
  seen.answer = -3;  // stop
  EXPECT_EQ(run(f), 14);
  // A stop chosen by the debugger prints nothing, unlike a breakpoint without one, and leaves a
  // hard stop in the model.
  EXPECT_EQ(output, "");
  EXPECT_EQ(ctx.status, 14);
  EXPECT_EQ(kvhardstop(model.get()), 128);
}

TEST_F(VmTest, DebuggerSeesTheEndOfTheRun) {
  struct Seen {
    int event = -1, line = -1;
  } seen;
  ctx.dbgdata = &seen;
  ctx.dbgcb = [](void *data, int event, int line) {
    static_cast<Seen *>(data)->event = event;
    static_cast<Seen *>(data)->line = line;
    return 0;
  };
  model->dbgflags = 1;
  block.baseline = 10;  // model-wide line numbers continue from earlier blocks
  uint32_t f = a.routine(0, 0, 1);
  a.line(4);
  a.op(KVOP_RET);
  EXPECT_EQ(run(f), 0);
  EXPECT_EQ(seen.event, KV_ST_END);
  EXPECT_EQ(seen.line, 10);
}

TEST_F(VmTest, CallStackDumpIsLimitedByItsDepth) {
  kvintdefs.sdmax = 1;
  uint32_t f = callerAndCallee();
  a.op(KVOP_HEADER);  // never executable; the position maps to the last marker before it
  EXPECT_EQ(run(f), 1);
  kvintdefs.sdmax = 0;
  EXPECT_NE(output.find("Kavri: Dumping call stack (1/2):\nKavri: #0   line 10 of `main.kav'\n"), std::string::npos)
      << output;
  EXPECT_EQ(output.find("#1"), std::string::npos);
}

}  // namespace
