// Tests of the MD5 digest, and of the BIM file masks and salt selectors.
#include "runtime/foundation/md5.h"
#include "runtime/exec/bimdefs.h"
#include "runtime/exec/kvexec.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

namespace {

std::string hex(const std::uint8_t *bytes, int count) {
  std::string text;
  // Two digits and the closing zero byte that snprintf writes.
  char two[3];
  for (int i = 0; i < count; ++i) {
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    text += two;
  }
  return text;
}

// Feeds the text in steps of the given size, the last step being what is left. The size must not
// be 0, or the loop would never advance. An empty text makes no update call at all and gives the
// digest of nothing.
std::string md5_of_pieces(const std::string &text, size_t piece) {
  kvmd5ctx ctx;
  kvmd5_init(&ctx);
  for (size_t at = 0; at < text.size(); at += piece)
    kvmd5_update(&ctx, text.data() + at, std::min(piece, text.size() - at));
  std::uint8_t digest[KV_MD5_SIZE];
  kvmd5_final(&ctx, digest);
  return hex(digest, KV_MD5_SIZE);
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    const char *input;
    const char *digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789"
       "0",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // No input is longer than 80 bytes, so a piece of 1000 takes it whole. With 63, the 80-byte
  // input arrives as 63 and 17 bytes, and the second piece crosses the block boundary.
  for (const auto &c : cases) {
    // Whole, byte by byte, and in pieces that straddle the 64-byte blocks.
    for (size_t piece : {size_t{1000}, size_t{1}, size_t{7}, size_t{63}})
      EXPECT_EQ(md5_of_pieces(c.input, piece), c.digest) << '"' << c.input << '"';
  }
}

// MD5 adds at least one byte of padding and eight of length. So 55 bytes fill one block exactly,
// 56 spill into a second, and 64 need a block of padding alone.
TEST(Md5, PaddingBoundaries) {
  // Lengths around 56 and 64 bytes take the one- and two-block padding paths.
  const struct {
    size_t length;
    const char *digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {64, "014842d480b571495a4a0363793f7367"},
  };
  for (const auto &c : cases) EXPECT_EQ(md5_of_pieces(std::string(c.length, 'a'), 5), c.digest) << c.length;
}

TEST(BimDefs, MaskIsAFunctionOfTheValue) {
  std::uint8_t first[KV_BIM_MASK_SIZE], second[KV_BIM_MASK_SIZE];
  // Starting at -1 makes a start position that was never set fail the range check below.
  int start1 = -1, start2 = -1;
  std::set<std::string> masks;
  for (std::uint32_t value : {0u, 1u, 2u, 0xffffffffu, 0x6b617672u, 12345u}) {
    kvbim_makemask(value, first, &start1);
    kvbim_makemask(value, second, &start2);
    EXPECT_EQ(std::memcmp(first, second, KV_BIM_MASK_SIZE), 0);
    EXPECT_EQ(start1, start2);
    EXPECT_GE(start1, 0);
    EXPECT_LT(start1, KV_BIM_MASK_SIZE);
    masks.insert(hex(first, KV_BIM_MASK_SIZE));
  }
  EXPECT_EQ(masks.size(), 6u) << "different values give different masks";
}

// 9 is 8 plus 1 and selects the same salt as 1, while -1 has all its low bits set and selects salt
// 7. The set then shows that no two salts are alike.
TEST(BimDefs, SaltSelectorUsesItsLowThreeBits) {
  EXPECT_EQ(kvbim_digest_salt(9), kvbim_digest_salt(1));
  EXPECT_EQ(kvbim_digest_salt(-1), kvbim_digest_salt(7));
  std::set<std::string> salts;
  for (int i = 0; i < KV_BIM_SALT_COUNT; ++i) salts.insert(hex(kvbim_digest_salt(i), KV_BIM_SALT_SIZE));
  EXPECT_EQ(salts.size(), static_cast<size_t>(KV_BIM_SALT_COUNT));
}

}  // namespace
