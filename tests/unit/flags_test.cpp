// The flag syntax and every parser error text that reaches the user.

#include "halvo/flags.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvo/base/text.hpp"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// Each argument is quoted, so that empty ones and stray bytes stay visible in a failure message.
std::string show(const Args& args) {
  std::string s;
  for (const auto& a : args) s += quote(a) + " ";
  return s;
}

// A flag set like run's: text, duration and boolean flags.
struct Flags {
  std::string goal;
  std::string mode = "ultra";
  // The defaults matter to the tables below: a case that does not name -timeout expects 10min, so
  // parse must leave the target of an absent flag alone.
  Duration timeout = 10min;
  bool stream = false;
  FlagSet fs;
  // The set is handed the addresses of this object's own fields and parse writes through them. The
  // tests therefore build each Flags in place and do not copy it.
  Flags() {
    fs.addText("goal", &goal);
    fs.addText("mode", &mode);
    fs.addDuration("timeout", &timeout);
    fs.addBool("stream", &stream);
  }
};

// In the cases with positional arguments, parsing ends at the first argument that is not a flag,
// and the rest is kept unread. With {"x", "-goal=a"} the goal stays empty and both arguments come
// out as positional.
TEST(FlagsParse, AcceptedSyntax) {
  struct Case {
    Args args;
    std::string goal;
    bool stream;
    Duration timeout;
    Args positional;
  };
  const Case cases[] = {
      {{}, "", false, 10min, {}},
      {{"-goal", "x"}, "x", false, 10min, {}},
      {{"--goal", "x"}, "x", false, 10min, {}},
      {{"--goal=open the mail app"}, "open the mail app", false, 10min, {}},
      {{"-goal=a=b"}, "a=b", false, 10min, {}},
      {{"-goal="}, "", false, 10min, {}},
      {{"-goal", "-x"}, "-x", false, 10min, {}},  // the next argument, whatever it looks like
      {{"-goal", "--"}, "--", false, 10min, {}},
      {{"-goal", ""}, "", false, 10min, {}},
      {{"-goal", "a\xFF\n"}, "a\xFF\n", false, 10min, {}},  // passed on exactly as given
      {{"-goal=a", "--goal", "b"}, "b", false, 10min, {}},  // the last value wins
      {{"-stream"}, "", true, 10min, {}},
      {{"-stream", "false"}, "", true, 10min, {"false"}},  // a boolean never takes the next argument
      {{"--stream", "--stream=false"}, "", false, 10min, {}},
      {{"-timeout", "5m"}, "", false, 5min, {}},
      {{"--timeout=-5s"}, "", false, -5s, {}},
      {{"-timeout=0"}, "", false, 0s, {}},
      {{"x", "-goal=a"}, "", false, 10min, {"x", "-goal=a"}},  // stops at the first non-flag
      {{"-", "-goal=a"}, "", false, 10min, {"-", "-goal=a"}},
      {{"", "-goal=a"}, "", false, 10min, {"", "-goal=a"}},
      {{"--", "-goal=a"}, "", false, 10min, {"-goal=a"}},  // "--" is consumed
      {{"-goal=a", "--", "--"}, "a", false, 10min, {"--"}},
      {{"-stream", "x", "--bogus"}, "", true, 10min, {"x", "--bogus"}},
  };
  for (const auto& c : cases) {
    // Every case gets fresh flags, since a value set by one case would otherwise hide a missing
    // write in the next.
    Flags f;
    auto err = f.fs.parse(c.args);
    // parse returns the error text, or nothing on success. The dereference is evaluated only when
    // the assertion fails, that is, when a text exists.
    ASSERT_FALSE(err.has_value()) << show(c.args) << ": " << *err;
    EXPECT_EQ(f.goal, c.goal) << show(c.args);
    EXPECT_EQ(f.stream, c.stream) << show(c.args);
    EXPECT_EQ(f.timeout, c.timeout) << show(c.args);
    EXPECT_EQ(f.fs.positional(), c.positional) << show(c.args);
  }
}

TEST(FlagsParse, BooleanSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    Flags f;
    ASSERT_FALSE(f.fs.parse({std::string("--stream=") + t}).has_value()) << t;
    EXPECT_TRUE(f.stream) << t;
  }
  for (const char* v : {"0", "f", "F", "FALSE", "false", "False"}) {
    Flags f;
    // The flag starts as true, so the check proves that parse wrote false and did not just leave
    // the default.
    f.stream = true;
    ASSERT_FALSE(f.fs.parse({std::string("-stream=") + v}).has_value()) << v;
    EXPECT_FALSE(f.stream) << v;
  }
  // These go straight to parseBool, which answers with an empty optional. Nothing is trimmed and
  // mixed case is refused: "True" is accepted above, but "tRUE" and " true" are not.
  for (const char* bad : {"", "yes", "no", "tRUE", "fALSE", " true", "2", "on"}) {
    EXPECT_FALSE(parseBool(bad).has_value()) << bad;
  }
}

// Syntax errors repeat the argument as typed. The other errors about a flag name it with one dash
// and without its value, so --bogus and -bogus=1 both read -bogus. Bad values are quoted with
// escapes, while an unknown name is passed on byte for byte.
TEST(FlagsParse, ErrorTexts) {
  struct Case {
    Args args;
    std::string error;
  };
  const Case cases[] = {
      {{"---goal"}, "bad flag syntax: ---goal"},
      {{"---"}, "bad flag syntax: ---"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-="}, "bad flag syntax: -="},
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"-bogus=1"}, "flag provided but not defined: -bogus"},
      {{"--Goal=x"}, "flag provided but not defined: -Goal"},  // names are case-sensitive
      {{"--goal x"}, "flag provided but not defined: -goal x"},
      {{"-\xFF"}, "flag provided but not defined: -\xFF"},
      {{"-h"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
      {{"-help=1"}, "flag: help requested"},
      {{"--h=x"}, "flag: help requested"},
      {{"-goal"}, "flag needs an argument: -goal"},
      {{"-goal=a", "--timeout"}, "flag needs an argument: -timeout"},
      {{"--stream=yes"}, R"(invalid boolean value "yes" for -stream: parse error)"},
      {{"--stream="}, R"(invalid boolean value "" for -stream: parse error)"},
      {{"-stream=\t\"x\"\xFF"}, R"(invalid boolean value "\t\"x\"\xff" for -stream: parse error)"},
      {{"-timeout=10x"}, R"(invalid value "10x" for flag -timeout: parse error)"},
      {{"--timeout", ""}, R"(invalid value "" for flag -timeout: parse error)"},
      {{"--timeout", "1 s"}, R"(invalid value "1 s" for flag -timeout: parse error)"},
      {{"-timeout",
        "\u00A0"
        "5s\n"},
       R"(invalid value "\u00a05s\n" for flag -timeout: parse error)"},
      {{"-timeout=9223372036854775808ns"}, R"(invalid value "9223372036854775808ns" for flag -timeout: parse error)"},
      {{"-goal=ok", "--bogus", "-goal=later"}, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    Flags f;
    auto err = f.fs.parse(c.args);
    ASSERT_TRUE(err.has_value()) << show(c.args);
    // The whole text is compared. In the last case this also shows that parsing stops at the first
    // error and names -bogus, although a valid flag follows.
    EXPECT_EQ(*err, c.error) << show(c.args);
  }
}

TEST(FlagsParse, EmptyFlagSetRejectsEveryFlag) {
  FlagSet none;
  // An optional compared with a text is equal only if it holds that text, so a parse that
  // succeeded would fail here too.
  EXPECT_EQ(none.parse({"--stream"}), "flag provided but not defined: -stream");
  // "--" needs no registered flag: it ends the flags and leaves "x" as the one positional
  // argument.
  FlagSet none2;
  EXPECT_FALSE(none2.parse({"--", "x"}).has_value());
  EXPECT_EQ(none2.positional(), Args{"x"});
}

}  // namespace
}  // namespace halvo
