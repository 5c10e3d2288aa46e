// The single-character exports: one code point to UTF-8 and back.
// Not for: the rule of well-formedness itself (nls_internal.h holds it for every coder).
#include "nls/nls_internal.h"

using namespace kvnls;

extern "C" {

KAVRI_EXPORT int QNLScodetoutf8(unsigned codepoint, char *buf) {
  if (codepoint > 0x10FFFF || (codepoint >= 0xD800 && codepoint <= 0xDFFF)) return 0;
  return nlspututf8(codepoint, buf);
}

KAVRI_EXPORT int QNLSutf8tocode(const char **cursor, const char *end) {
  auto *p = reinterpret_cast<const unsigned char *>(*cursor);
  auto *stop = reinterpret_cast<const unsigned char *>(end);
  if (p >= stop) return -1;
  std::uint32_t code;
  if (nlsreadutf8(&p, stop, 0, &code) != QNLS_OK) {
    *cursor += nlsbadutf8len(p, stop);
    return -1;
  }
  *cursor = reinterpret_cast<const char *>(p);
  return static_cast<int>(code);
}

}  // extern "C"
