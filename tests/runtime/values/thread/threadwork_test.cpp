// The piece writer: pieces formatted on workers reach the writer once each and in order,
// no more than its window ahead of the one written, and a failure on either side ends
// the run on the caller's thread without a hang.
#include "runtime/values/threadwork.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// A buffer that knows the piece it holds.
struct Text {
  std::string s;
  void clear() { s.clear(); }
};

struct Counts {
  std::atomic<int> formatted{0}, written{0}, most_ahead{0};
};

// Formats piece i as its number, spinning longer on some so that workers finish out of
// order; notes how far formatting ran ahead of writing.
void format_piece(size_t i, Text &text, Counts &counts) {
  if (i % 7 == 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
  text.s = std::to_string(i);
  const int ahead = ++counts.formatted - counts.written;
  int seen = counts.most_ahead;
  while (ahead > seen && !counts.most_ahead.compare_exchange_weak(seen, ahead)) {
  }
}

}  // namespace

TEST(PieceWriter, WritesEveryPieceOnceInOrderWithinItsWindow) {
  for (size_t workers : {0, 1, 3, 4})
    for (size_t n : {0, 1, 2, 9, 500}) {
      Counts counts;
      std::vector<std::string> got;
      kvpiecewriter<Text> writer(workers, [] { return Text(); });
      writer.run(
          n, [&](size_t i, Text &t, size_t) { format_piece(i, t, counts); },
          [&](const Text &t) {
            got.push_back(t.s);
            counts.written++;
          });
      ASSERT_EQ(got.size(), n) << workers << " workers";
      for (size_t i = 0; i < n; i++) ASSERT_EQ(got[i], std::to_string(i)) << workers << " workers";
      EXPECT_EQ(counts.formatted, int(n));
      EXPECT_LE(counts.most_ahead, int(workers ? 2 * workers : 1)) << workers << " workers, " << n << " pieces";
    }
}

TEST(PieceWriter, WorkersAheadOfASlowWriterSleepAndAreWokenAgain) {
  // Writing slower than formatting: the workers find no free slot and sleep, and the
  // writer wakes them as it runs short of pieces; some formats are slow too, so that the
  // writer also waits for them.
  for (size_t workers : {1, 2, 8}) {
    Counts counts;
    std::vector<std::string> got;
    kvpiecewriter<Text> writer(workers, [] { return Text(); });
    writer.run(
        400, [&](size_t i, Text &t, size_t) { format_piece(i, t, counts); },
        [&](const Text &t) {
          if (got.size() % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
          got.push_back(t.s);
          counts.written++;
        });
    ASSERT_EQ(got.size(), 400u) << workers << " workers";
    for (size_t i = 0; i < got.size(); i++) ASSERT_EQ(got[i], std::to_string(i)) << workers << " workers";
    EXPECT_LE(counts.most_ahead, int(2 * workers)) << workers << " workers";
  }
}

TEST(PieceWriter, WorkerIndicesNameTheWorkers) {
  std::atomic<size_t> highest{0};
  kvpiecewriter<Text> writer(3, [] { return Text(); });
  writer.run(
      200,
      [&](size_t, Text &, size_t worker) {
        size_t seen = highest;
        while (worker > seen && !highest.compare_exchange_weak(seen, worker)) {
        }
      },
      [](const Text &) {});
  EXPECT_LT(highest, 3u);
}

TEST(PieceWriter, AFailedFormatEndsTheRunOnTheCallersThread) {
  for (size_t workers : {0, 2, 4}) {
    std::vector<std::string> got;
    kvpiecewriter<Text> writer(workers, [] { return Text(); });
    EXPECT_THROW(writer.run(
                     100,
                     [&](size_t i, Text &t, size_t) {
                       if (i == 40) throw std::runtime_error("no room");
                       t.s = std::to_string(i);
                     },
                     [&](const Text &t) { got.push_back(t.s); }),
                 std::runtime_error)
        << workers << " workers";
    ASSERT_LE(got.size(), 40u);
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i], std::to_string(i));
  }
}

TEST(PieceWriter, AFailedWriteStopsTheWorkers) {
  std::atomic<int> formatted{0};
  kvpiecewriter<Text> writer(4, [] { return Text(); });
  int writes = 0;
  EXPECT_THROW(writer.run(
                   1000, [&](size_t, Text &, size_t) { formatted++; },
                   [&](const Text &) {
                     if (++writes == 5) throw std::runtime_error("disk full");
                   }),
               std::runtime_error);
  EXPECT_LE(formatted, 5 + 8);  // at most the window beyond the failed write
  // The writer runs again afterwards.
  int again = 0;
  writer.run(
      20, [](size_t, Text &, size_t) {}, [&](const Text &) { again++; });
  EXPECT_EQ(again, 20);
}

TEST(PieceWriter, WorkersOnlyForEnoughPieces) {
  kvsetpieceworkers(3);
  EXPECT_EQ(kvpieceworkers(0), 0u);
  EXPECT_EQ(kvpieceworkers(7), 1u);
  EXPECT_EQ(kvpieceworkers(8), 2u);
  EXPECT_EQ(kvpieceworkers(1000), 3u);
  kvsetpieceworkers(0);
  EXPECT_EQ(kvpieceworkers(1000), 0u);
  kvsetpieceworkers(100);
  EXPECT_EQ(kvpieceworkers(1000), size_t(kvmaxpieceworkers));
  kvsetpieceworkers(-1);
  EXPECT_LE(kvpieceworkers(1000), size_t(kvmaxpieceworkers));
}
