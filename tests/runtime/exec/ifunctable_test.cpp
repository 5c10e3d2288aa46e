// The internal-function table: every entry dispatches, the shared routines, the
// entries still to come report an error, and the pushers on a full stack.
#include <cstring>
#include <set>

#include "runtime/exec/kvifuncs.h"
#include "runtime/values/sets.h"
#include "tests/runtime/exec/ifuncfixture.h"

namespace {

TEST(IfuncTable, EveryNumberHasARoutineAndOnlyTwoPairsShareOne) {
  std::set<kvifuncfn> distinct;
  const std::set<int> pending = {KVIF_MONITOREVENT};
  for (int n = 0; n < static_cast<int>(KV_NBIFUNCS); ++n) {
    ASSERT_NE(kvifunctable.fn[n], nullptr) << n;
    distinct.insert(kvifunctable.fn[n]);
    EXPECT_EQ(kvifuncmissing(n), pending.count(n) ? 1 : 0) << n;
  }
  EXPECT_EQ(kvifunctable.fn[KV_NBIFUNCS], nullptr);
  EXPECT_EQ(kvifunctable.fn[KVIF_EXIT], kvifunctable.fn[KVIF_EXIT2]);
  EXPECT_EQ(kvifunctable.fn[KVIF_ARRCELLREF], kvifunctable.fn[KVIF_ARRCELLREF2]);
  EXPECT_EQ(distinct.size(), KV_NBIFUNCS - 2);
}

using IfuncDispatch = IfuncTest;

TEST_F(IfuncDispatch, EntriesStillToComeReportTheirNameAndKeepTheStack) {
  for (uint32_t n : {KVIF_MONITOREVENT}) {
    pushInt(7);
    kvslot *before = ctx.sp;
    int status = -1;
    const std::string out = messages([&] { status = call(n); });
    EXPECT_EQ(status, KV_ST_REPORTED) << n;
    EXPECT_EQ(ctx.sp, before) << n;
    EXPECT_NE(out.find("General error in `ifn' (internal function " + std::to_string(n) + " not available)"),
              std::string::npos)
        << out;
    --ctx.sp;
  }
}

TEST_F(IfuncDispatch, ExitLeavesItsCodeOnTheStack) {
  pushInt(3);
  EXPECT_EQ(call(KVIF_EXIT), KV_ST_EXIT);
  EXPECT_EQ(depth(), 1);
  EXPECT_EQ(kvint(ctx.sp), 3);
}

TEST_F(IfuncDispatch, PushersOnAFullStackReturn4AndLeaveItUnchanged) {
  kvset *range = kvnewset(&ctx, KV_TYP_INT, 1, 3);
  const uint32_t pushers[] = {KVIF_NEWVAR, KVIF_NEWCTR, KVIF_OBJVAL,      KVIF_SETBOUNDS,
                              KVIF_CURRENTDATE, KVIF_CURRENTTIME, KVIF_TIMESTAMP, KVIF_NEWMUID, KVIF_ISEOF};
  for (uint32_t n : pushers) {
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
  EXPECT_EQ(topText().rfind("muid", 0), 0u) << topText();
}

}  // namespace
