#include "halvo/base/redact.hpp"

#include <cstddef>

#include "halvo/base/text.hpp"

namespace halvo {

namespace {

constexpr std::string_view kMask = "***";

bool isSchemeText(std::string_view s) {
  if (s.empty() || !((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'))) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// A query parameter's name as a server reads it: percent escapes decoded and,
// to err on the side of hiding, compared without regard to ASCII case.
bool namesToken(std::string_view name) {
  constexpr std::string_view kToken = "token";
  std::size_t matched = 0;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '%' && i + 2 < name.size() && hexDigitValue(name[i + 1]) >= 0 && hexDigitValue(name[i + 2]) >= 0) {
      c = static_cast<char>(hexDigitValue(name[i + 1]) * 16 + hexDigitValue(name[i + 2]));
      i += 2;
    }
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (matched == kToken.size() || c != kToken[matched]) return false;
    ++matched;
  }
  return matched == kToken.size();
}

// Where the authority (user information, host, port) begins: after
// "scheme://" or a leading "//"; a text without either is taken as starting
// with it, so "user:secret@host" is still recognised.
std::size_t authorityStart(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep != std::string_view::npos && isSchemeText(url.substr(0, sep))) return sep + 3;
  if (url.starts_with("//")) return 2;
  return 0;
}

}  // namespace

std::string redactURLSecrets(std::string_view url) {
  std::string out;
  out.reserve(url.size() + 8);

  const std::size_t authStart = authorityStart(url);
  std::size_t authEnd = url.find_first_of("/?#", authStart);
  if (authEnd == std::string_view::npos) authEnd = url.size();
  std::string_view authority = url.substr(authStart, authEnd - authStart);
  out.append(url.substr(0, authStart));
  const std::size_t at = authority.rfind('@');
  const std::size_t colon = at == std::string_view::npos ? at : authority.substr(0, at).find(':');
  if (colon != std::string_view::npos && colon + 1 < at) {
    out.append(authority.substr(0, colon + 1));
    out.append(kMask);
    out.append(authority.substr(at));
  } else {
    out.append(authority);
  }

  std::string_view rest = url.substr(authEnd);
  const std::size_t q = rest.find('?');
  // A '#' before any '?' starts the fragment: there is no query then.
  if (q == std::string_view::npos || rest.substr(0, q).find('#') != std::string_view::npos) {
    out.append(rest);
    return out;
  }
  out.append(rest.substr(0, q + 1));
  std::size_t end = rest.find('#', q);
  if (end == std::string_view::npos) end = rest.size();
  std::string_view query = rest.substr(q + 1, end - q - 1);
  for (;;) {
    const std::size_t amp = query.find('&');
    std::string_view param = query.substr(0, amp);
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && eq + 1 < param.size() && namesToken(param.substr(0, eq))) {
      out.append(param.substr(0, eq + 1));
      out.append(kMask);
    } else {
      out.append(param);
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  out.append(rest.substr(end));
  return out;
}

namespace {
char asciiLowerByte(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}
}  // namespace

std::string redactSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool match = i + secret.size() <= text.size();
    for (std::size_t k = 0; match && k < secret.size(); ++k) {
      match = asciiLowerByte(text[i + k]) == asciiLowerByte(secret[k]);
    }
    if (match) {
      out += "***";
      i += secret.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace halvo
