// Shortest round-trip real-to-text. std::to_chars finds the shortest digits (it
// round-trips by contract); this file only lays them out in the runtime's two forms.
// Not for: width, sign flags or padding (fmtout.cpp).
#include "runtime/foundation/realtext.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include <locale.h>
#include <stdlib.h>

namespace {

// Shortest decimal of a finite nonzero magnitude: digits d (no trailing zeros) and
// the point position k, so that the value is 0.d times ten to the power k.
struct ShortestDecimal {
  char digits[20];
  int count;
  int point;
};

ShortestDecimal shortest_decimal(double magnitude) {
  assert(std::isfinite(magnitude) && magnitude > 0);
  char text[40];
  // Scientific shortest form: "D[.DDD]e[+-]XX".
  const auto result = std::to_chars(text, text + sizeof text, magnitude, std::chars_format::scientific);
  assert(result.ec == std::errc());
  ShortestDecimal dec{};
  const char *p = text;
  for (; p < result.ptr && *p != 'e'; ++p)
    if (*p != '.') dec.digits[dec.count++] = *p;
  while (dec.count > 1 && dec.digits[dec.count - 1] == '0') --dec.count;
  int exponent = 0;
  std::from_chars(p + 1 + (p[1] == '+'), result.ptr, exponent);
  dec.point = exponent + 1;
  return dec;
}

char *put_chars(char *out, const char *text, int count) {
  std::memcpy(out, text, static_cast<size_t>(count));
  return out + count;
}

char *put_repeat(char *out, char c, int count) {
  for (int i = 0; i < count; ++i) *out++ = c;
  return out;
}

// Mantissa then exponent: "1.25e1" (scientific) or "1.25e+1" (general).
char *put_exponent_form(char *out, const ShortestDecimal &dec, bool always_sign) {
  *out++ = dec.digits[0];
  if (dec.count > 1) {
    *out++ = '.';
    out = put_chars(out, dec.digits + 1, dec.count - 1);
  }
  *out++ = 'e';
  int exponent = dec.point - 1;
  if (exponent < 0) {
    *out++ = '-';
    exponent = -exponent;
  } else if (always_sign) {
    *out++ = '+';
  }
  char digits[8];
  const auto result = std::to_chars(digits, digits + sizeof digits, exponent);
  return put_chars(out, digits, static_cast<int>(result.ptr - digits));
}

char *put_general_form(char *out, const ShortestDecimal &dec) {
  const int n = dec.count, k = dec.point;
  if (n <= k && k <= 21) {
    out = put_chars(out, dec.digits, n);
    return put_repeat(out, '0', k - n);
  }
  if (0 < k && k < n) {
    out = put_chars(out, dec.digits, k);
    *out++ = '.';
    return put_chars(out, dec.digits + k, n - k);
  }
  if (-6 < k && k <= 0) {
    out = put_chars(out, "0.", 2);
    out = put_repeat(out, '0', -k);
    return put_chars(out, dec.digits, n);
  }
  return put_exponent_form(out, dec, true);
}

}  // namespace

int kvdbl2shortest(double x, char *buf, int general) {
  char *out = buf;
  if (std::isnan(x)) return static_cast<int>(put_chars(out, "nan", 3) - buf);
  if (std::signbit(x)) *out++ = '-';
  const double magnitude = std::fabs(x);
  if (std::isinf(magnitude)) {
    out = put_chars(out, "inf", 3);
  } else if (magnitude == 0) {
    out = general ? put_chars(out, "0", 1) : put_chars(out, "0e0", 3);
  } else {
    const ShortestDecimal dec = shortest_decimal(magnitude);
    out = general ? put_general_form(out, dec) : put_exponent_form(out, dec, false);
  }
  assert(out - buf <= KV_SHORTEST_MAX);
  return static_cast<int>(out - buf);
}

double kvcstrtod(const char *text, char **end) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text, end, c_locale);
}
