// Tests of kvjobs' event pool and queues: FIFO order, moving an event to the head,
// recycling of nodes, the one-second wait step, and posts from several threads against
// one taker (run under ThreadSanitizer by the `thread` pass).
#include "jobsqueue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kvplat_time.h"

namespace {

evtfields event(uint32_t cls, double value = 0) { return {0, cls, 0, 0, value}; }

std::vector<uint32_t> classes(evtqueue &q) {
  std::vector<uint32_t> out;
  std::lock_guard<jobslock> guard(q.lock);
  for (evtnode *n = q.head; n; n = n->next) out.push_back(n->cls);
  return out;
}

}  // namespace

TEST(JobsQueue, EventsLeaveInTheOrderTheyCame) {
  evtqueue q;
  for (uint32_t c : {5u, 3u, 9u}) ASSERT_TRUE(q.postlocked(event(c, c * 1.5)));
  evtfields f{};
  ASSERT_TRUE(q.take(&f));
  EXPECT_EQ(f.cls, 5u);
  EXPECT_EQ(f.value, 7.5);
  EXPECT_EQ(classes(q), (std::vector<uint32_t>{3, 9}));
  q.clear();
  EXPECT_FALSE(q.take(&f));
}

TEST(JobsQueue, MovingToTheHeadKeepsTheOthersInOrder) {
  evtqueue q;
  for (uint32_t c : {1u, 2u, 3u}) q.postlocked(event(c));
  {
    std::lock_guard<jobslock> guard(q.lock);
    q.movetohead(q.head->next);  // the last one: the tail moves back
  }
  EXPECT_EQ(classes(q), (std::vector<uint32_t>{3, 1, 2}));
  q.postlocked(event(4));  // appended after the new tail
  EXPECT_EQ(classes(q), (std::vector<uint32_t>{3, 1, 2, 4}));
  q.clear();
}

TEST(JobsPool, NodesAreRecycledAndComeBackCleared) {
  const int before = evtpool_inuse();
  evtnode *a = evtpool_take();
  ASSERT_NE(a, nullptr);
  a->cls = 77;
  a->value = 1.5;
  EXPECT_EQ(evtpool_inuse(), before + 1);
  evtpool_give(a);
  evtnode *b = evtpool_take();
  EXPECT_EQ(b, a);  // the free list gives the last node back first
  EXPECT_EQ(b->cls, 0u);
  EXPECT_EQ(b->value, 0.0);
  evtpool_give(b);
  // More than one block's worth: every node returns.
  std::vector<evtnode *> many;
  for (int i = 0; i < 120; ++i) many.push_back(evtpool_take());
  for (evtnode *n : many) evtpool_give(n);
  EXPECT_EQ(evtpool_inuse(), before);
}

TEST(JobsQueue, WaitStepReportsAnEmptyQueueAfterItsTime) {
  evtqueue q;
  const int64_t start = kvplat::monotonic_ms();
  EXPECT_TRUE(q.waitstep(100));
  EXPECT_GE(kvplat::monotonic_ms() - start, 100);
  q.postlocked(event(2));
  EXPECT_FALSE(q.waitstep(100));  // not empty: no wait
  q.clear();
}

TEST(JobsQueue, WaitStepWakesOnAPostFromAnotherThread) {
  evtqueue q;
  std::thread poster([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    q.postlocked(event(2));
  });
  const int64_t start = kvplat::monotonic_ms();
  while (q.waitstep(5000)) {
  }
  EXPECT_LT(kvplat::monotonic_ms() - start, 4000);
  poster.join();
  q.clear();
}

// Several threads post while one takes: every event arrives once, each poster's events
// in the order it posted them, and every node goes back to the pool.
TEST(JobsQueue, RacingPostersLoseNothing) {
  constexpr int kPosters = 4;
  constexpr int kEach = 2000;
  const int before = evtpool_inuse();
  evtqueue q;
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; ++p)
    posters.emplace_back([&, p] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(q.postlocked({p, 2, 0, 0, static_cast<double>(i)}));
    });
  std::vector<int> next(kPosters, 0);
  for (int taken = 0; taken < kPosters * kEach;) {
    evtfields f{};
    if (!q.take(&f)) {
      q.waitstep(1000);
      continue;
    }
    ASSERT_EQ(f.value, next[f.fromid]) << "poster " << f.fromid;
    ++next[f.fromid];
    ++taken;
  }
  for (std::thread &t : posters) t.join();
  EXPECT_EQ(evtpool_inuse(), before);
}
