// Code-page coders: agreement with iconv on valid input, and the rules for undefined
// bytes, lead bytes, unrepresentable characters and strict mode.
#include "nls_fixture.h"

#include <iconv.h>

#include <string>

using namespace std::string_literals;

namespace {

// The oracle: one whole conversion by glibc iconv; false when it refuses the input.
bool iconv_convert(const char *to, const char *from, const std::string &in, std::string *out) {
  iconv_t cd = iconv_open(to, from);
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  // Callers pass one character at a time, so 64 bytes are plenty; a longer result would make iconv
  // stop with E2BIG and count as refused.
  char buffer[64];
  char *in_cursor = const_cast<char *>(in.data());
  std::size_t in_left = in.size();
  char *out_cursor = buffer;
  std::size_t out_left = sizeof buffer;
  const bool ok = iconv(cd, &in_cursor, &in_left, &out_cursor, &out_left) != static_cast<std::size_t>(-1);
  iconv_close(cd);
  out->assign(buffer, sizeof buffer - out_left);
  return ok;
}

// Number of UTF-8 characters in a well-formed text.
std::size_t characters(const std::string &utf8) {
  std::size_t count = 0;
  // Continuation bytes have the form 10xxxxxx and are not counted: E2 82 AC adds one, for E2.
  for (unsigned char c : utf8) count += (c & 0xC0) != 0x80;
  return count;
}

class CodePages : public Nls {
 protected:
  // Checks one byte sequence in both directions against iconv.
  void expect_agreement(int enc, const char *charset, const std::string &bytes) {
    std::string expected;
    // In Shift_JIS the bytes A1 41 are two characters, a half-width punctuation mark and A, so the
    // count is 2 and the pair is skipped; a lone lead byte is refused by iconv itself.
    if (!iconv_convert("UTF-8", charset, bytes, &expected) || characters(expected) != 1)
      return;  // only valid single characters have one right answer
    const Step decoded = decode_step(enc, bytes, QNLS_STRICT);
    ASSERT_EQ(decoded.status, 0) << charset << " " << std::hex << int(bytes[0] & 0xFF);
    EXPECT_EQ(decoded.out, expected) << charset << " " << std::hex << int(bytes[0] & 0xFF);
    std::string back;
    ASSERT_TRUE(iconv_convert(charset, "UTF-8", expected, &back));
    // Compared with iconv's own way back, not with the input bytes, since a code page may hold one
    // character under several byte sequences.
    const Step encoded = encode_step(enc, expected, QNLS_STRICT);
    EXPECT_EQ(encoded.status, 0);
    EXPECT_EQ(encoded.out, back) << charset << " " << std::hex << int(bytes[0] & 0xFF);
    ++agreed_;
  }

  int agreed_ = 0;
};

TEST_F(CodePages, SingleByteCodePagesAgreeWithIconv) {
  const struct {
    const char *name;
    const char *charset;
  } pages[] = {{"CP850", "IBM850"}, {"CP1251", "WINDOWS-1251"}, {"KOI8-R", "KOI8-R"}};
  for (const auto &page : pages) {
    const int enc = QNLSgetencid(page.name);
    ASSERT_GE(enc, 10);
    agreed_ = 0;
    // Byte 00 is left out: for CP1251 the coder replaces it, as the test of undefined input
    // expects. Of the 255 bytes tried at least 250 must have been compared, so a page where iconv
    // refuses nearly everything cannot pass unnoticed.
    for (int b = 1; b < 256; ++b) expect_agreement(enc, page.charset, std::string(1, char(b)));
    EXPECT_GE(agreed_, 250) << page.name;
  }
}

TEST_F(CodePages, ShiftJisAgreesWithIconv) {
  const int enc = QNLSgetencid("Shift_JIS");
  ASSERT_GE(enc, 10);
  EXPECT_STREQ(QNLSgetencname(enc), "CP932");
  for (int b = 1; b < 256; ++b) expect_agreement(enc, "WINDOWS-31J", std::string(1, char(b)));
  for (int lead = 0x81; lead <= 0xFC; ++lead)
    for (int trail = 0x40; trail <= 0xFC; ++trail) expect_agreement(enc, "WINDOWS-31J", {char(lead), char(trail)});
  // The loops try 124 leads with 189 trails, 23436 pairs, and many are skipped; the floor shows
  // that the comparison really ran.
  EXPECT_GT(agreed_, 7000);
}

TEST_F(CodePages, Gb18030HasFourByteCharacters) {
  const int enc = QNLSgetencid("GB18030");
  ASSERT_GE(enc, 10);
  const std::string four = "\x81\x30\x81\x30";  // U+0080
  EXPECT_EQ(decode_step(enc, four).out, "\xC2\x80");
  EXPECT_EQ(encode_step(enc, "\xC2\x80").out, four);
  EXPECT_EQ(decode_step(enc, "\xB0\xA1").out, "\xE5\x95\x8A");  // two bytes
  const Step cut = decode_step(enc, "A\x81\x30", QNLS_MOREIN);
  EXPECT_EQ(cut.status, 1);
  EXPECT_EQ(cut.consumed, 1u);
}

TEST_F(CodePages, UndefinedAndTruncatedInput) {
  const int sjis = QNLSgetencid("CP932");
  const int cp1251 = QNLSgetencid("CP1251");
  // The columns are name, encoding id, input and flags, then the expected status, bytes consumed
  // and output. A bad trail byte is swallowed with its lead: 82 20 gives one dot, and decoding
  // resumes at A.
  const StepCase cases[] = {
      {"byte 00", cp1251, "\0A"s, 0, 0, 2, dot + "A"},
      {"byte 00, strict", cp1251, "A\0"s, QNLS_STRICT, 3, 1, "A"},
      {"undefined byte", cp1251, "\x98", 0, 0, 1, dot},
      {"lead byte at the end", sjis, "A\x82", 0, 0, 2, "A" + dot},
      {"lead byte, more follows", sjis, "A\x82", QNLS_MOREIN, 1, 1, "A"},
      {"lead byte at the end, strict", sjis, "A\x82", QNLS_STRICT, 3, 1, "A"},
      {"bad trail byte", sjis,
       "\x82\x20"
       "A",
       0, 0, 3, dot + "A"},
      {"hiragana", sjis, "\x82\xA0", 0, 0, 2, "\xE3\x81\x82"},
  };
  expect_steps(true, cases);
}

TEST_F(CodePages, UnrepresentableCharactersBecomeTheCodePagesQuestionMark) {
  const int cp850 = QNLSgetencid("CP850");
  EXPECT_EQ(encode_step(cp850,
                        "\xE2\x82\xAC"
                        "A")
                .out,
            "?A");  // no euro in 850
  const Step strict = encode_step(cp850, "A\xE2\x82\xAC", QNLS_STRICT);
  EXPECT_EQ(strict.status, 3);
  EXPECT_EQ(strict.consumed, 1u);
  EXPECT_EQ(encode_step(cp850, "\xC0").out, "?");  // ill-formed input
  const int ebcdic = QNLSgetencid("IBM037");
  // In EBCDIC the question mark is 6F and A is C1, so a replacement fixed at ASCII 3F would be
  // wrong here.
  EXPECT_EQ(encode_step(ebcdic,
                        "\xE2\x82\xAC"
                        "A")
                .out,
            "\x6F\xC1");
  const int sjis = QNLSgetencid("CP932");
  // The output area holds 2 bytes: A takes one and the hiragana needs two, so the step stops with
  // status 2 instead of writing half a character.
  const Step full = encode_step(sjis, "A\xE3\x81\x82", 0, 2);
  EXPECT_EQ(full.status, 2);
  EXPECT_EQ(full.out, "A");
  EXPECT_EQ(encode_step(sjis, "\xEF\xBF\xBF").out, "?");  // U+FFFF
}

}  // namespace
