#include "halvo/base/text.hpp"

#include <utf8proc.h>

namespace halvo {

// The lead byte selects the length and the payload bits are then joined: E2 82 AC gives 0x2000 |
// 0x80 | 0x2C = U+20AC, width 3. Width 0 comes back only for empty input, so a loop must test for
// remaining text first.
DecodedRune decodeRune(std::string_view s) {
  const DecodedRune bad{kReplacementChar, 1, false};
  if (s.empty()) return {kReplacementChar, 0, false};
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1, true};
  // The size test comes first, so a sequence cut off by the end of the text is rejected without
  // reading past it.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < s.size() && b(i) >= lo && b(i) <= hi;
  };
  // C0 and C1 are left out because they could only encode values below 0x80, which one byte
  // already holds.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return bad;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2, true};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
    unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (!cont(1, lo, hi) || !cont(2)) return bad;
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F)), 3, true};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    // F0 8F BF BF would spell U+FFFF, which fits in three bytes, so the second byte must start at
    // 0x90.
    unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;  // nothing above U+10FFFF
    if (!cont(1, lo, hi) || !cont(2) || !cont(3)) return bad;
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F)),
            4, true};
  }
  // Reached by stray continuation bytes and by C0, C1 and F5 to FF.
  return bad;
}

// Inverse of decodeRune for valid code points. The range is not checked here, so the caller must
// not pass surrogates or values above U+10FFFF.
void appendUTF8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool isSpace(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view trimView(std::string_view s) {
  std::size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = decodeRune(s.substr(start));
    if (!d.valid || !isSpace(d.rune)) break;
    start += d.width;
  }
  std::size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last character: at most three
    // continuation bytes precede it.
    std::size_t back = 1;
    while (back < 4 && end - back > start && (static_cast<unsigned char>(s[end - back]) & 0xC0) == 0x80) ++back;
    // The width must equal the bytes stepped over. For a space followed by a stray 0x80, back is 2
    // but the space decodes with width 1; without the test the stray byte would be trimmed too.
    DecodedRune d = decodeRune(s.substr(end - back, back));
    if (!d.valid || d.width != back || !isSpace(d.rune)) break;
    end -= back;
  }
  return s.substr(start, end - start);
}

std::string trimSpace(std::string_view s) {
  return std::string(trimView(s));
}

// The result can differ in byte length from the input: the Kelvin sign U+212A takes three bytes
// and becomes a one-byte "k". Offsets into one are therefore not valid in the other.
std::string toLower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : static_cast<char>(c);
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    if (!d.valid) {
      out += s[i];
      ++i;
      continue;
    }
    appendUTF8(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.rune))));
    i += d.width;
  }
  return out;
}

namespace {

// The ASCII space is the only separator accepted; others such as U+00A0 fall to the default, as do
// control, format and unassigned characters, so quote makes them visible.
bool isPrintable(char32_t r) {
  if (r == ' ') return true;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(r))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

constexpr char kHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first, with leading zeros: 0xA0 with 4 digits uses
// shifts 12, 8, 4, 0 and gives 00a0.
void appendHexEscape(std::string& out, char kind, std::uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

}  // namespace

void appendEscaped(std::string& out, std::string_view s, bool escapeQuotes) {
  std::size_t i = 0;
  while (i < s.size()) {
    DecodedRune d = decodeRune(s.substr(i));
    if (!d.valid) {
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    char32_t r = d.rune;
    switch (r) {
      case '"':
        out += escapeQuotes ? "\\\"" : "\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (isPrintable(r)) {
          out.append(s.substr(i, d.width));
        } else if (r < 0x20 || r == 0x7F) {
          appendHexEscape(out, 'x', r, 2);
        } else if (r < 0x10000) {
          appendHexEscape(out, 'u', r, 4);
        } else {
          appendHexEscape(out, 'U', r, 8);
        }
    }
    i += d.width;
  }
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  appendEscaped(out, s, true);
  out += '"';
  return out;
}

std::size_t prefixOfRunes(std::string_view s, std::size_t runes) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < runes && i < s.size(); ++n) i += decodeRune(s.substr(i)).width;
  return i;
}

std::string_view stripTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Callers must check for -1 before combining digits into a byte.
int hexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on bytes, so a two-byte character C3 A9 becomes %C3%A9. Encoding twice changes the text
// again, because "%" itself turns into %25.
std::string percentEncode(std::string_view s, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    // Unsigned, so that bytes from 0x80 up give a shift result of 8 to 15 and not a negative index
    // where char is signed.
    auto b = static_cast<unsigned char>(c);
    bool plain = (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
                 b == '.' || b == '~';
    if (plain) {
      out += c;
    } else if (b == ' ' && spaceAsPlus) {
      // A literal plus sign is not plain and becomes %2B, so it stays distinct from an encoded
      // space.
      out += '+';
    } else {
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}

}  // namespace halvo
