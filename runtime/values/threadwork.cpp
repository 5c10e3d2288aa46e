/* How many threads the writers of large files format on, and pieces of work shared
 * among threads. */
#include "runtime/values/threadwork.h"

#include <algorithm>
#include <atomic>
#include <mutex>

namespace {

std::atomic<int> configured_workers{-1};

// Pieces each worker should have at least: fewer are written sooner by the caller alone
// than threads are started for them.
constexpr size_t kPiecesPerWorker = 4;

}  // namespace

void kvsetpieceworkers(int n) { configured_workers.store(std::min(n, kvmaxpieceworkers)); }

size_t kvpieceworkers(size_t npieces) {
  int n = configured_workers.load();
  if (n < 0) n = std::min(static_cast<int>(std::thread::hardware_concurrency()) - 1, kvmaxpieceworkers);
  const size_t shared = npieces / kPiecesPerWorker;
  return std::min(static_cast<size_t>(std::max(n, 0)), shared);
}

void kvsharepieces(size_t n, size_t workers, const std::function<void(size_t piece, size_t worker)> &work) {
  std::atomic<size_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  const auto take_pieces = [&](size_t worker) {
    try {
      for (size_t i; (i = next.fetch_add(1)) < n;) work(i, worker);
    } catch (...) {
      next.store(n);
      std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> threads;
  for (size_t k = 1; k <= workers; k++) try {
      threads.emplace_back(take_pieces, k);
    } catch (const std::system_error &) {
      break;  // those that started and the caller take every piece
    }
  take_pieces(0);
  for (std::thread &t : threads) t.join();
  if (failure) std::rethrow_exception(failure);
}
