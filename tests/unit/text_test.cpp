// White space, lower-casing and %q quoting: the texts users see in statuses
// and flag errors depend on these exact rules.

#include "halvo/base/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvo {
namespace {

struct TextCase {
  std::string in;
  std::string want;
};

TEST(TextTrim, RemovesExactlyTheFixedWhiteSpaceSet) {
  const TextCase cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {" \t\n\v\f\r abc \r\n", "abc"},
      {"a b\tc", "a b\tc"},  // inside stays
      {"\u0085x\u00A0", "x"},
      {"\u1680\u2000\u2001\u2005\u200Ax\u2028\u2029\u202F\u205F\u3000", "x"},
      {"x\u3000\u3000", "x"},
      {"\u00A0", ""},
      // Not white space: zero width space, byte order mark, other controls.
      {"\u200Bx\u200B", "\u200Bx\u200B"},
      {"\uFEFFx\uFEFF", "\uFEFFx\uFEFF"},
      {"\x1Cx\x1F", "\x1Cx\x1F"},
      {"\u180Ex", "\u180Ex"},
      // Invalid UTF-8 is not white space and ends the trim on its side.
      {"\xFF x \xFF", "\xFF x \xFF"},
      {" \xFF x", "\xFF x"},
      {"x\xE3\x80", "x\xE3\x80"},                  // truncated U+3000
      {"x\xE2\x80\x80\x80", "x\xE2\x80\x80\x80"},  // U+2000 followed by a stray byte
      {"\x80\x80\x80 ", "\x80\x80\x80"},
      {"x\xC2", "x\xC2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trimSpace(c.in), c.want) << "input " << quote(c.in);
    EXPECT_EQ(trimView(c.in), c.want) << "input " << quote(c.in);
  }
}

TEST(TextLower, SimplePerCharacterMapping) {
  const TextCase cases[] = {
      {"COMPLETED", "completed"},
      {"Running", "running"},
      {"\u00C0\u00C9\u00CE", "\u00E0\u00E9\u00EE"},
      {"\u0130", "i"},                               // capital I with dot above: simple mapping only
      {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C3"},  // no final-sigma rule
      {"\u01C4\u01C5", "\u01C6\u01C6"},              // upper and title case forms
      {"\u212A", "k"},                               // Kelvin sign
      {"\u00DF", "\u00DF"},                          // no multi-character expansion
      {"\u0410\u0411", "\u0430\u0431"},
      {"\U00010400", "\U00010428"},  // outside the basic plane
      {"\xFF"
       "ABC\xC2",
       "\xFF"
       "abc\xC2"},  // invalid bytes kept as they are
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(toLower(c.in), c.want) << "input " << quote(c.in);
}

TEST(TextQuote, EscapesWhatIsNotPrintable) {
  const TextCase cases[] = {
      {"", R"("")"},
      {"10x", R"("10x")"},
      {"a b", R"("a b")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1F\x7F", 4), R"("\x00\x01\x1f\x7f")"},
      {"\u00E9\U0001F600\u4E2D", "\"\u00E9\U0001F600\u4E2D\""},  // letters and symbols stay
      {"\u0301", "\"\u0301\""},                                  // a mark is printable
      {"\u00A0", R"("\u00a0")"},
      {"\u3000", R"("\u3000")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\u0085", R"("\u0085")"},
      {"\u00AD", R"("\u00ad")"},  // soft hyphen is a format character
      {"\uFEFF", R"("\ufeff")"},
      {"\uE000", R"("\ue000")"},                      // private use
      {"\U000E0001", R"("\U000e0001")"},              // format character above the basic plane
      {"\U0010FFFF", R"("\U0010ffff")"},              // not a character
      {"\xFF\xFE", R"("\xff\xfe")"},                  // each invalid byte on its own
      {"\xE2\x82", R"("\xe2\x82")"},                  // truncated sequence
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // encoded surrogate
      {"\xC0\xAF", R"("\xc0\xaf")"},                  // overlong form
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"ok\xFFok", R"("ok\xffok")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want);
}

TEST(TextDecode, AcceptsEveryWidthAndRejectsMalformedSequences) {
  struct DecodeCase {
    std::string in;
    char32_t rune;
    std::size_t width;
    bool valid;
  };
  const DecodeCase cases[] = {
      {"A", U'A', 1, true},
      {"\u00E9", 0xE9, 2, true},
      {"\u20AC", 0x20AC, 3, true},
      {"\U0010FFFF", 0x10FFFF, 4, true},
      {"\xC1\xBF", kReplacementChar, 1, false},          // overlong
      {"\xE0\x9F\xBF", kReplacementChar, 1, false},      // overlong
      {"\xED\xBF\xBF", kReplacementChar, 1, false},      // surrogate
      {"\xF0\x8F\xBF\xBF", kReplacementChar, 1, false},  // overlong
      {"\xF5\x80\x80\x80", kReplacementChar, 1, false},
      {"\x80", kReplacementChar, 1, false},
      {"\xE2\x82", kReplacementChar, 1, false},
  };
  for (const auto& c : cases) {
    DecodedRune d = decodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << quote(c.in);
    EXPECT_EQ(d.width, c.width) << quote(c.in);
    EXPECT_EQ(d.valid, c.valid) << quote(c.in);
    if (c.valid) {
      std::string back;
      appendUTF8(back, d.rune);
      EXPECT_EQ(back, c.in);
    }
  }
}

}  // namespace
}  // namespace halvo
