// The built-in coders through the buffer step: replacements, truncated input, strict
// mode, full output areas, surrogates and the single-byte sets.
#include "nls_fixture.h"

#include <string>

using namespace std::string_literals;

namespace {

using Coders = Nls;

TEST_F(Coders, Decoders) {
  const std::string smile = "\xF0\x9F\x98\x80";
  // Ids 0 to 9 stand, in order, for UTF-8, UTF-16LE, UTF-16BE, UTF-32LE, UTF-32BE, raw bytes,
  // ASCII, Latin-1, Latin-9 and CP1252. Inputs with embedded zeros carry the s suffix, without
  // which the string would end at the first zero. A cut-off but so far valid sequence counts as
  // one error, so F0 9F 98 gives one dot, while in E0 80 80 the second byte cannot follow the
  // first and three dots come out.
  const StepCase cases[] = {
      {"overlong", 0, "\xC0\x80", 0, 0, 2, dot + dot},
      {"E0 80 80", 0, "\xE0\x80\x80", 0, 0, 3, dot + dot + dot},
      {"surrogate", 0, "\xED\xA0\x80", 0, 0, 3, dot + dot + dot},
      {"above U+10FFFF", 0, "\xF4\x90\x80\x80", 0, 0, 4, dot + dot + dot + dot},
      {"truncated final", 0, "\xF0\x9F\x98", 0, 0, 3, dot},
      {"truncated, more follows", 0, "A\xF0\x9F\x98", QNLS_MOREIN, 1, 1, "A"},
      {"truncated three-byte", 0, "\xE2\x82", 0, 0, 2, dot},
      {"bad continuation", 0,
       "\xE2\x82"
       "A",
       0, 0, 3, dot + "A"},
      {"strict", 0, "A\xC0\x80", QNLS_STRICT, 3, 1, "A"},
      {"valid", 0, "a\xC3\xA9" + smile, QNLS_STRICT, 0, 7, "a\xC3\xA9" + smile},
      {"lone high surrogate", 1, "\x3D\xD8", 0, 0, 2, dot},
      {"high surrogate, more follows", 1, "A\0\x3D\xD8"s, QNLS_MOREIN, 1, 2, "A"},
      {"surrogate pair", 1, "\x3D\xD8\x00\xDE"s, 0, 0, 4, smile},
      {"unpaired high", 1,
       "\x3D\xD8"
       "A\0"s,
       0, 0, 4, dot + "A"},
      {"lone low surrogate", 1,
       "\x00\xDC"
       "A\0"s,
       0, 0, 4, dot + "A"},
      {"odd final byte", 1, "A\0B"s, 0, 0, 3, "A" + dot},
      {"odd byte, more follows", 1, "A\0B"s, QNLS_MOREIN, 1, 2, "A"},
      {"big endian", 2, "\0A\xD8\x3D\xDE\x00"s, 0, 0, 6, "A" + smile},
      {"above U+10FFFF", 3, "\x00\x00\x11\x00"s, 0, 0, 4, dot},
      {"above U+10FFFF, strict", 3, "\x00\x00\x11\x00"s, QNLS_STRICT, 3, 0, ""},
      {"UTF-32 surrogate", 3, "\x00\xD8\x00\x00"s, 0, 0, 4, dot},
      {"trailing bytes", 3, "A\0\0\0BC"s, 0, 0, 6, "A" + dot},
      {"trailing bytes, more follow", 3, "A\0\0\0BC"s, QNLS_MOREIN, 1, 4, "A"},
      {"UTF-32BE", 4, "\0\x01\xF6\0"s, 0, 0, 4, smile},
      {"raw", 5, "\xFF\x00\xC0"s, QNLS_STRICT, 0, 3, "\xFF\x00\xC0"s},
      {"ascii high byte", 6, "A\x80", 0, 0, 2, "A" + dot},
      {"ascii strict", 6, "A\x80", QNLS_STRICT, 3, 1, "A"},
      {"latin1", 7, "\xE9\x80", 0, 0, 2, "\xC3\xA9\xC2\x80"},
      {"latin9 euro", 8, "\xA4\xBE", 0, 0, 2, "\xE2\x82\xAC\xC5\xB8"},
      {"cp1252", 9, "\x80\x81\x9F", 0, 0, 3, "\xE2\x82\xAC" + dot + "\xC5\xB8"},
      {"cp1252 undefined, strict", 9, "\x8D", QNLS_STRICT, 3, 0, ""},
  };
  expect_steps(true, cases);
}

TEST_F(Coders, Encoders) {
  const std::string smile = "\xF0\x9F\x98\x80";
  // The replacement is a question mark as wide as the target's unit, four bytes in UTF-32, and a
  // middle dot in UTF-8. Latin-9 has the euro at A4, so the currency sign U+00A4 has no byte there
  // and becomes a question mark. In strict mode the text before the bad character is still
  // delivered: A C0 gives A with 1 byte consumed.
  const StepCase cases[] = {
      {"UTF-16LE pair", 1, "A" + smile, 0, 0, 5, "A\0\x3D\xD8\x00\xDE"s},
      {"UTF-16LE ill-formed", 1, "\xFF", 0, 0, 1, "?\0"s},
      {"UTF-16BE", 2, "A\xC3\xA9", 0, 0, 3, "\0A\0\xE9"s},
      {"UTF-32LE", 3, smile, 0, 0, 4, "\x00\xF6\x01\x00"s},
      {"UTF-32BE ill-formed", 4, "\xC0", 0, 0, 1, "\0\0\0?"s},
      {"UTF-32 strict", 3, "A\xC0", QNLS_STRICT, 3, 1, "A\0\0\0"s},
      {"ascii", 6, "\xC3\xA9", 0, 0, 2, "?"},
      {"ascii strict", 6, "\xC3\xA9", QNLS_STRICT, 3, 0, ""},
      {"ascii truncated, more follows", 6, "A\xC3", QNLS_MOREIN, 1, 1, "A"},
      {"ascii truncated, final", 6, "A\xC3", 0, 0, 2, "A?"},
      {"latin1", 7, "\xC3\xA9\xC4\x80", 0, 0, 4, "\xE9?"},
      {"latin9 euro", 8, "\xE2\x82\xAC", 0, 0, 3, "\xA4"},
      {"latin9 currency sign", 8, "\xC2\xA4", 0, 0, 2, "?"},
      {"cp1252 euro", 9, "\xE2\x82\xAC", 0, 0, 3, "\x80"},
      {"cp1252 C1 control", 9, "\xC2\x81", 0, 0, 2, "?"},
      {"cp1252 latin", 9, "\xC3\xBF\xC5\xB8", 0, 0, 4, "\xFF\x9F"},
      {"utf-8 validates", 0, "A\xC0", 0, 0, 2, "A" + dot},
  };
  expect_steps(false, cases);
}

TEST_F(Coders, FullOutputKeepsWholeCharacters) {
  // The last number is the size of the output area. The dot is C2 B7, so with one byte of room
  // nothing is written or consumed, and the caller can repeat the step with more space.
  const StepCase decoding[] = {
      {"exact fit", 0, "\xC3\xA9", 0, 0, 2, "\xC3\xA9", 2},
      {"no room for the second", 0, "A\xC3\xA9", 0, 2, 1, "A", 2},
      {"the middle dot needs two bytes", 6, "\x80", 0, 2, 0, "", 1},
      {"raw", 5, "abc", 0, 2, 2, "ab", 2},
  };
  expect_steps(true, decoding);
  // With 3 bytes of room, UTF-16BE writes A into two and leaves the third alone. The pair D83D
  // DE00 needs four, so nothing is written rather than a lone high surrogate.
  const StepCase encoding[] = {
      {"a partial unit is not used", 2, "AB", 0, 2, 1, "\0A"s, 3},
      {"both units of a pair", 1, "\xF0\x9F\x98\x80", 0, 2, 0, "", 3},
      {"no room for the question mark", 6, "A\xC3\xA9", 0, 2, 1, "A", 1},
  };
  expect_steps(false, encoding);
}

TEST_F(Coders, UnknownIdsAreInvalid) {
  EXPECT_EQ(decode_step(-6, "A").status, 3);
  EXPECT_EQ(encode_step(-6, "A").status, 3);
  // Ids from 10 up belong to code pages that were looked up by name, and this test has looked up
  // none.
  EXPECT_EQ(decode_step(10, "A").status, 3);
  EXPECT_EQ(encode_step(-2, "A").out, "A\0"s);  // aliases resolve
}

TEST_F(Coders, EveryCodePointRoundTripsThroughUtf16AndUtf32) {
  std::string all;
  for (unsigned code = 1; code <= 0x10FFFF; ++code) {
    char utf8[4];
    const int length = QNLScodetoutf8(code, utf8);
    // The 2048 surrogates are the one gap: length is 0 for them and the append below adds nothing.
    // The text ends up at 127 + 1920*2 + 61440*3 + 1048576*4 = 4382591 bytes.
    ASSERT_EQ(length == 0, code >= 0xD800 && code <= 0xDFFF) << code;
    all.append(utf8, static_cast<std::size_t>(length));
  }
  for (int enc : {0, 1, 2, 3, 4}) {
    int encoded_length = 0;
    const char *encoded =
        static_cast<const char *>(QNLSconvstrto(enc, all.data(), static_cast<int>(all.size()), &encoded_length));
    ASSERT_NE(encoded, nullptr);
    // Taken out of the per-thread buffer, because the decoding below writes its result to the same
    // place.
    const std::string copy(encoded, static_cast<std::size_t>(encoded_length));
    int decoded_length = 0;
    const char *decoded = QNLSconvstrfrom(enc, copy.data(), static_cast<int>(copy.size()), &decoded_length);
    ASSERT_NE(decoded, nullptr);
    EXPECT_EQ(std::string(decoded, static_cast<std::size_t>(decoded_length)), all) << enc;
  }
}

TEST(SingleCharacters, CodeToUtf8) {
  // Values sit on both sides of each change of length: 7F and 80, 7FF and 800, FFFF and 10000.
  // Surrogates and codes above 10FFFF return 0, which makes the compared string empty.
  const struct {
    unsigned code;
    std::string utf8;
  } cases[] = {{0x41, "A"},
               {0x7F, "\x7F"},
               {0x80, "\xC2\x80"},
               {0x7FF, "\xDF\xBF"},
               {0x800, "\xE0\xA0\x80"},
               {0xFFFF, "\xEF\xBF\xBF"},
               {0x10000, "\xF0\x90\x80\x80"},
               {0x10FFFF, "\xF4\x8F\xBF\xBF"},
               {0xD800, ""},
               {0xDFFF, ""},
               {0x110000, ""},
               {0xFFFFFFFF, ""}};
  for (const auto &c : cases) {
    char buf[4];
    const int length = QNLScodetoutf8(c.code, buf);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(length)), c.utf8) << c.code;
  }
}

TEST(SingleCharacters, Utf8ToCode) {
  // An ill-formed sequence moves the cursor past its longest valid beginning, but by at least one
  // byte: E2 82 moves 2, while F4 90 moves 1 because 90 cannot follow F4. So a loop that runs up
  // to the end makes progress on bad input.
  const struct {
    std::string in;
    int code;
    std::ptrdiff_t moved;
  } cases[] = {{"\xE2\x82\xAC"
                "A",
                0x20AC, 3},
               {"\xE2\x82", -1, 2},
               {"\xC0\x80", -1, 1},
               {"\xF4\x90\x80\x80", -1, 1},
               {"\xF0\x9F\x98", -1, 3},
               {"\x80", -1, 1},
               {"\xED\xA0\x80", -1, 1},
               {"\xF0\x9F\x98\x80", 0x1F600, 4}};
  for (const auto &c : cases) {
    const char *cursor = c.in.data();
    EXPECT_EQ(QNLSutf8tocode(&cursor, c.in.data() + c.in.size()), c.code);
    EXPECT_EQ(cursor - c.in.data(), c.moved) << c.code;
  }
  // With nothing to read the result is -1 as well, but the cursor stays, so callers must compare
  // it with the end and not go by the result alone.
  const char *end = "x";
  const char *cursor = end;
  EXPECT_EQ(QNLSutf8tocode(&cursor, end), -1);
  EXPECT_EQ(cursor, end);
}

}  // namespace
