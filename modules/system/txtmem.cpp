// Text memory of a run: one array of 8-byte words holding the chunks of every text of 8
// bytes or more. Chunks are placed at the end without a search; holes left by released
// chunks are reclaimed by compaction. A chunk that must move to grow takes spare words
// with it, so that a text grown again and again (`t += text(i)`) is copied only now and then.
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "sysmod.h"

namespace {

constexpr int64_t kMaxWords = 2147483647;
constexpr int kStepSmall = 2048;
constexpr int kStepLarge = 8192;

uint32_t *&ownerof(systextmem &m, int k) { return reinterpret_cast<uint32_t *&>(m.words[k]); }
// The size is the low half of word k + 1; the text's first 4 bytes share the word.
void setsize(systextmem &m, int k, int w) {
  m.words[k + 1] = (m.words[k + 1] & 0xffffffff00000000u) | static_cast<uint32_t>(w);
}
void putfree(systextmem &m, int k, int w) {
  m.words[k] = 0;
  setsize(m, k, w);
}
int64_t roundup(int64_t n, int64_t step) { return (n + step - 1) / step * step; }

// The counts kept between calls: the chunks fill `used` words of the array, `free` of them
// in free chunks, and `lowfree` names a chunk below `used` exactly when there are some.
[[maybe_unused]] bool counted(const systextmem &m) {
  return m.used >= 0 && m.used <= m.capacity && m.free >= 0 && m.free <= m.used &&
         (m.free == 0) == (m.lowfree == kNoChunk) && (m.free == 0 || m.lowfree < m.used);
}

// Lowers the lowest free chunk to k. `lowfree` is always a chunk boundary at or below
// every free chunk, so a compaction that starts there sees all of them.
void notefree(systextmem &m, int k, int w) {
  assert(k >= 0 && w > 0 && k + w <= m.used);
  m.free += w;
  if (k < m.lowfree) m.lowfree = k;
}

bool resizearray(systextmem &m, int64_t words) {
  void *grown = std::realloc(m.words, static_cast<size_t>(words) * 8);
  if (!grown) return false;
  m.words = static_cast<uint64_t *>(grown);
  m.capacity = static_cast<int>(words);
  return true;
}

bool grow(systextmem &m, int64_t w) {
  const int64_t room = m.capacity - m.used;
  int64_t step = m.capacity < kStepLarge ? kStepSmall : kStepLarge;
  if (room + step < w) step = roundup(w - room, kStepSmall);
  const int64_t target = static_cast<int64_t>(m.capacity) + step;
  return target < kMaxWords && resizearray(m, target);
}

// Places a chunk of exactly w words at the end (compacting or growing first).
int place(kvexecctx *ctx, syscontext *c, int64_t w, uint32_t *owner) {
  systextmem &m = c->tm;
  if (m.free > 0 && !(m.used / m.free > 3 && m.capacity - m.used >= w)) textmemcompact(ctx, c);
  if (m.capacity - m.used < w && !grow(m, w)) {
    sysmsg(ctx, "SYSTEM: Out of memory error.\n");
    return -1;
  }
  assert(m.capacity - m.used >= w);
  const int k = m.used;
  ownerof(m, k) = owner;
  setsize(m, k, static_cast<int>(w));
  m.used += static_cast<int>(w);
  *owner = static_cast<uint32_t>(k);
  assert(counted(m));
  return k;
}

// Merges the free chunks right after chunk k into one; its size, 0 when there is none
// (a merged run that reaches the end is given back to the tail instead).
int mergefollowing(systextmem &m, int k) {
  const int start = k + chunksize(m, k);
  int j = start;
  while (j < m.used && ownerof(m, j) == nullptr) j += chunksize(m, j);
  const int merged = j - start;
  if (merged == 0) return 0;
  if (j == m.used) {
    m.used -= merged;
    m.free -= merged;
    if (m.free == 0) m.lowfree = kNoChunk;
    return 0;
  }
  putfree(m, start, merged);
  return merged;
}

// Moves chunk *index to the end with room for w words plus spare ones.
int moveout(kvexecctx *ctx, syscontext *c, int w, uint32_t *index) {
  systextmem &m = c->tm;
  const int64_t spare = w / 2;
  const int64_t total = static_cast<int64_t>(w) + spare < kMaxWords / 2 ? w + spare : w;
  uint32_t fresh = 0;
  const int k2 = place(ctx, c, total, &fresh);
  if (k2 < 0) return -1;
  const int k = static_cast<int>(*index);  // compaction may have moved it
  const int s = chunksize(m, k);
  std::memcpy(chunkbytes(m, k2), chunkbytes(m, k), static_cast<size_t>(s < w ? s : w) * 8 - 12);
  ownerof(m, k2) = index;
  textmemfree(c, k);
  *index = static_cast<uint32_t>(k2);
  return k2;
}

}  // namespace

int textmemalloc(kvexecctx *ctx, syscontext *c, int nbytes, uint32_t *owner) {
  return place(ctx, c, chunkwords(nbytes), owner);
}

void textmemfree(syscontext *c, int k) {
  systextmem &m = c->tm;
  const int s = chunksize(m, k);
  assert(ownerof(m, k) != nullptr && s > 0 && k + s <= m.used);  // a chunk in use, freed once
  if (k + s == m.used) {
    m.used = k;
    return;
  }
  ownerof(m, k) = nullptr;
  notefree(m, k, s);
  assert(counted(m));
}

void textmemcompact(kvexecctx *, syscontext *c) {
  systextmem &m = c->tm;
  assert(counted(m));
  if (m.free == 0) return;
  int shift = 0;
  for (int k = m.lowfree < m.used ? m.lowfree : m.used; k < m.used;) {
    const int s = chunksize(m, k);
    assert(s > 0 && k + s <= m.used);  // chunks tile the used words
    if (uint32_t *owner = ownerof(m, k)) {
      assert(*owner == static_cast<uint32_t>(k));  // the text holds its chunk's index
      if (shift) {
        std::memmove(m.words + k - shift, m.words + k, static_cast<size_t>(s) * 8);
        *owner -= static_cast<uint32_t>(shift);
      }
    } else {
      shift += s;
    }
    k += s;
  }
  // Every free chunk lies at or above lowfree, so the walk has seen all of them.
  assert(shift == m.free);
  m.used -= shift;
  m.free = 0;
  m.lowfree = kNoChunk;
}

int textmemresize(kvexecctx *ctx, syscontext *c, int nbytes, uint32_t *index) {
  systextmem &m = c->tm;
  const int64_t need = chunkwords(nbytes);
  if (need >= kMaxWords) {
    sysmsg(ctx, "SYSTEM: Out of memory error.\n");
    return -1;
  }
  const int w = static_cast<int>(need);
  int k = static_cast<int>(*index);
  assert(counted(m) && ownerof(m, k) == index);
  const int s = chunksize(m, k);
  const int h = mergefollowing(m, k);
  const int d = w - s;
  if (k + s < m.used) {
    if (d >= 0 && h >= d) {  // grows into the free chunk after it
      const int rest = h - d;
      // Too little left to stand as a chunk: the text keeps it as spare words.
      const int taken = rest >= 2 ? w : s + h;
      m.free -= taken - s;
      if (rest >= 2) putfree(m, k + w, rest);
      if (m.free == 0) {
        m.lowfree = kNoChunk;
      } else if (m.lowfree == k + s) {
        m.lowfree = k + taken;
      }
      setsize(m, k, taken);
      return k;
    }
    if (d < 0) {  // the words given back join the free chunk after it, or form one
      if (h > 0 || -d >= 2) {
        m.free -= h;
        putfree(m, k + w, h - d);
        notefree(m, k + w, h - d);
        setsize(m, k, w);
      }
      return k;  // one word cannot stand as a chunk: kept as spare
    }
    return moveout(ctx, c, w, index);
  }
  if (d > 0 && static_cast<int64_t>(m.used) + d > m.capacity) {
    uint32_t scratch = 0;  // makes room (growing or compacting), then gives it back
    const int t = place(ctx, c, d, &scratch);
    if (t < 0) return -1;
    textmemfree(c, t);
    k = static_cast<int>(*index);
  }
  m.used += d;
  setsize(m, k, w);
  return k;
}

bool textmemsetcap(kvexecctx *ctx, syscontext *c, int64_t words) {
  systextmem &m = c->tm;
  if (words <= m.capacity) {
    textmemcompact(ctx, c);
    if (words == m.capacity) return true;
    if (words < m.used) words = roundup(m.used, kStepSmall);
    if (words > kMaxWords) words = kMaxWords;
  }
  if (words == 0) {
    textmemrelease(c);
    return true;
  }
  return words == m.capacity || resizearray(m, words);
}

void textmemrelease(syscontext *c) {
  std::free(c->tm.words);
  c->tm.words = nullptr;
  c->tm.capacity = 0;
}
