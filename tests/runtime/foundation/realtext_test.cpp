// Tests of the shortest real text: both forms, round trips, exact integers.
#include "runtime/foundation/realtext.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace {

// The conversion stores no terminating zero and returns the length. The buffer is filled with '#'
// first, so buf[n] must still be '#' afterwards; the 8 spare bytes keep that index inside the
// array even when n is KV_SHORTEST_MAX.
std::string shortest(double x, bool general) {
  char buf[KV_SHORTEST_MAX + 8];
  std::memset(buf, '#', sizeof buf);
  const int n = kvdbl2shortest(x, buf, general ? 1 : 0);
  EXPECT_LE(n, KV_SHORTEST_MAX);
  EXPECT_EQ(buf[n], '#') << "wrote past its result";
  return std::string(buf, static_cast<size_t>(n));
}

// Comparing bits tells -0.0 from 0.0, which == would treat as equal. Copying with memcpy avoids
// reading a double through a pointer of another type.
std::uint64_t bits_of(double x) {
  std::uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits;
}

double from_bits(std::uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// One value with its expected text for either setting of the `general` argument of shortest().
struct FormCase {
  double value;
  const char *general;
  const char *scientific;
};

// The general form writes plain digits up to 1e20 and down to 1e-6, and an exponent from 1e21 and
// 1e-7 on. Its positive exponents carry a plus sign, those of the scientific form do not. Plain
// digits may need zeros after the shortest ones: 1.2345678901234568e20 has 17 digits and gets four
// zeros. Zero keeps its sign, NaN loses it.
TEST(RealText, BothFormsLayOutTheShortestDigits) {
  const double inf = std::numeric_limits<double>::infinity();
  const FormCase cases[] = {
      {100, "100", "1e2"},
      {12.5, "12.5", "1.25e1"},
      {0.001234, "0.001234", "1.234e-3"},
      {1e21, "1e+21", "1e21"},
      {1e20, "100000000000000000000", "1e20"},
      {1.5e-7, "1.5e-7", "1.5e-7"},
      {0.1, "0.1", "1e-1"},
      {0.3, "0.3", "3e-1"},
      {1e-6, "0.000001", "1e-6"},
      {1e-7, "1e-7", "1e-7"},
      {9007199254740992.0, "9007199254740992", "9.007199254740992e15"},
      {DBL_MAX, "1.7976931348623157e+308", "1.7976931348623157e308"},
      {-DBL_MAX, "-1.7976931348623157e+308", "-1.7976931348623157e308"},
      {5e-324, "5e-324", "5e-324"},
      {-2.2250738585072014e-308, "-2.2250738585072014e-308", "-2.2250738585072014e-308"},
      {1.2345678901234568e20, "123456789012345680000", "1.2345678901234568e20"},
      {1.2345678901234568e21, "1.2345678901234568e+21", "1.2345678901234568e21"},
      {-0.000001234, "-0.000001234", "-1.234e-6"},
      {123456.75, "123456.75", "1.2345675e5"},
      {0.0, "0", "0e0"},
      {-0.0, "-0", "-0e0"},
      {inf, "inf", "inf"},
      {-inf, "-inf", "-inf"},
      {std::nan(""), "nan", "nan"},
      {-std::nan(""), "nan", "nan"},
  };
  for (const FormCase &c : cases) {
    EXPECT_EQ(shortest(c.value, true), c.general) << c.general;
    EXPECT_EQ(shortest(c.value, false), c.scientific) << c.scientific;
  }
}

// Every text reads back (strtod is a correct decimal-to-double conversion) to the bits.
void expect_round_trip(double x) {
  for (bool general : {true, false}) {
    const std::string text = shortest(x, general);
    const double back = std::strtod(text.c_str(), nullptr);
    // A failed ASSERT leaves this helper alone; the caller's loop goes on with its next value.
    ASSERT_EQ(bits_of(back), bits_of(x)) << text << (general ? " (general)" : " (sci)");
  }
}

// Random bits spread the values over the whole exponent range. The fixed seed gives the same
// sequence on each run, so a failure can be repeated.
TEST(RealText, RandomBitPatternsRoundTrip) {
  std::mt19937_64 random(20261217);
  for (int i = 0; i < 200000; ++i) {
    const double x = from_bits(random());
    // Infinities and NaNs are left out: the text "nan" cannot carry the sign and payload bits that
    // the comparison would demand.
    if (std::isfinite(x)) expect_round_trip(x);
  }
}

TEST(RealText, RandomIntegersAndSmallDecimalsRoundTrip) {
  std::mt19937_64 random(7);
  // Integers up to 2^53 in magnitude are exact as doubles, so the cast below loses nothing.
  std::uniform_int_distribution<std::int64_t> integers(-(std::int64_t{1} << 53), std::int64_t{1} << 53);
  std::uniform_int_distribution<int> exponents(-30, 30);
  for (int i = 0; i < 100000; ++i) {
    const double integer = static_cast<double>(integers(random));
    expect_round_trip(integer);
    // Rounding in pow and in the product does no harm, since whichever double results is the one
    // that must read back.
    expect_round_trip(integer * std::pow(10.0, exponents(random)));
  }
}

TEST(RealText, ExactIntegersPrintWithoutPointOrExponent) {
  // The steps run 1, 10, 73, 514 and so on. Below 2^53 each is an exact integer, so the cast to
  // long long gives the true digits.
  for (double x = 1; x < 9007199254740992.0; x = x * 7 + 3)
    EXPECT_EQ(shortest(x, true), std::to_string(static_cast<long long>(x)));
}

}  // namespace
