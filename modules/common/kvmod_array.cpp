// Growable arrays of plain records: a heap block while small, a mapping of its own from
// 4 MB on (see kvmod_array.h).
#include "kvmod_array.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr std::size_t kMappedFrom = std::size_t{1} << 22;  // bytes

bool mapped(std::size_t bytes) { return bytes >= kMappedFrom; }

}  // namespace

void *kvmod_resizearray(void *p, std::size_t from, std::size_t to) {
  if (to == 0) {
    kvmod_freearray(p, from);
    return nullptr;
  }
  if (p && mapped(from) && mapped(to)) {
    void *q = ::mremap(p, from, to, MREMAP_MAYMOVE);
    return q == MAP_FAILED ? nullptr : q;
  }
  if (!mapped(from) && !mapped(to)) return std::realloc(p, to);
  void *q =
      mapped(to) ? ::mmap(nullptr, to, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : std::malloc(to);
  if (q == MAP_FAILED || !q) return nullptr;
  if (p) std::memcpy(q, p, from < to ? from : to);
  kvmod_freearray(p, from);
  return q;
}

void kvmod_freearray(void *p, std::size_t bytes) {
  if (!p) return;
  if (mapped(bytes))
    ::munmap(p, bytes);
  else
    std::free(p);
}
