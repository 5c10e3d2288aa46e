// Memory managers: chunk sizes, cutting and recycling of blocks, release to a mark
// and as a whole, the contents sequence, and exhaustion.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <vector>

#include "kvda.h"
#include "kvda_rt.h"
#include "runtime/foundation/meman.h"
#include "runtime/foundation/poison.h"
#include "tests/runtime/foundation/paths_fixture.h"

namespace {

// A chunk begins with its header and the data follows directly behind it. The tests subtract this
// from a chunk's size to know how much room it has.
constexpr uint64_t kHeader = sizeof(kvmemchunk);

// A manager that is cleared when the test ends.
struct Manager {
  // Wraps one manager so that its chunks are released even when an assertion leaves the test
  // early. A chunk size of 0 asks for the default of 4096, and the tests reach the manager's own
  // fields through mm.
  kvmeman mm;
  Manager(int kind, uint64_t chunksize = 0) { kvinitmeman(&mm, chunksize, kind); }
  ~Manager() { kvclearmeman(&mm); }
  void *alloc(uint64_t n, int flags = 0) { return kvallocmem(&mm, n, flags); }
  // Counts by following the chain from the first chunk, so it also shows whether the links are
  // intact after chunks were removed.
  int chunks() const {
    int n = 0;
    for (kvmemchunk *c = mm.first; c; c = c->next) ++n;
    return n;
  }
};

char *dataStart(const kvmemchunk *c) { return reinterpret_cast<char *>(const_cast<kvmemchunk *>(c)) + kHeader; }

// The size is raised to 4096 first and then rounded up: 5000 is already a multiple of 8, while
// 5001 becomes 5008. No chunk is opened yet, so these managers need no clearing.
TEST(MemanInit, ChunkSizeIsAtLeast4096AndAMultipleOf8) {
  const std::pair<uint64_t, uint64_t> cases[] = {{0, 4096}, {100, 4096}, {4096, 4096}, {5000, 5000}, {5001, 5008}};
  for (auto [request, expected] : cases) {
    kvmeman mm;
    kvinitmeman(&mm, request, 1);
    EXPECT_EQ(mm.chunksize, expected) << request;
    EXPECT_EQ(mm.first, nullptr);
  }
}

TEST(MemanInit, KindsSetTheirFlags) {
  // The index is the kind. Going by the tests below, bit 1 stands for rounding lengths to 8 and
  // bit 2 for reusing recycled blocks, so kind 3 rounds without reusing and kind 0 does neither.
  const uint64_t expected[] = {0, 3, 3, 1};
  for (int kind = 0; kind < 4; ++kind) {
    kvmeman mm;
    kvinitmeman(&mm, 0, kind);
    EXPECT_EQ(mm.flags, expected[kind]) << kind;
  }
}

TEST(MemanDeathTest, UnknownKindIsAFatalInternalError) {
  kvmeman mm;
  EXPECT_EXIT(kvinitmeman(&mm, 0, 4), testing::ExitedWithCode(1),
              "Kavri: E-1: Internal error in `initmem' \\(wrong manager type\\)\\.\nFatal error\\. Exiting\\.\n");
}

// The plain manager puts the second block directly behind the 13 bytes of the first. The rounding
// one takes 16 bytes for it and so starts the next block on a multiple of 8.
TEST(MemanAlloc, RoundingManagersRoundTo8AndPlainOnesDoNot) {
  Manager plain(0), rounding(3);
  char *a = static_cast<char *>(plain.alloc(13));
  EXPECT_EQ(static_cast<char *>(plain.alloc(5)), a + 13);
  char *b = static_cast<char *>(rounding.alloc(13));
  EXPECT_EQ(static_cast<char *>(rounding.alloc(5)), b + 16);
}

// The first 80 bytes of data hold the table, so the first block starts behind it. The table is not
// counted as content: the size is the 8 bytes of the block alone.
TEST(MemanAlloc, ARecyclingManagerOpensWithItsFreeListTable) {
  Manager m(1);
  char *a = static_cast<char *>(m.alloc(8));
  EXPECT_EQ(reinterpret_cast<char *>(m.mm.smallfree), dataStart(m.mm.first));
  EXPECT_EQ(a, dataStart(m.mm.first) + 80);
  EXPECT_EQ(kvsizememan(&m.mm), 8u);
}

TEST(MemanAlloc, ABlockEndingExactlyAtTheChunkEndOpensANewChunk) {
  Manager fits(0);
  // This leaves exactly 96 bytes free in the chunk.
  fits.alloc(4096 - kHeader - 96);
  fits.alloc(95);  // leaves one byte free
  EXPECT_EQ(fits.chunks(), 1);
  // Only the kinds without a free-list table are used, since its 80 bytes would upset the sum. The
  // 95-byte case above needs kind 0, because rounding would turn 95 into 96.
  for (int kind : {0, 3}) {
    Manager m(kind);
    m.alloc(4096 - kHeader - 96);
    char *b = static_cast<char *>(m.alloc(96));  // would end at the chunk's end
    EXPECT_EQ(m.chunks(), 2) << kind;
    EXPECT_EQ(b, dataStart(m.mm.current)) << kind;
  }
}

// The chunk with the big block lies between two others when it is recycled. The chain must close
// over the gap, leaving two chunks.
TEST(MemanAlloc, ABlockOfTheChunkSizeGetsItsOwnChunkAndRecyclingFreesIt) {
  for (int kind = 0; kind < 4; ++kind) {
    Manager m(kind);
    m.alloc(16);
    char *big = static_cast<char *>(m.alloc(4096));
    EXPECT_EQ(big, dataStart(m.mm.current)) << kind;
    m.alloc(16);  // the big chunk is full: this opens another one
    ASSERT_EQ(m.chunks(), 3) << kind;
    kvrecyclemem(&m.mm, big, 4096);
    EXPECT_EQ(m.chunks(), 2) << kind;
  }
}

// Recycling the last block simply moves the free position back, which needs no free list and
// therefore works in each kind. The 40 bytes in front keep the chunk from becoming empty and being
// freed.
TEST(MemanAlloc, RecyclingTheLastBlockGivesItsAddressAgainInEveryKind) {
  for (int kind = 0; kind < 4; ++kind) {
    Manager m(kind);
    m.alloc(40);
    void *last = m.alloc(200);
    kvrecyclemem(&m.mm, last, 200);
    EXPECT_EQ(m.alloc(200), last) << kind;
  }
}

TEST(MemanAlloc, RecyclingTheOnlyBlockOfAChunkFreesTheChunk) {
  Manager m(0);
  // After 4000 bytes a chunk of 4096 has no room for 200 more, so the next block is alone in a
  // second chunk.
  m.alloc(4000);
  void *b = m.alloc(200);  // opens a second chunk
  ASSERT_EQ(m.chunks(), 2);
  kvrecyclemem(&m.mm, b, 200);
  EXPECT_EQ(m.chunks(), 1);
}

// Reuse goes by the rounded length, so a request for 20 gets the block of 24. The 8 bytes
// allocated in between matter: without them the block would be the last one and come back even in
// kind 3.
TEST(MemanRecycle, SmallBlocksAreReusedByRoundedSizeWhenTheManagerRecycles) {
  for (auto [kind, reused] : {std::pair{1, true}, {2, true}, {3, false}}) {
    Manager m(kind);
    void *a = m.alloc(24);
    m.alloc(8);  // a is not the last block
    kvrecyclemem(&m.mm, a, 24);
    EXPECT_EQ(m.alloc(20) == a, reused) << kind;  // 20 rounds to 24
  }
}

TEST(MemanRecycle, LargeBlocksAreReusedLastRecycledFirstPerLength) {
  Manager m(1);
  void *x = m.alloc(200);
  void *y = m.alloc(300);
  void *z = m.alloc(200);
  void *w = m.alloc(504);
  m.alloc(8);  // none of the above is the last block
  // The two blocks of 200 go back with x first and z last, with other lengths mixed in between. So
  // 200 gives z and then x, while 504 and 300 find their own block whatever the order.
  for (auto [block, length] : {std::pair{x, 200}, {y, 300}, {w, 504}, {z, 200}}) kvrecyclemem(&m.mm, block, length);
  EXPECT_EQ(m.alloc(200), z);
  EXPECT_EQ(m.alloc(504), w);
  EXPECT_EQ(m.alloc(200), x);
  EXPECT_EQ(m.alloc(300), y);
  // Once each recycled block is handed out again the ring is empty, so a further request must take
  // new memory.
  EXPECT_EQ(m.mm.ring, nullptr);
  void *fresh = m.alloc(200);
  EXPECT_TRUE(fresh != x && fresh != z);
}

TEST(MemanRecycle, ZeroFillAlsoClearsARecycledBlock) {
  Manager m(1);
  auto *a = static_cast<unsigned char *>(m.alloc(64));
  m.alloc(8);
  // The block is filled with a non-zero value, so bytes that were not cleared would show.
  std::memset(a, 0xAB, 64);
  kvrecyclemem(&m.mm, a, 64);
  auto *b = static_cast<unsigned char *>(m.alloc(64, KVALLOC_ZERO));
  ASSERT_EQ(b, a);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(b[i], 0) << i;
}

// Random allocations and recycling never hand out overlapping live blocks.
TEST(MemanRecycle, LiveBlocksNeverOverlap) {
  for (int kind : {0, 1, 3}) {
    Manager m(kind);
    std::mt19937 rng(7 + kind);
    // Start address and length of each block in use. The map is sorted by address, so a new block
    // can only overlap its two neighbours there, and checking those is enough.
    std::map<char *, uint64_t> live;
    for (int step = 0; step < 4000; ++step) {
      // About a third of the steps recycle a random live block instead of allocating.
      if (!live.empty() && rng() % 3 == 0) {
        auto it = std::next(live.begin(), static_cast<long>(rng() % live.size()));
        kvrecyclemem(&m.mm, it->first, it->second);
        live.erase(it);
        continue;
      }
      // One allocation in about eight may be up to 5000 bytes long, enough for a chunk of its own.
      // The others are at most 300.
      uint64_t length = 1 + rng() % (rng() % 8 == 0 ? 5000 : 300);
      auto *b = static_cast<char *>(m.alloc(length));
      auto next = live.lower_bound(b);
      ASSERT_TRUE(next == live.end() || b + length <= next->first) << kind << " step " << step;
      ASSERT_TRUE(next == live.begin() || std::prev(next)->first + std::prev(next)->second <= b)
          << kind << " step " << step;
      // Writing the whole block would damage the manager's own data if the memory handed out were
      // too short.
      std::memset(b, 0x5A, length);
      live[b] = length;
    }
  }
}

// The block at the mark is released together with all that follows it. The older recycled block
// lies before the mark, but the free lists are emptied, so the next 48 bytes come from the mark
// itself.
TEST(MemanFree, FreeingToABlockOfTheFirstChunkDropsLaterChunksAndRecycledBlocks) {
  Manager m(1);
  void *recycled = m.alloc(48);
  m.alloc(8);
  char *mark = static_cast<char *>(m.alloc(48));
  kvrecyclemem(&m.mm, recycled, 48);
  // Two blocks of 3000 do not fit in one chunk of 4096, so this loop builds a chain of chunks to
  // drop.
  for (int i = 0; i < 5; ++i) m.alloc(3000);
  ASSERT_GT(m.chunks(), 3);
  kvfreemem(&m.mm, mark);
  EXPECT_EQ(m.chunks(), 1);
  EXPECT_EQ(m.mm.current, m.mm.first);
  EXPECT_EQ(static_cast<char *>(m.alloc(48)), mark);  // not the recycled block: forgotten
}

// The block at the mark was the first in its chunk, so nothing would be left in it. That chunk
// goes along with the later one, and the first chunk becomes the current one again.
TEST(MemanFree, FreeingToTheStartOfAChunkFreesThatChunk) {
  Manager m(0);
  m.alloc(4000);
  char *second = static_cast<char *>(m.alloc(2000));
  m.alloc(3000);
  ASSERT_EQ(m.chunks(), 3);
  kvfreemem(&m.mm, second);
  EXPECT_EQ(m.chunks(), 1);
  EXPECT_EQ(m.mm.current->next, nullptr);
}

TEST(MemanDeathTest, FreeingAnUnknownAddressIsAFatalInternalError) {
  Manager m(0);
  m.alloc(16);
  // A local variable lies in no chunk of the manager.
  int outside = 0;
  EXPECT_EXIT(kvfreemem(&m.mm, &outside), testing::ExitedWithCode(1),
              "Internal error in `freemem' \\(address not found\\)");
}

// Clearing drops the chunks but keeps the chunk size and flags, so the manager works again without
// another initialisation. The final size of 8 shows that the new free-list table is again left out
// of the count.
TEST(MemanClear, ClearingReturnsToEmptyAndTheManagerCanBeUsedAgain) {
  Manager m(2, 5000);
  kvclearmeman(&m.mm);  // empty: nothing happens
  EXPECT_EQ(m.mm.first, nullptr);
  m.alloc(100);
  m.alloc(6000);
  kvclearmeman(&m.mm);
  EXPECT_EQ(m.mm.first, nullptr);
  EXPECT_EQ(m.mm.current, nullptr);
  EXPECT_EQ(m.mm.chunksize, 5000u);
  EXPECT_EQ(m.mm.flags, 3u);
  m.alloc(8);
  EXPECT_EQ(m.chunks(), 1);
  EXPECT_EQ(kvsizememan(&m.mm), 8u);
}

TEST(MemanContents, CopyGivesTheUsedPartsOfEveryChunkInOrder) {
  Manager m(1);
  auto *a = static_cast<char *>(m.alloc(16));
  std::memcpy(a, "first-chunk-data", 16);
  // The sum takes off the header, the 80-byte table, the 16 bytes above and 8 bytes to stay free.
  // A block that would end exactly at the chunk's end does not fit, so the next 8 bytes open a
  // second chunk.
  m.alloc(4096 - kHeader - 80 - 16 - 8);  // leaves 8 bytes: too few for the next block
  auto *b = static_cast<char *>(m.alloc(8));
  std::memcpy(b, "second!!", 8);
  ASSERT_EQ(m.chunks(), 2);
  uint64_t size = kvsizememan(&m.mm);
  // The first chunk counts up to its free position, without header, table and the 8 unused bytes.
  // The second adds its 8.
  EXPECT_EQ(size, 4096 - kHeader - 80 - 8 + 8);
  // The buffer has 10 bytes more than needed, so the returned length must be the content and not
  // the room.
  std::vector<char> all(size + 10);
  EXPECT_EQ(kvcopymeman(nullptr, &m.mm, all.data(), all.size()), size);
  EXPECT_EQ(std::memcmp(all.data(), "first-chunk-data", 16), 0);
  EXPECT_EQ(std::memcmp(all.data() + size - 8, "second!!", 8), 0);
  std::vector<char> part(10, '#');
  // A buffer that is too small gets the beginning only. The sixth character is still the filler,
  // so nothing was written past the limit of 5.
  EXPECT_EQ(kvcopymeman(nullptr, &m.mm, part.data(), 5), 5u);
  EXPECT_EQ(std::string(part.data(), 6), "first#");
  Manager empty(1);
  EXPECT_EQ(kvcopymeman(nullptr, &empty.mm, part.data(), 5), 0u);
}

TEST(MemanContents, DumpWritesTheCopyToTheCurrentOutputStream) {
  // The dump goes through the runtime's streams, so the library must be started first.
  ASSERT_EQ(KVDAinit(), 0);
  Manager m(1);
  // 300 blocks of 40 bytes make 12000, which spreads over several chunks. The letters change from
  // block to block, so chunks written in the wrong order would be noticed.
  for (int i = 0; i < 300; ++i) std::memset(m.alloc(40), 'a' + i % 26, 40);
  ASSERT_GT(m.chunks(), 1);
  std::vector<char> expected(kvsizememan(&m.mm));
  kvcopymeman(nullptr, &m.mm, expected.data(), expected.size());

  EXPECT_EQ(kvdumpmeman(nullptr, &m.mm), -1);  // no output stream
  FreshDir dir;
  std::string path = dir / "dump.bin";
  // The dump writes to whatever output stream is current, so opening this file is what directs it
  // there. The result 3 is the number of the new stream.
  ASSERT_EQ(kvopenfile(nullptr, F_OUTPUT | F_BINARY, path.c_str()), 3);
  EXPECT_EQ(kvdumpmeman(nullptr, &m.mm), 0);
  // The file is closed before it is read back, so that its contents are complete.
  ASSERT_EQ(kvclosefile(nullptr, F_OUTPUT), 0);
  std::ifstream in(path, std::ios::binary);
  std::vector<char> written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(written, expected);
  KVDAfinish();
}

// Copying an empty manager quietly gives 0 bytes, but dumping one is fatal.
TEST(MemanDeathTest, DumpingAnEmptyManagerIsAFatalInternalError) {
  Manager m(1);
  EXPECT_EXIT(kvdumpmeman(nullptr, &m.mm), testing::ExitedWithCode(1),
              "Internal error in `dumpmeman' \\(Trying to save an empty memory block\\)");
}

// With no chunk the answer is null and 0 bytes left. After 100 bytes the free position is just
// behind them, and an offset counts from the start of the data.
TEST(MemanContents, NextBlockAndOffsetDescribeTheCurrentChunk) {
  Manager m(0);
  uint64_t left = 99;
  EXPECT_EQ(kvnextmemblk(&m.mm, &left), nullptr);
  EXPECT_EQ(left, 0u);
  char *a = static_cast<char *>(m.alloc(100));
  EXPECT_EQ(kvnextmemblk(&m.mm, &left), a + 100);
  EXPECT_EQ(left, 4096 - kHeader - 100);
  EXPECT_EQ(kvemoffset(&m.mm, a + 40), 40u);
}

TEST(MemanChange, MovesABlockToAnotherManagerAndRecyclesTheOld) {
  Manager from(1), to(0);
  auto *old = static_cast<char *>(from.alloc(20));
  from.alloc(8);
  // Nineteen characters and the closing zero make exactly 20 bytes.
  std::memcpy(old, "0123456789abcdefghi", 20);
  auto *moved = static_cast<char *>(kvchgmeman(&to.mm, &from.mm, old, 20));
  EXPECT_STREQ(moved, "0123456789abcdefghi");
  EXPECT_EQ(kvnextmemblk(&to.mm, nullptr), moved + 24);  // the length was rounded
  // The old block went back under its rounded length, so a request for 24 gets it.
  EXPECT_EQ(from.alloc(24), old);
}

// A block alone in its chunk grows with the chunk, which keeps its place in the chain
// (the first chunk's too); a block sharing its chunk moves and is recycled.
TEST(MemanGrow, ABlockAloneInItsChunkGrowsWithItAndAnyOtherMoves) {
  for (int kind = 0; kind < 4; ++kind) {
    for (const bool first : {false, true}) {
      Manager m(kind);
      if (!first) m.alloc(16);
      auto *big = static_cast<char *>(m.alloc(5000));
      // The pattern varies by position, so a copy that was shifted or cut short would be noticed.
      for (int i = 0; i < 5000; i++) big[i] = char(i * 7);
      auto *after = static_cast<char *>(m.alloc(16));  // the big chunk is full: a newer chunk
      const int chunks = m.chunks();
      auto *grown = static_cast<char *>(kvgrowmem(&m.mm, big, 5000, 200000));
      bool kept = true;
      for (int i = 0; i < 5000; i++) kept = kept && grown[i] == char(i * 7);
      EXPECT_TRUE(kept) << kind;
      // 5000 old bytes and 195000 new ones make up the 200000 asked for.
      std::memset(grown + 5000, 1, 195000);  // every byte is the block's
      EXPECT_EQ(m.chunks(), chunks) << kind;
      // The block starts directly behind its chunk's header, so stepping back by the header size
      // gives the chunk.
      kvmemchunk *own = reinterpret_cast<kvmemchunk *>(grown - kHeader);
      EXPECT_EQ(own->end, grown + 200000) << kind;
      EXPECT_EQ(own->next, m.mm.current) << kind;
      EXPECT_EQ(dataStart(m.mm.current), after) << kind;
      // Kinds 1 and 2 have another chunk in front even when the big block is allocated first,
      // because of their free-list table. There the link from the previous chunk is checked
      // instead of the manager's first pointer.
      EXPECT_EQ(first && kind != 1 && kind != 2 ? m.mm.first : own->prev->next, own) << kind;
      kvrecyclemem(&m.mm, grown, 200000);  // alone in its chunk still: the chunk goes
      EXPECT_EQ(m.chunks(), chunks - 1) << kind;
    }
  }
  Manager m(1);
  // Here the block shares its chunk with another, so it cannot grow where it is and its contents
  // are copied.
  auto *small = static_cast<char *>(m.alloc(40));
  std::memcpy(small, "0123456789", 11);
  m.alloc(8);
  auto *moved = static_cast<char *>(kvgrowmem(&m.mm, small, 40, 3000));
  EXPECT_STREQ(moved, "0123456789");
  EXPECT_EQ(m.alloc(40), small);                                         // recycled
  auto *out = static_cast<char *>(kvgrowmem(&m.mm, moved, 3000, 9000));  // into a chunk of its own
  EXPECT_STREQ(out, "0123456789");
  EXPECT_EQ(dataStart(m.mm.current), out);
}

// The first length passes the largest 64-bit number when it is rounded to 8, the second when the
// header is added: both sums would come out as 0 or tiny. They must count as exhausted memory, and
// a fresh manager must stay without any chunk.
TEST(MemanExhaustion, ALengthThatWouldWrapIsExhaustionNotAWrap) {
  for (int kind = 0; kind < 4; ++kind) {
    Manager m(kind);
    m.alloc(8);
    EXPECT_EQ(m.alloc(UINT64_MAX - 3, KVALLOC_QUIET), nullptr) << kind;
    EXPECT_EQ(m.alloc(UINT64_MAX - kHeader + 1, KVALLOC_QUIET), nullptr) << kind;
    Manager fresh(kind);
    EXPECT_EQ(fresh.alloc(UINT64_MAX - 3, KVALLOC_QUIET), nullptr) << kind;
    EXPECT_EQ(fresh.mm.first, nullptr);
  }
}

TEST(MemanDeathTest, ExhaustionWithoutQuietFlagEndsTheProcessWithCode4) {
  Manager m(1);
  // The anchors at both ends require that nothing else is printed. Exhaustion has exit code 4,
  // while the internal errors above exit with 1.
  EXPECT_EXIT(m.alloc(UINT64_MAX - 3), testing::ExitedWithCode(4),
              "^Kavri: E-4: Not enough memory\\.\nFatal error\\. Exiting\\.\n$");
}

// Sanitizer builds: what no block owns is poisoned, what is handed out is not.
#ifdef KV_POISONING
bool poisoned(const void *p) { return __asan_address_is_poisoned(p) != 0; }

TEST(MemanPoison, FreeSpaceAndRoundingTailsArePoisonedBlocksAreNot) {
  Manager m(3);
  auto *a = static_cast<char *>(m.alloc(13));
  EXPECT_FALSE(poisoned(a));
  EXPECT_FALSE(poisoned(a + 12));
  EXPECT_TRUE(poisoned(a + 13));  // the rounding tail up to 16
  EXPECT_TRUE(poisoned(a + 16));  // free space of the chunk
  EXPECT_TRUE(poisoned(a + 4000));
  // Only the 5 bytes asked for become usable, although the block takes 8.
  auto *z = static_cast<char *>(m.alloc(5, KVALLOC_ZERO));
  EXPECT_EQ(z, a + 16);
  EXPECT_FALSE(poisoned(z + 4));
  EXPECT_TRUE(poisoned(z + 5));
}

// 9997 rounds to 10000 and 61 to 64, so in both cases the byte directly behind the requested
// length must stay forbidden.
TEST(MemanPoison, AGrownBlockOwnsItsNewBytesAndNotItsRoundingTail) {
  Manager m(1);
  auto *big = static_cast<char *>(m.alloc(5000));
  auto *grown = static_cast<char *>(kvgrowmem(&m.mm, big, 5000, 9997));
  EXPECT_FALSE(poisoned(grown + 9996));
  EXPECT_TRUE(poisoned(grown + 9997));
  auto *small = static_cast<char *>(m.alloc(24));
  auto *moved = static_cast<char *>(kvgrowmem(&m.mm, small, 24, 61));
  EXPECT_TRUE(poisoned(small));  // recycled
  EXPECT_FALSE(poisoned(moved + 60));
  EXPECT_TRUE(poisoned(moved + 61));
}

TEST(MemanPoison, RecycledBlocksArePoisonedUntilHandedOutAgain) {
  Manager m(1);
  for (uint64_t length : {16u, 200u}) {  // a small list and the ring
    auto *a = static_cast<char *>(m.alloc(length));
    m.alloc(8);  // keeps `a` off the free position
    kvrecyclemem(&m.mm, a, length);
    EXPECT_TRUE(poisoned(a)) << length;
    EXPECT_TRUE(poisoned(a + length - 1)) << length;
    // Asking for 3 bytes less still rounds to the same length, 13 to 16 and 197 to 200, and so
    // gets the same block. Its usable part now ends 3 bytes earlier.
    EXPECT_EQ(m.alloc(length - 3), a) << length;
    EXPECT_FALSE(poisoned(a + length - 4)) << length;
    EXPECT_TRUE(poisoned(a + length - 3)) << length;
  }
  Manager plain(0);  // a manager that does not recycle poisons the block all the same
  auto *p = static_cast<char *>(plain.alloc(24));
  plain.alloc(8);
  kvrecyclemem(&plain.mm, p, 24);
  EXPECT_TRUE(poisoned(p + 8));
}

// The block at the mark is itself released, so poison starts at its first byte, while the block
// before it stays usable to its last.
TEST(MemanPoison, FreeingToAMarkPoisonsWhatFollowsIt) {
  Manager m(1);
  auto *a = static_cast<char *>(m.alloc(64));
  auto *b = static_cast<char *>(m.alloc(64));
  kvfreemem(&m.mm, b);
  EXPECT_FALSE(poisoned(a + 63));
  EXPECT_TRUE(poisoned(b));
}

// The recycled block lies in the middle of the contents and is poisoned, yet it belongs to the
// copied range. The copy must read across it without setting off the sanitizer.
TEST(MemanPoison, ContentsAndMovesReadRecycledBytesWithoutAReport) {
  Manager from(1), to(0);
  auto *a = static_cast<char *>(from.alloc(100));
  auto *b = static_cast<char *>(from.alloc(13));
  from.alloc(8);
  kvrecyclemem(&from.mm, a, 100);
  std::vector<char> copy(kvsizememan(&from.mm));
  EXPECT_EQ(kvcopymeman(nullptr, &from.mm, copy.data(), copy.size()), copy.size());
  std::memcpy(b, "0123456789ab", 13);
  auto *moved = static_cast<char *>(kvchgmeman(&to.mm, &from.mm, b, 13));
  EXPECT_STREQ(moved, "0123456789ab");
  EXPECT_TRUE(poisoned(b));
}

TEST(MemanPoisonDeathTest, UseAfterRecycleIsReported) {
  Manager m(1);
  auto *a = static_cast<char *>(m.alloc(32));
  m.alloc(8);
  kvrecyclemem(&m.mm, a, 32);
  // The volatile access keeps the compiler from dropping a write whose result is never used.
  volatile char *stale = a;
  EXPECT_DEATH(stale[0] = 'x', "use-after-poison");
}

TEST(MemanPoisonDeathTest, RecyclingABlockTwiceIsReported) {
  for (int kind : {0, 1}) {  // also where nothing is reused
    Manager m(kind);
    auto *a = static_cast<char *>(m.alloc(32));
    m.alloc(8);
    kvrecyclemem(&m.mm, a, 32);
    // The pattern names kvrecyclemem, so the report must come from the second call itself and not
    // from some later use of the block.
    EXPECT_DEATH(kvrecyclemem(&m.mm, a, 32), "use-after-poison.*kvrecyclemem") << kind;
  }
}
#endif

}  // namespace
