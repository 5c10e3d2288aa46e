// Tests of calls: routine references through the interpreter, internal functions
// called outside the loop, native calls with a format of arguments, the table's
// stand-ins, the statuses calls return (I/O errors under ioctrl) and the execution
// context's initialisation.
#include <cstring>

#include "runtime/values/refs.h"
#include "tests/runtime/exec/vmfixture.h"

namespace {

constexpr int kProbe = 250;  // a table entry the tests borrow

// Restores the borrowed entry.
struct BorrowEntry {
  // Captured when the object is constructed, so a test declares its BorrowEntry before it calls
  // kvsetifunc. The destructor then puts the entry back on every way out of the test, and later
  // tests see the original table.
  kvifuncfn saved = kvifunctable.fn[kProbe];
  ~BorrowEntry() { kvifunctable.fn[kProbe] = saved; }
};

TEST_F(VmTest, RoutineReferenceCallsTheModelRoutine) {
  // f() = call through a reference to g(5); g(x) = x * 3
  int g = a.label();
  uint32_t f = a.routine(0, 0, 3);
  a.pushi(5);
  // Global numbers start at 1, so this reads cells[0], which the memcpy below fills.
  a.ref(KVOP_PUSHGP, 1);  // the reference
  a.op(KVOP_REFCALL);
  a.op(KVOP_RETI);
  uint32_t gh = a.routineAt(g, 1, 0, 2);
  a.op(KVOP_PUSHLI, 1);
  a.pushi(3);
  a.op(KVOP_MULI);
  a.op(KVOP_RETI);
  load();
  kvhte symbol{};
  // The reference keeps an address inside a.code, so it is made only after the last instruction is
  // assembled; growing the code later could move it.
  kvprocref *ref = kvnewprocref(model.get(), &symbol, a.code.data() + gh, 1, nullptr);
  std::memcpy(&cells[0], &ref, sizeof ref);
  EXPECT_EQ(run(f), 0);
  EXPECT_EQ(intResult(), 15);
}

TEST_F(VmTest, InvalidReferenceReportsAGeneralError) {
  kvprocref bad{1, 0, nullptr, kvbadref, nullptr, nullptr};
  kvprocref *ref = &bad;
  std::memcpy(&cells[0], &ref, sizeof ref);
  uint32_t f = a.routine(0, 0, 2);
  a.ref(KVOP_PUSHGP, 1);
  a.op(KVOP_REFCALL);
  a.op(KVOP_RET);
  EXPECT_EQ(run(f), 1);
  // Only the first 62 characters are compared, which stops one letter short of "reference" and
  // leaves the rest of the message open.
  EXPECT_EQ(output.substr(0, 62), "Kavri: E-2: General error in `call' (invalid function referenc");
}

TEST_F(VmTest, IoErrorsBecomeIostatusUnderIoctrl) {
  BorrowEntry borrow;
  kvsetifunc(kProbe, [](kvexecctx *) { return KV_ST_STREAM; });
  uint32_t f = a.routine(0, 0, 2);
  a.op(KVOP_IFN, kProbe);
  a.pushi(1);
  a.op(KVOP_RETI);
  ctx.flags |= KVCTX_IOCTRL;
  // With the flag set, the failed call leaves 3 in ctx.iostatus and the routine goes on to push
  // and return 1. With it cleared, the same code ends with status 13.
  EXPECT_EQ(run(f), 0);
  EXPECT_EQ(intResult(), 1);
  EXPECT_EQ(ctx.iostatus, 3);
  ctx.flags &= ~KVCTX_IOCTRL;
  EXPECT_EQ(run(f), 13);
}

TEST_F(VmTest, StopRequestIsOredIntoCallStatuses) {
  BorrowEntry borrow;
  kvsetifunc(kProbe, [](kvexecctx *c) {
    kvsetstopreq(c->model, KV_ST_STOPPED);
    return 0;
  });
  uint32_t f = a.routine(0, 0, 2);
  a.op(KVOP_IFN, kProbe);
  a.op(KVOP_RET);
  // The stub itself returns 0, so the 128 comes from the stop request it made during the call.
  EXPECT_EQ(run(f), 128);
}

TEST_F(VmTest, NativeCallsLayOutTheirArguments) {
  BorrowEntry borrow;
  // Static because a lambda passed as a plain function pointer cannot capture locals.
  static int32_t seenInt;
  static void *seenPtr;
  static double seenReal;
  kvsetifunc(kProbe, [](kvexecctx *c) {
    seenInt = static_cast<int32_t>(c->sp[0].i);  // the first argument on top
    seenPtr = c->sp[-1].p;
    seenReal = c->sp[-2].r;
    // A function that pushes checks for room first: the new top must lie below stackend.
    if (c->sp + 1 >= c->stackend) return KV_ST_NOSTACK;
    (++c->sp)->i = 77;  // a result pushed
    return 0;
  });
  kvexecctx running;
  kvinitctx(&running, model.get());
  int marker;
  int64_t result = 0;
  // The arguments go on in reverse: 2.5 ends at sp[-2], &marker at sp[-1] and 3 at sp[0]. The 77
  // left on top comes back through result.
  EXPECT_EQ(kvcallsc(model.get(), nullptr, kProbe, &result, "ipr", 3, &marker, 2.5), 0);
  EXPECT_EQ(seenInt, 3);
  EXPECT_EQ(seenPtr, &marker);
  EXPECT_EQ(seenReal, 2.5);
  EXPECT_EQ(result, 77);
  EXPECT_EQ(running.sp, nullptr);  // the running context's stack is back
  // Also clears model->runctx, which the next call relies on to find the model not running.
  kvendctx(&running);

  // Not running and never run: no saved state.
  EXPECT_EQ(kvcallsc(model.get(), nullptr, kProbe, nullptr, "i", 1), KV_ST_NOSTATE);
  ::testing::internal::CaptureStderr();
  // The unknown letter x is reported even though this model has no saved state either, so the bad
  // format takes precedence over KV_ST_NOSTATE.
  EXPECT_EQ(kvcallsc(model.get(), nullptr, kProbe, nullptr, "ix", 1, 2), KV_ST_REPORTED);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "Kavri: E-2: General error in `callsc_pp' (Wrong stack format for kvcallsc).\n");
}

TEST_F(VmTest, NativeCallOnSavedState) {
  BorrowEntry borrow;
  static void *seenProblem;
  kvsetifunc(kProbe, [](kvexecctx *c) {
    seenProblem = c->probslots[0];
    return 0;
  });
  int problem;
  void *saved[1] = {&problem};
  kvendctx(&ctx);  // the model is not running
  model->savedprobs = saved;
  EXPECT_EQ(kvcallsc(model.get(), nullptr, kProbe, nullptr, ""), 0);
  EXPECT_EQ(seenProblem, &problem);
  EXPECT_EQ(model->runctx, nullptr);
  // The array is local to this test, so the model must not keep pointing to it.
  model->savedprobs = nullptr;
  kvinitctx(&ctx, model.get());
}

TEST_F(VmTest, InternalFunctionOnACallersArea) {
  BorrowEntry borrow;
  kvsetifunc(kProbe, [](kvexecctx *c) {
    c->sp[-1].i += c->sp[0].i;
    c->sp--;
    return 0;
  });
  kvslot area[2];
  area[0].i = 40;
  area[1].i = 2;
  kvslot *sp = ctx.sp;
  // The area serves as the stack, with area[1] on top: the stub adds 2 to the 40 below it, leaving
  // 42 in area[0], and ctx.sp is unchanged afterwards.
  EXPECT_EQ(kvcallifuncstack(&ctx, kProbe, 2, area), 0);
  EXPECT_EQ(area[0].i, 42);
  EXPECT_EQ(ctx.sp, sp);
  EXPECT_EQ(kvcallifunc(&ctx, static_cast<int>(KV_NBIFUNCS)), 1);
}

// Context memory taken by a routine goes at its return, except the problem layer's
// run-long state first made inside it.
TEST_F(VmTest, ContextMemoryIsReleasedAtReturn) {
  BorrowEntry borrow;
  static bool keep;
  kvsetifunc(kProbe, [](kvexecctx *c) {
    void *block = kvctxalloc(c, 64, KVALLOC_ZERO);
    // Makes the block the run-long state, which the return from g must then leave allocated.
    if (keep) c->probslots = static_cast<void **>(block);
    return 0;
  });
  int g = a.label();
  uint32_t f = a.routine(0, 0, 2);
  a.callLabel(g);
  a.op(KVOP_RET);
  a.routineAt(g, 0, 0, 2);
  a.op(KVOP_IFN, kProbe);
  a.op(KVOP_RET);
  keep = false;
  EXPECT_EQ(run(f), 0);
  EXPECT_EQ(kvsizememan(&ctx.mm), 0u);
  keep = true;
  EXPECT_EQ(run(f), 0);
  EXPECT_GE(kvsizememan(&ctx.mm), 64u);
  // The block is only a zeroed buffer, so it must not stay in place as problem slots.
  ctx.probslots = nullptr;
}

TEST(IfnTable, EveryEntryHoldsARoutine) {
  for (uint32_t i = 0; i < KV_NBIFUNCS; ++i) EXPECT_NE(kvifunctable.fn[i], nullptr) << i;
  // The table has one entry more than KV_NBIFUNCS, a null that ends it.
  EXPECT_EQ(kvifunctable.fn[KV_NBIFUNCS], nullptr);
  EXPECT_EQ(kvsetifunc(-1, kvifunctable.fn[0]), 1);
  EXPECT_EQ(kvsetifunc(static_cast<int>(KV_NBIFUNCS), kvifunctable.fn[0]), 1);
  // Index 5 is valid, so the refusal here is due to the null function alone.
  EXPECT_EQ(kvsetifunc(5, nullptr), 1);
}

TEST(ExecCtx, InitialisationSetsDefaultsAndClearsStops) {
  auto model = kvtest::makeModel();
  // Both stops are set before kvinitctx, so the zeros checked below show that it cleared them.
  kvsetstopreq(model.get(), 128);
  kvsethardstop(model.get(), 1);
  kvexecctx ctx;
  kvinitctx(&ctx, model.get());
  EXPECT_EQ(ctx.zerotol, 1e-13);
  EXPECT_STREQ(ctx.realfmt, "%.10g");
  EXPECT_EQ(ctx.flags, KVCTX_TXTZTOL);
  EXPECT_EQ(ctx.maxunsorted, 0);
  EXPECT_EQ(ctx.sp, nullptr);
  EXPECT_EQ(model->runctx, &ctx);
  EXPECT_EQ(kvstopreq(model.get()), 0);
  EXPECT_EQ(kvhardstop(model.get()), 0);
  kvendctx(&ctx);
  EXPECT_EQ(model->runctx, nullptr);
}

}  // namespace
