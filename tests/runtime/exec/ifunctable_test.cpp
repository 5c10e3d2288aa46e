// The internal-function table: every entry dispatches to its own routine, the shared
// routines, the monitor event, and the pushers on a full stack.
#include <cstring>
#include <set>

#include "runtime/exec/kvifuncs.h"
#include "runtime/values/sets.h"
#include "tests/runtime/exec/ifuncfixture.h"

namespace {

// Checks the internal-function table first as plain data, then by running entries through the
// fixture. The first test reads the slots directly and needs no context; the others push operands,
// dispatch by number with call(), and compare the returned status, the stack depth and the slots
// left behind. Each of those gets a fresh fixture, so its depths count from slot 0.
TEST(IfuncTable, EveryNumberHasARoutineAndOnlyTwoPairsShareOne) {
  std::set<kvifuncfn> distinct;
  for (int n = 0; n < static_cast<int>(KV_NBIFUNCS); ++n) {
    ASSERT_NE(kvifunctable.fn[n], nullptr) << n;
    distinct.insert(kvifunctable.fn[n]);
    EXPECT_EQ(kvifuncmissing(n), 0) << n;
  }
  EXPECT_EQ(kvifunctable.fn[KV_NBIFUNCS], nullptr);
  EXPECT_EQ(kvifunctable.fn[KVIF_EXIT], kvifunctable.fn[KVIF_EXIT2]);
  EXPECT_EQ(kvifunctable.fn[KVIF_ARRCELLREF], kvifunctable.fn[KVIF_ARRCELLREF2]);
  // Each shared pair puts one pointer in the set instead of two, so a third duplicate anywhere
  // would make the size too small.
  EXPECT_EQ(distinct.size(), KV_NBIFUNCS - 2);
}

using IfuncDispatch = IfuncTest;

TEST_F(IfuncDispatch, MonitorEventPassesTheValueAndTheAnswer) {
  struct Seen {
    int event = 0, size = 0;
    kvmodel *model = nullptr;
    int64_t value = 0;
  } seen;
  pushInt(7);
  EXPECT_EQ(call(KVIF_MONITOREVENT), KV_ST_OK);  // no monitor: the value is dropped
  EXPECT_EQ(depth(), 0);
  model->monitor = [](void *data, int event, void *record, int size) {
    auto *s = static_cast<Seen *>(data);
    s->event = event;
    s->size = size;
    // The 16-byte record holds the model pointer first and the value at offset 8; memcpy reads
    // both without assuming a struct type.
    std::memcpy(&s->model, record, sizeof s->model);
    std::memcpy(&s->value, static_cast<char *>(record) + 8, sizeof s->value);
    return 42;
  };
  model->monitordata = &seen;
  pushInt(-5);
  EXPECT_EQ(call(KVIF_MONITOREVENT), 42);
  EXPECT_EQ(depth(), 0);
  EXPECT_EQ(seen.event, 5);
  EXPECT_EQ(seen.size, 16);
  EXPECT_EQ(seen.model, model.get());
  EXPECT_EQ(static_cast<int32_t>(seen.value), -5);
  // The monitor data points at the local seen, so the hook must not outlive this test body.
  model->monitor = nullptr;
}

TEST_F(IfuncDispatch, ExitLeavesItsCodeOnTheStack) {
  pushInt(3);
  EXPECT_EQ(call(KVIF_EXIT), KV_ST_EXIT);
  EXPECT_EQ(depth(), 1);
  EXPECT_EQ(kvint(ctx.sp), 3);
}

TEST_F(IfuncDispatch, PushersOnAFullStackReturn4AndLeaveItUnchanged) {
  kvset *range = kvnewset(&ctx, KV_TYP_INT, 1, 3);
  const uint32_t pushers[] = {KVIF_NEWVAR,      KVIF_NEWCTR,    KVIF_OBJVAL,  KVIF_SETBOUNDS, KVIF_CURRENTDATE,
                              KVIF_CURRENTTIME, KVIF_TIMESTAMP, KVIF_NEWMUID, KVIF_ISEOF};
  for (uint32_t n : pushers) {
    // Filling stops with sp on the last slot: 31 pushes into slots 1 to 31, leaving no room for
    // another.
    ctx.sp = stack;
    while (ctx.sp + 1 < ctx.stackend) pushInt(0x5a5a);
    ctx.sp->p = range;  // the set operand of kvoprangebounds, on top
    kvslot copy[kSlots];
    std::memcpy(copy, stack, sizeof stack);
    EXPECT_EQ(call(n), KV_ST_NOSTACK) << n;
    EXPECT_EQ(ctx.sp, ctx.stackend - 1) << n;
    EXPECT_EQ(std::memcmp(copy, stack, sizeof stack), 0) << n;
  }
  ctx.sp = stack;
  kvdelset(&ctx, range);
}

TEST_F(IfuncDispatch, PushersWithRoomPushOneValue) {
  pushInt(1);
  EXPECT_EQ(call(KVIF_TIMESTAMP), KV_ST_OK);
  EXPECT_EQ(depth(), 2);
  EXPECT_GT(ctx.sp->r, 1.6e9);
  EXPECT_EQ(call(KVIF_NEWMUID), KV_ST_OK);
  EXPECT_EQ(depth(), 3);
  // rfind with position 0 can match only at the start, making this a prefix test.
  EXPECT_EQ(topText().rfind("muid", 0), 0u) << topText();
}

}  // namespace
