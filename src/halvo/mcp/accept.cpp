#include "halvo/mcp/accept.hpp"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>

namespace halvo::mcp {

namespace {

std::string_view trimSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool tokenChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), tokenChar);
}

// Splits `s` at each `sep` that is not inside a quoted string (where a
// backslash escapes the next character).
std::vector<std::string_view> splitOutsideQuotes(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == sep) {
      parts.push_back(s.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(s.substr(start));
  return parts;
}

// Whether a weight rules its range out: zero written any way the grammar
// allows ("0", "0.", "0.000"), quoted or not. A weight that cannot be read
// rules nothing out.
bool zeroWeight(std::string_view v) {
  v = trimSpace(v);
  if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
  if (v.empty() || v[0] != '0') return false;
  v.remove_prefix(1);
  if (v.empty()) return true;
  if (v[0] != '.') return false;
  v.remove_prefix(1);
  return std::all_of(v.begin(), v.end(), [](char c) { return c == '0'; });
}

struct Range {
  std::string type;     // "*" for */*
  std::string subtype;  // "*" for type/*
  bool excluded = false;
};

std::optional<Range> readRange(std::string_view element) {
  const std::vector<std::string_view> parts = splitOutsideQuotes(element, ';');
  const std::string_view media = trimSpace(parts[0]);
  const auto slash = media.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  Range r{lower(media.substr(0, slash)), lower(media.substr(slash + 1))};
  if (!isToken(r.type) || !isToken(r.subtype) || (r.type == "*" && r.subtype != "*")) return std::nullopt;
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view param = trimSpace(parts[i]);
    const auto eq = param.find('=');
    if (eq == std::string_view::npos) continue;
    if (lower(trimSpace(param.substr(0, eq))) == "q") {
      // What follows the weight are extensions, which say nothing of the type.
      r.excluded = zeroWeight(param.substr(eq + 1));
      break;
    }
  }
  return r;
}

// Whether `type/subtype` is admitted by `ranges`: the most specific ranges
// that match it decide, and one of them with a weight is enough.
bool admits(const std::vector<Range>& ranges, std::string_view type, std::string_view subtype) {
  int best = 0;
  bool admitted = false;
  for (const Range& r : ranges) {
    int level = 0;
    if (r.type == type && r.subtype == subtype) {
      level = 3;
    } else if (r.type == type && r.subtype == "*") {
      level = 2;
    } else if (r.type == "*") {
      level = 1;
    }
    if (level == 0 || level < best) continue;
    if (level > best) admitted = false;
    best = level;
    admitted = admitted || !r.excluded;
  }
  return admitted;
}

}  // namespace

AnswerForms acceptedForms(const std::vector<std::string_view>& values) {
  std::vector<Range> ranges;
  for (std::string_view value : values) {
    for (std::string_view element : splitOutsideQuotes(value, ',')) {
      if (trimSpace(element).empty()) continue;
      if (std::optional<Range> r = readRange(element)) ranges.push_back(std::move(*r));
    }
  }
  if (ranges.empty()) return {};
  return AnswerForms{admits(ranges, "application", "json"), admits(ranges, "text", "event-stream")};
}

}  // namespace halvo::mcp
