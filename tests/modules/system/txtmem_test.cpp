// Text memory: where texts keep their bytes (inline or in chunks), how the word array
// grows, how released chunks are reclaimed, and that a failed growth loses nothing.
#include <cstring>
#include <string>
#include <vector>

#include "sysfixture.h"

using TextMemTest = SysTest;

// Seven bytes and the terminator fill the 8 inline bytes. Eight bytes and the terminator make 9,
// which take two 8-byte words, and the chunk needs one more word for itself: 3.
TEST_F(TextMemTest, SevenBytesStayInlineEightTakeAThreeWordChunk) {
  systext *t = text("1234567");
  EXPECT_EQ(c->tm.used, 0);
  ASSERT_NE(txtreserve(&ctx, c, t, 8), nullptr);
  // The reservation sets the length and the terminator but leaves the new byte for the caller to
  // fill.
  txtbytes(c, t)[7] = '8';
  EXPECT_EQ(c->tm.used, 3);
  EXPECT_EQ(chunksize(c->tm, static_cast<int>(t->store.chunk)), 3);
  EXPECT_EQ(bytes(t), "12345678");
  ASSERT_NE(txtreserve(&ctx, c, t, 7), nullptr);  // back inline, the chunk released
  EXPECT_EQ(bytes(t), "1234567");
  EXPECT_EQ(c->tm.used, 0);
  txtrelease(c, t);
}

TEST_F(TextMemTest, CapacityGrowsByOneStepOrByTheShortageRounded) {
  systext *first = text("first chunk of a run");
  EXPECT_EQ(c->tm.capacity, 2048);
  txtrelease(c, first);
  struct Case {
    int bytes, capacity, kilobytes;
  };
  // 20000 bytes need 2501 words and one for the chunk, 454 more than the 2048 there are, so one
  // step of 2048 is added. 40000 bytes need 5002, a shortage of 2954, which rounds up to 4096 and
  // gives 6144. At 8 bytes a word these are 32 and 48 kilobytes.
  for (const Case k : {Case{20000, 4096, 32}, Case{40000, 6144, 48}}) {
    SCOPED_TRACE(k.bytes);
    newrun();
    systext *seed = text("a chunk to start");  // capacity 2048, then nothing used
    txtrelease(c, seed);
    ASSERT_EQ(c->tm.used, 0);
    systext *t = text(std::string(static_cast<size_t>(k.bytes), 'x'));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(c->tm.capacity, k.capacity);
    pushInt(10);  // sys_txtmem reads the capacity in kilobytes
    ASSERT_EQ(run(0), 0);
    EXPECT_EQ(ctx.sp->i, k.kilobytes);
    --ctx.sp;
    txtrelease(c, t);
  }
}

TEST_F(TextMemTest, ReleasingTheLastChunkLowersUsedAndCompactionStillCountsTheHoles) {
  systext *a = text("aaaaaaaaaaaa"), *b = text("bbbbbbbbbbbb"), *d = text("dddddddddddd");
  // The three texts are equally long, so each chunk takes a third: 13 bytes with the terminator, 2
  // words and 1 more.
  const int each = c->tm.used / 3;
  txtrelease(c, b);  // a hole in the middle
  EXPECT_EQ(c->tm.free, each);
  txtrelease(c, d);  // the last chunk: only `used` drops
  EXPECT_EQ(c->tm.used, 2 * each);
  // The hole left by b now ends the used area but still counts as free, so compaction has to find
  // exactly these words.
  EXPECT_EQ(c->tm.free, each);
  const std::string shown = messages([&] { textmemcompact(&ctx, c); });
  EXPECT_EQ(shown, "");  // no "Compact error"
  EXPECT_EQ(c->tm.used, each);
  EXPECT_EQ(c->tm.free, 0);
  EXPECT_EQ(bytes(a), "aaaaaaaaaaaa");
  txtrelease(c, a);
}

TEST_F(TextMemTest, CompactionMovesChunksAndTheirOwnersFollow) {
  std::vector<systext *> texts;
  for (int i = 0; i < 20; ++i)
    texts.push_back(text(std::string(static_cast<size_t>(10 + i), static_cast<char>('a' + i))));
  // Every text has at least 10 bytes and so lives in a chunk. Releasing every other one, beginning
  // with the first, forces each survivor to move down.
  for (int i = 0; i < 20; i += 2) txtrelease(c, texts[static_cast<size_t>(i)]);
  textmemcompact(&ctx, c);
  for (int i = 1; i < 20; i += 2)
    EXPECT_EQ(bytes(texts[static_cast<size_t>(i)]),
              std::string(static_cast<size_t>(10 + i), static_cast<char>('a' + i)));
  EXPECT_EQ(c->tm.free, 0);
  for (int i = 1; i < 20; i += 2) txtrelease(c, texts[static_cast<size_t>(i)]);
}

TEST_F(TextMemTest, ResizingKeepsTheBytesWhetherInPlaceMergedOrMoved) {
  systext *a = text("aaaaaaaaaa"), *b = text("bbbbbbbbbb"), *d = text("dddddddddd");
  txtrelease(c, b);  // a free chunk after a: a grows into it
  // 20 bytes need 4 words. The chunk has 3 and the free one behind it 3 more, so the text can grow
  // without moving.
  char *p = txtreserve(&ctx, c, a, 20);
  ASSERT_NE(p, nullptr);
  std::memset(p + 10, 'A', 10);
  EXPECT_EQ(bytes(a), "aaaaaaaaaaAAAAAAAAAA");
  // 27 words are needed and d is in use further on. The pointer is taken anew because the earlier
  // one belongs to the old place.
  p = txtreserve(&ctx, c, a, 200);  // no room after it: it moves to the end
  ASSERT_NE(p, nullptr);
  std::memset(p + 20, 'z', 180);
  EXPECT_EQ(bytes(a).substr(0, 20), "aaaaaaaaaaAAAAAAAAAA");
  EXPECT_EQ(bytes(d), "dddddddddd");
  ASSERT_NE(txtreserve(&ctx, c, a, 9), nullptr);  // shrinks, leaving a free chunk behind
  EXPECT_EQ(bytes(a), "aaaaaaaaa");
  // Compaction must find its way over chunks that were merged, left behind and cut.
  textmemcompact(&ctx, c);
  EXPECT_EQ(bytes(a), "aaaaaaaaa");
  EXPECT_EQ(bytes(d), "dddddddddd");
  txtrelease(c, a);
  txtrelease(c, d);
}

TEST_F(TextMemTest, AMovedChunkTakesSpareWordsSoRepeatedAppendsRarelyMove) {
  systext *t = text("start of a long text");
  int moves = 0;
  for (int i = 0; i < 2000; ++i) {
    systext *piece = text("0123456789");  // a fresh chunk right after t
    const uint32_t before = t->store.chunk;
    const int len = t->len;
    char *p = txtreserve(&ctx, c, t, len + 10);
    ASSERT_NE(p, nullptr);
    // The piece's address is read after the reservation, since growing the memory may move the
    // bytes of both texts.
    std::memcpy(p + len, txtread(c, piece), 10);
    moves += t->store.chunk != before;
    txtrelease(c, piece);
  }
  EXPECT_EQ(t->len, 20 + 2000 * 10);
  EXPECT_LT(moves, 200);  // a move per append would be 2000
  EXPECT_EQ(bytes(t).substr(20, 10), "0123456789");
  txtrelease(c, t);
}

TEST_F(TextMemTest, AGrowthThatCannotBeMadeKeepsTheText) {
  systext *t = text("a text that must survive");
  // With its terminator this length no longer fits an int, so it is refused before the text is
  // touched.
  const std::string shown = messages([&] { EXPECT_EQ(txtreserve(&ctx, c, t, 2147483647LL), nullptr); });
  EXPECT_EQ(shown, "SYSTEM: Text string too long.\n");
  EXPECT_EQ(bytes(t), "a text that must survive");
  txtrelease(c, t);
}

TEST_F(TextMemTest, TxtmemParameterRoundsToSixteenKilobytesAndKeepsWhatIsInUse) {
  struct Case {
    int64_t kb, reads;
  };
  // 16 kilobytes are one step of 2048 words. No text is in use here, so 0 can bring the capacity
  // down to nothing.
  for (const Case k : {Case{1, 16}, Case{17, 32}, Case{0, 0}}) {
    SCOPED_TRACE(k.kb);
    pushInt(k.kb);
    pushInt(10);
    ASSERT_EQ(run(1), 0);
    pushInt(10);
    ASSERT_EQ(run(0), 0);
    EXPECT_EQ(ctx.sp->i, k.reads);
    --ctx.sp;
  }
  systext *t = text(std::string(40000, 'q'));  // 5002 words in use
  // A negative size asks for less than the 5002 words in use, which therefore set the lower limit.
  pushInt(-5);
  pushInt(10);
  ASSERT_EQ(run(1), 0);
  EXPECT_EQ(c->tm.capacity, 6144);  // the words in use, rounded up to 2048
  EXPECT_EQ(bytes(t), std::string(40000, 'q'));
  txtrelease(c, t);
}

TEST_F(TextMemTest, TheLastChunkGrowsWhereItIsEvenBeyondTheCapacity) {
  systext *a = text("a first text"), *t = text(std::string(16000, 'x'));
  // The chunk is a position in the word array and not an address, so it can be compared even if
  // the array itself is moved.
  const uint32_t at = t->store.chunk;
  // The text grows from 2002 to 3752 words behind the 3 of the first one, 3755 in all.
  char *p = txtreserve(&ctx, c, t, 30000);  // past the 2048 words of the first step
  ASSERT_NE(p, nullptr);
  std::memset(p + 16000, 'y', 14000);
  EXPECT_EQ(t->store.chunk, at);
  EXPECT_GE(c->tm.capacity, c->tm.used);
  EXPECT_EQ(bytes(t), std::string(16000, 'x') + std::string(14000, 'y'));
  EXPECT_EQ(bytes(a), "a first text");
  txtrelease(c, t);
  txtrelease(c, a);
  EXPECT_EQ(c->tm.used, 0);
}

// Random growth, shrinking, release and compaction against shadow strings: every text
// keeps its bytes, and the free-word count agrees with what compaction finds.
TEST_F(TextMemTest, RandomOperationsKeepEveryTextsBytes) {
  std::vector<std::pair<systext *, std::string>> texts;
  // The fixed seed makes a failing step come back when the test is run again.
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t bound) {
    seed = seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so they are dropped.
    return (seed >> 8) % bound;
  };
  for (int step = 0; step < 10000; ++step) {
    const uint32_t op = next(10);
    // An empty list has to create a text, because next(0) below would divide by zero.
    if (op < 3 || texts.empty()) {
      std::string s(next(300), static_cast<char>('a' + next(26)));
      texts.emplace_back(text(s), s);
    } else if (op < 7) {
      auto &[t, shadow] = texts[next(static_cast<uint32_t>(texts.size()))];
      const int n = static_cast<int>(next(600));
      const int old = t->len;
      char *p = txtreserve(&ctx, c, t, n);
      ASSERT_NE(p, nullptr);
      // Bytes gained by a reservation have no set value, so they are filled as the shadow's are.
      // When shrinking, both sides just lose their tail.
      if (n > old) std::memset(p + old, 'Z', static_cast<size_t>(n - old));
      shadow.resize(static_cast<size_t>(n), 'Z');
    } else if (op < 9) {
      const size_t at = next(static_cast<uint32_t>(texts.size()));
      txtrelease(c, texts[at].first);
      texts.erase(texts.begin() + static_cast<long>(at));
    } else {
      const std::string shown = messages([&] { textmemcompact(&ctx, c); });
      ASSERT_EQ(shown, "");
    }
    // Comparing all texts is slow, so it is done on 104 of the 10000 steps. As 97 and 10000 share
    // no factor with the operations' pattern, no kind of step is favoured.
    if (step % 97 != 0) continue;
    for (auto &[t, shadow] : texts) ASSERT_EQ(bytes(t), shadow) << step;
  }
  for (auto &[t, shadow] : texts) {
    EXPECT_EQ(bytes(t), shadow);
    txtrelease(c, t);
  }
  const std::string shown = messages([&] { textmemcompact(&ctx, c); });
  EXPECT_EQ(shown, "");
  EXPECT_EQ(c->tm.used, 0);
}
