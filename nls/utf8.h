// UTF-8 one character at a time: the one rule of well-formedness that every coder, the
// catalog check and the single-character exports follow. Inline: coders call it per
// character.
// Not for: whole-buffer loops (coder_loops.h).
#ifndef KVNLS_UTF8_H
#define KVNLS_UTF8_H

#include "kvnls.h"

#include <cassert>
#include <cstdint>

namespace kvnls {

namespace utf8_detail {

inline bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Continuation bytes a lead byte announces (a continuation byte as lead announces none).
inline int announced_continuations(unsigned char lead) {
  if (lead < 0xC0) return 0;
  if (lead < 0xE0) return 1;
  if (lead < 0xF0) return 2;
  if (lead < 0xF8) return 3;
  if (lead < 0xFC) return 4;
  return 5;
}

// Allowed range of the byte after a lead C2-F4 (overlong forms, surrogates and values
// above U+10FFFF are excluded here).
inline void second_byte_range(unsigned char lead, unsigned char *low, unsigned char *high) {
  *low = 0x80;
  *high = 0xBF;
  if (lead == 0xE0) *low = 0xA0;
  if (lead == 0xED) *high = 0x9F;
  if (lead == 0xF0) *low = 0x90;
  if (lead == 0xF4) *high = 0x8F;
}

inline bool second_byte_fits(unsigned char lead, unsigned char second) {
  unsigned char low, high;
  second_byte_range(lead, &low, &high);
  return second >= low && second <= high;
}

}  // namespace utf8_detail

// Reads one UTF-8 character at *p: QNLS_OK with *code and *p moved past it;
// QNLS_INCOMPLETE (only with QNLS_MOREIN: input ends inside it, *p unchanged);
// QNLS_INVALID (*p unchanged; skip nlsbadutf8len bytes for one replacement).
// REQUIRES: *p < end.
inline int nlsreadutf8(const unsigned char **p, const unsigned char *end, int flags, std::uint32_t *code) {
  const unsigned char *s = *p;
  assert(s < end);
  const unsigned char lead = s[0];
  if (lead < 0x80) {
    *code = lead;
    *p = s + 1;
    return QNLS_OK;
  }
  if (lead < 0xC0) return QNLS_INVALID;
  const int extra = utf8_detail::announced_continuations(lead);
  if (end - s <= extra) return (flags & QNLS_MOREIN) && extra <= 4 ? QNLS_INCOMPLETE : QNLS_INVALID;
  if (lead < 0xC2 || lead > 0xF4 || !utf8_detail::second_byte_fits(lead, s[1])) return QNLS_INVALID;
  std::uint32_t value = lead & (0x3F >> extra);
  for (int i = 1; i <= extra; ++i) {
    if (!utf8_detail::is_continuation(s[i])) return QNLS_INVALID;
    value = (value << 6) | (s[i] & 0x3F);
  }
  *code = value;
  *p = s + extra + 1;
  return QNLS_OK;
}

// Bytes skipped for one replacement of an ill-formed sequence; 0 only at the end.
inline int nlsbadutf8len(const unsigned char *p, const unsigned char *end) {
  if (p >= end) return 0;
  if (end - p == 1) return 1;
  const unsigned char lead = p[0];
  if (lead < 0xE0 || lead > 0xF4) return 1;  // 00-DF (C2-DF: bad second byte), F5-FF
  if (!utf8_detail::second_byte_fits(lead, p[1])) return 1;
  if (lead < 0xF0) return 2;
  return end - p >= 3 && utf8_detail::is_continuation(p[2]) ? 3 : 2;
}

// UTF-8 form of a valid code point (no surrogates, at most U+10FFFF); bytes written.
inline int nlspututf8(std::uint32_t code, char *out) {
  assert(code <= 0x10FFFF && (code < 0xD800 || code > 0xDFFF));
  if (code < 0x80) {
    out[0] = static_cast<char>(code);
    return 1;
  }
  if (code < 0x800) {
    out[0] = static_cast<char>(0xC0 | (code >> 6));
    out[1] = static_cast<char>(0x80 | (code & 0x3F));
    return 2;
  }
  if (code < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (code >> 12));
    out[1] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (code & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (code >> 18));
  out[1] = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (code & 0x3F));
  return 4;
}

}  // namespace kvnls

#endif
