/* How many threads the writers of large files format on. */
#include "runtime/values/pieces.h"

#include <algorithm>
#include <atomic>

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
