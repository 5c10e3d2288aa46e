// Number reading for kvsystem's parsers: integers as the C library's strtol and strtoul
// read them where a long has 32 bits (models and stored data rely on those results:
// 2147483647 or -2147483648 on overflow, 4294967295 for unsigned, a '-' wrapping modulo
// 2^32), and reals by strtod. Everything works in the C locale, whatever the host set.
#include <stdlib.h>

#include <cerrno>

#include "kvmod_lex.h"
#include "sysmod.h"

namespace {

constexpr int kRange = 34;  // ERANGE as models read it from the status word

int digitvalue(unsigned char b) {
  if (b >= '0' && b <= '9') return b - '0';
  if (b >= 'a' && b <= 'z') return b - 'a' + 10;
  if (b >= 'A' && b <= 'Z') return b - 'A' + 10;
  return 99;
}

// The common part of both readers: white space, sign, base prefix and digits. The
// magnitude is capped at `limit` + 1 so that it never overflows; *any says a digit was read.
struct scanned {
  bool negative = false;
  bool any = false;
  uint64_t magnitude = 0;
  const char *end = nullptr;
};

scanned scan(const char *s, int base, uint64_t limit) {
  scanned r;
  r.end = s;
  if (base != 0 && (base < 2 || base > 36)) return r;
  const char *p = s;
  while (sysisspace(static_cast<unsigned char>(*p))) ++p;
  if (*p == '+' || *p == '-') r.negative = *p++ == '-';
  const bool hexprefix =
      p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && digitvalue(static_cast<unsigned char>(p[2])) < 16;
  if ((base == 0 || base == 16) && hexprefix) {
    p += 2;
    base = 16;
  } else if (base == 0) {
    base = p[0] == '0' ? 8 : 10;
  }
  for (int d; (d = digitvalue(static_cast<unsigned char>(*p))) < base; ++p) {
    r.any = true;
    if (r.magnitude <= limit) r.magnitude = r.magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (r.any) r.end = p;
  return r;
}

}  // namespace

int32_t sysstrtol32(const char *s, const char **end, int base, int *err) {
  const scanned r = scan(s, base, 2147483648u);
  *end = r.end;
  *err = 0;
  if (!r.any) return 0;
  const uint64_t limit = r.negative ? 2147483648u : 2147483647u;
  if (r.magnitude > limit) {
    *err = kRange;
    return r.negative ? INT32_MIN : INT32_MAX;
  }
  return static_cast<int32_t>(r.negative ? 0 - r.magnitude : r.magnitude);
}

uint32_t sysstrtoul32(const char *s, const char **end, int base, int *err) {
  const scanned r = scan(s, base, 4294967295u);
  *end = r.end;
  *err = 0;
  if (!r.any) return 0;
  if (r.magnitude > 4294967295u) {
    *err = kRange;
    return 4294967295u;
  }
  const auto v = static_cast<uint32_t>(r.magnitude);
  return r.negative ? 0u - v : v;
}

double sysstrtod(const char *s, const char **end, int *err) {
  char *stop = nullptr;
  const int saved = errno;
  errno = 0;
  const double v = kvmod_cstrtod(s, &stop);
  *err = errno == ERANGE ? kRange : 0;
  errno = saved;
  *end = stop;
  return v;
}
