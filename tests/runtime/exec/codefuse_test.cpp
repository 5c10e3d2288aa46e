// Tests of the fused instruction sequences on hand-assembled code: every case runs as
// compiled and again after the loader's fusion, with the same status, result and
// messages; the fusion leaves alone what it must not fuse (a divisor that gives a math
// error, a line marker inside a sequence, a block already using a fused code byte), and
// a jump into the middle of a fused sequence runs the rest as compiled.
// Array cells and loop elements of real sets and arrays are tested as models.
#include <climits>
#include <cstring>
#include <functional>

#include "runtime/exec/codefuse.h"
#include "tests/runtime/exec/vmfixture.h"

namespace {

using Build = std::function<uint32_t(kvtest::Asm &)>;

struct Outcome {
  int status;
  int32_t result;
  int64_t cell1;  // global 1, where some cases store
  std::string output;
};

class FusedVm : public VmTest {
 protected:
  int32_t stopRequest = 0;  // the model's stop request at the start of each run

  // Runs the code that `build` assembles, fused or as compiled, from a clean state.
  Outcome runOnce(const Build &build, const std::vector<int32_t> &args, bool fused) {
    a = kvtest::Asm();
    block = kvcodeblock{};
    ctx.status = 0;
    kvsetstopreq(model.get(), stopRequest);
    std::memset(cells, 0, sizeof cells);
    uint32_t f = build(a);
    load();
    if (fused) kvfuse_block(&block);
    int status = run(f, args);
    return {status, intResult(), cells[0], output};
  }
  // Expects the fused run to give what the run as compiled gives; returns that.
  Outcome same(const Build &build, const std::vector<int32_t> &args = {}) {
    Outcome compiled = runOnce(build, args, false);
    Outcome fused = runOnce(build, args, true);
    EXPECT_EQ(block.fused, 1);
    EXPECT_EQ(fused.status, compiled.status);
    EXPECT_EQ(fused.result, compiled.result);
    EXPECT_EQ(fused.cell1, compiled.cell1);
    EXPECT_EQ(fused.output, compiled.output);
    return compiled;
  }
  uint32_t codeAt(uint32_t word) const { return kvi_code(a.code[word]); }
};

// f(x) = (x * 3) mod 7 + (x mod -5) - 5 + 2147483647, each constant on the stack
TEST_F(FusedVm, ArithmeticWithConstantsWrapsAndKeepsTheRemaindersSign) {
  auto build = [](kvtest::Asm &a) {
    uint32_t f = a.routine(1, 0, 4);
    a.op(KVOP_PUSHLI, 1);
    a.pushi(3);  // word 5
    a.op(KVOP_MULI);
    a.pushi(7);  // word 8
    a.op(KVOP_MATHI, KVMF_IMOD);
    a.op(KVOP_PUSHLI, 1);
    a.pushi(-5);
    a.op(KVOP_MATHI, KVMF_IMOD);
    a.op(KVOP_ADDI);
    a.pushi(5);  // word 16
    a.op(KVOP_SUBI);
    a.pushi(INT_MAX);  // word 19
    a.op(KVOP_ADDI);
    a.op(KVOP_RETI);
    return f;
  };
  for (int32_t x : {0, 1, -1, 10, -10, INT_MAX, INT_MIN}) EXPECT_EQ(same(build, {x}).status, 0) << x;
  EXPECT_EQ(codeAt(5), KVFUSE_MULK);
  EXPECT_EQ(codeAt(8), KVFUSE_MODK);
  EXPECT_EQ(codeAt(16), KVFUSE_SUBK);
  EXPECT_EQ(codeAt(19), KVFUSE_ADDK);
  EXPECT_EQ(same(build, {-10}).result, INT_MAX - 7);  // -2 + 0 - 5, then INT_MAX added
}

// f(x) = ((x + 2.5) * 3 - 0.5) / 4 with each constant on the stack, as a real; and the
// same divided by a constant 0, which is left to the division as compiled (its math
// error, or with mathctrl its infinity).
TEST_F(FusedVm, RealArithmeticWithConstants) {
  for (const double divisor : {4.0, 0.0}) {
    auto build = [divisor](kvtest::Asm &a) {
      uint32_t f = a.routine(1, 0, 3);
      a.op(KVOP_PUSHLI, 1);
      a.op(KVOP_TOREAL);
      a.pushr(2.5);  // word 6
      a.op(KVOP_ADDR);
      a.pushr(3);  // word 10
      a.op(KVOP_MULR);
      a.pushr(0.5);  // word 14
      a.op(KVOP_SUBR);
      a.pushr(divisor);  // word 18
      a.op(KVOP_DIVR);
      a.op(KVOP_RETR);
      return f;
    };
    for (const bool mathctrl : {false, true}) {
      if (mathctrl) ctx.flags |= KVCTX_MATHCTRL;
      for (int32_t x : {0, 7, -3}) {
        const Outcome compiled = runOnce(build, {x}, false);
        const double want = realResult();
        const Outcome fused = runOnce(build, {x}, true);
        EXPECT_EQ(fused.status, compiled.status) << x;
        EXPECT_EQ(fused.output, compiled.output) << x;
        if (compiled.status == 0) EXPECT_EQ(realResult(), want) << x;
      }
      ctx.flags &= ~KVCTX_MATHCTRL;
    }
    EXPECT_EQ(codeAt(6), KVFUSE_ADDRK);
    EXPECT_EQ(codeAt(10), KVFUSE_MULRK);
    EXPECT_EQ(codeAt(14), KVFUSE_SUBRK);
    EXPECT_EQ(codeAt(18), divisor != 0 ? KVFUSE_DIVRK : KVOP_PUSHREAL) << divisor;
  }
  EXPECT_EQ(runOnce(
                [](kvtest::Asm &a) {
                  uint32_t f = a.routine(1, 0, 3);
                  a.op(KVOP_PUSHLI, 1);
                  a.op(KVOP_TOREAL);
                  a.pushr(0.5);
                  a.op(KVOP_DIVR);
                  a.op(KVOP_RETR);
                  return f;
                },
                {3}, true)
                .status,
            0);
  EXPECT_EQ(realResult(), 6.0);
}

// A divisor of 0 or -1 is left to the instruction as compiled: its math error and its
// result stay those of the remainder instruction.
TEST_F(FusedVm, RemainderByZeroOrMinusOneIsNotFused) {
  for (int32_t d : {0, -1}) {
    auto build = [d](kvtest::Asm &a) {
      uint32_t f = a.routine(1, 0, 2);
      a.op(KVOP_PUSHLI, 1);
      a.pushi(d);  // word 5
      a.op(KVOP_MATHI, KVMF_IMOD);
      a.op(KVOP_RETI);
      return f;
    };
    Outcome o = same(build, {INT_MIN});
    EXPECT_EQ(codeAt(5), KVOP_PUSHINT) << d;
    if (d == 0) {
      EXPECT_EQ(o.status, KV_ST_MATH) << o.output;
    }
    ctx.flags |= KVCTX_MATHCTRL;
    same(build, {7});
    ctx.flags &= ~KVCTX_MATHCTRL;
  }
}

// f(x, y) = (x CMP y) ? 2 : 1 with the jump taken when the comparison is true (jt) or
// false (jf), every integer comparison.
TEST_F(FusedVm, ComparisonsDecidingJumps) {
  const uint32_t compares[] = {KVOP_LTI, KVOP_LEI, KVOP_GEI, KVOP_GTI, KVOP_EQI, KVOP_NEI};
  for (uint32_t jump : {KVOP_JT, KVOP_JF})
    for (uint32_t k = 0; k < 6; ++k) {
      auto build = [&](kvtest::Asm &a) {
        uint32_t f = a.routine(2, 0, 2);
        int taken = a.label();
        a.op(KVOP_PUSHLI, 1);
        a.op(KVOP_PUSHLI, 2);
        a.op(compares[k]);  // word 6
        a.jump(jump, taken);
        a.pushi(1);
        a.op(KVOP_RETI);
        a.bind(taken);
        a.pushi(2);
        a.op(KVOP_RETI);
        return f;
      };
      for (auto [x, y] : {std::pair{1, 2}, {2, 2}, {3, 2}, {INT_MIN, INT_MAX}}) same(build, {x, y});
      EXPECT_EQ(codeAt(6), (jump == KVOP_JT ? KVFUSE_LTJT : KVFUSE_LTJF) + k);
    }
}

// global 1 = sum of i for i = 1 to n (n the argument), the step and the sum fused; the
// same sum of reals into global 2, returned as an integer.
TEST_F(FusedVm, CountedLoopAndSumsIntoGlobals) {
  auto build = [](kvtest::Asm &a) {
    uint32_t f = a.routine(1, 1, 4);
    a.pushi(1);
    a.op(KVOP_STORELI, 2);
    int top = a.mark(), end = a.label();
    a.op(KVOP_PUSHLI, 2);
    a.op(KVOP_PUSHLI, 1);
    a.op(KVOP_GTI);
    a.jump(KVOP_JT, end);
    a.ref(KVOP_PUSHGI, 1);
    a.op(KVOP_PUSHLI, 2);
    a.op(KVOP_ADDI);  // word 15
    a.ref(KVOP_STOREGI, 1);
    a.ref(KVOP_PUSHGR, 2);
    a.op(KVOP_PUSHLI, 2);
    a.op(KVOP_TOREAL);
    a.op(KVOP_ADDR);  // word 22
    a.ref(KVOP_STOREGR, 2);
    a.op(KVOP_INCL, 2);  // word 25
    a.jump(KVOP_JMP, top);
    a.bind(end);
    a.ref(KVOP_PUSHGR, 2);
    a.op(KVOP_TOINT);
    a.op(KVOP_RETI);
    return f;
  };
  for (int32_t n : {0, 1, 10}) {
    Outcome o = same(build, {n});
    EXPECT_EQ(o.cell1, n * (n + 1) / 2);
    EXPECT_EQ(o.result, n * (n + 1) / 2);
  }
  EXPECT_EQ(codeAt(15), KVFUSE_ADDSTOREGI);
  EXPECT_EQ(codeAt(22), KVFUSE_ADDSTOREGR);
  EXPECT_EQ(codeAt(25), KVFUSE_STEP);
}

// A counted loop from x to `bound` (a local) counting its rounds into global 1, the step
// as `bounded` says: first "pushli i; pushli bound; gei; jt exit" (the compiler's), else
// the plain "incl i; jmp test". Returns i after the loop; `*step` gets the step's word.
Build countingLoop(int32_t bound, bool bounded, uint32_t *step) {
  return [=](kvtest::Asm &a) {
    uint32_t f = a.routine(1, 2, 4);
    a.op(KVOP_PUSHLI, 1);
    a.op(KVOP_STORELI, 2);
    a.pushi(bound);
    a.op(KVOP_STORELI, 3);
    int top = a.mark(), end = a.label();
    a.op(KVOP_PUSHLI, 2);
    a.op(KVOP_PUSHLI, 3);
    a.op(KVOP_GTI);
    a.jump(KVOP_JT, end);
    a.ref(KVOP_PUSHGI, 1);
    a.pushi(1);
    a.op(KVOP_ADDI);
    a.ref(KVOP_STOREGI, 1);
    *step = a.here();
    if (bounded) {
      a.op(KVOP_PUSHLI, 2);
      a.op(KVOP_PUSHLI, 3);
      a.op(KVOP_GEI);
      a.jump(KVOP_JT, end);
    }
    a.op(KVOP_INCL, 2);
    a.jump(KVOP_JMP, top);
    a.bind(end);
    a.op(KVOP_PUSHLI, 2);
    a.op(KVOP_RETI);
    return f;
  };
}

TEST_F(FusedVm, BoundedStepEndsTheLoopAtItsBound) {
  uint32_t step = 0;
  struct Case {
    int32_t from, bound, rounds;
  };
  for (const Case &c : {Case{INT_MAX - 2, INT_MAX, 3}, Case{INT_MAX, INT_MAX, 1}, Case{3, 5, 3}, Case{6, 5, 0}}) {
    Outcome o = same(countingLoop(c.bound, true, &step), {c.from});
    EXPECT_EQ(o.cell1, c.rounds) << c.from;
    EXPECT_EQ(o.result, c.rounds ? c.bound : c.from) << c.from;  // never stepped past the bound
    EXPECT_EQ(codeAt(step), KVFUSE_BOUNDSTEP);
  }
}

// The plain step of code compiled before the bounded one: fused, a loop up to the last
// integer ends there too (as compiled, the index wraps round; not run here).
TEST_F(FusedVm, FusedPlainStepEndsAtTheLastInteger) {
  uint32_t step = 0;
  Outcome o = runOnce(countingLoop(INT_MAX, false, &step), {INT_MAX - 2}, true);
  EXPECT_EQ(codeAt(step), KVFUSE_STEP);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.cell1, 3);
  Outcome small = same(countingLoop(7, false, &step), {3});
  EXPECT_EQ(small.cell1, 5);
  EXPECT_EQ(small.result, 8);
}

// f(x): x nonzero pushes 10 and 4 and jumps to the multiplication of "pushint 3; muli",
// else pushes 2 and runs the whole sequence: 40 or 6.
TEST_F(FusedVm, JumpIntoAFusedSequenceRunsTheRestAsCompiled) {
  auto build = [](kvtest::Asm &a) {
    uint32_t f = a.routine(1, 0, 3);
    int middle = a.label(), other = a.label();
    a.op(KVOP_PUSHLI, 1);
    a.jump(KVOP_JF, other);
    a.pushi(10);
    a.pushi(4);
    a.jump(KVOP_JMP, middle);
    a.bind(other);
    a.pushi(2);
    a.pushi(3);  // word 15
    a.bind(middle);
    a.op(KVOP_MULI);
    a.op(KVOP_RETI);
    return f;
  };
  EXPECT_EQ(same(build, {1}).result, 40);
  EXPECT_EQ(same(build, {0}).result, 6);
  EXPECT_EQ(codeAt(15), KVFUSE_MULK);
}

// A line marker between two instructions keeps them apart: the debugger's stops and
// the line of an error stay where the compiled code has them.
TEST_F(FusedVm, LineMarkersAreNeverInsideASequence) {
  auto build = [](kvtest::Asm &a) {
    uint32_t f = a.routine(1, 0, 2);
    a.line(4);
    a.op(KVOP_PUSHLI, 1);
    a.pushi(0);  // word 7
    a.line(5, "test.kav", true);
    a.op(KVOP_DIVI);
    a.op(KVOP_RETI);
    return f;
  };
  Outcome o = same(build, {1});
  EXPECT_EQ(codeAt(7), KVOP_PUSHINT);
  EXPECT_EQ(o.output, "Kavri: Interrupted at line 5 of `test.kav'.\n");
}

// A stop request seen by a fused jump or loop step ends the run as the jump as
// compiled does.
TEST_F(FusedVm, StopRequestAtAFusedJump) {
  auto build = [](kvtest::Asm &a) {
    uint32_t f = a.routine(1, 0, 2);
    a.line(3);
    int top = a.mark();
    a.op(KVOP_PUSHLI, 1);
    a.pushi(0);
    a.op(KVOP_GTI);  // word 9
    a.jump(KVOP_JT, top);
    a.op(KVOP_RET);
    return f;
  };
  stopRequest = KV_ST_STOPPED;
  Outcome o = same(build, {1});
  EXPECT_EQ(o.status, KV_ST_STOPPED);
  EXPECT_EQ(o.output, "Kavri: Interrupted at line 3 of `test.kav'.\n");
  EXPECT_EQ(codeAt(9), KVFUSE_GTJT);
}

// Code that holds a fused code byte as an instruction of its own is no code of the
// compiler: the block stays unfused and the byte an unknown instruction.
TEST_F(FusedVm, BlockUsingAFusedCodeByteIsNotFused) {
  auto build = [](kvtest::Asm &a) {
    uint32_t f = a.routine(0, 0, 2);
    a.pushi(2);
    a.pushi(3);
    a.op(KVOP_MULI);
    a.code.push_back(kvi_make(KVFUSE_MODK, 0, 7));
    return f;
  };
  runOnce(build, {}, true);
  EXPECT_EQ(block.fused, 0);
  EXPECT_EQ(codeAt(6), KVOP_PUSHINT);
  EXPECT_EQ(output, "Kavri: E-50: Unknown instruction at 9 (number 45 type 3 ptype 0 param 7).\n");
}

}  // namespace
