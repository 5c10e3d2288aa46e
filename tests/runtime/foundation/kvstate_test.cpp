// Temporary execution contexts and their stack-discipline memory.
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/foundation/kvstate.h"

namespace {

TEST(TmpCtx, StartsWithDefaultsAndBecomesTheModelsRunningContext) {
  kvmodel model{};
  kvexecctx ctx;
  // The context is filled with garbage first, so a checked field that the initialisation forgot
  // would not pass by chance.
  std::memset(static_cast<void *>(&ctx), 0x7f, sizeof ctx);
  kvinittmpctx(&ctx, &model);
  EXPECT_EQ(ctx.model, &model);
  EXPECT_EQ(model.runctx, &ctx);
  EXPECT_EQ(ctx.zerotol, 1e-13);
  EXPECT_STREQ(ctx.realfmt, "%.10g");
  EXPECT_EQ(ctx.realfmtflags, 0);
  EXPECT_EQ(ctx.flags, KVCTX_TXTZTOL);  // only txtztol is on
  EXPECT_EQ(ctx.sp, ctx.stackbase);
  EXPECT_EQ(ctx.stackend - ctx.stackbase, kvtmpstackslots);
  EXPECT_EQ(ctx.mm.first, nullptr);
  kvendctx(&ctx);
  EXPECT_EQ(model.runctx, nullptr);
}

TEST(TmpCtx, ContextMemoryIsReleasedToAMarkAndAtTheEnd) {
  kvmodel model{};
  kvexecctx ctx;
  kvinittmpctx(&ctx, &model);
  // This block keeps the mark away from the start of the memory, so something remains in front of
  // it after the release.
  kvctxalloc(&ctx, 8, 0);
  auto *a = static_cast<char *>(kvctxalloc(&ctx, 16, 0));
  kvctxalloc(&ctx, 5000, 0);
  kvctxalloc(&ctx, 32, 0);
  kvctxfree(&ctx, a);  // a and everything after it
  auto *b = static_cast<unsigned char *>(kvctxalloc(&ctx, 16, KVALLOC_ZERO));
  EXPECT_EQ(static_cast<void *>(b), static_cast<void *>(a));
  // The result is 0 only when both the first and the last byte are zero.
  EXPECT_EQ(b[0] | b[15], 0);
  kvendctx(&ctx);
  EXPECT_EQ(ctx.mm.first, nullptr);
}

}  // namespace
