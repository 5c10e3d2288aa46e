// Tests of reals printed by to_chars in place of the C library: for every value and
// directive of the tables the text is snprintf's own, byte for byte, whether it comes
// from the converter itself, from kvfmtreal or from the formatted writer's %r and %g.
#include "runtime/foundation/cfmtreal.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <cfloat>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

const double kValues[] = {
    0.0, -0.0, 1.0, -1.0, 0.1, -0.1, 0.5, 1.5, 2.5, -2.5, 0.125, 0.375, 9.5, 0.05, 1.0 / 3, 2.0 / 3,
    // ties and near-ties at the tenth digit and at whole numbers
    999999.5, 9999999999.5, 1.00000000005, 0.00000000005, 12345678905.0, 123456789.05,
    // the edges of the range
    DBL_MAX, -DBL_MAX, DBL_MIN, -DBL_MIN, std::numeric_limits<double>::denorm_min(), 2.2250738585072009e-308,
    -4.9406564584124654e-324, 1e-300, 1e-100, 1e-10, 1e-5, 0.0001, 0.00001234,
    // the switch from fixed to exponent form of %g, and long integers
    99999.95, 999999.0, 1e6, 1e15, 1e16, 1e17, 1e21, 1e22, 1e100, 1e300, 9007199254740993.0, 123456789012.0, 12345.6789,
    -987.654321, 3.141592653589793, 2.718281828459045,
    // whole numbers about the digit count of each precision, which %g writes as integers
    7.0, -7.0, 10.0, 537.0, -42.0, 65536.0, 99999.0, 100000.0, -100000.0, 999999999.0, 1e9, 9999999999.0, 1e10,
    -9999999999.0, 123456789012345.0, 999999999999999.0, 1e15, 4503599627370496.0, 9007199254740992.0};

const char *const kFormats[] = {
    "%.10g",   "%g",       "%.0g",  "%.1g",  "%.17g", "%.20g",   "%.60g",    "%.1000g",  "%G",    "%.3G",  "%e",
    "%.0e",    "%.1e",     "%.17e", "%.15E", "%f",    "%.0f",    "%.1f",     "%.2f",     "%.17f", "%.40f", "%12.4f",
    "%-12.4e", "%+g",      "%+.3e", "% g",   "% .5f", "%012.3f", "%-012g",   "%+012.4e", "%+ 5g", "% +5g", "%0g",
    "%20.10g", "%-20.10g", "%5.0f", "%.g",   "%.e",   "%.f",     "%030.20e", "%+-30.3f", "%1.1f", "%.300f"};

// snprintf's text of x by fmt into a buffer of room bytes, and its result.
struct CText {
  std::string text;
  int result;
};
CText c_library(const char *fmt, double x, int room) {
  std::vector<char> buf(static_cast<size_t>(room));
  const int n = std::snprintf(buf.data(), buf.size(), fmt, x);
  return {buf.data(), n};
}

// Pseudo-random doubles over every exponent, some of them short decimals.
std::vector<double> random_values(int count) {
  std::vector<double> values;
  uint64_t state = 0x9E3779B97F4A7C15u;
  while (static_cast<int>(values.size()) < count) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    double x;
    std::memcpy(&x, &state, sizeof x);
    if (values.size() % 3 == 0) x = static_cast<double>(state >> 40) / 1000.0;
    if (std::isfinite(x)) values.push_back(x);
  }
  return values;
}

TEST(CFmtReal, EveryTableValueAndFormatIsTheCLibrarysText) {
  std::vector<double> values(std::begin(kValues), std::end(kValues));
  for (const double x : random_values(300)) values.push_back(x);
  for (const char *fmt : kFormats) {
    for (const double x : values) {
      char buf[1200];
      const CText c = c_library(fmt, x, sizeof buf);
      if (c.result >= static_cast<int>(sizeof buf)) continue;  // the "%.300f" of the largest values
      const int n = kvcfmtreal(buf, sizeof buf, fmt, x);
      ASSERT_EQ(n, c.result) << fmt << " " << std::hexfloat << x;
      EXPECT_EQ(std::string(buf), c.text) << fmt << " " << std::hexfloat << x;
    }
  }
}

// A kept format, as a context keeps its own: every kept form (the plain "%.Pg" ones take
// a short way of their own) prints what the converter and the C library print, refuses
// what they refuse (infinities, NaN, a text that does not fit) and keeps the C library
// in a decimal comma locale.
TEST(CFmtReal, KeptFormatsPrintTheConvertersText) {
  std::vector<double> values(std::begin(kValues), std::end(kValues));
  for (const double x : random_values(300)) values.push_back(x);
  values.push_back(std::numeric_limits<double>::infinity());
  values.push_back(-std::numeric_limits<double>::quiet_NaN());
  for (const char *fmt : {"%.10g", "%.g", "%.0g", "%.1g", "%.6g", "%.15g", "%.17g", "%.20g", "%.1000g", "%.10G", "%g",
                          "%12.10g", "%-.10g", "%+.10g", "% .10g", "%.10e", "%.3f"}) {
    kvrealfmtcache kept;
    kvkeeprealfmt(&kept, fmt);
    for (const double x : values) {
      char given[1200], expected[1200];
      const int n = kvcfmtrealkept(&kept, given, sizeof given, fmt, x);
      ASSERT_EQ(n, kvcfmtreal(expected, sizeof expected, fmt, x)) << fmt << " " << std::hexfloat << x;
      if (n < 0) continue;
      EXPECT_EQ(std::string(given), expected) << fmt << " " << std::hexfloat << x;
      EXPECT_EQ(std::string(given), c_library(fmt, x, sizeof given).text) << fmt << " " << std::hexfloat << x;
      EXPECT_EQ(kvcfmtrealkept(&kept, given, n, fmt, x), -1) << "no room for the terminator: " << fmt;
      EXPECT_EQ(kvcfmtrealkept(&kept, given, n + 1, fmt, x), n) << fmt;
    }
  }
  kvrealfmtcache kept;
  kvkeeprealfmt(&kept, "%.10g");
  char buf[32];
  EXPECT_EQ(kvcfmtrealkept(&kept, buf, 2, "%.10g", -1.0), -1);  // the sign alone fits
  EXPECT_EQ(kvcfmtrealkept(&kept, buf, 3, "%.10g", -1.0), 2);
  EXPECT_STREQ(buf, "-1");
  locale_t comma = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", nullptr);
  if (comma == nullptr) return;  // no such locale here: its case is skipped in the test below too
  const locale_t previous = uselocale(comma);
  EXPECT_EQ(kvcfmtrealkept(&kept, buf, sizeof buf, "%.10g", 1.5), -1);
  EXPECT_EQ(kvcfmtrealkept(&kept, buf, sizeof buf, "%.10g", 2.0), -1);
  uselocale(previous);
  freelocale(comma);
}

TEST(CFmtReal, RefusesWhatItCannotExpress) {
  char buf[64];
  for (const char *fmt : {"%#g", "%#.3e", "%a", "%A", "%lf", "%*g", "%.*g", "x%g", "%g x", "%%%g", "%+ -0g",
                          "%000012.4g", "%d", "%j", "%", "", "%5.3.2f"})
    EXPECT_EQ(kvcfmtreal(buf, sizeof buf, fmt, 1.5), -1) << fmt;
  const double nonfinite[] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()};
  for (const double x : nonfinite) EXPECT_EQ(kvcfmtreal(buf, sizeof buf, "%g", x), -1);
  EXPECT_EQ(kvcfmtreal(buf, sizeof buf, nullptr, 1.5), -1);
}

TEST(CFmtReal, TextThatDoesNotFitIsLeftToTheCLibrary) {
  char buf[16];
  EXPECT_EQ(kvcfmtreal(buf, 5, "%.10g", 12345.0), -1);  // five characters, no room for the zero
  EXPECT_EQ(kvcfmtreal(buf, 6, "%.10g", 12345.0), 5);
  EXPECT_STREQ(buf, "12345");
  EXPECT_EQ(kvcfmtreal(buf, 6, "%-6g", 1.0), -1);  // the width does not fit
  EXPECT_EQ(kvcfmtreal(buf, 1, "%g", 1.0), -1);
  EXPECT_EQ(kvcfmtreal(buf, sizeof buf, "%.2147483647f", 0.1), -1);
  EXPECT_EQ(kvcfmtreal(buf, sizeof buf, "%.2147483647g", 0.5), 3);  // the exact expansion is short
}

TEST(CFmtReal, ADecimalCommaLocaleKeepsTheCLibrary) {
  locale_t comma = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", nullptr);
  if (comma == nullptr) GTEST_SKIP() << "no de_DE.UTF-8 locale";
  const locale_t previous = uselocale(comma);
  char buf[32];
  EXPECT_EQ(kvcfmtreal(buf, sizeof buf, "%.10g", 1.5), -1);
  uselocale(previous);
  freelocale(comma);
  EXPECT_EQ(kvcfmtreal(buf, sizeof buf, "%.10g", 1.5), 3);
}

// The paths of the runtime that print reals, against the C library.
TEST(CFmtReal, RuntimeRealFormatsPrintTheCLibrarysText) {
  for (const char *fmt : kFormats) {
    for (const double x : kValues) {
      char buf[400];
      const CText c = c_library(fmt, x == 0 ? 0.0 : x, sizeof buf);
      if (c.result >= static_cast<int>(sizeof buf)) continue;
      EXPECT_EQ(kvfmtreal(nullptr, buf, sizeof buf, fmt, x), c.result) << fmt;
      EXPECT_EQ(std::string(buf), c.text) << fmt << " " << x;
    }
  }
}

// An output buffer of the formatted writer that collects what it writes out.
struct CollectingSink {
  explicit CollectingSink(int size) : area(static_cast<size_t>(size)) {
    sink = kvfmtsink{area.data(), size, 0, 0, &CollectingSink::writeout, this};
  }
  static int writeout(kvfmtsink *s) {
    auto *self = static_cast<CollectingSink *>(s->owner);
    self->written.append(s->buf, static_cast<size_t>(s->pos));
    s->pos = 0;
    return 0;
  }
  std::string text() const { return written + std::string(sink.buf, static_cast<size_t>(sink.pos)); }
  std::vector<char> area;
  kvfmtsink sink;
  std::string written;
};

std::string formatted(int bufsize, const char *realfmt, const char *format, ...) {
  CollectingSink out(bufsize);
  va_list args;
  va_start(args, format);
  kvfmtformat(&out.sink, realfmt, 0, -1.0, format, args);
  va_end(args);
  return out.text();
}

TEST(CFmtReal, WriterDirectivesAndTheRuntimeRealFormatAcrossWriteOuts) {
  constexpr int kBuffer = 37;  // a text longer than the whole buffer is cut to 36 bytes
  for (const char *fmt : kFormats) {
    // The writer has no %G, and caps a directive's precision at its buffer's size.
    kvfmtdirective d;
    kvfmtparsedirective(fmt + 1, &d);
    const bool directive = d.conv != 'G' && d.precision < kBuffer;
    const std::string format = std::string(fmt) + ";";
    std::string expected, viarealfmt, viadirective;
    for (const double x : kValues) {
      expected += c_library(fmt, x, 2000).text.substr(0, kBuffer - 1) + ";";
      viarealfmt += formatted(kBuffer, fmt, "%r;", x);
      if (directive) viadirective += formatted(kBuffer, "%.10g", format.c_str(), x);
    }
    EXPECT_EQ(viarealfmt, expected) << fmt;
    if (directive) EXPECT_EQ(viadirective, expected) << fmt;
  }
}

}  // namespace
