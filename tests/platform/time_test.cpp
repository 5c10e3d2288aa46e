// Tests of the platform clocks: monotonic and wall time.
#include "platform/kvplat_time.h"

#include <gtest/gtest.h>

#include <ctime>

TEST(PlatformTime, MonotonicClockNeverGoesBack) {
  std::int64_t previous = kvplat::monotonic_ms();
  for (int i = 0; i < 1000; ++i) {
    const std::int64_t now = kvplat::monotonic_ms();
    // Equality is allowed because two calls in such a tight loop can fall in one millisecond.
    EXPECT_GE(now, previous);
    previous = now;
  }
}

TEST(PlatformTime, WallTimeAgreesWithTime) {
  const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
  const kvplat::WallTime now = kvplat::wall_time();
  EXPECT_GE(now.seconds, before);
  // The upper bound leaves room for a second boundary passing between the two clock reads.
  EXPECT_LE(now.seconds, before + 2);
  EXPECT_GE(now.nanoseconds, 0);
  EXPECT_LT(now.nanoseconds, 1000000000);
}
