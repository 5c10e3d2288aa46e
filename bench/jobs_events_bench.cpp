// kvjobs' event queues against a plain mutex and condition-variable ping-pong: two
// threads bounce one event back and forth, through two context queues (post, wait step,
// take, as a model's send and wait do) or through two flags under one mutex. Goal: the
// queues reach at least half the plain ping-pong's round trips per second. Each runs 5
// times, the two interleaved (the machine is shared); at the end the ratio of the
// medians is printed.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
BENCHMARK(BM_JobsQueuePingPong)->UseRealTime()->Repetitions(5);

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
BENCHMARK(BM_MutexCondvarPingPong)->UseRealTime()->Repetitions(5);

// The console report, and the median rate of each benchmark kept for the ratio.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &run : runs)
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
        medians[run.run_name.function_name] = run.counters.at("items_per_second");
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> medians;
};

}  // namespace

int main(int argc, char **argv) {
  // The repetitions of the two interleaved, unless the command line says otherwise.
  std::vector<char *> args{argv[0], const_cast<char *>("--benchmark_enable_random_interleaving=true")};
  args.insert(args.end(), argv + 1, argv + argc);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const double queues = reporter.medians["BM_JobsQueuePingPong"];
  const double plain = reporter.medians["BM_MutexCondvarPingPong"];
  if (queues > 0 && plain > 0)
    std::printf(
        "kvjobs queues: %.0f round trips/s, plain mutex and condition variable: %.0f, ratio %.2f (goal >= 0.5)\n",
        queues, plain, queues / plain);
  benchmark::Shutdown();
  return 0;
}
