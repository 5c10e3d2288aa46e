// What the kit's BIFF8 reader and writer share: the record numbers, the error values of
// error cells, little-endian fields and the UTF-16 texts of the records. Nothing outside
// modules/sheet/kit/ includes this.
#ifndef KVSHEET_KITBIFF_H
#define KVSHEET_KITBIFF_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

// The workbook stream's name in the compound file.
inline constexpr std::string_view kBiffStreamName = "Workbook";
// A BIFF8 sheet: rows 0 to 65535, columns 0 (A) to 255 (IV).
inline constexpr int kBiffMaxRows = 65536;
inline constexpr int kBiffMaxCols = 256;
// The most data bytes one record holds; longer data goes on in CONTINUE records.
inline constexpr size_t kBiffMaxRecordData = 8224;

enum BiffRecord : uint16_t {
  BIFF_FORMULA = 0x0006,
  BIFF_EOF = 0x000A,
  BIFF_EXTERNSHEET = 0x0017,
  BIFF_NAME = 0x0018,
  BIFF_DATEMODE = 0x0022,
  BIFF_FILEPASS = 0x002F,
  BIFF_FONT = 0x0031,
  BIFF_CONTINUE = 0x003C,
  BIFF_WINDOW1 = 0x003D,
  BIFF_CODEPAGE = 0x0042,
  BIFF_BOUNDSHEET = 0x0085,
  BIFF_MULRK = 0x00BD,
  BIFF_MULBLANK = 0x00BE,
  BIFF_RSTRING = 0x00D6,
  BIFF_XF = 0x00E0,
  BIFF_SST = 0x00FC,
  BIFF_LABELSST = 0x00FD,
  BIFF_EXTSST = 0x00FF,
  BIFF_SUPBOOK = 0x01AE,
  BIFF_DIMENSIONS = 0x0200,
  BIFF_BLANK = 0x0201,
  BIFF_NUMBER = 0x0203,
  BIFF_LABEL = 0x0204,
  BIFF_BOOLERR = 0x0205,
  BIFF_STRING = 0x0207,
  BIFF_STYLE = 0x0293,
  BIFF_WINDOW2 = 0x023E,
  BIFF_RK = 0x027E,
  BIFF_FORMAT = 0x041E,
  BIFF_BOF = 0x0809,
};

// BOF versions and substream kinds.
inline constexpr uint16_t kBiff8Version = 0x0600;
inline constexpr uint16_t kBiff5Version = 0x0500;  // read only
inline constexpr uint16_t kBiffGlobals = 0x0005;
inline constexpr uint16_t kBiffWorksheet = 0x0010;

// The text of an error cell's code ("#DIV/0!" for 0x07), null for an unknown code; and
// back, 0x2A (#N/A) for a text that is no error value.
const char *kit_bifferrortext(uint8_t code);
uint8_t kit_bifferrorcode(std::string_view text);

// UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string kit_utf16toutf8(std::u16string_view units);
// UTF-8 as UTF-16 code units; a malformed sequence becomes U+FFFD.
std::u16string kit_utf8toutf16(std::string_view text);
// One code point (at most U+10FFFF) appended as UTF-16.
void kit_pushutf16(char32_t c, std::u16string *out);

inline uint16_t kit_get16(const char *p) {
  const auto *b = reinterpret_cast<const unsigned char *>(p);
  return static_cast<uint16_t>(b[0] | b[1] << 8);
}
inline uint32_t kit_get32(const char *p) { return kit_get16(p) | static_cast<uint32_t>(kit_get16(p + 2)) << 16; }
inline double kit_getf64(const char *p) {
  const uint64_t bits = kit_get32(p) | static_cast<uint64_t>(kit_get32(p + 4)) << 32;
  double x = 0;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}
inline void kit_put16(std::string *out, uint32_t v) {
  out->push_back(static_cast<char>(v & 0xFF));
  out->push_back(static_cast<char>(v >> 8 & 0xFF));
}
inline void kit_put32(std::string *out, uint32_t v) {
  kit_put16(out, v & 0xFFFF);
  kit_put16(out, v >> 16);
}

#endif
