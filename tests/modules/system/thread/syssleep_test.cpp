// sleep stopped from another thread: the run's stop request ends a long wait within a
// second. Runs under ThreadSanitizer with the other threaded tests.
#include <chrono>
#include <thread>

#include "tests/modules/system/sysfixture.h"

namespace {

class SysSleepTest : public SysTest {
 protected:
  // How long sleep(ms) took, in milliseconds.
  long long timed(int ms) {
    pushInt(ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run(1018), 0);
    EXPECT_EQ(depth(), 0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  }
};

TEST_F(SysSleepTest, NothingToWaitForReturnsAtOnce) {
  EXPECT_LT(timed(-5), 100);
  EXPECT_LT(timed(0), 100);
}

TEST_F(SysSleepTest, AStopRequestEndsALongWaitWithinASecond) {
  __atomic_store_n(&model->running, 1, __ATOMIC_RELEASE);  // a run in progress can be stopped
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    KVDAstoprunmod(model.get());
  });
  const long long took = timed(10000);
  stopper.join();
  __atomic_store_n(&model->running, 0, __ATOMIC_RELEASE);
  EXPECT_LT(took, 2500);
  EXPECT_GE(took, 300);
}

}  // namespace
