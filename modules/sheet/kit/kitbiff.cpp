// The BIFF8 error values and the UTF-16 texts that the kit's xls reader and writer share.
#include "kitbiff.h"

namespace {

// Looks error codes and texts up in one constant table, and converts between UTF-16 and UTF-8 a
// code point at a time. Towards UTF-8, surrogate pairs are joined before appendutf8 writes the
// bytes; towards UTF-16, nextutf8 decodes and kit_pushutf16 splits what lies above U+FFFF. Neither
// conversion reports an error: what a check refuses becomes U+FFFD and the loop goes on.
struct ErrorValue {
  uint8_t code;
  const char *text;
};
constexpr ErrorValue kErrors[] = {
    {0x00, "#NULL!"}, {0x07, "#DIV/0!"}, {0x0F, "#VALUE!"}, {0x17, "#REF!"},
    {0x1D, "#NAME?"}, {0x24, "#NUM!"},   {0x2A, "#N/A"},    {0x2B, "#GETTING_DATA"},
};
constexpr uint8_t kNotAvailable = 0x2A;
constexpr char32_t kReplacement = 0xFFFD;

void appendutf8(char32_t c, std::string *out) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | c >> 6));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | c >> 12));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | c >> 18));
    out->push_back(static_cast<char>(0x80 | (c >> 12 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c >> 6 & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// One code point of UTF-8 from text at *i (advanced past it): U+FFFD for a malformed,
// overlong or surrogate sequence, which then takes one byte.
char32_t nextutf8(std::string_view text, size_t *i) {
  const auto lead = static_cast<unsigned char>(text[(*i)++]);
  if (lead < 0x80) return lead;
  const int more = lead >= 0xF0 && lead < 0xF5 ? 3 : lead >= 0xE0 ? 2 : lead >= 0xC2 && lead < 0xE0 ? 1 : -1;
  if (more < 0 || *i + static_cast<size_t>(more) > text.size()) return kReplacement;
  // The mask keeps the lead byte's payload bits: E2 82 AC starts with 2, then gives 0x82 and
  // 0x20AC.
  char32_t c = lead & (0x3F >> more);
  for (int k = 0; k < more; ++k) {
    const auto b = static_cast<unsigned char>(text[*i + static_cast<size_t>(k)]);
    // *i has moved past the lead byte alone, so the next call decodes from the byte that broke the
    // sequence.
    if ((b & 0xC0) != 0x80) return kReplacement;
    c = c << 6 | (b & 0x3F);
  }
  static constexpr char32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
  // E0 9F BF decodes to 0x7FF, below the 0x800 that three bytes must reach, so it is refused as
  // overlong.
  if (c < kLeast[more] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) return kReplacement;
  *i += static_cast<size_t>(more);
  return c;
}

}  // namespace

const char *kit_bifferrortext(uint8_t code) {
  for (const ErrorValue &e : kErrors)
    if (e.code == code) return e.text;
  // Null marks an unknown code because 0x00 is itself an error value.
  return nullptr;
}

uint8_t kit_bifferrorcode(std::string_view text) {
  for (const ErrorValue &e : kErrors)
    if (text == e.text) return e.code;
  return kNotAvailable;
}

std::string kit_utf16toutf8(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    const char32_t unit = units[i];
    if (unit >= 0xD800 && unit < 0xDC00 && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600.
      appendutf8(0x10000 + ((unit - 0xD800) << 10) + (units[i + 1] - 0xDC00), &out);
      ++i;
    } else {
      appendutf8(unit >= 0xD800 && unit < 0xE000 ? kReplacement : unit, &out);
    }
  }
  return out;
}

std::u16string kit_utf8toutf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  // No increment here: nextutf8 moves i by at least one byte, even on malformed input.
  for (size_t i = 0; i < text.size();) {
    kit_pushutf16(nextutf8(text, &i), &out);
  }
  return out;
}

void kit_pushutf16(char32_t c, std::u16string *out) {
  if (c < 0x10000) {
    out->push_back(static_cast<char16_t>(c));
  } else {
    // Above U+10FFFF the high half would run into the low surrogates.
    out->push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
  }
}
