// The block coder of compressed BIM files against the runtime's decoder: rank order
// with the sixteenth value moved last, the eight-zero code, the choice of fixed-width
// ranks, a single value, and a masked table that leaves the input and the result stable.
#include "compiler/back/bimcompress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/exec/bimdefs.h"
#include "runtime/foundation/blkdecode.h"

namespace {

int collect(void *owner, const void *data, int length) {
  auto *out = static_cast<std::vector<uint8_t> *>(owner);
  out->insert(out->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + length);
  return 0;
}

std::vector<uint8_t> code(const std::vector<uint8_t> &in, const uint8_t *mask = nullptr, int masklen = 0) {
  std::vector<uint8_t> block;
  EXPECT_EQ(compressblk_to(kvbytesink{collect, &block}, in.data(), static_cast<int>(in.size()), mask, masklen), 0);
  return block;
}

int32_t head(const std::vector<uint8_t> &b) {
  return static_cast<int32_t>(b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24);
}

std::vector<uint8_t> decode(const std::vector<uint8_t> &block, size_t n, const uint8_t *mask = nullptr,
                            int masklen = 0) {
  std::vector<uint8_t> out(n);
  EXPECT_EQ(kvblkdecode_buffer(block.data(), block.size(), out.data(), static_cast<int>(n), mask, masklen),
            static_cast<int>(n));
  return out;
}

// Value v (from 0) appears less often than v - 1, so that the ranks follow the values;
// value 0 dominates, so that the prefix code is the shorter one.
std::vector<uint8_t> ranked(int distinct) {
  std::vector<uint8_t> in(1000, 0);
  for (int v = 1; v < distinct; ++v)
    for (int k = 0; k < 40 - v; ++k) in.push_back(static_cast<uint8_t>(v));
  return in;
}

TEST(BimCompress, SeventeenValuesPutTheSixteenthLast) {
  const std::vector<uint8_t> in = ranked(17);
  const std::vector<uint8_t> block = code(in);
  ASSERT_GT(head(block), 0);  // the prefix code is shorter here
  EXPECT_EQ(block[4], 16);
  EXPECT_EQ(block[5 + 15], 16);  // the seventeenth most frequent moved up one rank
  EXPECT_EQ(block[5 + 16], 15);  // the sixteenth stored last
  EXPECT_EQ(decode(block, in.size()), in);
  // The sixteenth value first: the block starts with its code.
  std::vector<uint8_t> with = in;
  with.insert(with.begin(), 15);
  const std::vector<uint8_t> b2 = code(with);
  EXPECT_EQ(b2[5 + 16], 15);
  EXPECT_EQ(b2[5 + 17], 0);  // its code: eight zero bits
  EXPECT_EQ(decode(b2, with.size()), with);
}

TEST(BimCompress, SixteenValuesKeepTheirOrderAndTheLastIsEightZeros) {
  // One value only of the sixteenth rank, first: its code is the first eight bits.
  std::vector<uint8_t> in = ranked(15);
  in.insert(in.begin(), 15);
  const std::vector<uint8_t> block = code(in);
  ASSERT_GT(head(block), 0);
  EXPECT_EQ(block[4], 15);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(block[5 + i], i);
  EXPECT_EQ(block[5 + 16], 0);      // eight zero bits for the last entry
  EXPECT_EQ(block[5 + 17] & 1, 1);  // then rank 0 as a single one bit
  EXPECT_EQ(decode(block, in.size()), in);
}

TEST(BimCompress, TwoHundredFiftySixValuesUseEightBitRanks) {
  std::vector<uint8_t> in;
  for (int v = 0; v < 256; ++v) in.push_back(static_cast<uint8_t>(v));
  const std::vector<uint8_t> block = code(in);
  EXPECT_EQ(head(block), -(1 + 256 + 256));
  EXPECT_EQ(block[4], 255);
  EXPECT_EQ(decode(block, in.size()), in);
}

TEST(BimCompress, ASingleValueTakesOneBitPerByteInThePrefixCode) {
  const std::vector<uint8_t> in(20, 'q');
  const std::vector<uint8_t> block = code(in);
  EXPECT_EQ(head(block), 1 + 1 + 3);  // both ways 3 data bytes: the prefix code wins
  EXPECT_EQ(block[4], 0);
  EXPECT_EQ(block[5], 'q');
  EXPECT_EQ(block[6], 0xff);
  EXPECT_EQ(block[8], 0x0f);  // unused high bits of the last byte are 0
  EXPECT_EQ(decode(block, in.size()), in);
}

TEST(BimCompress, MaskedTableGivesTheSameBlockTwice) {
  uint8_t mask[KV_BIM_MASK_SIZE];
  int start = 0;
  kvbim_makemask(12345, mask, &start);
  const std::string text = "model m\nwriteln(\"hi\")\nend-model\n";
  const std::vector<uint8_t> in(text.begin(), text.end());
  const std::vector<uint8_t> first = code(in, mask, KV_BIM_MASK_SIZE);
  const std::vector<uint8_t> second = code(in, mask, KV_BIM_MASK_SIZE);
  EXPECT_EQ(first, second);
  EXPECT_NE(first, code(in));  // the table is masked
  EXPECT_EQ(decode(first, in.size(), mask, KV_BIM_MASK_SIZE), in);
}

TEST(BimCompress, AnEmptyInputIsRefusedAndAFailingWriteIsReported) {
  std::vector<uint8_t> block;
  const uint8_t one = 1;
  EXPECT_EQ(compressblk_to(kvbytesink{collect, &block}, &one, 0, nullptr, 0), 1);
  const auto refuse = [](void *, const void *, int) { return 1; };
  EXPECT_EQ(compressblk_to(kvbytesink{refuse, nullptr}, &one, 1, nullptr, 0), 1);
}

}  // namespace
