// Code pages of the platform layer: charset names, the locale codeset and the iconv
// converter.
#include "platform/kvplat_codepage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// Null is the answer both for a page that is known but stateful and for an unknown number, so a
// caller cannot tell them apart.
TEST(PlatformCodepage, CharsetsOfCodePages) {
  EXPECT_STREQ(kvplat::codepage_charset(850), "IBM850");
  EXPECT_STREQ(kvplat::codepage_charset(932), "WINDOWS-31J");
  EXPECT_EQ(kvplat::codepage_charset(50220), nullptr);  // stateful ISO-2022-JP
  EXPECT_EQ(kvplat::codepage_charset(65000), nullptr);  // stateful UTF-7
  EXPECT_EQ(kvplat::codepage_charset(12345), nullptr);
}

// The environment is read at each call: the second result differs although nothing was reset in
// between. A locale that does not exist falls back to the C codeset instead of keeping the earlier
// UTF-8.
TEST(PlatformCodepage, LocaleCodesetFollowsTheEnvironment) {
  const char *saved = std::getenv("LC_ALL");
  const std::string old = saved ? saved : "";
  setenv("LC_ALL", "C.UTF-8", 1);
  EXPECT_EQ(kvplat::locale_codeset(), "UTF-8");
  setenv("LC_ALL", "no_SUCH.locale", 1);
  EXPECT_EQ(kvplat::locale_codeset(), "ANSI_X3.4-1968");  // the C locale's
  if (saved)
    setenv("LC_ALL", old.c_str(), 1);
  else
    unsetenv("LC_ALL");
}

TEST(PlatformCodepage, ConverterReportsEachOutcome) {
  kvplat::CodepageIconv sjis;
  ASSERT_TRUE(sjis.open("WINDOWS-31J"));
  using Result = kvplat::CodepageIconv::Result;
  char32_t codes[2];
  std::size_t count = 0;
  const unsigned char hiragana[] = {0x82, 0xA0};
  EXPECT_EQ(sjis.decode(hiragana, 2, codes, 2, &count), Result::ok);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(codes[0], U'\u3042');
  // A lone lead byte is incomplete, not invalid, so a caller can come back with more input.
  EXPECT_EQ(sjis.decode(hiragana, 1, codes, 2, &count), Result::incomplete);
  // 0x20 cannot follow the lead byte 0x82, so more input would not help.
  const unsigned char bad[] = {0x82, 0x20};
  EXPECT_EQ(sjis.decode(bad, 2, codes, 2, &count), Result::invalid);
  unsigned char bytes[4];
  std::size_t written = 0;
  EXPECT_EQ(sjis.encode(U"\u3042", 1, bytes, sizeof bytes, &written), Result::ok);
  EXPECT_EQ(written, 2u);
  // The character needs two bytes and gets room for one.
  EXPECT_EQ(sjis.encode(U"\u3042", 1, bytes, 1, &written), Result::no_room);
  // This Thai letter is not in the charset, and it is reported instead of being replaced.
  EXPECT_EQ(sjis.encode(U"\u0E01", 1, bytes, sizeof bytes, &written), Result::invalid);
  kvplat::CodepageIconv unknown;
  EXPECT_FALSE(unknown.open("NO-SUCH-CHARSET"));
}

}  // namespace
