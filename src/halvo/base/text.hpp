#pragma once
// Text helpers shared by every unit: Unicode white space and lower-casing,
// UTF-8 decoding with the usual replacement rules, and %q quoting.

#include <cstdint>
#include <string>
#include <string_view>

namespace halvo {

// One decoded character: the code point, or U+FFFD with width 1 for a byte
// that does not start a valid UTF-8 sequence (overlong forms, surrogates and
// values above U+10FFFF are invalid).
struct DecodedRune {
  char32_t rune;
  std::size_t width;
  bool valid;
};
inline constexpr char32_t kReplacementChar = 0xFFFD;
DecodedRune decodeRune(std::string_view s);
void appendUTF8(std::string& out, char32_t rune);

// The fixed white-space set: tab, LF, VT, FF, CR, space, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool isSpace(char32_t r);

// Leading and trailing white space removed.
std::string_view trimView(std::string_view s);
std::string trimSpace(std::string_view s);

// Per-character simple lower-case mapping; invalid bytes are kept as they are.
std::string toLower(std::string_view s);

// Double-quoted text with backslash escapes for quote, backslash and every
// character that is not printable, as the flag error texts show values.
std::string quote(std::string_view s);
// The same escapes appended to out, without the quotes around; a double
// quote is escaped only when escapeQuotes is set.
void appendEscaped(std::string& out, std::string_view s, bool escapeQuotes);

// The length in bytes of the first `runes` characters of s (each invalid
// byte counts as one), never splitting a character.
std::size_t prefixOfRunes(std::string_view s, std::size_t runes);

// The text without any trailing slashes.
std::string_view stripTrailingSlashes(std::string_view s);

// The value of a hexadecimal digit in either case; -1 for any other byte.
int hexDigitValue(char c);

// The text with every byte but ASCII letters, digits, '-', '_', '.' and '~'
// written "%XX" (upper-case hex); a space as "+" when spaceAsPlus, as a form
// writes a query.
std::string percentEncode(std::string_view s, bool spaceAsPlus = false);

bool startsWith(std::string_view s, std::string_view prefix);
bool endsWith(std::string_view s, std::string_view suffix);

}  // namespace halvo
