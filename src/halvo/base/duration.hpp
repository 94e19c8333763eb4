#pragma once
// Durations and the clock every wait and deadline is measured on, and the
// duration syntax of the command line: an optional sign, then one or more
// decimal numbers, each with an optional fraction and a unit (ns, us, µs, μs,
// ms, s, m, h), such as "90s", "1.5h" or "-2h45m". A bare "0" needs no unit.
// Values outside the signed 64-bit nanosecond range are invalid.

#include <chrono>
#include <optional>
#include <string_view>

namespace halvo {

using Clock = std::chrono::steady_clock;
using Duration = std::chrono::nanoseconds;  // signed 64-bit nanoseconds

// t + d, clamped to the clock's range: a deadline many years away (an option
// or flag of Duration::max()) stays in the future instead of wrapping around.
constexpr Clock::time_point saturatingAdd(Clock::time_point t, Duration d) {
  if (d > Duration::zero() && t > Clock::time_point::max() - d) return Clock::time_point::max();
  if (d < Duration::zero() && t < Clock::time_point::min() - d) return Clock::time_point::min();
  return t + d;
}

std::optional<Duration> parseDuration(std::string_view s);

}  // namespace halvo
