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
// whose encoding keeps ASCII as is. True when the loop must stop: the input is used
// up, or the output is full before an ASCII byte (then *status is QNLS_OUTFULL).
inline bool copy_ascii_run(const unsigned char *&p, const unsigned char *end, char *&out, char *outend, int *status) {
  const std::ptrdiff_t room = std::min(end - p, outend - out);
  std::ptrdiff_t i = 0;
  while (i < room && p[i] < 0x80) {
    out[i] = static_cast<char>(p[i]);
    ++i;
  }
  p += i;
  out += i;
  if (p == end) return true;
  if (*p >= 0x80 || out < outend) return false;
  *status = QNLS_OUTFULL;
  return true;
}

// What a character step returns to go on with the next character.
constexpr int keep_going = -1;

// Runs step(p, end, out, outend) once per character until the input is used up or a
// step returns a status; the step advances p and out past what it converted.
// AsciiAsIs: the encodings on both sides keep ASCII bytes as they are (a shortcut).
template <bool AsciiAsIs, class CharStep>
int run_coder(const char **src, const char *srcend, char **dst, char *dstend, CharStep step) {
  auto *p = reinterpret_cast<const unsigned char *>(*src);
  auto *end = reinterpret_cast<const unsigned char *>(srcend);
  char *out = *dst;
  int status = QNLS_OK;
  while (p < end) {
    if constexpr (AsciiAsIs) {
      if (copy_ascii_run(p, end, out, dstend, &status)) break;
    }
    status = step(p, end, out, dstend);
    if (status != keep_going) break;
    status = QNLS_OK;
  }
  *src = reinterpret_cast<const char *>(p);
  *dst = out;
  return status;
}

// next(p, end, flags) -> DecodedChar for the character at p (p < end).
template <bool AsciiAsIs = false, class NextChar>
int decode_loop(const char **src, const char *srcend, char **dst, char *dstend, int flags, NextChar next) {
  return run_coder<AsciiAsIs>(
      src, srcend, dst, dstend,
      [flags, &next](const unsigned char *&p, const unsigned char *end, char *&out, char *outend) {
        const DecodedChar c = next(p, end, flags);
        if (c.status == QNLS_INCOMPLETE) return QNLS_INCOMPLETE;
        if (c.status == QNLS_INVALID && (flags & QNLS_STRICT)) return QNLS_INVALID;
        const char *bytes = c.status == QNLS_OK ? c.utf8 : nls_replacement;
        const int length = c.status == QNLS_OK ? c.length : nls_replacement_length;
        if (outend - out < length) return QNLS_OUTFULL;
        for (int i = 0; i < length; ++i) *out++ = bytes[i];
        p += c.consumed;
        return keep_going;
      });
}

// Results of a put function besides the number of bytes written.
constexpr int put_full = -1;             // the character does not fit
constexpr int put_unrepresentable = -2;  // the target cannot hold the character

// put(code, out, outend) -> bytes written, put_full or put_unrepresentable.
// question: the target's question mark, written for ill-formed or unrepresentable input.
template <bool AsciiAsIs = false, class PutChar>
int encode_loop(const char **src, const char *srcend, char **dst, char *dstend, int flags, std::string_view question,
                PutChar put) {
  return run_coder<AsciiAsIs>(
      src, srcend, dst, dstend,
      [flags, question, &put](const unsigned char *&p, const unsigned char *end, char *&out, char *outend) {
        const unsigned char *start = p;
        std::uint32_t code = 0;
        const int read = nlsreadutf8(&p, end, flags, &code);
        if (read == QNLS_INCOMPLETE) return QNLS_INCOMPLETE;
        if (read == QNLS_INVALID) p = start + nlsbadutf8len(start, end);
        int written = read == QNLS_OK ? put(code, out, outend) : put_unrepresentable;
        if (written == put_unrepresentable) {
          if (flags & QNLS_STRICT) {
            p = start;
            return QNLS_INVALID;
          }
          written = outend - out < static_cast<std::ptrdiff_t>(question.size()) ? put_full
                                                                                : static_cast<int>(question.size());
          if (written != put_full) std::memcpy(out, question.data(), question.size());
        }
        if (written == put_full) {
          p = start;
          return QNLS_OUTFULL;
        }
        out += written;
        return keep_going;
      });
}

// End of the part of [start, end) that holds whole units of `unit` bytes.
inline char *whole_units_end(char *start, char *end, int unit) { return start + (end - start) / unit * unit; }

}  // namespace kvnls

#endif
