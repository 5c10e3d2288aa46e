// Calendar dates and day numbers (days since 1 January 1970, proleptic Gregorian
// calendar), and the current day and time of day.
// Not for: date and time types or formatting (the system module has those).
#include "kvda.h"
#include "platform/kvplat_time.h"

#include <cassert>
#include <cmath>
#include <cstdint>

namespace {

// Days from 1 March to the first of each month (1 to 14) in a March-based year;
// January and February appear both as months 1, 2 and as 13, 14.
constexpr int kMarchDays[15] = {0, 306, 337, 0, 31, 61, 92, 122, 153, 184, 214, 245, 275, 306, 337};

// Day number of 1 March of year 0, counted the March-based way.
constexpr std::int64_t kMarchEpoch = 719469;

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

constexpr std::int64_t kMsPerDay = 86400000;

}  // namespace

extern "C" {

KAVRI_EXPORT int KVDAdate2jdn(int year, int month, int day) {
  // Months outside 1..12 wrap into the neighbouring years (month 13 is next January).
  std::int64_t y = year + floor_div(std::int64_t{month} - 1, 12);
  const int m = static_cast<int>(std::int64_t{month} - 1 - 12 * floor_div(std::int64_t{month} - 1, 12)) + 1;
  if (m < 3) --y;
  const std::int64_t days =
      365 * y + floor_div(y, 4) - floor_div(y, 100) + floor_div(y, 400) + kMarchDays[m] + day - kMarchEpoch;
  // The result is an int; far-off years wrap as 32-bit arithmetic would.
  return static_cast<int>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(days)));
}

KAVRI_EXPORT int KVDAjdn2date(int jdn, int *year, int *month, int *day) {
  const double b = static_cast<double>(jdn) + static_cast<double>(kMarchEpoch);
  const double c = b - 0.25;
  const double centuries = std::floor(c / 36524.25);
  const double quads = std::floor(centuries / 4);
  const double y = std::floor((centuries + c - quads) / 365.25);
  const int r = static_cast<int>(centuries + b - quads - std::floor(y * 365.25));
  int m = (r * 535 + 48950) >> 14;
  assert(m >= 3 && m <= 14);
  const int d = r - kMarchDays[m];
  int full_year = static_cast<int>(y);
  if (m > 12) {
    ++full_year;
    m -= 12;
  }
  if (year != nullptr) *year = full_year;
  if (month != nullptr) *month = m;
  if (day != nullptr) *day = d;
  return d;
}

KAVRI_EXPORT void KVDAtime(int *jdn, int *ms, int local) {
  const kvplat::WallTime now = kvplat::wall_time();
  std::int64_t seconds = now.seconds;
  if (local == 1) seconds += kvplat::local_utc_offset(now.seconds);
  const std::int64_t total = seconds * 1000 + now.nanoseconds / 1000000;
  if (jdn != nullptr) *jdn = static_cast<int>(floor_div(total, kMsPerDay));
  if (ms != nullptr) *ms = static_cast<int>(total - floor_div(total, kMsPerDay) * kMsPerDay);
}

}  // extern "C"
