// Token readers: numbers, strings, identifiers and symbols with their token codes and
// read errors; the character-class table.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <string>

#include "stream_testdrv.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Fixture in which each test reads through the stream set found with a null context and interns
// names in a lexicon of its own. A test sets its text with input(), calls one reader, then drains
// the input with rest(), so both the token and the place where the reader stopped are checked.
class Tokenizer : public kvtest::StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    lex = kvnewlexicon(256, nullptr);
  }
  void TearDown() override {
    kvdellexicon(lex);
    StreamTest::TearDown();
  }
  // Makes `text` the current input (replacing the previous one).
  void input(const std::string &text) {
    // Closes the input left by the previous case, so that a loop over cases has just one input of
    // its own open at a time.
    if (kvst_setof(nullptr)->curin) kvclosefile(nullptr, F_INPUT);
    // The name "t" is why the expected messages say `tin:t'. A failed ASSERT here leaves this
    // helper only, not the test that called it.
    ASSERT_EQ(open_input("t", {text}), 3);
  }
  // Consumes the input up to its end, so checks of the line or column must come before it.
  std::string rest() {
    std::string r;
    while (kvnextchar(nullptr) != 0) r += static_cast<char>(kvread_char(nullptr, nullptr));
    return r;
  }
  kvlexicon *lex = nullptr;
};

TEST_F(Tokenizer, Numbers) {
  // The test presets both outputs to -99, so a 0 in the table means the reader itself stored 0 in
  // the output that does not apply. "2147483648" is one above INT_MAX, hence a real with integer
  // 0, while "-2147483648" still fits an int. In "0x1.8P+1" the mantissa is 1.5 and the exponent a
  // power of two, giving 3.
  struct Case {
    const char *text;
    int token;
    int integer;
    double real;
    const char *rest;
  } cases[] = {
      {"007", KVTOK_INT, 7, 0, ""},
      {"123456789 ", KVTOK_INT, 123456789, 0, " "},
      {"2147483647", KVTOK_INT, INT_MAX, 0, ""},
      {"2147483648", KVTOK_REAL, 0, 2147483648.0, ""},
      {"-2147483648", KVTOK_INT, INT_MIN, 0, ""},
      {"+0012345678901", KVTOK_REAL, 0, 12345678901.0, ""},
      {"0", KVTOK_INT, 0, 0, ""},
      {"000;", KVTOK_INT, 0, 0, ";"},
      {"0x1F", KVTOK_INT, 31, 0, ""},
      {"-0x10,", KVTOK_INT, -16, 0, ","},
      {"0xFFFFFFFF", KVTOK_REAL, 0, 4294967295.0, ""},
      {"0x1p4", KVTOK_REAL, 0, 16, ""},
      {"0x1.8P+1", KVTOK_REAL, 0, 3, ""},
      {"1..5", KVTOK_INT, 1, 0, "..5"},
      {"1.x", KVTOK_INT, 1, 0, ".x"},
      {"5.", KVTOK_REAL, 0, 5, ""},
      {"5. ", KVTOK_REAL, 0, 5, " "},
      {"0.25", KVTOK_REAL, 0, 0.25, ""},
      {".5)", KVTOK_REAL, 0, 0.5, ")"},
      {"1.5e3", KVTOK_REAL, 0, 1500, ""},
      {"1e+2", KVTOK_REAL, 0, 100, ""},
      {"2E-1", KVTOK_REAL, 0, 0.2, ""},
      {"1e0005", KVTOK_REAL, 0, 1e5, ""},
      {"1e400", KVTOK_REAL, 0, INFINITY, ""},
      {"12345678901234567890123456789012345", KVTOK_REAL, 0, 1.2345678901234567e34, ""},
      {"12345678901234567890123456789012345e-30", KVTOK_REAL, 0, 12345.678901234567, ""},
      {"-inf", KVTOK_REAL, 0, -INFINITY, ""},
      {"Inf+", KVTOK_REAL, 0, INFINITY, "+"},
  };
  for (const Case &c : cases) {
    input(c.text);
    int integer = -99;
    double real = -99;
    EXPECT_EQ(kvread_number(nullptr, &integer, &real, 0), c.token) << c.text;
    EXPECT_EQ(integer, c.integer) << c.text;
    // Allows for a few units in the last place, which the 35-digit constants may need; equal
    // infinities pass as well.
    EXPECT_DOUBLE_EQ(real, c.real) << c.text;
    EXPECT_EQ(rest(), c.rest) << c.text;
  }
  // Kept out of the table because NaN compares unequal to itself, so the comparison there could
  // not succeed.
  input("NaN");
  double real = 0;
  int integer;
  EXPECT_EQ(kvread_number(nullptr, &integer, &real, 0), KVTOK_REAL);
  EXPECT_TRUE(std::isnan(real));
}

TEST_F(Tokenizer, NumberErrors) {
  struct Case {
    const char *text;
    int quiet;
    int integer;
    const char *message;  // empty: none
    const char *rest;
  } cases[] = {
      {".", 0, 1, "Kavri: E-27 at line 0 of `tin:t': Number expected.\n", "."},
      {".", 1, 1, "", "."},
      {"..", 1, 1, "", ".."},
      {".e", 1, 1, "", ".e"},
      {"abc", 1, 0, "Kavri: E-27 at line 0 of `tin:t': Number expected.\n", "abc"},
      {"-ix", 0, 0, "Kavri: E-27 at (1,2) of `tin:t': Number expected.\n", "x"},
      {"infx", 0, 0, "", ""},
      {"1e", 0, 0, "Kavri: E-28 at (1,2) of `tin:t': Digit expected for constant exponent.\n", ""},
      {"1e-x", 0, 0, "Kavri: E-28 at (1,3) of `tin:t': Digit expected for constant exponent.\n", "x"},
      {"0xg", 0, 0, "Kavri: E-27 at (1,2) of `tin:t': Number expected.\n", "g"},
      {"0x1p", 0, 0, "Kavri: E-27 at (1,4) of `tin:t': Number expected.\n", ""},
      {"0x1p0000000000000000000000000000000001", 0, 0,  // 27 exponent digits fit
       "Kavri: E-37 at (1,31) of `tin:t': Invalid character.\n", "0000001"},
  };
  for (const Case &c : cases) {
    input(c.text);
    int integer = -99;
    double real = -99;
    CaptureStderr();
    int token = kvread_number(nullptr, &integer, &real, c.quiet);
    // The capture must end before the `continue` below, since gtest allows one stderr capture at a
    // time and the next case starts another.
    std::string err = GetCapturedStderr();
    if (std::string(c.text) == "infx") {
      EXPECT_EQ(token, KVTOK_REAL);  // the word ends the constant; the x stays
      continue;
    }
    EXPECT_EQ(token, KVTOK_ERROR) << c.text;
    EXPECT_EQ(integer, c.integer) << c.text;
    EXPECT_EQ(err, c.message) << c.text;
    EXPECT_EQ(rest(), c.rest) << c.text;
  }
}

TEST_F(Tokenizer, Strings) {
  // Double quotes interpret escapes, single quotes keep backslashes as text, and a bare word ends
  // at the blank. Octal \351 is 233, the code of é, stored as the two UTF-8 bytes c3 a9; an
  // unknown escape such as \z gives the letter itself. One expected value is split into two
  // literals because C++ would take the b after \xa9 as another hex digit.
  struct Case {
    const char *text;
    int token;
    std::string value;
    const char *rest;
  } cases[] = {
      {"\"a\\u00e9b\"", KVTOK_STRING,
       "a\xc3\xa9"
       "b",
       ""},
      {"'a\\u00e9b'", KVTOK_STRING, "a\\u00e9b", ""},
      {"\"q\\\"b\\\\c\\n\\t\\z\" x", KVTOK_STRING, "q\"b\\c\n\tz", " x"},
      {"\"\\101\\351\\7\"", KVTOK_STRING, "A\xc3\xa9\x07", ""},
      {"\"line\\\nnext\"", KVTOK_STRING, "line\nnext", ""},
      {"word next", KVTOK_STRING, "word", " next"},
      {"'it\"s'", KVTOK_STRING, "it\"s", ""},
  };
  for (const Case &c : cases) {
    input(c.text);
    const char *value = nullptr;
    EXPECT_EQ(kvread_string(nullptr, lex, &value), c.token) << c.text;
    // Must stop the test here, because building a std::string from a null pointer is undefined.
    ASSERT_NE(value, nullptr) << c.text;
    EXPECT_EQ(std::string(value), c.value) << c.text;
    // Compares addresses, not text: registering the same word again has to return the very pointer
    // the reader gave.
    EXPECT_EQ(value, kvregstring(lex, c.value.c_str())) << "interned";
    EXPECT_EQ(rest(), c.rest) << c.text;
  }
  input("\"\"");
  // Starts non-null to show that the reader stores a null pointer for an empty string.
  const char *value = "unset";
  EXPECT_EQ(kvread_string(nullptr, lex, &value), KVTOK_STRING);
  EXPECT_EQ(value, nullptr);

  // A line break inside the quotes still advances the stream's line counter.
  input("\"two\nlines\"");
  kvread_string(nullptr, lex, &value);
  EXPECT_EQ(kvst_setof(nullptr)->curin->line, 2u);
}

TEST_F(Tokenizer, StringErrors) {
  struct Case {
    const char *text;
    const char *message;
  } cases[] = {
      {"\"\\400\"", "Invalid character"},   {"\"\\0\"", "Invalid character"},     {"\"\\u00\"", "Invalid character"},
      {"\"\\u0000\"", "Invalid character"}, {"\"\\ud800\"", "Invalid character"}, {"\"abc", "Unfinished string"},
      {"\"abc\\", "Unfinished string"},     {"'abc", "Unfinished string"},
  };
  for (const Case &c : cases) {
    input(c.text);
    const char *value = nullptr;
    CaptureStderr();
    EXPECT_EQ(kvread_string(nullptr, lex, &value), KVTOK_ERROR) << c.text;
    EXPECT_NE(GetCapturedStderr().find(c.message), std::string::npos) << c.text;
  }
}

TEST_F(Tokenizer, LongTokensUseTheThreadBuffer) {
  std::string longword(3000, 'w');
  // The trailing x makes the second token 3001 characters long and different from the first, so
  // text left over from the first read could not pass for it.
  input("\"" + longword + "\" " + longword + "x");
  const char *value = nullptr;
  ASSERT_EQ(kvread_string(nullptr, lex, &value), KVTOK_STRING);
  EXPECT_EQ(std::string(value), longword);
  // Skips the blank after the closing quote, so that the identifier begins at the next character.
  kvread_char(nullptr, nullptr);
  const char *name = nullptr;
  ASSERT_EQ(kvread_ident(nullptr, lex, &name), KVTOK_IDENT);
  EXPECT_EQ(std::string(name), longword + "x");
}

TEST_F(Tokenizer, Identifiers) {
  input("_ab1+c");
  const char *name = nullptr;
  EXPECT_EQ(kvread_ident(nullptr, lex, &name), KVTOK_IDENT);
  EXPECT_STREQ(name, "_ab1");
  EXPECT_EQ(name, kvregstring(lex, "_ab1"));
  EXPECT_EQ(rest(), "+c");
  input("1ab");
  CaptureStderr();
  EXPECT_EQ(kvread_ident(nullptr, lex, &name), KVTOK_ERROR);
  EXPECT_EQ(GetCapturedStderr(), "Kavri: E-26 at line 0 of `tin:t': Identifier expected.\n");
}

TEST_F(Tokenizer, Symbols) {
  // `code` stays at -1 for ASCII symbols and line ends, and is set for other characters. The sign
  // © returns its code 169 as the token too, while é, the euro sign and the emoji return
  // KVTOK_WIDECHAR with the character in `code`. Incomplete or invalid UTF-8 reads as '?'. The two
  // characters of "<>" must be adjacent, so "< >" gives '<' alone.
  struct Case {
    const char *text;
    int token;
    int code;  // -1: not set
    const char *rest;
  } cases[] = {
      {"<>", KVTOK_NE, -1, ""},
      {"< >", '<', -1, " >"},
      {"<=", KVTOK_LE, -1, ""},
      {">=", KVTOK_GE, -1, ""},
      {"==", KVTOK_EQ, -1, ""},
      {"=a", '=', -1, "a"},
      {":=", KVTOK_ASSIGN, -1, ""},
      {"::", KVTOK_DCOLON, -1, ""},
      {"->", KVTOK_ARROW, -1, ""},
      {"-=", KVTOK_SUBASSIGN, -1, ""},
      {"+=", KVTOK_ADDASSIGN, -1, ""},
      {"+", '+', -1, ""},
      {"\n", KVTOK_EOL, -1, ""},
      {"\r\nx", KVTOK_EOL, -1, "x"},
      {"\xc2\xa9!", 169, 169, "!"},
      {"\xc3\xa9", KVTOK_WIDECHAR, 0xe9, ""},
      {"\xe2\x82\xac", KVTOK_WIDECHAR, 0x20ac, ""},
      {"\xf0\x9f\x98\x80", KVTOK_WIDECHAR, 0x1f600, ""},
      {"\xe2\x82", '?', '?', ""},
      {"\xff", '?', '?', ""},
  };
  for (const Case &c : cases) {
    input(c.text);
    int code = -1;
    EXPECT_EQ(kvread_symbol(nullptr, &code), c.token) << c.text;
    EXPECT_EQ(code, c.code) << c.text;
    kvstream *s = kvst_setof(nullptr)->curin;
    if (c.token == KVTOK_EOL) {
      EXPECT_EQ(s->line, 2u);
      EXPECT_EQ(s->column, 0);
    } else {
      // A symbol advances the column by one, whether it took two characters as "<>" does or four
      // bytes as the emoji does.
      EXPECT_EQ(s->column, 1) << c.text;
    }
    EXPECT_EQ(rest(), c.rest) << c.text;
  }
}

TEST(CharacterClasses, TableEntries) {
  // 384 entries are room for indices from -128 to 255, so plain and sign-extended characters can
  // both be looked up. The two forms need not agree: 255 has class 0 but -1 has 0x20.
  ASSERT_EQ(sizeof kvctype, 384u);
  struct Case {
    int c;
    unsigned char cls;
  } cases[] = {{'G', 0x71}, {'z', 0x71}, {'A', 0x75}, {'f', 0x75}, {'0', 0x76},  {'9', 0x76},  {'+', 0x60},
               {'-', 0x60}, {'.', 0x60}, {'_', 0x60}, {' ', 0x28}, {'\t', 0x08}, {'\r', 0x08}, {'!', 0x20},
               {'~', 0x20}, {'"', 0},    {'\'', 0},   {'\\', 0},   {0, 0},       {8, 0},       {14, 0},
               {31, 0},     {127, 0},    {128, 0x20}, {254, 0x20}, {255, 0},     {-1, 0x20},   {-128, 0x20}};
  for (const Case &c : cases) EXPECT_EQ(KVCTYPE(c.c), c.cls) << c.c;
  // The cast makes the index -23 also where plain char is unsigned.
  EXPECT_EQ(KVCTYPE(static_cast<signed char>('\xe9')), 0x20);
}

}  // namespace

namespace {

TEST_F(Tokenizer, PointBeforeALoneCarriageReturnAtABlockEnd) {
  // The text arrives in two blocks, so the character after '\r' is not yet in the buffer when the
  // reader looks beyond the point. The reads that follow must still give '\r' and then 'x'; the
  // point itself is gone, unlike in NumberErrors.
  ASSERT_EQ(open_input("cr", {".\r", "x"}), 3);
  int integer;
  double real;
  EXPECT_EQ(kvread_number(nullptr, &integer, &real, 1), KVTOK_ERROR);
  EXPECT_EQ(integer, 1);
  EXPECT_EQ(kvread_char(nullptr, nullptr), '\r');
  EXPECT_EQ(kvread_char(nullptr, nullptr), 'x');
}

}  // namespace

namespace {

// Bytes from 128 on read as negative characters: an escape followed by one must not be
// taken for a failed escape.
TEST_F(Tokenizer, EscapesBeforeNonAsciiCharacters) {
  // The last rows but one put é right after a backslash, which gives é itself. In "\7é" the octal
  // escape ends after one digit, because é is not an octal digit.
  struct Case {
    const char *text;
    std::string value;
  } cases[] = {
      {"\"\\n\xc3\xa9\"", "\n\xc3\xa9"},
      {"\"\\n\xe3\x81\xae\"", "\n\xe3\x81\xae"},
      {"\"\\n\xe6\x97\xa5\"", "\n\xe6\x97\xa5"},
      {"\"x\\n\xc3\xa4\"", "x\n\xc3\xa4"},
      {"\"\\101\xc3\xa9\"", "A\xc3\xa9"},
      {"\"\\7\xc3\xa9\"", "\x07\xc3\xa9"},
      {"\"\\351\xc3\xa9\"", "\xc3\xa9\xc3\xa9"},
      {"\"\\u00e9\xc3\xa9\"", "\xc3\xa9\xc3\xa9"},
      {"\"\\\xc3\xa9\"", "\xc3\xa9"},
      {"\"\\\\\xf0\x9f\x98\x80\"", "\\\xf0\x9f\x98\x80"},
  };
  for (const Case &c : cases) {
    input(c.text);
    const char *value = nullptr;
    CaptureStderr();
    EXPECT_EQ(kvread_string(nullptr, lex, &value), KVTOK_STRING) << c.text;
    EXPECT_EQ(GetCapturedStderr(), "") << c.text;
    ASSERT_NE(value, nullptr) << c.text;
    EXPECT_EQ(std::string(value), c.value) << c.text;
  }
}

// A byte a code page does not define reaches the reader as the replacement character.
TEST_F(Tokenizer, EscapeBeforeAReplacementCharacterOfACodePage) {
  // Registers raw bytes for the name "cp", which the open call below reads through the CP1252
  // converter. Byte 81 is undefined there and arrives as U+00B7 (c2 b7); byte e9 is é.
  kvtest::inputs()["cp"] = kvtest::Blocks{{"\"\\n\x81\xe9\""}};
  ASSERT_EQ(kvopenfile(nullptr, F_INPUT, "enc:CP1252,tin:cp"), 3);
  const char *value = nullptr;
  CaptureStderr();
  EXPECT_EQ(kvread_string(nullptr, lex, &value), KVTOK_STRING);
  EXPECT_EQ(GetCapturedStderr(), "");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(std::string(value), "\n\xc2\xb7\xc3\xa9");
}

}  // namespace

namespace {

// Plain decimals with many zeros after the point read as the C library reads them:
// the zeros before the first digit take no room among the digits kept.
TEST_F(Tokenizer, SmallPlainDecimalsReadExactly) {
  const std::string zeros32(32, '0'), zeros300(300, '0');
  const std::string texts[] = {
      "0." + zeros32 + "1",
      "0." + zeros32 + "12345678901234567",
      "." + zeros300 + "25",
      "0." + zeros32 + "25e3",
      "-0.0000000000000000000000000000000000000000000000000000000000000000000007",
      "0.000000000000000000000000000000000000000001234567890123456789012345678901234567",
      "0.1234567890123456789012345678901234567",
      "0.000",
      "0.0e5",
  };
  for (const std::string &text : texts) {
    input(text);
    int integer = -99;
    double real = -99;
    EXPECT_EQ(kvread_number(nullptr, &integer, &real, 0), KVTOK_REAL) << text;
    // Exact equality with strtod, not the tolerant comparison used in Numbers.
    EXPECT_EQ(real, std::strtod(text.c_str(), nullptr)) << text;
    // Equality treats 0.0 and -0.0 as the same value, so the sign is checked separately; it
    // matters for "0.000" and "0.0e5".
    EXPECT_EQ(std::signbit(real), text[0] == '-') << text;
    EXPECT_EQ(rest(), "") << text;
  }
}

}  // namespace
