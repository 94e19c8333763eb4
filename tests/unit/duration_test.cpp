// The duration syntax of the timeout flags.

#include "halvo/base/duration.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "halvo/base/text.hpp"

namespace halvo {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

TEST(DurationParse, AcceptsTheDocumentedForms) {
  struct Case {
    std::string in;
    std::int64_t ns;
  };
  const Case cases[] = {
      {"0", 0},
      {"+0", 0},
      {"-0", 0},
      {"0s", 0},
      {"90s", Duration(90s).count()},
      {"5m", Duration(5min).count()},
      {"1.5h", Duration(90min).count()},
      {"2h45m", Duration(2h + 45min).count()},
      {"-2h45m", -Duration(2h + 45min).count()},
      {"+10s", Duration(10s).count()},
      {"1h1m1s1ms1us1ns", Duration(1h + 1min + 1s + 1ms + 1us + 1ns).count()},
      {"3\u00B5s", 3000},  // micro sign
      {"3\u03BCs", 3000},  // Greek mu
      {"3us", 3000},
      {"1.5ns", 1},  // fractions below a nanosecond are cut off
      {".5s", 500'000'000},
      {"5.s", 5'000'000'000},
      {"0.5m", 30'000'000'000},
      {"1.000000000000000000001s", 1'000'000'000},  // fraction digits past what fits are dropped
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
      {"-2562047h47m16.854775808s", kMin},
      {"1s1s", 2'000'000'000},  // units may repeat
      {"0.000000001s", 1},
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_TRUE(d.has_value()) << quote(c.in);
    EXPECT_EQ(d->count(), c.ns) << quote(c.in);
  }
}

TEST(DurationParse, RejectsMalformedAndOutOfRangeValues) {
  const std::string cases[] = {
      "",
      "+",
      "-",
      "00",
      "0.0",
      "1",
      "10",
      "10x",
      "s",
      ".",
      ".s",
      "-.s",
      "1.5",
      " 1s",
      "1s ",
      "1 s",
      "1S",
      "1sec",
      "1e3s",
      "--1s",
      "+-1s",
      "1s-1s",  // a sign only on the whole value
      "1s+1s",
      "10m-",
      "1.2.3s",
      "\u00B5s",
      "1\u00B5",
      "9223372036854775808ns",   // one past the largest value
      "-9223372036854775809ns",  // one past the smallest value
      "2562047h47m16.854775808s",
      "2562048h",
      "99999999999999999999ns",
      "9223372036854775808ns9223372036854775808ns",    // each part in range, the sum wraps to zero
      "9223372036854775808ns9223372036854775808ns1s",  // wraps, then adds a second
      "-9223372036854775808ns9223372036854775808ns",
      "4611686018427387904ns4611686018427387904ns",  // sum is one past the largest value
  };
  for (const auto& in : cases) EXPECT_FALSE(parseDuration(in).has_value()) << quote(in);
}

TEST(DurationParse, SumsUpToTheLimitsExactly) {
  auto top = parseDuration("4611686018427387904ns4611686018427387903ns");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(top->count(), kMax);
  auto bottom = parseDuration("-4611686018427387904ns4611686018427387904ns");
  ASSERT_TRUE(bottom.has_value());
  EXPECT_EQ(bottom->count(), kMin);
}

// Deadlines far away (an option or flag of many years) clamp to the clock's
// range instead of wrapping around into the past.
TEST(DurationDeadline, SaturatingAddClampsToTheClock) {
  using TP = Clock::time_point;
  const TP now = Clock::now();
  EXPECT_EQ(saturatingAdd(now, Duration::max()), TP::max());
  EXPECT_EQ(saturatingAdd(TP(-1s), Duration::min()), TP::min());
  EXPECT_EQ(saturatingAdd(now, Duration::min()), now + Duration::min());  // room enough: no clamping
  EXPECT_EQ(saturatingAdd(TP::max(), 1ns), TP::max());
  EXPECT_EQ(saturatingAdd(TP::min(), -1ns), TP::min());
  EXPECT_EQ(saturatingAdd(TP::min(), Duration::max()), TP(Duration(-1)));
  EXPECT_EQ(saturatingAdd(now, 5s), now + 5s);
  EXPECT_EQ(saturatingAdd(now, -5s), now - 5s);
  EXPECT_EQ(saturatingAdd(TP::max() - 1s, 1s), TP::max());
}

}  // namespace
}  // namespace halvo
