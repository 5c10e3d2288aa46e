// Reals by a printf real directive through std::to_chars. Its precision forms are
// defined as printf's own (%.Pe, %.Pf, %.Pg in the "C" locale, exact decimal expansion,
// ties to even), so only the sign, the width and its padding and the capital E are laid
// out here; everything else is refused and left to the C library.
#include "runtime/foundation/cfmtreal.h"

#include <langinfo.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// printf's default precision of e, f and g.
constexpr int kDefaultPrecision = 6;
// printf takes this many flag characters; the runtime's directive parser stops at three.
constexpr int kParsedFlags = 3;

bool convertible(const kvfmtdirective &d) {
  if (d.hash || d.longmod || d.widthstar || d.precisionstar) return false;
  return d.conv == 'e' || d.conv == 'E' || d.conv == 'f' || d.conv == 'g' || d.conv == 'G';
}

// to_chars always writes ".", printf the decimal point of the thread's locale.
bool locale_point_is_dot() {
  const char *point = nl_langinfo(RADIXCHAR);
  return point[0] == '.' && point[1] == 0;
}

std::chars_format form_of(char conv) {
  if (conv == 'f') return std::chars_format::fixed;
  if (conv == 'e' || conv == 'E') return std::chars_format::scientific;
  return std::chars_format::general;
}

// The powers of ten an integral value is compared with: up to 10^15, below 2^53, where
// every integral double converts to an integer exactly.
constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
constexpr int kLastPower = static_cast<int>(sizeof kPowersOfTen / sizeof kPowersOfTen[0]) - 1;

// The digits of x (not negative) in the form of conv. In %g an integral value of at most
// `precision` digits is its digits alone (no point, no exponent, nothing rounded), which
// the integer conversion writes several times faster than the real one; index columns
// and counts are mostly such values.
std::to_chars_result digits_of(char *first, char *last, double x, char conv, int precision) {
  const int significant = precision < 1 ? 1 : precision < kLastPower ? precision : kLastPower;
  if ((conv == 'g' || conv == 'G') && x < kPowersOfTen[significant] && x == std::trunc(x))
    return std::to_chars(first, last, static_cast<uint64_t>(x));
  return std::to_chars(first, last, x, form_of(conv), precision);
}

// The sign character in front of the digits, 0 for none.
char sign_of(const kvfmtdirective &d, double x) {
  if (std::signbit(x)) return '-';
  return d.plus ? '+' : d.space ? ' ' : 0;
}

// Pads buf[0..length) to width as printf does: blanks after ("-"), zeros after the sign
// ("0"), or blanks before.
void pad(char *buf, int length, int signlen, const kvfmtdirective &d) {
  const int fill = d.width - length;
  if (d.minus) {
    std::memset(buf + length, ' ', static_cast<size_t>(fill));
  } else if (d.zero) {
    std::memmove(buf + signlen + fill, buf + signlen, static_cast<size_t>(length - signlen));
    std::memset(buf + signlen, '0', static_cast<size_t>(fill));
  } else {
    std::memmove(buf + fill, buf, static_cast<size_t>(length));
    std::memset(buf, ' ', static_cast<size_t>(fill));
  }
}

// Parses fmt into parsed's directive: whether fmt is exactly one directive with no text
// around it (and no more flags than the runtime's parser takes), fit for the conversion.
bool parse_format(const char *fmt, kvrealfmtcache *parsed) {
  parsed->directive = kvfmtdirective{};
  if (fmt[0] != '%') return false;
  int flags = 0;
  while (kvisfmtflag(fmt[1 + flags])) ++flags;
  if (flags > kParsedFlags) return false;
  const char *end = kvfmtparsedirective(fmt + 1, &parsed->directive);
  return *end == 0 && parsed->directive.conv != 0;
}

// The same text: a plain loop, as formats are a few bytes and a library call costs more
// than the comparison.
bool same_text(const char *a, const char *b) {
  for (; *a == *b; ++a, ++b)
    if (*a == 0) return true;
  return false;
}

// "%.Pg" with nothing else: no flags, no width, the conversion in lower case, so that
// the text is the digits of general_digits below.
bool plain_general(const kvfmtdirective &d) {
  return d.conv == 'g' && d.precision >= 0 && d.width == 0 && !d.minus && !d.plus && !d.space && !d.hash && !d.zero &&
         !d.longmod && !d.widthstar && !d.precisionstar;
}

// kvcfmtdirective for a plain_general directive of the precision: the same text, without
// the sign, width and capital checks that such a directive never needs.
int general_digits(char *buf, int room, int precision, double x) {
  if (!std::isfinite(x) || room < 2 || !locale_point_is_dot()) return -1;
  char *first = buf;
  if (std::signbit(x)) *first++ = '-';
  const auto [stop, error] = digits_of(first, buf + room - 1, std::fabs(x), 'g', precision);
  if (error != std::errc()) return -1;
  *stop = 0;
  return static_cast<int>(stop - buf);
}

}  // namespace

int kvcfmtdirective(char *buf, int room, const kvfmtdirective &d, double x) {
  if (!convertible(d) || !std::isfinite(x) || room < 2 || !locale_point_is_dot()) return -1;
  const char sign = sign_of(d, x);
  const int signlen = sign != 0 ? 1 : 0;
  char *const last = buf + room - 1;  // room for the terminator
  const int precision = d.precision < 0 ? kDefaultPrecision : d.precision;
  const auto [stop, error] = digits_of(buf + signlen, last, std::fabs(x), d.conv, precision);
  if (error != std::errc()) return -1;
  if (sign != 0) buf[0] = sign;
  if (d.conv == 'E' || d.conv == 'G')
    if (auto *e = static_cast<char *>(std::memchr(buf, 'e', static_cast<size_t>(stop - buf)))) *e = 'E';
  int length = static_cast<int>(stop - buf);
  if (d.width > length) {
    if (d.width > room - 1) return -1;
    pad(buf, length, signlen, d);
    length = d.width;
  }
  buf[length] = 0;
  return length;
}

int kvcfmtreal(char *buf, int room, const char *fmt, double x) {
  kvrealfmtcache parsed;
  if (fmt == nullptr || !parse_format(fmt, &parsed)) return -1;
  return kvcfmtdirective(buf, room, parsed.directive, x);
}

void kvkeeprealfmt(kvrealfmtcache *cache, const char *fmt) {
  cache->text[0] = 0;
  const size_t length = fmt ? std::strlen(fmt) : 0;
  if (length == 0 || length >= sizeof cache->text) return;
  cache->single = parse_format(fmt, cache);
  cache->general = cache->single && plain_general(cache->directive);
  std::memcpy(cache->text, fmt, length + 1);
}

int kvcfmtrealkept(const kvrealfmtcache *cache, char *buf, int room, const char *fmt, double x) {
  if (fmt == nullptr || cache->text[0] == 0 || !same_text(cache->text, fmt)) return kvcfmtreal(buf, room, fmt, x);
  if (cache->general) return general_digits(buf, room, cache->directive.precision, x);
  return cache->single ? kvcfmtdirective(buf, room, cache->directive, x) : -1;
}
