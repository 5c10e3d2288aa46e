// kvsheet's small text helpers: numbers read in the C locale, whatever locale the host
// set (never LC_NUMERIC), and ASCII comparisons that ignore case.
#include <locale.h>
#include <stdlib.h>

#include "sheetmod.h"

namespace {

locale_t clocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return c;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

double wsstrtod(const char *text, char **end) { return strtod_l(text, end, clocale()); }

long wsstrtol(const char *text, char **end, int base) { return strtol_l(text, end, base, clocale()); }

bool wsstartswith(const char *text, const char *prefix) {
  for (; *prefix; ++text, ++prefix)
    if (lower(*text) != lower(*prefix)) return false;
  return true;
}

bool wssameword(const char *a, const char *b) {
  for (; *a && *b; ++a, ++b)
    if (lower(*a) != lower(*b)) return false;
  return *a == *b;
}
