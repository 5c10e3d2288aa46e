// Tests of the coded-block decoder: prefix and fixed-width codes, key masks, malformed blocks.
#include "runtime/foundation/blkdecode.h"
#include "stream_testdrv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// A coded block: the word W (little-endian), L, the table and the code bytes.
Bytes block(std::int32_t w, const Bytes &table, const Bytes &codes) {
  // W goes through an unsigned type so that the shifts below work on its two's complement bits: -4
  // is stored as FC FF FF FF.
  const auto u = static_cast<std::uint32_t>(w);
  // The fifth byte, L, is the number of table entries less one, so a single byte covers 1 to 256
  // entries. The table passed in must not be empty, as 0 - 1 would be stored as 255.
  Bytes b{static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8), static_cast<std::uint8_t>(u >> 16),
          static_cast<std::uint8_t>(u >> 24), static_cast<std::uint8_t>(table.size() - 1)};
  b.insert(b.end(), table.begin(), table.end());
  b.insert(b.end(), codes.begin(), codes.end());
  return b;
}

// W as the writer sets it: the bytes after the word, negative for fixed width.
Bytes coded(bool fixed, const Bytes &table, const Bytes &codes) {
  // The count covers L, the table and the codes but not the four bytes of W: one entry and one
  // code byte give 1 + 1 + 1 = 3.
  const auto size = static_cast<std::int32_t>(1 + table.size() + codes.size());
  return block(fixed ? -size : size, table, codes);
}

struct Decoded {
  int result;
  Bytes out;
};

// Decodes a block held in memory. The output starts out as 0xEE, so a byte the decoder leaves
// alone is not mistaken for a decoded 0. An empty key is passed as a null pointer with size 0.
Decoded decode(const Bytes &b, int length, const Bytes &key = {}) {
  Decoded d{0, Bytes(static_cast<size_t>(length > 0 ? length : 0), 0xEE)};
  d.result = kvblkdecode_buffer(b.data(), b.size(), d.out.data(), length, key.empty() ? nullptr : key.data(),
                                static_cast<int>(key.size()));
  return d;
}

// Bits are taken from the low end of each byte, and a single 1 is the code of entry 0. 0x07 gives
// three such codes; the five zeros left over only begin a fourth, which cannot be finished.
TEST(BlkDecode, PrefixCodeOfOneBitRepeatsEntryZero) {
  const Bytes b = block(3, {0x41}, {0x07});
  const Decoded d = decode(b, 3);
  EXPECT_EQ(d.result, 3);
  EXPECT_EQ(d.out, (Bytes{0x41, 0x41, 0x41}));
  EXPECT_EQ(decode(b, 4).result, -1) << "the fourth code needs a byte the block lacks";
}

// A code is n zeros, a 1 and an n-bit value, and selects entry 2^n - 1 + value. For 0x1C the bits
// are 0,0,1,1,1, so n is 2, the value is 3 and the entry is 3 + 3 = 6.
TEST(BlkDecode, PrefixCodesSelectTheirEntries) {
  Bytes table(256);
  // Each entry holds its own index, so the decoded byte is the number of the entry selected.
  for (int i = 0; i < 256; ++i) table[static_cast<size_t>(i)] = static_cast<std::uint8_t>(i);
  struct Case {
    Bytes codes;
    std::uint8_t entry;
  } cases[] = {
      {{0x06}, 2},          // 0, 1, value 1
      {{0x02}, 1},          // 0, 1, value 0
      {{0x1C}, 6},          // 0, 0, 1, value 3
      {{0x80, 0x7F}, 254},  // seven zeros, 1, value 127
      {{0x80, 0x00}, 127},  // seven zeros, 1, value 0
      {{0x00}, 255},        // eight zeros: the last entry
  };
  for (const Case &c : cases) {
    const Decoded d = decode(coded(false, table, c.codes), 1);
    EXPECT_EQ(d.result, 1);
    EXPECT_EQ(d.out[0], c.entry);
  }
}

TEST(BlkDecode, CodesRunAcrossByteBoundaries) {
  // Entries 2 (0,1,1), 6 (0,0,1,1,1), 0 (1), 1 (0,1,0): bits 0110 0111 1010 ...
  const Bytes table{10, 11, 12, 13, 14, 15, 16};
  const Decoded d = decode(coded(false, table, {0xE6, 0x05}), 4);
  EXPECT_EQ(d.result, 4);
  // Each table byte is its index plus 10, so the output reads back as entries 2, 6, 0 and 1.
  EXPECT_EQ(d.out, (Bytes{12, 16, 10, 11}));
}

// A negative W selects fixed-width codes. Two entries need one bit each, so 0x05 yields 1,0,1 and
// five zeros: exactly eight codes, and a ninth fails.
TEST(BlkDecode, FixedWidthCodesMostSignificantBitFirst) {
  const Bytes b = block(-4, {0x00, 0xFF}, {0x05});
  const Decoded d = decode(b, 8);
  EXPECT_EQ(d.result, 8);
  EXPECT_EQ(d.out, (Bytes{0xFF, 0x00, 0xFF, 0, 0, 0, 0, 0}));
  EXPECT_EQ(decode(b, 9).result, -1);

  // Five entries: three bits per code; 5, 6 and 7 lie past the table and give 0.
  // Codes 4, 1, 7 are the bits 100 001 11|1, stored low bit first: 0xE1, 0x01.
  const Decoded wide = decode(coded(true, {1, 2, 3, 4, 5}, {0xE1, 0x01}), 3);
  EXPECT_EQ(wide.result, 3);
  // No table byte is 0, so the final 0 can only come from code 7, which lies past the five
  // entries.
  EXPECT_EQ(wide.out, (Bytes{5, 2, 0}));
}

TEST(BlkDecode, MalformedBlocksFail) {
  // A magnitude of 2 covers L and one table byte but leaves nothing for codes, so the block is
  // refused in either form although a code byte follows.
  EXPECT_EQ(decode(block(2, {0x41}, {0x07}), 1).result, -1);
  EXPECT_EQ(decode(block(-2, {0x41}, {0x07}), 1).result, -1);
  EXPECT_EQ(decode(Bytes{3, 0, 0}, 1).result, -1) << "short word";
  EXPECT_EQ(decode(Bytes{3, 0, 0, 0, 5, 1, 2}, 1).result, -1) << "short table";
  // The magnitude of INT32_MIN, 2147483648, does not fit in an int32, so the decoder cannot get it
  // by negating W in that type.
  EXPECT_EQ(decode(block(INT32_MIN, {0x41}, {0x07}), 1).result, 1)
      << "the largest magnitude is a size, not an overflow";
  EXPECT_EQ(kvblkdecode_buffer(nullptr, 0, nullptr, 0, nullptr, 0), -1);
}

// The block is valid and no code is asked for, so the result is a count of 0 rather than the -1 of
// a failure.
TEST(BlkDecode, LengthZeroReadsOnlyHeaderAndTable) { EXPECT_EQ(decode(block(3, {0x41}, {0x07}), 0).result, 0); }

TEST(BlkDecode, KeyMasksTheTableNotTheCodes) {
  const Bytes table{0x10, 0x20, 0x30};
  const Bytes codes{0x65};  // 1 | 0,1,0 | 0,1,1 -> entries 0, 1, 2
  const Decoded plain = decode(coded(false, table, codes), 3);
  EXPECT_EQ(plain.out, table);
  // The two-byte key starts again at the third entry, so the table is masked with 01, 02, 01. Had
  // the codes been masked too, other entries would have been selected.
  const Decoded keyed = decode(coded(false, table, codes), 3, {0x01, 0x02});
  EXPECT_EQ(keyed.result, 3);
  EXPECT_EQ(keyed.out, (Bytes{0x11, 0x22, 0x31}));
}

TEST(BlkDecode, StopsReadingAfterTheLastNeededCode) {
  Bytes b = coded(false, {0x41}, {0xFF, 0xFF});
  b.push_back(0x99);  // what follows the block in the stream
  struct Source {
    const Bytes *data;
    size_t position = 0;
  } source{&b};
  // Hands out up to length bytes and returns how many it gave, fewer at the end of the data. The
  // position it advances is what the test inspects afterwards.
  auto read = [](void *owner, void *dst, unsigned length) {
    auto *s = static_cast<Source *>(owner);
    unsigned n = 0;
    for (; n < length && s->position < s->data->size(); ++n)
      static_cast<std::uint8_t *>(dst)[n] = (*s->data)[s->position++];
    return static_cast<int>(n);
  };
  std::uint8_t out[8];
  // 0xFF holds eight one-bit codes, enough for all eight outputs.
  EXPECT_EQ(kvblkdecode_from(kvblksource{read, &source}, out, 8, nullptr, 0), 8);
  EXPECT_EQ(source.position, 4u + 1 + 1 + 1) << "the second code byte stays unread";
}

// kvblkdecode reads the block from the current input stream, across its refills.
class BlkDecodeStream : public kvtest::StreamTest {};

TEST_F(BlkDecodeStream, DecodesFromTheCurrentInputAcrossBlocks) {
  const Bytes b = coded(false, {0x10, 0x20, 0x30}, {0xE5, 0x32});  // entries 0, 1, 2 twice
  const std::string bytes(b.begin(), b.end());
  // The cuts fall inside the word and inside the table, so both have to be put together from two
  // pieces of input.
  ASSERT_GE(open_input("block", {bytes.substr(0, 3), bytes.substr(3, 4), bytes.substr(7), "rest"}), 0);
  std::uint8_t out[6];
  const std::uint8_t key[] = {0x01};
  EXPECT_EQ(kvblkdecode(nullptr, out, 6, key, 1), 6);
  EXPECT_EQ(Bytes(out, out + 6), (Bytes{0x11, 0x21, 0x31, 0x11, 0x21, 0x31}));
  char after[5] = {};
  // Six codes take 14 bits, so both code bytes are consumed and the next read starts at "rest".
  EXPECT_EQ(kvread_bytes(nullptr, after, 4), 4);
  EXPECT_STREQ(after, "rest") << "the stream goes on right after the block";
}

TEST_F(BlkDecodeStream, ShortInputFails) {
  // The explicit length of 6 keeps the zero bytes in the string. W is 5, which promises three code
  // bytes after L and the table, but the input ends after the table.
  ASSERT_GE(open_input("short", {std::string("\x05\0\0\0\0"
                                             "A",
                                             6)}),
            0);
  std::uint8_t out[2];
  EXPECT_EQ(kvblkdecode(nullptr, out, 2, nullptr, 0), -1);
}

TEST_F(BlkDecodeStream, NoInputStreamFails) {
  kvtest::close_all_streams();
  std::uint8_t out[1];
  EXPECT_EQ(kvblkdecode(nullptr, out, 1, nullptr, 0), -1);
}

}  // namespace
