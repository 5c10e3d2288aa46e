// kvjobs' event queues against a plain mutex and condition-variable ping-pong: two
// threads bounce one event back and forth, through two context queues (post, wait step,
// take, as a model's send and wait do) or through two flags under one mutex. Goal: the
// queues reach at least half the plain ping-pong's round trips per second.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "jobsqueue.h"

namespace {

// Takes the next event of a queue, waiting in steps as the waits of kvjobs do.
evtfields receive(evtqueue &q) {
  evtfields f{};
  while (!q.take(&f)) q.waitstep(1000);
  return f;
}

void BM_JobsQueuePingPong(benchmark::State &state) {
  evtqueue toecho, back;
  std::thread echo([&] {
    while (true) {
      const evtfields f = receive(toecho);
      if (f.cls == 1) return;  // the end
      back.postlocked(f);
    }
  });
  for (auto _ : state) {
    toecho.postlocked({0, 2, 0, 0, 1.0});
    benchmark::DoNotOptimize(receive(back));
  }
  toecho.postlocked({0, 1, 0, 0, 0.0});
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JobsQueuePingPong)->UseRealTime();

void BM_MutexCondvarPingPong(benchmark::State &state) {
  std::mutex mutex;
  std::condition_variable changed;
  int turn = 0;  // 0: the main thread's, 1: the echo's, 2: the end
  std::thread echo([&] {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
      changed.wait(lock, [&] { return turn != 0; });
      if (turn == 2) return;
      turn = 0;
      changed.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock<std::mutex> lock(mutex);
    turn = 1;
    changed.notify_all();
    changed.wait(lock, [&] { return turn == 0; });
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    turn = 2;
  }
  changed.notify_all();
  echo.join();
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MutexCondvarPingPong)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
