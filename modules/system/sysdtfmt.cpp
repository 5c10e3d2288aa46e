// The checks behind the date parameters: the format check of `datefmt`, `timefmt` and
// `datetimefmt`, and the split of `monthnames` into twelve words. The formatting and
// parsing of dates themselves build on what is stored here.
#include <cstring>

#include "sysmod.h"

const char *const kDefaultMonthNames = "jan feb mar apr may jun jul aug sep oct nov dec";

namespace {

bool isdirective(char ch) { return ch != 0 && std::strchr("CYymNdHhMSsFfPp%", ch) != nullptr; }
bool isblank(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }

}  // namespace

bool dtcheckformat(const char *fmt) {
  if (!fmt) return true;
  for (const char *p = fmt; *p; ++p) {
    if (*p != '%') continue;
    ++p;
    if (*p == '0' || *p == '.') ++p;
    if (!isdirective(*p)) return false;
  }
  return true;
}

bool dtsetmonthnames(syscontext *c, const char *names) {
  const bool builtin = !names || !*names;
  const char *s = builtin ? kDefaultMonthNames : names;
  int ofs[12], len[12], n = 0;
  for (const char *p = s; *p && n < 12;) {
    while (isblank(*p)) ++p;
    const char *word = p;
    while (*p && !isblank(*p)) ++p;
    if (p > word) {
      ofs[n] = static_cast<int>(word - s);
      len[n++] = static_cast<int>(p - word);
    }
  }
  if (n < 12) return false;
  c->monthnames = builtin ? nullptr : names;
  std::memcpy(c->monthofs, ofs, sizeof ofs);
  std::memcpy(c->monthlen, len, sizeof len);
  return true;
}
