/*
 * Reads status, id and plan from the last entry of a task history, and turns JSON values into
 * plain text. The status and id readers go through fieldText, which renders a value of whatever
 * kind and trims it, so a number works as well as a string. A missing or null field comes back as
 * a marker text that those readers turn into an empty result. The plan is returned as a JSON value
 * without being rendered.
 */
#include "halvo/history.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <type_traits>
#include <variant>
#include <vector>

#include "halvo/base/text.hpp"

namespace halvo {

namespace {

constexpr std::string_view kNil = "<nil>";

// Matches exactly, so callers normalise the word first.
template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// The shortest digits that read back to d, laid out plainly when the decimal
// exponent is in [-4, 6) and in exponent form otherwise ("1e+06", "1e-05").
void appendNumber(std::string& out, double d) {
  // NaN and infinity are handled first because their text has no exponent for the code below to
  // find.
  if (std::isnan(d)) {
    out += "NaN";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = sci.find('e');
  int exp = 0;
  // from_chars rejects a leading "+", so it is skipped; a "-" is kept and gives a negative
  // exponent.
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += sci;  // already "d.ddde±XX" with at least two exponent digits
    return;
  }
  std::string_view mantissa = sci.substr(0, e);
  // The sign goes out first so that padding zeros and the point land after it.
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits(mantissa);
  std::erase(digits, '.');
  // 0.00012 arrives as "1.2e-04": digits "12" and exponent -4 give "0.", three zeros, then "12".
  if (exp < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exp - 1), '0');
    out += digits;
    return;
  }
  // 1500 has digits "15" and four integer places, so two zeros are added; 123.45 has three integer
  // places, so the point goes after "123".
  auto intDigits = static_cast<std::size_t>(exp) + 1;
  if (digits.size() <= intDigits) {
    out += digits;
    out.append(intDigits - digits.size(), '0');
  } else {
    out.append(digits, 0, intDigits);
    out += '.';
    out.append(digits, intDigits);
  }
}

void appendValue(std::string& out, const json::Value& value) {
  std::visit(
      [&out, &value](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += kNil;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          appendNumber(out, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Strings are not quoted, even inside a list: ["a b", "c"] renders as [a b c].
          out += x;
        } else if constexpr (std::is_same_v<T, json::Array>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ' ';
            appendValue(out, x[i]);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, json::Raw>) {
          appendValue(out, json::expand(value));
        } else {
          // Ascending byte order; a stable sort keeps duplicates in document
          // order, so the last of each run is the one that counts.
          std::vector<const json::Object::Member*> order;
          order.reserve(x.size());
          for (const auto& m : x.members()) order.push_back(&m);
          std::stable_sort(order.begin(), order.end(),
                           [](const auto* a, const auto* b) { return a->first < b->first; });
          out += "map[";
          bool first = true;
          for (std::size_t i = 0; i < order.size(); ++i) {
            // Skips all but the last of a run of equal keys: {"a":1,"b":2,"a":3} gives map[a:3
            // b:2]. The separator depends on a flag, not on the index, because the first position
            // may be skipped.
            if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
            if (!first) out += ' ';
            first = false;
            out += order[i]->first;
            out += ':';
            appendValue(out, order[i]->second);
          }
          out += ']';
        }
      },
      value.v);
}

// The last entry of a history as an object; nullptr when there is none or it
// is null.
const json::Object* lastEntry(const History* history) {
  if (history == nullptr || history->Content.empty()) return nullptr;
  return history->Content.back().asObject();
}

}  // namespace

std::string normalizeStatus(std::string_view status) {
  return toLower(trimView(status));
}

bool isTerminalStatus(std::string_view status) {
  std::string s = normalizeStatus(status);
  // Without this check a blank status would count as terminal, since it is not among the in-flight
  // words.
  if (s.empty()) return false;
  if (contains(successStatuses, s)) return true;
  return !contains(inFlightStatuses, s);
}

bool isSuccessStatus(std::string_view status) {
  return contains(successStatuses, normalizeStatus(status));
}

std::string renderValue(const json::Value* value) {
  if (value == nullptr) return std::string(kNil);
  std::string out;
  appendValue(out, *value);
  return out;
}

std::string fieldText(const json::Object* object, std::string_view key) {
  return trimSpace(renderValue(object == nullptr ? nullptr : object->find(key)));
}

std::string extractHistoryStatus(const History* history) {
  std::string s = fieldText(lastEntry(history), "status");
  // Left as it is, the marker would be a non-empty unknown word, which isTerminalStatus takes for
  // a finished task.
  if (s == kNil) return "";
  return toLower(s);
}

std::string extractHistoryTaskID(const History* history) {
  std::string id = fieldText(lastEntry(history), "id");
  if (id == kNil) return "";
  return id;
}

json::Value extractHistoryUserPlan(const History* history) {
  const json::Object* entry = lastEntry(history);
  if (entry == nullptr) return json::Array{};
  // Any value but null wins here, so an empty "user_plan" list is returned as it is and
  // "agent_context" is not consulted.
  if (const json::Value* plan = entry->find("user_plan"); plan != nullptr && !plan->isNull()) return *plan;
  if (const json::Value* ctx = entry->find("agent_context"); ctx != nullptr && ctx->isObject()) {
    if (const json::Value* plan = ctx->asObject()->find("plan"); plan != nullptr && !plan->isNull()) return *plan;
  }
  return json::Array{};
}

}  // namespace halvo
