// The per-thread growable text buffer that token readers use for long tokens.
// One heap block per thread: 8 bytes of capacity, then the text.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/foundation/dyntext.h"

namespace {

constexpr size_t kStep = 2048;
constexpr size_t kCapacityField = sizeof(uint64_t);

// Owns the calling thread's block; frees it when the thread ends.
struct ThreadText {
  char *block = nullptr;
  ~ThreadText() { std::free(block); }
  size_t capacity() const { return block ? static_cast<size_t>(*reinterpret_cast<uint64_t *>(block)) : 0; }
  char *text() const { return block + kCapacityField; }
};

thread_local ThreadText threadText;

// Smallest multiple of kStep holding `need` characters; 0 when that would wrap.
size_t blockSizeFor(size_t need) {
  if (need > SIZE_MAX - kStep - 12) return 0;
  return (need + 12 + kStep - 1) / kStep * kStep;
}

void grow(ThreadText &t, size_t need) {
  size_t size = blockSizeFor(need);
  char *block = size ? static_cast<char *>(std::realloc(t.block, size)) : nullptr;
  if (!block) kverror(nullptr, KVMSG_4_NOT_ENOUGH_MEMORY_FATAL);
  t.block = block;
  *reinterpret_cast<uint64_t *>(block) = size - kCapacityField;
}

}  // namespace

extern "C" {

KAVRI_EXPORT size_t kvgetdyntext(size_t need, char **buf, size_t *cap) {
  ThreadText &t = threadText;
  // The caller's text may already lie in the thread's block (its start, or further in):
  // it is then moved by offset, since growing may move the whole block.
  const bool inside = t.block && *buf >= t.text() && *buf < t.text() + t.capacity();
  const size_t offset = inside ? static_cast<size_t>(*buf - t.text()) : 0;
  const size_t keep = inside ? std::min(*cap, t.capacity() - offset) : *cap;
  if (!inside || offset) need = std::max(need, keep);  // the caller's whole text must fit
  if (!t.block || need >= t.capacity() - 1) grow(t, need);
  if (!inside && keep)
    std::memcpy(t.text(), *buf, keep);
  else if (offset && keep)
    std::memmove(t.text(), t.text() + offset, keep);
  *buf = t.text();
  *cap = t.capacity() - 1;
  return *cap;
}

KAVRI_EXPORT int kvresetdyntext(void) {
  ThreadText &t = threadText;
  if (!t.block) return 0;
  std::free(t.block);
  t.block = nullptr;
  return 1;
}

}  // extern "C"
