// Tests of the platform's thread helpers: per-thread slots and auto-reset events, the
// events also between threads (labelled `thread`: run under ThreadSanitizer).
#include "platform/kvplat_thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/kvplat_time.h"

TEST(PlatformThreadSlot, EachThreadSeesItsOwnValue) {
  kvplat::ThreadSlot slot;
  ASSERT_TRUE(slot.create(nullptr));
  int mine = 1, theirs = 2;
  slot.set(&mine);
  void *seen = &mine;
  std::thread other([&] {
    seen = slot.get();
    slot.set(&theirs);
  });
  other.join();
  EXPECT_EQ(seen, nullptr);
  EXPECT_EQ(slot.get(), &mine);
  slot.destroy();
}

TEST(PlatformAutoResetEvent, SignalBeforeWaitIsKeptForOneWait) {
  kvplat::AutoResetEvent event;
  event.set();
  EXPECT_TRUE(event.wait_for(0));
  EXPECT_FALSE(event.wait_for(0));  // taken by the first wait
}

TEST(PlatformAutoResetEvent, ResetDropsTheSignal) {
  kvplat::AutoResetEvent event;
  event.set();
  event.reset();
  EXPECT_FALSE(event.wait_for(0));
}

TEST(PlatformAutoResetEvent, TimedWaitEndsAfterItsTime) {
  kvplat::AutoResetEvent event;
  const std::int64_t start = kvplat::monotonic_ms();
  EXPECT_FALSE(event.wait_for(50));
  EXPECT_GE(kvplat::monotonic_ms() - start, 50);
}

// Every signal given by a setter reaches a waiter that counts it: none is lost between a
// set and the next wait (the waiter acknowledges each one before the next set).
TEST(PlatformAutoResetEvent, PingPongBetweenThreadsLosesNoSignal) {
  kvplat::AutoResetEvent ping, pong;
  constexpr int kRounds = 2000;
  std::atomic<int> received{0};
  std::thread waiter([&] {
    for (int i = 0; i < kRounds; ++i) {
      ping.wait();
      received.fetch_add(1);
      pong.set();
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    ping.set();
    ASSERT_TRUE(pong.wait_for(10000));
  }
  waiter.join();
  EXPECT_EQ(received.load(), kRounds);
}
