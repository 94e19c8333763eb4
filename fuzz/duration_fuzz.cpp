// Arbitrary text as a duration flag value ("90s", "1.5h", "-2h45m", "0").
// What reads must read the same through the flag parser (and what does not
// gives the flag's error text), again from its count of nanoseconds, and
// with a sign put in front; the three spellings of the microsecond unit mean
// the same; and a value made of two valid parts, cut where the first input
// byte says, is the sum of the parts, or invalid exactly when the sum does
// not fit.

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "halvo/base/duration.hpp"
#include "halvo/base/text.hpp"
#include "halvo/flags.hpp"
#include "support.hpp"

namespace {

using halvo::Duration;
using halvo::parseDuration;
using halvo::fuzz::check;

std::string show(const std::optional<Duration>& d) {
  return d ? std::to_string(d->count()) + "ns" : "invalid";
}

void sameAs(const std::optional<Duration>& got, const std::optional<Duration>& want, const char* what,
            std::string_view text) {
  check(got == want, what, std::string(text) + ": " + show(got) + " vs " + show(want));
}

bool hasSign(std::string_view s) {
  return !s.empty() && (s[0] == '+' || s[0] == '-');
}

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

void throughFlags(std::string_view text, const std::optional<Duration>& want) {
  for (bool attached : {false, true}) {
    Duration got{-1};
    halvo::FlagSet fs;
    fs.addDuration("timeout", &got);
    auto err = attached ? fs.parse({"--timeout=" + std::string(text)}) : fs.parse({"-timeout", std::string(text)});
    if (want) {
      check(!err, "a valid duration fails as a flag value", err ? *err : "");
      check(got == *want, "the flag's value differs from the duration", text);
    } else {
      check(err.has_value(), "an invalid duration is accepted as a flag value", text);
      check(*err == "invalid value " + halvo::quote(text) + " for flag -timeout: parse error", "the flag's error text",
            *err);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned cut = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::optional<Duration> d = parseDuration(text);

  throughFlags(text, d);

  // The same value written as a count of nanoseconds.
  if (d) sameAs(parseDuration(std::to_string(d->count()) + "ns"), d, "nanosecond count", text);

  // A sign in front: "+" changes nothing and "-" negates; a second sign is
  // never valid.
  if (hasSign(text)) {
    check(!parseDuration("+" + text) && !parseDuration("-" + text), "two signs read", text);
  } else {
    sameAs(parseDuration("+" + text), d, "plus sign", text);
    auto negated = parseDuration("-" + text);
    if (d) {
      sameAs(negated, -*d, "minus sign", text);
    } else {
      // Only the negative side holds 2^63 nanoseconds.
      check(!negated || *negated == Duration::min(), "an invalid duration reads with a minus sign", text);
    }
    if (d) check(*d >= Duration::zero(), "an unsigned duration is negative", text);
  }

  // U+00B5 and U+03BC before "s" are the same unit as "us".
  std::string plain = replaceAll(replaceAll(text, "\xC2\xB5s", "us"), "\xCE\xBCs", "us");
  sameAs(parseDuration(plain), d, "micro sign", text);

  // Two valid unsigned parts (not the bare "0", which stands only alone)
  // read together as their sum.
  const std::size_t k = cut % (text.size() + 1);
  const std::string_view a = std::string_view(text).substr(0, k);
  const std::string_view b = std::string_view(text).substr(k);
  auto da = parseDuration(a);
  auto db = parseDuration(b);
  if (da && db && !hasSign(a) && !hasSign(b) && a != "0" && b != "0") {
    // Both parts are unsigned, so neither is negative.
    if (da->count() > std::numeric_limits<std::int64_t>::max() - db->count()) {
      check(!d, "a sum too large for a duration reads", text);
    } else {
      sameAs(d, *da + *db, "the sum of two parts", text);
    }
  }
  return 0;
}
