// Tests of the native stack room check: the bounds of the main thread and of a started
// thread with a small stack, where deep recursion is stopped by the check.
#include "platform/kvplat_stack.h"

#include <gtest/gtest.h>
#include <pthread.h>

namespace {

// Recurses until the room check fails; returns the depth reached. The frame is kept
// alive across the call (no tail call) by reading it afterwards.
__attribute__((noinline)) int deepest(const char *low, int depth) {
  volatile char pad[512];
  pad[0] = 1;
  if (!kvplat::stackroom(low, 4096)) return depth;
  int reached = deepest(low, depth + 1);
  return reached + pad[0] - 1;
}

TEST(Stack, TheMainThreadHasRoomAndItsLimitIsBelowTheFrame) {
  const char *low = kvplat::stacklow(64 * 1024);
  EXPECT_GT(reinterpret_cast<uintptr_t>(low), 1u);
  EXPECT_TRUE(kvplat::stackroom(low, 4096));
}

TEST(Stack, DeepRecursionOnASmallThreadStopsBeforeTheEnd) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t t;
  int depth = 0;
  auto body = [](void *arg) -> void * {
    *static_cast<int *>(arg) = deepest(kvplat::stacklow(16 * 1024), 0);
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&t, &attr, body, &depth), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
  EXPECT_GT(depth, 10);
  EXPECT_LT(depth, 512);
}

TEST(Stack, AnUnknownLimitAlwaysLeavesRoom) {
  EXPECT_TRUE(kvplat::stackroom(reinterpret_cast<const char *>(1), 4096));
  EXPECT_EQ(kvplat::stacklow(SIZE_MAX), reinterpret_cast<const char *>(1));
}

}  // namespace
