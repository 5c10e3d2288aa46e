// The two loops every coder runs: bytes of an encoding to UTF-8 (decode_loop) and UTF-8
// to bytes of an encoding (encode_loop). They own the coder contract (statuses, cursors,
// whole characters, replacements, strict mode); each coder supplies only how one
// character is read or written.
// Not for: anything outside kvnls's coders.
#ifndef KVNLS_CODER_LOOPS_H
#define KVNLS_CODER_LOOPS_H

#include "nls/nls_internal.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace kvnls {

// One character read from the input of a decoder.
struct DecodedChar {
  int status;    // QNLS_OK, QNLS_INCOMPLETE (only with QNLS_MOREIN) or QNLS_INVALID
  int consumed;  // input bytes taken by the character, or replaced by one middle dot
  int length;    // bytes of utf8 (QNLS_OK only)
  char utf8[4];
};

// Copies the run of ASCII bytes at p while output room lasts: the shortcut of coders
// whose encoding keeps ASCII as is. False when the output is full before a byte of it.
inline bool copy_ascii_run(const unsigned char*& p, const unsigned char* end, char*& out,
                           char* outend) {
  const std::ptrdiff_t room = std::min(end - p, outend - out);
  std::ptrdiff_t i = 0;
  while (i < room && p[i] < 0x80) {
    out[i] = static_cast<char>(p[i]);
    ++i;
  }
  p += i;
  out += i;
  return p == end || *p >= 0x80 || out < outend;
}

// next(p, end, flags) -> DecodedChar for the character at p (p < end).
// AsciiAsIs: the encoding keeps ASCII bytes as they are (a shortcut, same result).
template <bool AsciiAsIs = false, class NextChar>
int decode_loop(const char** src, const char* srcend, char** dst, char* dstend, int flags,
                NextChar next) {
  auto* p = reinterpret_cast<const unsigned char*>(*src);
  auto* end = reinterpret_cast<const unsigned char*>(srcend);
  char* out = *dst;
  int status = QNLS_OK;
  while (p < end) {
    if constexpr (AsciiAsIs) {
      if (!copy_ascii_run(p, end, out, dstend)) {
        status = QNLS_OUTFULL;
        break;
      }
      if (p == end) break;
    }
    const DecodedChar c = next(p, end, flags);
    if (c.status == QNLS_INCOMPLETE) {
      status = QNLS_INCOMPLETE;
      break;
    }
    if (c.status == QNLS_INVALID && (flags & QNLS_STRICT)) {
      status = QNLS_INVALID;
      break;
    }
    const char* bytes = c.status == QNLS_OK ? c.utf8 : nls_replacement;
    const int length = c.status == QNLS_OK ? c.length : nls_replacement_length;
    if (dstend - out < length) {
      status = QNLS_OUTFULL;
      break;
    }
    for (int i = 0; i < length; ++i) *out++ = bytes[i];
    p += c.consumed;
  }
  *src = reinterpret_cast<const char*>(p);
  *dst = out;
  return status;
}

// Results of a put function besides the number of bytes written.
constexpr int put_full = -1;            // the character does not fit
constexpr int put_unrepresentable = -2;  // the target cannot hold the character

// put(code, out, outend) -> bytes written, put_full or put_unrepresentable.
// question: the target's question mark, written for ill-formed or unrepresentable input.
// AsciiAsIs: the target keeps ASCII bytes as they are (a shortcut, same result).
template <bool AsciiAsIs = false, class PutChar>
int encode_loop(const char** src, const char* srcend, char** dst, char* dstend, int flags,
                std::string_view question, PutChar put) {
  auto* p = reinterpret_cast<const unsigned char*>(*src);
  auto* end = reinterpret_cast<const unsigned char*>(srcend);
  char* out = *dst;
  int status = QNLS_OK;
  while (p < end) {
    if constexpr (AsciiAsIs) {
      if (!copy_ascii_run(p, end, out, dstend)) {
        status = QNLS_OUTFULL;
        break;
      }
      if (p == end) break;
    }
    const unsigned char* start = p;
    std::uint32_t code = 0;
    const int read = nlsreadutf8(&p, end, flags, &code);
    if (read == QNLS_INCOMPLETE) {
      status = QNLS_INCOMPLETE;
      break;
    }
    if (read == QNLS_INVALID) p = start + nlsbadutf8len(start, end);
    int written = read == QNLS_OK ? put(code, out, dstend) : put_unrepresentable;
    if (written == put_unrepresentable) {
      if (flags & QNLS_STRICT) {
        p = start;
        status = QNLS_INVALID;
        break;
      }
      written = dstend - out < static_cast<std::ptrdiff_t>(question.size())
                    ? put_full
                    : static_cast<int>(question.size());
      if (written != put_full) std::memcpy(out, question.data(), question.size());
    }
    if (written == put_full) {
      p = start;
      status = QNLS_OUTFULL;
      break;
    }
    out += written;
  }
  *src = reinterpret_cast<const char*>(p);
  *dst = out;
  return status;
}

// End of the part of [start, end) that holds whole units of `unit` bytes.
inline char* whole_units_end(char* start, char* end, int unit) {
  return start + (end - start) / unit * unit;
}

}  // namespace kvnls

#endif
