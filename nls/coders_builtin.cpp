// The coders of the ten built-in encodings: UTF-8, UTF-16 and UTF-32 in both byte
// orders, RAW, and the single-byte sets US-ASCII, ISO8859-1, ISO8859-15 and CP1252.
// Not for: Windows code pages (coders_codepage.cpp).
#include "nls/coder_loops.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace kvnls {

namespace {

// Supplies the per-character steps that decode_loop and encode_loop run for the built-in
// encodings; the loops own cursors, statuses and replacements. A decoder step describes the
// character at p as a DecodedChar and writes nothing itself, while an encoder step writes one code
// point or returns put_full or put_unrepresentable. UTF-8 passes through one decoder in both
// directions, and RAW bypasses the loops and copies bytes. The coders keep no state between calls,
// so their data argument is unused and the table at the end, which is the way in to them, holds
// null for it.
bool is_high_surrogate(std::uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low_surrogate(std::uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool is_surrogate(std::uint32_t code) { return code >= 0xD800 && code <= 0xDFFF; }

// `consumed` counts source bytes and `length` UTF-8 bytes, and the two often differ: byte E9 of
// ISO8859-1 consumes 1 and has length 2.
DecodedChar valid_char(std::uint32_t code, int consumed) {
  DecodedChar c{QNLS_OK, consumed, 0, {}};
  c.length = nlspututf8(code, c.utf8);
  return c;
}

DecodedChar invalid_char(int consumed) { return {QNLS_INVALID, consumed, 0, {}}; }

// A character cut off by the end of the input: kept for later when more follows,
// otherwise the `consumed` bytes are invalid.
DecodedChar cut_char(int flags, int consumed) {
  // Nothing is consumed, so the source cursor stays at the start of the cut character and the
  // caller can present it again with the bytes that follow.
  if (flags & QNLS_MOREIN) return {QNLS_INCOMPLETE, 0, 0, {}};
  return invalid_char(consumed);
}

// ---- UTF-8 ----

int utf8_coder(void *, const char **src, const char *srcend, char **dst, char *dstend, int flags) {
  // Serves as decoder and encoder alike. Because it runs in decode_loop, ill-formed text becomes a
  // middle dot in both directions, not the question mark the other encoders write.
  return decode_loop<true>(src, srcend, dst, dstend, flags,
                           [](const unsigned char *p, const unsigned char *end, int f) {
                             const unsigned char *next = p;
                             std::uint32_t code;
                             const int status = nlsreadutf8(&next, end, f, &code);
                             // The count 0 relies on QNLS_INCOMPLETE arriving only together with
                             // QNLS_MOREIN. An invalid character of 0 bytes would make the loop
                             // write replacements without moving forward.
                             if (status == QNLS_INCOMPLETE) return cut_char(f, 0);
                             if (status == QNLS_INVALID) return invalid_char(nlsbadutf8len(p, end));
                             DecodedChar c{QNLS_OK, static_cast<int>(next - p), 0, {}};
                             c.length = c.consumed;
                             std::memcpy(c.utf8, p, static_cast<std::size_t>(c.length));
                             return c;
                           });
}

// ---- UTF-16 and UTF-32 ----

template <bool BigEndian, int Bytes>
std::uint32_t read_unit(const unsigned char *p) {
  std::uint32_t unit = 0;
  // Byte i is counted from the least significant end, so big-endian input is read back to front:
  // 20 AC gives AC, then 20 << 8, together 0x20AC. Going byte by byte also makes the result
  // independent of the host's byte order and of alignment.
  for (int i = 0; i < Bytes; ++i) unit |= std::uint32_t{p[BigEndian ? Bytes - 1 - i : i]} << (8 * i);
  return unit;
}

template <bool BigEndian, int Bytes>
void write_unit(char *out, std::uint32_t unit) {
  for (int i = 0; i < Bytes; ++i) out[BigEndian ? Bytes - 1 - i : i] = static_cast<char>((unit >> (8 * i)) & 0xFF);
}

// The question mark as one code unit.
template <bool BigEndian, int Bytes>
std::string_view question_unit() {
  // Static because the returned view points into it and is used after this function has returned.
  static const std::array<char, Bytes> unit = [] {
    std::array<char, Bytes> bytes{};
    write_unit<BigEndian, Bytes>(bytes.data(), '?');
    return bytes;
  }();
  return {unit.data(), unit.size()};
}

template <bool BigEndian>
DecodedChar next_utf16(const unsigned char *p, const unsigned char *end, int flags) {
  // Capping at 4, the longest UTF-16 character, keeps the cast to int in range however long the
  // input is.
  const auto available = static_cast<int>(std::min<std::ptrdiff_t>(end - p, 4));
  if (available < 2) return cut_char(flags, available);
  const std::uint32_t unit = read_unit<BigEndian, 2>(p);
  if (is_low_surrogate(unit)) return invalid_char(2);
  if (!is_high_surrogate(unit)) return valid_char(unit, 2);
  // With 2 or 3 bytes left, only the high surrogate is given up at the end of the text. A third
  // byte is then read as a cut character of its own, which makes two replacements.
  if (available < 4) return cut_char(flags, 2);
  const std::uint32_t low = read_unit<BigEndian, 2>(p + 2);
  // Only the high surrogate is dropped; the unit after it is read again by itself. D800 0041 thus
  // becomes a middle dot followed by "A".
  if (!is_low_surrogate(low)) return invalid_char(2);
  // Each surrogate carries ten bits: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
  return valid_char(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), 4);
}

template <bool BigEndian>
int put_utf16(std::uint32_t code, char *out, char *outend) {
  // A lone surrogate cannot be written as a character, so U+00B7, the middle dot, takes its place.
  // This step does not see the flags, so strict mode makes no difference here.
  if (is_surrogate(code)) code = 0xB7;
  if (code < 0x10000) {
    if (outend - out < 2) return put_full;
    write_unit<BigEndian, 2>(out, code);
    return 2;
  }
  // Room for the whole pair is checked before the first half is written, so a full buffer never
  // ends in half a character.
  if (outend - out < 4) return put_full;
  // The reverse of next_utf16: 0x1F600 - 0x10000 = 0xF600, whose upper bits 0x3D give D83D and
  // whose lower ten bits 0x200 give DE00.
  write_unit<BigEndian, 2>(out, 0xD800 + ((code - 0x10000) >> 10));
  write_unit<BigEndian, 2>(out + 2, 0xDC00 + ((code - 0x10000) & 0x3FF));
  return 4;
}

template <bool BigEndian>
DecodedChar next_utf32(const unsigned char *p, const unsigned char *end, int flags) {
  if (end - p < 4) return cut_char(flags, static_cast<int>(end - p));
  const std::uint32_t unit = read_unit<BigEndian, 4>(p);
  // This also catches most text read in the wrong byte order: "A" stored as 41 00 00 00 reads as
  // 0x41000000 in big-endian order and is rejected as one 4-byte character.
  if (unit > 0x10FFFF || is_surrogate(unit)) return invalid_char(4);
  return valid_char(unit, 4);
}

template <bool BigEndian>
int put_utf32(std::uint32_t code, char *out, char *outend) {
  if (outend - out < 4) return put_full;
  write_unit<BigEndian, 4>(out, is_surrogate(code) ? 0xB7 : code);
  return 4;
}

// The coders of UTF-16 (Bytes 2) and UTF-32 (Bytes 4) in one byte order.
template <bool BigEndian, int Bytes>
int unicode_decoder(void *, const char **src, const char *srcend, char **dst, char *dstend, int flags) {
  // The ASCII shortcut stays off for these encodings: it would take the bytes 41 00 for two
  // characters instead of one unit.
  if constexpr (Bytes == 2)
    return decode_loop(src, srcend, dst, dstend, flags, next_utf16<BigEndian>);
  else
    return decode_loop(src, srcend, dst, dstend, flags, next_utf32<BigEndian>);
}

template <bool BigEndian, int Bytes>
int unicode_encoder(void *, const char **src, const char *srcend, char **dst, char *dstend, int flags) {
  constexpr auto put = Bytes == 2 ? put_utf16<BigEndian> : put_utf32<BigEndian>;
  // Output room is rounded down to whole units, so 7 free bytes count as 6 for UTF-16 and 4 for
  // UTF-32. The question mark is a full unit too, which keeps later units aligned.
  return encode_loop(src, srcend, dst, whole_units_end(*dst, dstend, Bytes), flags, question_unit<BigEndian, Bytes>(),
                     put);
}

// ---- RAW ----

int raw_coder(void *, const char **src, const char *srcend, char **dst, char *dstend, int) {
  const std::ptrdiff_t input = srcend - *src;
  const std::ptrdiff_t length = std::min(input, dstend - *dst);
  // A zero length skips memcpy, whose pointers must be valid even when there is nothing to copy.
  if (length > 0) std::memcpy(*dst, *src, static_cast<std::size_t>(length));
  *src += length;
  *dst += length;
  // Output that is exactly full still counts as QNLS_OK when no input is left over.
  return length < input ? QNLS_OUTFULL : QNLS_OK;
}

// ---- Single-byte sets ----

// Code points of the bytes 80-FF; 0 marks an undefined byte. Bytes 00-7F are ASCII.
using HighHalf = std::array<char16_t, 128>;

constexpr HighHalf latin1_high() {
  HighHalf high{};
  for (int i = 0; i < 128; ++i) high[i] = static_cast<char16_t>(0x80 + i);
  return high;
}

// Differs from ISO8859-1 in eight bytes. The characters they displace, such as U+00A4, have no
// byte in this set and cannot be encoded.
constexpr HighHalf latin9_high() {
  HighHalf high = latin1_high();
  high[0xA4 - 0x80] = 0x20AC;
  high[0xA6 - 0x80] = 0x0160;
  high[0xA8 - 0x80] = 0x0161;
  high[0xB4 - 0x80] = 0x017D;
  high[0xB8 - 0x80] = 0x017E;
  high[0xBC - 0x80] = 0x0152;
  high[0xBD - 0x80] = 0x0153;
  high[0xBE - 0x80] = 0x0178;
  return high;
}

constexpr HighHalf cp1252_high() {
  // The zeros fall on bytes 81, 8D, 8F, 90 and 9D, which therefore decode as invalid.
  constexpr char16_t c1[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
                               0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
                               0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
  HighHalf high = latin1_high();
  for (int i = 0; i < 32; ++i) high[i] = c1[i];
  return high;
}

// Left all zero, so every byte from 80 up is undefined in US-ASCII.
constexpr HighHalf ascii_high{};
constexpr HighHalf latin1_table = latin1_high();
constexpr HighHalf latin9_table = latin9_high();
constexpr HighHalf cp1252_table = cp1252_high();

// The table is a template argument, which must have static storage; each set gets its own decoder
// and needs no data pointer.
template <const HighHalf &High>
int single_byte_decoder(void *, const char **src, const char *srcend, char **dst, char *dstend, int flags) {
  return decode_loop<true>(src, srcend, dst, dstend, flags, [](const unsigned char *p, const unsigned char *, int) {
    if (*p < 0x80) return DecodedChar{QNLS_OK, 1, 1, {static_cast<char>(*p)}};
    const char16_t code = High[*p - 0x80];
    return code ? valid_char(code, 1) : invalid_char(1);
  });
}

// Byte of a code point in a single-byte set, or -1.
template <const HighHalf &High>
int single_byte_of(std::uint32_t code) {
  if (code < 0x80) return static_cast<int>(code);
  // Shortcut for characters whose byte equals their code point. Others need the search: in
  // ISO8859-15, U+0160 is found at index 0x26 and gives byte A6.
  if (code < 0x100 && High[code - 0x80] == code) return static_cast<int>(code);
  // Undefined entries cannot match by accident, since they are 0 and `code` is at least 0x80 here.
  for (int i = 0; i < 128; ++i)
    if (High[i] == code) return 0x80 + i;
  return -1;
}

template <const HighHalf &High>
int single_byte_encoder(void *, const char **src, const char *srcend, char **dst, char *dstend, int flags) {
  return encode_loop<true>(src, srcend, dst, dstend, flags, "?", [](std::uint32_t code, char *out, char *outend) {
    const int byte = single_byte_of<High>(code);
    // Tested before the room check, so strict mode reports the character as invalid even when the
    // output is full.
    if (byte < 0) return put_unrepresentable;
    if (out == outend) return put_full;
    *out = static_cast<char>(byte);
    return 1;
  });
}

}  // namespace

// Rows are picked by encoding id, as in nls_builtin_encodings[QNLS_RAW], so their order must
// follow the ids. The fields are name, decoder, encoder and coder data.
const nlsencoding nls_builtin_encodings[nls_builtin_count] = {
    {"UTF-8", utf8_coder, utf8_coder, nullptr},
    {"UTF-16LE", unicode_decoder<false, 2>, unicode_encoder<false, 2>, nullptr},
    {"UTF-16BE", unicode_decoder<true, 2>, unicode_encoder<true, 2>, nullptr},
    {"UTF-32LE", unicode_decoder<false, 4>, unicode_encoder<false, 4>, nullptr},
    {"UTF-32BE", unicode_decoder<true, 4>, unicode_encoder<true, 4>, nullptr},
    {"RAW", raw_coder, raw_coder, nullptr},
    {"US-ASCII", single_byte_decoder<ascii_high>, single_byte_encoder<ascii_high>, nullptr},
    {"ISO8859-1", single_byte_decoder<latin1_table>, single_byte_encoder<latin1_table>, nullptr},
    {"ISO8859-15", single_byte_decoder<latin9_table>, single_byte_encoder<latin9_table>, nullptr},
    {"CP1252", single_byte_decoder<cp1252_table>, single_byte_encoder<cp1252_table>, nullptr},
};

}  // namespace kvnls
