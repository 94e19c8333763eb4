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

std::optional<Duration> parseDuration(std::string_view s);

}  // namespace halvo
