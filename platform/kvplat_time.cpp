// Clocks of the platform layer, on clock_gettime and localtime_r.
#include "platform/kvplat_time.h"

#include <ctime>

namespace kvplat {

std::int64_t monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Seconds are widened before multiplying, and the nanoseconds round down: 12 s and 345678901 ns
  // give 12345.
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::int64_t monotonic_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

WallTime wall_time() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  return {static_cast<std::int64_t>(now.tv_sec), static_cast<std::int32_t>(now.tv_nsec)};
}

std::int64_t local_utc_offset(std::int64_t seconds) {
  const time_t at = static_cast<time_t>(seconds);
  tm local{};
  // localtime_r fails when the year does not fit in tm; the time then counts as UTC.
  if (localtime_r(&at, &local) == nullptr) return 0;
  // Positive east of UTC and including daylight saving at that second, such as 3600 for UTC+1.
  return local.tm_gmtoff;
}

}  // namespace kvplat
