// Coders of Windows code pages: a byte table built once by probing the platform's
// converter, which is then asked only for multi-byte characters (decoding) and for
// characters outside the reverse table (encoding).
// Not for: the built-in encodings (coders_builtin.cpp) or encoding names (nls_state.cpp).
#include "nls/coder_loops.h"

#include "platform/kvplat_codepage.h"

#include <new>

namespace kvnls {

namespace {

constexpr int gb18030 = 54936;
constexpr unsigned char lead_mark = 0xFF;  // first byte of a lead byte's entry

struct CodepageData {
  int codepage;
  // UTF-8 form of each byte's character, zero padded; lead_mark for the first byte of
  // a multi-byte character; all zero for an undefined byte (always byte 00).
  unsigned char bytes[256][4];
  // Byte that decodes to each code point below 256; 0 for none.
  unsigned char reverse[256];
  char question;  // the code page's question mark
  kvplat::CodepageIconv iconv;
};

using Result = kvplat::CodepageIconv::Result;

bool is_valid_code(char32_t code) { return code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF); }

// The one code point that `length` bytes decode to, or -1.
long decode_one(CodepageData &data, const unsigned char *bytes, std::size_t length, Result *result) {
  char32_t codes[4];
  std::size_t count = 0;
  *result = data.iconv.decode(bytes, length, codes, 4, &count);
  if (*result != Result::ok || count != 1 || !is_valid_code(codes[0])) return -1;
  return static_cast<long>(codes[0]);
}

// Fills the byte and reverse tables. False when the code page has characters of three
// or more bytes (GB18030 excepted, whose lead bytes are known).
bool probe_bytes(CodepageData &data) {
  bool has_lead_bytes = false;
  for (int b = 1; b < 256; ++b) {
    const auto byte = static_cast<unsigned char>(b);
    if (data.codepage == gb18030 && b >= 0x81 && b <= 0xFE) {
      data.bytes[b][0] = lead_mark;
      continue;
    }
    Result result;
    const long code = decode_one(data, &byte, 1, &result);
    if (result == Result::incomplete) {
      data.bytes[b][0] = lead_mark;
      has_lead_bytes = true;
    } else if (code >= 0) {
      nlspututf8(static_cast<std::uint32_t>(code), reinterpret_cast<char *>(data.bytes[b]));
      if (code < 256) data.reverse[code] = byte;
    }
  }
  data.question = static_cast<char>(data.reverse['?'] ? data.reverse['?'] : '?');
  if (!has_lead_bytes) return true;
  for (int lead = 1; lead < 256; ++lead) {  // two bytes must always end a character
    if (data.bytes[lead][0] != lead_mark) continue;
    for (int trail = 1; trail < 256; ++trail) {
      const unsigned char pair[2] = {static_cast<unsigned char>(lead), static_cast<unsigned char>(trail)};
      Result result;
      decode_one(data, pair, 2, &result);
      if (result == Result::incomplete) return false;
    }
  }
  return true;
}

int entry_length(const unsigned char (&entry)[4]) {
  int length = 0;
  while (length < 4 && entry[length]) ++length;
  return length;
}

// Length of the multi-byte character that starts at p.
int multibyte_length(const CodepageData &data, const unsigned char *p, const unsigned char *end) {
  if (data.codepage == gb18030 && end - p >= 2 && p[1] < 0x40) return 4;
  return 2;
}

DecodedChar next_codepage_char(CodepageData &data, const unsigned char *p, const unsigned char *end, int flags) {
  const unsigned char(&entry)[4] = data.bytes[*p];
  if (entry[0] == 0) return {QNLS_INVALID, 1, 0, {}};
  if (entry[0] != lead_mark) {
    DecodedChar c{QNLS_OK, 1, entry_length(entry), {}};
    std::memcpy(c.utf8, entry, 4);
    return c;
  }
  const int length = multibyte_length(data, p, end);
  if (end - p < length) {
    if (flags & QNLS_MOREIN) return {QNLS_INCOMPLETE, 0, 0, {}};
    return {QNLS_INVALID, static_cast<int>(end - p), 0, {}};
  }
  Result result;
  const long code = decode_one(data, p, static_cast<std::size_t>(length), &result);
  if (code < 0) return {QNLS_INVALID, length, 0, {}};
  DecodedChar c{QNLS_OK, length, 0, {}};
  c.length = nlspututf8(static_cast<std::uint32_t>(code), c.utf8);
  return c;
}

int put_codepage_char(CodepageData &data, std::uint32_t code, char *out, char *outend) {
  if (code < 256 && data.reverse[code]) {
    if (out == outend) return put_full;
    *out = static_cast<char>(data.reverse[code]);
    return 1;
  }
  const char32_t character = code;
  unsigned char bytes[8];
  std::size_t length = 0;
  if (data.iconv.encode(&character, 1, bytes, sizeof bytes, &length) != Result::ok) return put_unrepresentable;
  if (outend - out < static_cast<std::ptrdiff_t>(length)) return put_full;
  std::memcpy(out, bytes, length);
  return static_cast<int>(length);
}

int codepage_decoder(void *data, const char **src, const char *srcend, char **dst, char *dstend, int flags) {
  auto &codepage = *static_cast<CodepageData *>(data);
  return decode_loop(src, srcend, dst, dstend, flags,
                     [&codepage](const unsigned char *p, const unsigned char *end, int f) {
                       return next_codepage_char(codepage, p, end, f);
                     });
}

int codepage_encoder(void *data, const char **src, const char *srcend, char **dst, char *dstend, int flags) {
  auto &codepage = *static_cast<CodepageData *>(data);
  return encode_loop(src, srcend, dst, dstend, flags, std::string_view(&codepage.question, 1),
                     [&codepage](std::uint32_t code, char *out, char *outend) {
                       return put_codepage_char(codepage, code, out, outend);
                     });
}

}  // namespace

int nlsaddcodepage(int codepage, nlsencoding *out) {
  const char *charset = kvplat::codepage_charset(codepage);
  if (!charset) return -1;
  auto *data = new (std::nothrow) CodepageData();
  if (!data) return -2;
  data->codepage = codepage;
  if (!data->iconv.open(charset) || !probe_bytes(*data)) {
    delete data;
    return -1;
  }
  *out = {nullptr, codepage_decoder, codepage_encoder, data};
  return 0;
}

int nlscodepageof(const void *data) { return static_cast<const CodepageData *>(data)->codepage; }

void nlsfreecodepage(void *data) { delete static_cast<CodepageData *>(data); }

}  // namespace kvnls
