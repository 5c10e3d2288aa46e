// Dates and times written and read by a format of %-directives (`datefmt`, `timefmt`,
// `datetimefmt`) and by the month names of `monthnames`. The checks of the formats and
// the split of the names are in sysdtfmt.cpp; the default forms in sysdate.cpp.
#include <cstdio>
#include <cstring>

#include "sysmod.h"
#include "txtfmt.h"

namespace {

// ---- Formatting ----

struct fieldvalues {
  int year, month, day, hour, minute, second, msec;
};

// The printf layout of a numeric directive by flag ("%d", "%2d", "%02d"...), its value in v.
const char *numberlayout(char directive, char flag, const fieldvalues &f, int *v) {
  const int century = f.year / 100;
  const int hour12 = f.hour % 12 == 0 ? 12 : f.hour % 12;
  int width = 2;
  switch (directive) {
    case 'C':
      *v = century;
      break;
    case 'Y':
      *v = f.year - 100 * century;
      break;
    case 'y':
      *v = f.year, width = 4;
      break;
    case 'm':
      *v = f.month;
      break;
    case 'd':
      *v = f.day;
      break;
    case 'H':
      *v = f.hour;
      break;
    case 'h':
      *v = hour12;
      break;
    case 'M':
      *v = f.minute;
      break;
    case 'S':
      *v = f.second;
      break;
    case 's':
      *v = f.msec, width = 3;
      break;
    default:
      return nullptr;
  }
  if (flag == '.') return width == 2 ? "%2d" : width == 3 ? "%3d" : "%4d";
  if (flag == '0') return width == 2 ? "%02d" : width == 3 ? "%03d" : "%04d";
  return "%d";
}

// The fraction of F or f: nothing, separator and digits, by flag.
void fractiontext(char sep, char flag, int ms, char out[8]) {
  if (ms == 0) {
    if (flag == '.')
      std::snprintf(out, 8, "%c0  ", sep);
    else if (flag == '0')
      std::snprintf(out, 8, "%c000", sep);
    else
      out[0] = 0;
    return;
  }
  std::snprintf(out, 8, "%c%03d", sep, ms % 1000);
  for (int n = 3; n > 1 && out[n] == '0'; --n) out[n] = flag == '.' ? ' ' : flag == '0' ? '0' : 0;
}

// Month index 0 to 11 of a month number: 13 is January, 0 December.
int monthindex(int month) {
  const int r = (month - 1) % 12;
  return r < 0 ? r + 12 : r;
}

const char *monthnames(const syscontext *c) { return c->monthnames ? c->monthnames : kDefaultMonthNames; }

// One directive appended at buf[n] with room bytes left: the bytes written, or -1 when
// they did not fit.
int directive(const syscontext *c, char d, char flag, const fieldvalues &f, char *at, int room) {
  int v = 0;
  int n;
  if (const char *layout = numberlayout(d, flag, f, &v)) {
    n = std::snprintf(at, static_cast<size_t>(room), layout, v);
  } else if (d == 'F' || d == 'f') {
    char frac[8];
    fractiontext(d == 'F' ? '.' : ',', flag, f.msec, frac);
    n = std::snprintf(at, static_cast<size_t>(room), "%s", frac);
  } else if (d == 'N') {
    const int k = monthindex(f.month);
    n = std::snprintf(at, static_cast<size_t>(room), "%.*s", c->monthlen[k], monthnames(c) + c->monthofs[k]);
  } else if (d == 'P' || d == 'p') {
    const char *half = f.hour < 12 ? (d == 'P' ? "AM" : "am") : (d == 'P' ? "PM" : "pm");
    n = std::snprintf(at, static_cast<size_t>(room), "%s", half);
  } else {
    n = std::snprintf(at, static_cast<size_t>(room), "%c", d);  // itself, the '%' and flag dropped
  }
  return n < room ? n : -1;
}

// ---- Parsing ----

bool isdigit(char b) { return b >= '0' && b <= '9'; }

// A number of a numeric directive of width w: without flag as strtol reads it, with '.'
// leading spaces standing for digits, with '0' exactly w digits.
bool readnumber(const char **p, char flag, int w, int *v) {
  const char *s = *p;
  if (flag == 0) {
    const char *end;
    int err;
    const int32_t n = sysstrtol32(s, &end, 10, &err);
    if (end == s || n == INT32_MIN || n == INT32_MAX) return false;
    *v = n;
    *p = end;
    return true;
  }
  if (flag == '.')
    for (int spaces = 0; spaces < w - 1 && *s == ' '; ++spaces) ++s, --w;
  int n = 0;
  for (int i = 0; i < w; ++i, ++s) {
    if (!isdigit(*s)) return false;
    n = n * 10 + (*s - '0');
  }
  *v = n;
  *p = s;
  return true;
}

int directivewidth(char d) { return d == 'y' ? 4 : d == 's' ? 3 : 2; }

bool sameletters(const char *a, const char *b, int n) {
  for (int i = 0; i < n; ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The month name at *p, searched from the last match round the twelve names.
bool readmonthname(syscontext *c, const char **p, int *month) {
  const size_t avail = strnlen(*p, 256);
  for (int i = 0; i < 12; ++i) {
    const int k = (c->lastmonth + i) % 12;
    const int len = c->monthlen[k];
    if (len <= 0 || static_cast<size_t>(len) > avail) continue;
    if (!sameletters(*p, monthnames(c) + c->monthofs[k], len)) continue;
    c->lastmonth = k;
    *month = k + 1;
    *p += len;
    return true;
  }
  return false;
}

struct parsedfields {
  int64_t year = 0;
  int month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  bool century = false;
};

// The value of a numeric directive into its field.
void setfield(parsedfields &f, char d, int v) {
  switch (d) {
    case 'C':
      f.year = f.year % 100 + 100 * static_cast<int64_t>(v);
      f.century = true;
      break;
    case 'Y':
      f.year = f.century ? f.year / 100 * 100 + v : v + (v < 38 ? 2000 : 1900);
      break;
    case 'y':
      f.year = v;
      break;
    case 'm':
      f.month = v;
      break;
    case 'd':
      f.day = v;
      break;
    case 'H':
      f.hour = v;
      break;
    case 'h':
      f.hour = f.hour == 12 && v < 12 ? v + 12 : v;  // a PM read before the hour stays
      break;
    case 'M':
      f.minute = v;
      break;
    case 'S':
      f.second = v;
      break;
    default:
      f.msec = v;
      break;
  }
}

// One directive d (flag given) read at *p: false on failure.
bool readdirective(syscontext *c, char d, char flag, const char **p, parsedfields &f) {
  if (std::strchr("CYymdHhMSs", d)) {
    int v = 0;
    if (!readnumber(p, flag, directivewidth(d), &v)) return false;
    setfield(f, d, v);
    return true;
  }
  switch (d) {
    case 'N':
      return readmonthname(c, p, &f.month);
    case 'F':
    case 'f':
      return dtreadfraction(p, &f.msec);
    case 'P':
    case 'p': {
      const bool upper = d == 'P';
      const char *s = *p;
      const bool am = s[0] == (upper ? 'A' : 'a'), pm = s[0] == (upper ? 'P' : 'p');
      if ((!am && !pm) || s[1] != (upper ? 'M' : 'm')) return false;
      if (am && f.hour == 12) f.hour = 0;
      if (pm && f.hour < 12) f.hour += 12;
      *p = s + 2;
      return true;
    }
    default:  // outside 'C' to 'y' or a letter without meaning: the byte itself
      if (**p != d) return false;
      ++*p;
      return true;
  }
}

// The format's rest is nothing, or one fraction directive alone.
bool restisoptional(const char *f) {
  if (!*f) return true;
  if (*f++ != '%') return false;
  if (*f == '0' || *f == '.') ++f;
  return (*f == 'F' || *f == 'f') && f[1] == 0;
}

uint32_t timeword(const parsedfields &f) {
  return ((static_cast<uint32_t>(f.hour) * 60 + static_cast<uint32_t>(f.minute)) * 60 +
          static_cast<uint32_t>(f.second)) *
             1000 +
         static_cast<uint32_t>(f.msec);
}

}  // namespace

int dtformat(syscontext *c, const char *fmt, char *buf, int size, int year, int month, int day, int hour, int minute,
             int second, int msec) {
  if (size < 1) return size + 8;
  clocalescope inc;
  const fieldvalues f{year, month, day, hour, minute, second, msec};
  int n = 0;
  for (const char *p = fmt; *p && n < size + 8;) {
    if (*p != '%') {
      if (n >= size - 1)
        n = size + 8;  // more text and no room: it does not fit
      else
        buf[n++] = *p;
      ++p;
      continue;
    }
    ++p;
    const char flag = *p == '0' || *p == '.' ? *p++ : 0;
    const char d = *p;
    if (!d) break;  // a lone '%' at the end writes nothing
    ++p;
    const int w = directive(c, d, flag, f, buf + n, size - n);
    n = w < 0 ? size + 8 : n + w;
  }
  if (n < size) {
    buf[n] = 0;
    return n;
  }
  buf[size - 1] = 0;
  return size + 8;
}

int dtparse(syscontext *c, const char *fmt, const char **cursor, uint32_t *date, uint32_t *time) {
  parsedfields f;
  const char *in = *cursor;
  const char *p = fmt;
  while (*p && *in) {
    if (*p != '%') {
      if (*p++ != *in++) return 1;
      continue;
    }
    ++p;
    const char flag = *p == '0' || *p == '.' ? *p++ : 0;
    const char d = *p;
    if (!d) return 1;  // a format cut after '%' reads nothing
    ++p;
    if (!readdirective(c, d, flag, &in, f)) return 1;
  }
  if (date) *date = dtpack(static_cast<int>(f.year), f.month, f.day);
  if (time) *time = timeword(f);
  *cursor = in;
  return restisoptional(p) ? 0 : 1;
}
