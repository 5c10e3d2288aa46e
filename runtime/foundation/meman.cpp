// Memory managers: arenas of chunks from the C heap, blocks cut by a moving free
// position, exact-size recycling, release back to a mark or as a whole.
// Not thread-safe: every manager's owner serialises its use.
// In sanitizer builds every byte no block owns is poisoned: free space, recycled
// blocks and the rounding tail of a block (see poison.h).
#include "runtime/foundation/meman.h"

#include <algorithm>
#include <cassert>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/foundation/poison.h"

namespace {

constexpr uint64_t kMinChunk = 4096;
constexpr uint64_t kHeader = sizeof(kvmemchunk);
constexpr int kSmallClasses = 10;
constexpr uint64_t kSmallLimit = 8 * kSmallClasses;  // blocks below this go to the lists
constexpr uint64_t kTableSize = sizeof(void *) * kSmallClasses;
static_assert(kHeader == 32);

// Lists of a manager that does not recycle: always empty, never written.
void *emptySmallLists[kSmallClasses];

// A recycled block of kSmallLimit bytes or more, while it waits in the ring.
struct RingNode {
  uint64_t length;
  RingNode *below;  // next recycled block of the same length
  RingNode *prev;   // neighbouring size nodes
  RingNode *next;
};
static_assert(sizeof(RingNode) <= kSmallLimit);

bool recycles(const kvmeman *mm) { return (mm->flags & KVMEM_RECYCLE) != 0; }
bool rounds(const kvmeman *mm) { return (mm->flags & KVMEM_ROUND) != 0; }

char *dataStart(const kvmemchunk *c) { return reinterpret_cast<char *>(const_cast<kvmemchunk *>(c)) + kHeader; }

// Start of the first chunk's contents, after the free-list table of a recycling manager.
char *contentsStart(const kvmeman *mm, const kvmemchunk *c) {
  return dataStart(c) + (c == mm->first && recycles(mm) ? kTableSize : 0);
}

// Rounds up to 8; false when that would wrap.
bool roundUp8(uint64_t &length) {
  if (length > UINT64_MAX - 7) return false;
  length = (length + 7) & ~uint64_t{7};
  return true;
}

void *exhausted(int flags) {
  if (flags & KVALLOC_QUIET) return nullptr;
  kverror(nullptr, KVMSG_4_NOT_ENOUGH_MEMORY_FATAL);
  std::abort();  // not reached: the fatal message ends the process
}

// A chunk of `size` bytes (header included), or null when the heap refuses it.
kvmemchunk *newChunk(uint64_t size) {
  if (size > SIZE_MAX) return nullptr;
  auto *c = static_cast<kvmemchunk *>(std::malloc(static_cast<size_t>(size)));
  if (!c) return nullptr;
  c->prev = c->next = nullptr;
  c->freepos = dataStart(c);
  c->end = reinterpret_cast<char *>(c) + size;
  kvpoison(c->freepos, static_cast<size_t>(c->end - c->freepos));
  return c;
}

// Chunk size that holds a block of `length` (false when the sum would wrap).
bool chunkSizeFor(const kvmeman *mm, uint64_t length, uint64_t &size) {
  if (length > UINT64_MAX - kHeader) return false;
  size = std::max(length + kHeader, mm->chunksize);
  return true;
}

void appendChunk(kvmeman *mm, kvmemchunk *c) {
  c->prev = mm->current;
  if (mm->current)
    mm->current->next = c;
  else
    mm->first = c;
  mm->current = c;
}

void makeEmpty(kvmeman *mm) {
  mm->first = mm->current = nullptr;
  mm->smallfree = nullptr;
  mm->ring = nullptr;
}

// The first chunk of a manager that holds none, for a first block of `length` bytes.
// A recycling manager's opens with the free-list table.
bool makeFirstChunk(kvmeman *mm, uint64_t length) {
  kvmemchunk *c;
  if (!recycles(mm)) {
    uint64_t size;
    if (!chunkSizeFor(mm, length, size) || !(c = newChunk(size))) return false;
    mm->smallfree = emptySmallLists;
  } else {
    // Room for the block only when it leaves at least one byte free.
    bool blockFits = length < mm->chunksize - kHeader - kTableSize;
    if (!(c = newChunk(blockFits ? mm->chunksize : kHeader + kTableSize))) return false;
    mm->smallfree = reinterpret_cast<void **>(dataStart(c));
    kvunpoison(mm->smallfree, kTableSize);
    std::memset(mm->smallfree, 0, kTableSize);
    c->freepos += kTableSize;
  }
  appendChunk(mm, c);
  return true;
}

// The free lists and the ring keep their links inside recycled (poisoned) blocks,
// so the functions that follow or write them are not checked by the sanitizer.
KV_UNPOISONED_ACCESS void *takeSmall(kvmeman *mm, uint64_t length) {
  void **head = &mm->smallfree[length / 8];
  void *block = *head;
  if (block) *head = *static_cast<void **>(block);
  return block;
}

KV_UNPOISONED_ACCESS void pushSmall(kvmeman *mm, void *block, uint64_t length) {
  void **head = &mm->smallfree[length / 8];
  *static_cast<void **>(block) = *head;
  *head = block;
}

// Replaces `node` in the ring by `by` (a block of the same length), or removes it.
KV_UNPOISONED_ACCESS void ringReplace(kvmeman *mm, RingNode *node, RingNode *by) {
  bool alone = node->next == node;
  if (by) {
    by->prev = alone ? by : node->prev;
    by->next = alone ? by : node->next;
    if (!alone) node->prev->next = node->next->prev = by;
    mm->ring = by;
    return;
  }
  if (alone) {
    mm->ring = nullptr;
    return;
  }
  node->prev->next = node->next;
  node->next->prev = node->prev;
  mm->ring = node->next;
}

KV_UNPOISONED_ACCESS RingNode *ringFind(const kvmeman *mm, uint64_t length) {
  auto *head = static_cast<RingNode *>(mm->ring);
  if (!head) return nullptr;
  RingNode *n = head;
  do {
    if (n->length == length) return n;
    n = n->next;
  } while (n != head);
  return nullptr;
}

KV_UNPOISONED_ACCESS void *takeFromRing(kvmeman *mm, uint64_t length) {
  RingNode *n = ringFind(mm, length);
  if (n) ringReplace(mm, n, n->below);
  return n;
}

KV_UNPOISONED_ACCESS void pushRing(kvmeman *mm, void *block, uint64_t length) {
  auto *b = static_cast<RingNode *>(block);
  b->length = length;
  RingNode *same = ringFind(mm, length);
  b->below = same;
  if (same) {
    ringReplace(mm, same, b);
    return;
  }
  auto *head = static_cast<RingNode *>(mm->ring);
  if (!head) {
    b->prev = b->next = b;
  } else {  // in front of the head, so a search meets it first
    b->prev = head->prev;
    b->next = head;
    head->prev->next = b;
    head->prev = b;
  }
  mm->ring = b;
}

// Cuts the block at the current free position, or in a new chunk.
void *cutBlock(kvmeman *mm, uint64_t length) {
  kvmemchunk *c = mm->current;
  assert(!rounds(mm) || (reinterpret_cast<uintptr_t>(c->freepos) & 7) == 0);
  if (length < static_cast<uint64_t>(c->end - c->freepos)) {
    char *block = c->freepos;
    c->freepos += length;
    return block;
  }
  uint64_t size;
  if (!chunkSizeFor(mm, length, size) || !(c = newChunk(size))) return nullptr;
  appendChunk(mm, c);
  c->freepos += length;
  return dataStart(c);
}

void freeChunksAfter(kvmeman *mm, kvmemchunk *keep) {
  for (kvmemchunk *c = mm->current; c != keep;) {
    kvmemchunk *prev = c->prev;
    std::free(c);
    c = prev;
  }
  mm->current = keep;
  if (keep) keep->next = nullptr;
}

kvmemchunk *chunkHolding(const kvmeman *mm, const char *address) {
  for (kvmemchunk *c = mm->current; c; c = c->prev)
    if (dataStart(c) <= address && address <= c->end) return c;
  return nullptr;
}

// Unlinks and frees a chunk anywhere in the chain.
void dropChunk(kvmeman *mm, kvmemchunk *c) {
  if (c->prev)
    c->prev->next = c->next;
  else
    mm->first = c->next;
  if (c->next)
    c->next->prev = c->prev;
  else
    mm->current = c->prev;
  std::free(c);
  if (!mm->first) makeEmpty(mm);
}

}  // namespace

extern "C" {

KAVRI_EXPORT void kvinitmeman(kvmeman *mm, uint64_t chunksize, int kind) {
  static constexpr uint64_t kindFlags[] = {0, KVMEM_ROUND | KVMEM_RECYCLE, KVMEM_ROUND | KVMEM_RECYCLE, KVMEM_ROUND};
  *mm = kvmeman{};
  if (kind < 0 || kind > 3) {
    kverror(nullptr, KVMSG_1_INTERNAL_ERROR_FATAL, "initmem", "wrong manager type");
    return;
  }
  if (chunksize < kMinChunk)
    chunksize = kMinChunk;
  else if (!roundUp8(chunksize))
    chunksize = UINT64_MAX & ~uint64_t{7};
  mm->chunksize = chunksize;
  mm->flags = kindFlags[kind];
}

KAVRI_EXPORT void *kvallocmem(kvmeman *mm, uint64_t length, int flags) {
  const uint64_t asked = length;  // the rounding tail stays poisoned
  if (length == 0) length = 8;
  if (rounds(mm) && !roundUp8(length)) return exhausted(flags);
  void *block = nullptr;
  if (!mm->first) {
    if (!makeFirstChunk(mm, length)) return exhausted(flags);
    if (!recycles(mm)) {  // the block is the start of the new chunk
      block = mm->current->freepos;
      mm->current->freepos += length;
    }
  } else if (length < kSmallLimit) {
    block = takeSmall(mm, length);
  } else if (length < mm->chunksize && mm->ring) {
    block = takeFromRing(mm, length);
  }
  if (!block && !(block = cutBlock(mm, length))) return exhausted(flags);
  kvunpoison(block, static_cast<size_t>(length));
  if (flags & KVALLOC_ZERO) std::memset(block, 0, static_cast<size_t>(length));
  kvpoison(static_cast<char *>(block) + asked, static_cast<size_t>(length - asked));
  return block;
}

KAVRI_EXPORT void kvrecyclemem(kvmeman *mm, void *block, uint64_t length) {
  if (length == 0)
    length = 8;
  else
    kvcheckowned(block);  // a block of length 0 owns no byte
  if (rounds(mm) && !roundUp8(length)) return;
  auto *start = static_cast<char *>(block);
  kvmemchunk *c = mm->current;
  assert(c);
  if (start + length == c->freepos) {
    kvpoison(start, static_cast<size_t>(length));
    c->freepos = start;
    if (start == dataStart(c)) dropChunk(mm, c);
    return;
  }
  if (length >= mm->chunksize) {  // alone in its own chunk, just behind the header
    auto *own = reinterpret_cast<kvmemchunk *>(start - kHeader);
    assert(own->end == start + length);  // recycled with the length it was allocated with
    dropChunk(mm, own);
    return;
  }
  if (length < kSmallLimit) {
    if (recycles(mm)) pushSmall(mm, block, length);
  } else if (recycles(mm)) {
    pushRing(mm, block, length);
  }
  // Nobody owns it now; without recycling it stays cut until the manager is released.
  kvpoison(block, static_cast<size_t>(length));
}

KAVRI_EXPORT void kvfreemem(kvmeman *mm, void *address) {
  auto *mark = static_cast<char *>(address);
  // Find the chunk before freeing anything, so a bad address leaves the manager whole.
  kvmemchunk *c = chunkHolding(mm, mark);
  if (!c) {
    kverror(nullptr, KVMSG_1_INTERNAL_ERROR_FATAL, "freemem", "address not found");
    return;
  }
  freeChunksAfter(mm, c);
  if (mark == dataStart(c)) {
    kvmemchunk *prev = c->prev;
    std::free(c);
    if (!prev) {
      makeEmpty(mm);
      return;
    }
    mm->current = prev;
    prev->next = nullptr;
  } else {
    assert(mark <= c->freepos);
    c->freepos = mark;
    kvpoison(mark, static_cast<size_t>(c->end - mark));
  }
  if (recycles(mm)) {  // recycled blocks are forgotten, also those below the mark
    std::memset(mm->smallfree, 0, kTableSize);
    mm->ring = nullptr;
  }
}

KAVRI_EXPORT void kvclearmeman(kvmeman *mm) {
  // kvfreemem at the first chunk's start, without its search for the chunk holding the
  // mark: a walk over every chunk of a large arena.
  if (!mm->first) return;
  freeChunksAfter(mm, nullptr);
  makeEmpty(mm);
}

KAVRI_EXPORT void *kvchgmeman(kvmeman *to, kvmeman *from, void *block, uint64_t length) {
  const uint64_t asked = length;
  if (rounds(from)) roundUp8(length);
  auto *moved = static_cast<char *>(kvallocmem(to, length, 0));
  std::memcpy(moved, block, static_cast<size_t>(asked));
  // The old block's rounding tail may be poisoned: it moves as it lies, unchecked.
  kvcopyunchecked(moved + asked, static_cast<char *>(block) + asked, static_cast<size_t>(length - asked));
  kvrecyclemem(from, block, length);
  return moved;
}

KAVRI_EXPORT uint64_t kvsizememan(const kvmeman *mm) {
  uint64_t used = 0;
  for (const kvmemchunk *c = mm->first; c; c = c->next)
    used += static_cast<uint64_t>(c->freepos - contentsStart(mm, c));
  return used;
}

KAVRI_EXPORT void *kvnextmemblk(kvmeman *mm, uint64_t *left) {
  kvmemchunk *c = mm->current;
  if (left) *left = c ? static_cast<uint64_t>(c->end - c->freepos) : 0;
  return c ? c->freepos : nullptr;
}

KAVRI_EXPORT uint64_t kvcopymeman(kvexecctx *, const kvmeman *mm, void *dest, uint64_t maxlen) {
  struct Copy {
    char *to;
    uint64_t room;
    uint64_t copied;
  } copy{static_cast<char *>(dest), maxlen, 0};
  kvmemforeachseg(
      mm,
      [](void *cookie, const char *data, size_t length) {
        auto *cp = static_cast<Copy *>(cookie);
        size_t n = static_cast<size_t>(std::min<uint64_t>(length, cp->room));
        std::memcpy(cp->to + cp->copied, data, n);
        cp->copied += n;
        cp->room -= n;
        return cp->room > 0;
      },
      &copy);
  return copy.copied;
}

KAVRI_EXPORT int kvdumpmeman(kvexecctx *ctx, const kvmeman *mm) {
  if (!mm->first) {
    kverror(ctx, KVMSG_1_INTERNAL_ERROR_FATAL, "dumpmeman", "Trying to save an empty memory block");
    return -1;
  }
  bool written = kvmemforeachseg(
      mm,
      [](void *cookie, const char *data, size_t length) {
        auto *out = static_cast<kvexecctx *>(cookie);
        for (size_t done = 0; done < length;) {  // kvwrite_bytes takes int lengths
          int step = static_cast<int>(std::min<size_t>(length - done, INT_MAX));
          if (kvwrite_bytes(out, data + done, step) != 0) return false;
          done += static_cast<size_t>(step);
        }
        return true;
      },
      ctx);
  return written ? 0 : -1;
}

KAVRI_EXPORT uint64_t kvemoffset(const kvmeman *mm, const void *address) {
  assert(mm->current);
  return static_cast<uint64_t>(static_cast<const char *>(address) - dataStart(mm->current));
}

}  // extern "C"

void *kvgrowmem(kvmeman *mm, void *block, uint64_t length, uint64_t newlength) {
  assert(newlength >= length && length > 0);
  uint64_t have = length, want = newlength;
  if (rounds(mm) && (!roundUp8(have) || !roundUp8(want))) return exhausted(0);
  if (have < mm->chunksize || want < mm->chunksize) {
    void *moved = kvallocmem(mm, newlength, 0);
    std::memcpy(moved, block, static_cast<size_t>(length));
    kvrecyclemem(mm, block, length);
    return moved;
  }
  // Alone in its own chunk, just behind the header (see kvrecyclemem): the chunk grows,
  // where it lies when the heap can, and keeps its place in the chain.
  auto *own = reinterpret_cast<kvmemchunk *>(static_cast<char *>(block) - kHeader);
  assert(own->end == static_cast<char *>(block) + have);
  if (want > SIZE_MAX - kHeader) return exhausted(0);
  auto *c = static_cast<kvmemchunk *>(std::realloc(own, static_cast<size_t>(want + kHeader)));
  if (!c) return exhausted(0);
  if (c->prev)
    c->prev->next = c;
  else
    mm->first = c;
  if (c->next)
    c->next->prev = c;
  else
    mm->current = c;
  char *grown = dataStart(c);
  c->end = c->freepos = grown + want;
  kvunpoison(grown, static_cast<size_t>(newlength));
  kvpoison(grown + newlength, static_cast<size_t>(want - newlength));
  return grown;
}

bool kvmemforeachseg(const kvmeman *mm, bool (*visit)(void *cookie, const char *data, size_t length), void *cookie) {
  std::vector<char> copy;  // sanitizer builds: the contents hold poisoned bytes
  for (const kvmemchunk *c = mm->first; c; c = c->next) {
    const char *start = contentsStart(mm, c);
    auto length = static_cast<size_t>(c->freepos - start);
    if (kvpoisoning) {
      copy.resize(length);
      kvcopyunchecked(copy.data(), start, length);
      start = copy.data();
    }
    if (!visit(cookie, start, length)) return false;
  }
  return true;
}
