// Day numbers and dates: fixed points, running over, agreement with an independent
// day-by-day calendar, and the inverse over a wide range.
#include <gtest/gtest.h>

#include <ctime>

#include "kvda.h"

namespace {

struct Date {
  int year, month, day;
};

// Gregorian rule for any year, including 0 and negative ones, since the remainder of an exact
// multiple is 0 for either sign. 1900 is not a leap year; 2000 is.
bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// The month must be 1 to 12, as it indexes the array directly.
int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap(year) ? 29 : days[month - 1];
}

// Carries a day past the month's end into the month, and a month past 12 into the year, using none
// of the functions under test: 1999-12-31 becomes 2000-1-1.
Date next_day(Date d) {
  if (++d.day > days_in_month(d.year, d.month)) {
    d.day = 1;
    if (++d.month > 12) {
      d.month = 1;
      ++d.year;
    }
  }
  return d;
}

}  // namespace

// Day 0 is 1970-1-1, and year 0 exists between -1 and 1. The last two cases are 61 days apart, 1 +
// 31 + 29, which makes year 0 a leap year.
TEST(Dates, KnownDayNumbers) {
  const struct {
    Date date;
    int jdn;
  } cases[] = {
      {{1970, 1, 1}, 0},       {{2000, 3, 1}, 11017},    {{1969, 12, 31}, -1}, {{2000, 2, 29}, 11016},
      {{1600, 1, 1}, -135140}, {{2400, 12, 31}, 157419}, {{0, 3, 1}, -719468}, {{-1, 12, 31}, -719529},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.date.year << "-" << c.date.month << "-" << c.date.day);
    EXPECT_EQ(KVDAdate2jdn(c.date.year, c.date.month, c.date.day), c.jdn);
    int year = 0, month = 0, day = 0;
    EXPECT_EQ(KVDAjdn2date(c.jdn, &year, &month, &day), c.date.day);
    EXPECT_EQ(year, c.date.year);
    EXPECT_EQ(month, c.date.month);
    EXPECT_EQ(day, c.date.day);
  }
}

// Day 0 is the last day of the month before and day -1 the one before that, so 2000-3-(-1) is
// February 28. Months carry likewise: month 26 of 2000 is 24 months on from February, in 2002.
TEST(Dates, DaysAndMonthsRunOverIntoNeighbours) {
  const struct {
    Date given, same_as;
  } cases[] = {
      {{2000, 2, 30}, {2000, 3, 1}},  {{2000, 1, 0}, {1999, 12, 31}}, {{1900, 2, 29}, {1900, 3, 1}},
      {{2001, 12, 32}, {2002, 1, 1}}, {{2000, 3, -1}, {2000, 2, 28}}, {{2000, 13, 1}, {2001, 1, 1}},
      {{2000, 0, 1}, {1999, 12, 1}},  {{2000, -11, 5}, {1999, 1, 5}}, {{2000, 26, 1}, {2002, 2, 1}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(testing::Message() << c.given.year << "-" << c.given.month << "-" << c.given.day);
    EXPECT_EQ(KVDAdate2jdn(c.given.year, c.given.month, c.given.day),
              KVDAdate2jdn(c.same_as.year, c.same_as.month, c.same_as.day));
  }
}

TEST(Dates, AgreeWithADayByDayCalendarOverEightCenturies) {
  Date date{1600, 1, 1};
  int jdn = KVDAdate2jdn(1600, 1, 1);
  for (; date.year <= 2400; date = next_day(date), ++jdn) {
    // A fatal assertion ends the walk at the first wrong day; otherwise one slip could report
    // hundreds of thousands of failures.
    ASSERT_EQ(KVDAdate2jdn(date.year, date.month, date.day), jdn) << date.year << "-" << date.month << "-" << date.day;
  }
}

TEST(Dates, DayNumberToDateInvertsOverAWideRange) {
  // The range checks matter beside the round trip: a result such as February 30 would convert back
  // to the right number, because days run over. A failed assertion leaves only this lambda, so the
  // loops go on with the next number.
  auto check = [](int jdn) {
    int year = 0, month = 0, day = 0;
    const int result = KVDAjdn2date(jdn, &year, &month, &day);
    ASSERT_EQ(result, day) << jdn;
    ASSERT_GE(month, 1) << jdn;
    ASSERT_LE(month, 12) << jdn;
    ASSERT_GE(day, 1) << jdn;
    ASSERT_LE(day, days_in_month(year, month)) << jdn;
    ASSERT_EQ(KVDAdate2jdn(year, month, day), jdn) << year << "-" << month << "-" << day;
  };
  for (int jdn = -1000000; jdn <= 1000000; ++jdn) check(jdn);
  // Sparse over the whole int range, with both ends.
  for (long long jdn = -2147483648LL; jdn <= 2147483647LL; jdn += 65521) check(static_cast<int>(jdn));
  // Steps of 65521 from the lowest int do not land on the highest one, so it is checked on its
  // own.
  check(2147483647);
  check(-2147483647 - 1);
}

// Day 11017 is 2000-3-1, so the day still comes back as the result, 1.
TEST(Dates, NullOutputsAreSkipped) { EXPECT_EQ(KVDAjdn2date(11017, nullptr, nullptr, nullptr), 1); }

// time() reads the coarse clock, which may lag the precise one by a tick
// across a second boundary; compare against the precise clock.
static long long precise_seconds() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<long long>(now.tv_sec);
}

TEST(Dates, CurrentTimeMatchesTheSystemClock) {
  const long long before = precise_seconds();
  // ms starts at -1 so that a call which never sets it fails the range check below.
  int jdn = 0, ms = -1;
  KVDAtime(&jdn, &ms, 0);
  const long long after = precise_seconds();
  // The day number and the milliseconds since midnight are joined into whole seconds since 1970,
  // which must fall between the two clock readings.
  const long long seconds = static_cast<long long>(jdn) * 86400 + ms / 1000;
  EXPECT_GE(seconds, before);
  EXPECT_LE(seconds, after);
  EXPECT_GE(ms, 0);
  EXPECT_LT(ms, 86400000);

  // Local time differs from UTC by the zone's offset at that moment.
  int local_jdn = 0, local_ms = 0;
  KVDAtime(&local_jdn, &local_ms, 1);
  const std::time_t now = static_cast<std::time_t>(after);
  std::tm local{};
  localtime_r(&now, &local);
  const long long local_seconds = static_cast<long long>(local_jdn) * 86400 + local_ms / 1000;
  // Subtracting the zone's offset turns local seconds back into UTC. The local time was read later
  // than after, so the two may differ slightly; hence the tolerance of two seconds.
  EXPECT_NEAR(static_cast<double>(local_seconds - local.tm_gmtoff), static_cast<double>(after), 2.0);
}
