// Text values: the six type services, character counts and positions through the cache,
// and the record pool they live in.
#include <cstring>
#include <string>

#include "sysfixture.h"

using TextObjTest = SysTest;

TEST_F(TextObjTest, CompareServiceByMode) {
  systext *ab = text("ab"), *abc = text("abc");
  struct Case {
    int mode, expected;
  };
  // "ab" is the beginning of "abc" and sorts before it. Modes 0x0000 to 0x5000 answer 1 or 0,
  // 0x6000 gives the sign of the order, and 0x7000 is answered with -13.
  for (const Case k : {Case{0x0000, 0}, Case{0x1000, 1}, Case{0x2000, 1}, Case{0x3000, 1}, Case{0x4000, 0},
                       Case{0x5000, 0}, Case{0x6000, -1}, Case{0x7000, -13}}) {
    SCOPED_TRACE(k.mode);
    EXPECT_EQ(txtcompare(&ctx, c, ab, abc, k.mode), k.expected);
  }
  EXPECT_EQ(txtcompare(&ctx, c, nullptr, text(""), 0), 1);  // null reads as empty
  txtrelease(c, ab);
  txtrelease(c, abc);
}

TEST_F(TextObjTest, CompareIsByUnsignedBytes) {
  // The first byte is 195 unsigned but -61 as a signed char, which would sort it before the 122 of
  // "z".
  systext *high = text("\xC3\xA9"), *low = text("z");
  EXPECT_EQ(txtcompare(&ctx, c, low, high, 0x6000), -1);
  txtrelease(c, high);
  txtrelease(c, low);
}

TEST_F(TextObjTest, CreateAddsAReferenceOrMakesAConstantCopy) {
  systext *t = text("héllo wörld!");
  // Mode 0 hands back the same record with one more reference, so t needs two deletes at the end.
  // Mode 0x2000 makes a record of its own.
  EXPECT_EQ(txtcreate(&ctx, c, t, 0), t);
  EXPECT_EQ(t->refs, 2u);
  auto *k = static_cast<systext *>(txtcreate(&ctx, c, t, 0x2000));
  ASSERT_NE(k, nullptr);
  EXPECT_TRUE(txtisconst(k));
  EXPECT_EQ(k->nchars, 12);  // counted when made constant
  EXPECT_EQ(bytes(k), bytes(t));
  const std::string shown = messages([&] { EXPECT_EQ(txtfromstring(&ctx, c, k, "x", 0, nullptr), kSysStop); });
  EXPECT_EQ(shown, "SYSTEM: Trying to modify a constant.\n");
  // The copy service refuses a constant target with 1, where reading from a string gives kSysStop.
  EXPECT_EQ(txtcopy(&ctx, c, k, t, 0), 1);
  txtdelete(&ctx, c, k, 0);  // a constant text still goes at its last reference
  txtdelete(&ctx, c, t, 0);
  txtdelete(&ctx, c, t, 0);
  txtdelete(&ctx, c, nullptr, 0);
}

TEST_F(TextObjTest, CopyServiceCopiesErasesAndHashes) {
  systext *src = text("a long enough text"), *dst = text("old");
  EXPECT_EQ(txtcopy(&ctx, c, dst, src, 0x1000), 0);
  EXPECT_EQ(bytes(dst), "a long enough text");
  EXPECT_EQ(txtcopy(&ctx, c, dst, nullptr, 0), 0);
  EXPECT_EQ(txtlen(dst), 0);
  int hash = 0, nullhash = 0;
  // In mode 0x3000 the target is an int that receives the hash, not a text.
  EXPECT_EQ(txtcopy(&ctx, c, &hash, src, 0x3000), 0);
  EXPECT_EQ(hash, kvhashbytes(nullptr, 0, "a long enough text", 19));  // the terminator counts
  // A null source hashes like an empty text: one byte, the terminator.
  EXPECT_EQ(txtcopy(&ctx, c, &nullhash, nullptr, 0x3000), 0);
  EXPECT_EQ(nullhash, kvhashbytes(nullptr, 0, "", 1));
  EXPECT_EQ(txtcopy(&ctx, c, dst, src, 0x2000), 1);
  txtrelease(c, src);
  txtrelease(c, dst);
}

TEST_F(TextObjTest, TostringNeedsRoomForTheTerminator) {
  systext *t = text("hello");
  char buf[8];
  std::memset(buf, '#', sizeof buf);
  // Five bytes need a buffer of six. The length is returned in both cases, so a caller learns from
  // a result not below its buffer size that nothing was written.
  EXPECT_EQ(txttostring(&ctx, c, t, buf, 5, 0), 5);
  EXPECT_EQ(buf[0], '#');  // untouched: the caller asks again
  EXPECT_EQ(txttostring(&ctx, c, t, buf, 6, 0), 5);
  EXPECT_STREQ(buf, "hello");
  EXPECT_EQ(txttostring(&ctx, c, nullptr, buf, 6, 0), 0);
  EXPECT_STREQ(buf, "");
  txtrelease(c, t);
}

TEST_F(TextObjTest, FromstringTakesTheBytesAndTheThreeLettersRawStayText) {
  systext *t = text("");
  const char *end = nullptr;
  const char raw[16] = "raw";  // what a data file may well hold
  // Mode 0 takes the letters as plain text; a record of the runtime is recognised by its mode,
  // KVDSO_MODE_RAWRECORD.
  EXPECT_EQ(txtfromstring(&ctx, c, t, raw, 0, &end), 0);
  EXPECT_EQ(bytes(t), "raw");
  EXPECT_EQ(end, raw + 3);
  EXPECT_EQ(txtfromstring(&ctx, c, t, "a text of some length", 0, &end), 0);
  EXPECT_EQ(bytes(t), "a text of some length");
  // Reading from a string does not count characters; -1 means not counted.
  EXPECT_EQ(t->nchars, -1);
  txtrelease(c, t);
}

TEST_F(TextObjTest, CharactersAreCountedOverUtf8) {
  struct Case {
    const char *s;
    int chars;
  };
  // The last string has 16 one-byte characters and two of three bytes: 22 bytes but 18 characters.
  for (const Case k : {Case{"", 0}, Case{"abc", 3}, Case{"h\xC3\xA9llo", 5}, Case{"\xF4\x8F\xBF\xBF", 1},
                       Case{"0123456789abcdef\xE2\x82\xAC\xE2\x82\xAC", 18}}) {
    SCOPED_TRACE(k.s);
    EXPECT_EQ(txtcountchars(k.s, static_cast<int>(std::strlen(k.s))), k.chars);
  }
}

TEST_F(TextObjTest, PositionsAgreeWithAndWithoutTheCache) {
  std::string s;
  // Every third character takes two bytes, 14 of the 40, so byte and character positions drift
  // apart.
  for (int i = 0; i < 40; ++i) s += i % 3 ? "a" : "\xC3\xA9";  // mixed widths
  systext *t = text(s);
  const int n = txtgetnchars(c, t);
  // The order jumps forwards, backwards and to both ends, so that the cached position is used from
  // either side. 41 is the place just after the last character.
  for (int index : {1, 2, 40, 20, 21, 3, 39, 15, 14, 30, 41}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(txtcharpos(c, t, index), txtutf8pos(txtread(c, t), t->len, n, index));
  }
  EXPECT_GE(t->cslot, 0);
  // Even a reservation of the same length drops the entry, since the caller may write other bytes
  // through the pointer.
  ASSERT_NE(txtreserve(&ctx, c, t, t->len), nullptr);  // a change releases the slot
  EXPECT_EQ(t->cslot, -1);
  txtrelease(c, t);
}

TEST_F(TextObjTest, TheCacheHandsTheOldestOfFourEntriesOn) {
  systext *t[5];
  for (auto &x : t) x = text("a text longer than ten bytes");
  for (int i = 0; i < 5; ++i) txtcharpos(c, t[i], 3);
  EXPECT_EQ(t[0]->cslot, -1);  // the oldest lost its entry to the fifth
  EXPECT_EQ(t[4]->cslot, 0);
  for (auto &x : t) txtrelease(c, x);
  // Releasing a text must also clear its entry, or the cache would point at a record that the next
  // text reuses.
  for (const auto &e : c->poscache) EXPECT_EQ(e.owner, nullptr);
}

TEST_F(TextObjTest, ReleasedTextsAreReusedFromTheirFreeList) {
  systext *a = text("x");
  txtrelease(c, a);
  systext *b = text("y");
  // The record released last is handed out first, so no second slab is needed.
  EXPECT_EQ(a, b);
  EXPECT_EQ(syscountslabs(c), 1);
  txtrelease(c, b);
}

TEST_F(TextObjTest, ASlabHoldsEightyFourTexts) {
  // 84 records of 24 bytes take 2016 of the 2032, and the 16 left over hold no other. The 85th
  // text opens the second slab.
  systext *t[86];
  for (auto &x : t) x = txtnew(&ctx, c);
  EXPECT_EQ(syscountslabs(c), 2);  // 2032 bytes: 84 records of 24 in the first
  for (auto &x : t) txtrelease(c, x);
}

TEST_F(TextObjTest, ByteQueueHandsBytesFromItsFront) {
  // Mirrors the queue's layout, a count followed directly by the bytes, with room for 25 letters
  // and a terminator.
  struct {
    uint32_t count;
    char bytes[32];
  } queue{25, "abcdefghijklmnopqrstuvwxy"};
  auto *q = reinterpret_cast<sysbytequeue *>(&queue);
  char out[16] = {};
  EXPECT_EQ(sysbufread(nullptr, q, out, 10), 10u);
  EXPECT_EQ(std::string(out, 10), "abcdefghij");
  EXPECT_EQ(queue.count, 15u);
  // The bytes not yet read move to the front, so the next read starts there again.
  EXPECT_EQ(std::string(queue.bytes, 15), "klmnopqrstuvwxy");
  // A request for more than is left gives what there is, and an empty queue gives 0.
  EXPECT_EQ(sysbufread(nullptr, q, out, 16), 15u);
  EXPECT_EQ(sysbufread(nullptr, q, out, 16), 0u);
}

TEST_F(TextObjTest, TheContextOfAModelThatDoesNotUseTheModuleIsNull) { EXPECT_EQ(sysgetctx(&ctx), nullptr); }

TEST_F(TextObjTest, AStampCounterOfZeroResetsEveryStamp) {
  systext *a = text("a text longer than ten bytes"), *b = text("another text longer than ten");
  txtcharpos(c, a, 3);
  txtcharpos(c, b, 3);
  EXPECT_EQ(c->poscache[b->cslot].stamp, 1u);
  // Stamps tell which entry is oldest. Once the counter wraps to 0, old high stamps would look
  // newer than fresh ones, so the next lookup sets them all to 0; b then takes stamp 0 and the
  // counter goes on to 1.
  c->posstamp = 0;  // the counter came round
  txtcharpos(c, b, 4);
  EXPECT_EQ(c->poscache[a->cslot].stamp, 0u);
  EXPECT_EQ(c->poscache[b->cslot].stamp, 0u);
  EXPECT_EQ(c->posstamp, 1u);
  txtrelease(c, a);
  txtrelease(c, b);
}

TEST_F(TextObjTest, ARawRecordOfTheRuntimeCopiesItsSourceText) {
  systext *src = text("the source of a raw record"), *t = text("old");
  char record[16] = "raw";
  // The record carries the address of the source text 8 bytes in, after the letters, and not the
  // text's bytes.
  std::memcpy(record + 8, &src, sizeof src);
  const char *end = record;
  EXPECT_EQ(txtfromstring(&ctx, c, t, record, KVDSO_MODE_RAWRECORD, &end), 0);
  EXPECT_EQ(bytes(t), "the source of a raw record");
  // The record is no string to read on from, so the end pointer is set to null.
  EXPECT_EQ(end, nullptr);
  std::memset(record + 8, 0, 8);  // a null source erases
  EXPECT_EQ(txtfromstring(&ctx, c, t, record, KVDSO_MODE_RAWRECORD, nullptr), 0);
  EXPECT_EQ(txtlen(t), 0);
  txtrelease(c, src);
  txtrelease(c, t);
}
