// Tests of kvjobs' timers through their routines on contexts of the test's own: the
// thread posts on time, sleeps while no timer is set and wakes at once for a new one,
// never posts into a context whose run has ended (timers set and cancelled in many
// threads while runs end; run under ThreadSanitizer and AddressSanitizer), and unload
// reports what is left and joins the thread.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "jobsfixture.h"
#include "jobsmod.h"
#include "kvplat_time.h"

namespace {

std::atomic<int> unloadreports{0};

int dispmsg(kvexecctx *, const char *format, ...) {
  if (std::strstr(format, "still active when unloading")) ++unloadreports;
  return 0;
}
// A routine call: the arguments on a stack of its own, the result read back.
struct caller : jobsfixture::fakectx {
  int call(kvdsofctfn fn, jobsctx *c, std::vector<int> args) {
    // The first argument on top.
    for (size_t k = 0; k < args.size(); ++k) stack[args.size() - 1 - k].i = args[k];
    head.stacktop = &stack[args.size() - 1];
    const int status = fn(get(), c);
    return status == 0 ? static_cast<int>(head.stacktop->i) : -1000 - status;
  }
};

class JobsTimer : public ::testing::Test {
 protected:
  void SetUp() override {
    static kvnitable ni{};
    ni.dispmsg = dispmsg;
    ni.getlocaledir = jobsfixture::nolocaledir;
    kvmod_setni(reinterpret_cast<const void *const *>(&ni));
  }
  void TearDown() override {
    timersendrun(&ctx);
    ctx.queue.clear();
  }
  int settimer(int number, int delay, bool repeat) {
    return who.call(jobssettimer3, &ctx, {number, delay, repeat ? 1 : 0});
  }
  int gettimer(int number) { return who.call(jobsgettimer, &ctx, {number}); }

  jobsctx ctx;
  caller who;
};

}  // namespace

TEST_F(JobsTimer, OneShotFiresOnTimeWithItsNumberAndSender) {
  ctx.jobid = 42;
  const int64_t start = kvplat::monotonic_ms();
  ASSERT_EQ(settimer(3, 50, false), 3);
  const int left = gettimer(3);
  EXPECT_GT(left, 0);
  EXPECT_LE(left, 50);
  while (ctx.queue.waitstep(1000) && kvplat::monotonic_ms() - start < 3000) {
  }
  const int64_t elapsed = kvplat::monotonic_ms() - start;
  EXPECT_GE(elapsed, 50);
  EXPECT_LT(elapsed, 1000);
  EXPECT_EQ(gettimer(3), 0);  // fired, its event still queued
  evtfields f{};
  ASSERT_TRUE(ctx.queue.take(&f));
  EXPECT_EQ(f.cls, 32769u);
  EXPECT_EQ(f.value, 3.0);
  EXPECT_EQ(f.fromid, 42);
  EXPECT_EQ(gettimer(3), -1);
}

TEST_F(JobsTimer, IdleThreadWakesAtOnceForANewTimer) {
  // Nothing set: the thread sleeps its long wait; a new timer must not wait for it.
  kvplat::AutoResetEvent pause;
  pause.wait_for(50);
  const int64_t start = kvplat::monotonic_ms();
  ASSERT_EQ(settimer(0, 20, false), 1);
  while (ctx.queue.waitstep(1000) && kvplat::monotonic_ms() - start < 3000) {
  }
  EXPECT_LT(kvplat::monotonic_ms() - start, 1000);
}

TEST_F(JobsTimer, EarlierTimerSetLaterFiresFirst) {
  ASSERT_EQ(settimer(1, 400, false), 1);
  ASSERT_EQ(settimer(2, 30, false), 2);
  while (ctx.queue.waitstep(1000)) {
  }
  evtfields f{};
  ASSERT_TRUE(ctx.queue.take(&f));
  EXPECT_EQ(f.value, 2.0);
  EXPECT_GT(gettimer(1), 0);
}

TEST_F(JobsTimer, RunsEndingWhileTheirTimersFireLeaveNothingBehind) {
  constexpr int kThreads = 6, kRuns = 40;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      caller who;
      for (int run = 0; run < kRuns; ++run) {
        auto *c = new jobsctx;
        c->jobid = t;
        who.call(jobssettimer3, c, {0, 10, 0});
        who.call(jobssettimer3, c, {0, 10 + run % 7, 0});
        who.call(jobssettimer3, c, {0, 100, 1});
        if (run % 3 == 0) who.call(jobscanceltimer, c, {1});
        // Some runs end before their timers fire, some after.
        if (run % 2) c->queue.waitstep(15);
        timersendrun(c);
        // After the end of run nothing reaches the context any more.
        EXPECT_EQ(c->queue.waitstep(30), true);
        c->queue.clear();
        delete c;
      }
    });
  for (auto &th : threads) th.join();
}

TEST_F(JobsTimer, UnloadReportsTheTimersLeftAndEndsTheThread) {
  unloadreports = 0;
  ASSERT_EQ(settimer(0, 100000, false), 1);
  ASSERT_EQ(settimer(0, 100000, true), 2);
  timersunload();
  EXPECT_EQ(unloadreports.load(), 2);
  EXPECT_EQ(gettimer(1), -1);
  // A timer set afterwards starts a new thread.
  ASSERT_EQ(settimer(0, 20, false), 1);
  const int64_t start = kvplat::monotonic_ms();
  while (ctx.queue.waitstep(1000) && kvplat::monotonic_ms() - start < 3000) {
  }
  EXPECT_EQ(gettimer(1), 0);
}
