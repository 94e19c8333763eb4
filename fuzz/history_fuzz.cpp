// Arbitrary JSON as the entries of a task history (a list is the entries; any
// other value is one entry), through the history readers, the status
// vocabulary and the default value rendering.
//
// - The readers look at the last entry only: the history cut down to it
//   reads the same. An absent history reads as empty.
// - The status is normalised, follows the last entry's "status" as rendered
//   and trimmed ("<nil>" for none), and is terminal or in flight but never
//   both, terminal whenever it is a success, neither when empty. Statuses
//   compare trimmed and in any case.
// - The task id is trimmed, keeps its case and is never "<nil>".
// - The user plan is never null: the last entry's "user_plan", else the
//   "plan" of its "agent_context", else an empty list.
// - Rendering: a string is itself; a number reads back to the same double,
//   in exponent form exactly outside [1e-4, 1e6); a list is its elements
//   rendered between brackets; an object renders the same with its duplicate
//   keys resolved (the last counts) and with its members in any order.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "halvo/base/text.hpp"
#include "halvo/history.hpp"
#include "halvo/jsonio.hpp"
#include "support.hpp"

namespace {

using halvo::fuzz::check;
using halvo::json::Value;

constexpr std::string_view kNil = "<nil>";

bool inFlight(std::string_view s) {
  for (std::string_view w : halvo::inFlightStatuses) {
    if (w == s) return true;
  }
  return false;
}

std::string asciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void checkStatusWord(const std::string& s) {
  using halvo::isSuccessStatus;
  using halvo::isTerminalStatus;
  check(halvo::normalizeStatus(s) == s, "the status is not normalised", s);
  if (s.empty()) {
    check(!isTerminalStatus(s) && !isSuccessStatus(s), "an empty status is terminal or a success");
    return;
  }
  check(isTerminalStatus(s) != inFlight(s), "a status is both terminal and in flight, or neither", s);
  if (isSuccessStatus(s)) check(isTerminalStatus(s), "a success is not terminal", s);
  // White space around it and upper case change nothing.
  std::string loud = " \t" + asciiUpper(s) + "\xC2\xA0\n";
  check(halvo::normalizeStatus(loud) == s, "a status in capitals with spaces normalises differently", s);
  check(isTerminalStatus(loud) == isTerminalStatus(s) && isSuccessStatus(loud) == isSuccessStatus(s),
        "a status in capitals with spaces is judged differently", s);
}

// Checks the rendering of v and of everything inside it, up to a budget of
// nodes so that a deeply nested input stays cheap.
void checkRendering(const Value& v, int& budget) {
  if (--budget < 0) return;
  const std::string text = halvo::renderValue(&v);
  if (v.isNull()) {
    check(text == kNil, "null renders", text);
  } else if (const std::string* s = v.asString()) {
    check(text == *s, "a string renders as itself", text);
  } else if (v.isBool()) {
    check(text == (std::get<bool>(v.v) ? "true" : "false"), "a boolean renders", text);
  } else if (v.isNumber()) {
    double d = std::get<double>(v.v);
    double back = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), back);
    check(ec == std::errc() && end == text.data() + text.size() && back == d, "a number does not read back", text);
    bool exponent = d != 0 && (std::fabs(d) < 1e-4 || std::fabs(d) >= 1e6);
    std::size_t e = text.find('e');
    check((e != std::string::npos) == exponent, "a number's form", text);
    if (e != std::string::npos) {
      check(text.size() >= e + 4 && (text[e + 1] == '+' || text[e + 1] == '-'), "an exponent has a sign and two digits",
            text);
    }
  } else if (const halvo::json::Array* a = v.asArray()) {
    std::string want = "[";
    for (std::size_t i = 0; i < a->size(); ++i) {
      if (i > 0) want += ' ';
      want += halvo::renderValue(&(*a)[i]);
    }
    want += ']';
    check(text == want, "a list renders as its elements", text);
    for (const Value& e : *a) checkRendering(e, budget);
  } else if (const halvo::json::Object* o = v.asObject()) {
    check(text.starts_with("map[") && text.ends_with("]"), "an object renders as a map", text);
    // The last of duplicate keys counts, whatever the order of the members.
    halvo::json::Object unique;
    for (const auto& [k, value] : o->members()) unique.set(k, value);
    halvo::json::Object reversed;
    for (auto it = unique.members().rbegin(); it != unique.members().rend(); ++it) reversed.push(it->first, it->second);
    const Value reorderedValue(std::move(reversed));
    check(halvo::renderValue(&reorderedValue) == text, "an object renders differently with its keys resolved", text);
    for (const auto& [k, value] : o->members()) checkRendering(value, budget);
  }
}

struct Read {
  std::string status;
  std::string taskID;
  Value plan;
  bool operator==(const Read&) const = default;
};

Read readHistory(const halvo::History* h) {
  return Read{halvo::extractHistoryStatus(h), halvo::extractHistoryTaskID(h), halvo::extractHistoryUserPlan(h)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = halvo::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value) return 0;

  halvo::History history;
  history.ID = "history-1";
  if (halvo::json::Array* list = std::get_if<halvo::json::Array>(&value->v)) {
    history.Content = std::move(*list);
  } else {
    history.Content.push_back(std::move(*value));
  }

  const Read empty{"", "", Value(halvo::json::Array{})};
  check(readHistory(nullptr) == empty, "an absent history reads as empty");
  const halvo::History none;
  check(readHistory(&none) == empty, "a history without entries reads as empty");

  const Read read = readHistory(&history);
  if (!history.Content.empty()) {
    halvo::History last{"other", {history.Content.back()}};
    check(readHistory(&last) == read, "the readers look past the last entry");
  }

  const halvo::json::Object* entry = history.Content.empty() ? nullptr : history.Content.back().asObject();
  auto field = [&](std::string_view key) { return entry ? entry->find(key) : nullptr; };

  // The status.
  checkStatusWord(read.status);
  std::string rendered = halvo::trimSpace(halvo::renderValue(field("status")));
  check(read.status == (rendered == kNil ? "" : halvo::toLower(rendered)), "the status", read.status);

  // The task id.
  std::string id = halvo::trimSpace(halvo::renderValue(field("id")));
  check(read.taskID == (id == kNil ? "" : id), "the task id", read.taskID);
  check(read.taskID != kNil && read.taskID == halvo::trimSpace(read.taskID), "the task id is trimmed", read.taskID);

  // The user plan.
  check(!read.plan.isNull(), "the user plan is null");
  const Value* userPlan = field("user_plan");
  const Value* context = field("agent_context");
  const Value* contextPlan = context && context->asObject() ? context->asObject()->find("plan") : nullptr;
  if (userPlan && !userPlan->isNull()) {
    check(read.plan == *userPlan, "the user plan is the entry's user_plan");
  } else if (contextPlan && !contextPlan->isNull()) {
    check(read.plan == *contextPlan, "the user plan is the agent context's plan");
  } else {
    check(read.plan == Value(halvo::json::Array{}), "the user plan is an empty list");
  }

  int budget = 2000;
  for (const Value& e : history.Content) checkRendering(e, budget);
  return 0;
}
