// kvsheet's small text helpers: ASCII comparisons that ignore case. (Numbers are read
// in the C locale through modules/common's kvmod_cstrtod and kvmod_cstrtol.)
#include "sheetmod.h"

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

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
