// Clocks of the platform layer: a monotonic millisecond counter and the wall clock.
// Not for: calendar arithmetic (the runtime's date functions do that).
#ifndef KVPLAT_TIME_H
#define KVPLAT_TIME_H

#include <cstdint>

namespace kvplat {

// Milliseconds since an arbitrary fixed point; never goes backwards.
std::int64_t monotonic_ms();
// The same clock in nanoseconds, for elapsed times finer than a millisecond.
std::int64_t monotonic_ns();

// Wall-clock time: seconds and nanoseconds since 1 January 1970 UTC.
struct WallTime {
  std::int64_t seconds;
  std::int32_t nanoseconds;
};
WallTime wall_time();

// Offset of local time from UTC, in seconds, at the given wall-clock second.
std::int64_t local_utc_offset(std::int64_t seconds);

}  // namespace kvplat

#endif
