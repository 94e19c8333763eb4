/*
 * Parses duration text by consuming it from the front, one number and unit at a time, and adding
 * each group to an unsigned nanosecond total. The total may reach 2^63, one more than the largest
 * positive Duration, so that the most negative value can be parsed too. The sign is applied last.
 * A value out of range gives nullopt instead of wrapping.
 */
#include "halvo/base/duration.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace halvo {

namespace {

constexpr std::uint64_t kNoOverflowBound = std::uint64_t{1} << 63;  // |min int64|

struct Unit {
  std::string_view name;
  std::uint64_t ns;
};

constexpr std::array<Unit, 8> kUnits{{
    {"ns", 1},
    {"us", 1'000},
    {"\xC2\xB5s", 1'000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1'000},  // U+03BC Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

// Leading decimal digits; false on overflow of the integer part.
bool leadingInt(std::string_view& s, std::uint64_t& x) {
  std::size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Keeps the next step within uint64: x is at most 922337203685477580 here, so x * 10 + 9 is at
    // most 2^63 + 1, which the check below rejects.
    if (x > kNoOverflowBound / 10) return false;
    x = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (x > kNoOverflowBound) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Fraction digits: value and scale; digits past what fits are dropped.
void leadingFraction(std::string_view& s, std::uint64_t& x, double& scale) {
  std::size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Goes on instead of stopping, so that the surplus digits are still consumed and not taken for
    // part of the unit. x and scale stay as they were, in step with each other.
    if (overflow) continue;
    if (x > (kNoOverflowBound - 1) / 10) {
      overflow = true;
      continue;
    }
    std::uint64_t y = x * 10 + static_cast<std::uint64_t>(s[i] - '0');
    if (y > kNoOverflowBound) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

}  // namespace

std::optional<Duration> parseDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is removed, so "-0" and "+0" pass as well.
  if (s == "0") return Duration{0};
  if (s.empty()) return std::nullopt;
  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return std::nullopt;
    std::size_t before = s.size();
    std::uint64_t v = 0;
    if (!leadingInt(s, v)) return std::nullopt;
    bool pre = s.size() != before;
    std::uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      std::size_t fracStart = s.size();
      leadingFraction(s, f, scale);
      post = s.size() != fracStart;
    }
    if (!pre && !post) return std::nullopt;  // "." or ".s"
    // The unit runs up to the next digit or dot: "1h30m" yields "h" and then "m", while "1hm"
    // looks up "hm" and fails.
    std::size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !(s[unitLen] >= '0' && s[unitLen] <= '9')) ++unitLen;
    if (unitLen == 0) return std::nullopt;  // missing unit
    std::string_view name = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    std::uint64_t unit = 0;
    for (const Unit& u : kUnits) {
      if (u.name == name) unit = u.ns;
    }
    if (unit == 0) return std::nullopt;  // unknown unit
    if (v > kNoOverflowBound / unit) return std::nullopt;
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so 5 * (3.6e12 / 10) adds 1.8e12 ns to the 3.6e12 of the
      // whole hour. The cast drops fractions of a nanosecond: "0.5ns" gives 0.
      v += static_cast<std::uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kNoOverflowBound) return std::nullopt;
    }
    // Both parts may be 2^63 each: check before adding, or the sum wraps.
    if (v > kNoOverflowBound - total) return std::nullopt;
    total += v;
  }
  // Negated while unsigned, where wrapping is defined: a total of 2^63 stays 2^63 and converts to
  // the smallest int64.
  if (neg) return Duration{static_cast<std::int64_t>(0 - total)};
  if (total > kNoOverflowBound - 1) return std::nullopt;
  return Duration{static_cast<std::int64_t>(total)};
}

}  // namespace halvo
