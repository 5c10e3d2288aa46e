// The shared format rules of readers that are not inline in the header: backslash
// escapes and C-locale numbers.
#include "kvmod_lex.h"

#include <locale.h>
#include <stdlib.h>

namespace {

// Made once; null only when the C library cannot make it, and the plain conversions then
// run in the locale of the process, which hosts leave as "C".
locale_t clocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

}  // namespace

int kvmod_escapechar(int c, int flags) {
  const bool bellvtab = (flags & KVMOD_ESC_BELLVTAB) != 0;
  switch (c) {
    case 'a':
      return bellvtab ? '\a' : c;
    case 'v':
      return bellvtab ? '\v' : c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return c;
  }
}

double kvmod_cstrtod(const char *text, char **end) {
  const locale_t c = clocale();
  return c ? strtod_l(text, end, c) : strtod(text, end);
}

long kvmod_cstrtol(const char *text, char **end, int base) {
  const locale_t c = clocale();
  return c ? strtol_l(text, end, base, c) : strtol(text, end, base);
}
