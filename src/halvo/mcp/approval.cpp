#include "halvo/mcp/approval.hpp"

#include <map>

#include "halvo/base/text.hpp"
#include "halvo/mcp/task_handle.hpp"
#include "halvo/service/approval.hpp"

namespace halvo::mcp {

namespace {

constexpr std::string_view kStatePrefix = "hcua-approval1.";

// How deep a plan may nest and how long its message may grow and still be
// shown whole; past either the plan is not put to the person at all.
constexpr int kMaxShownDepth = 8;
constexpr std::size_t kMaxMessageBytes = 64 * 1024;

// The person reads the message, while the plan rides along for machines:
// every text in it comes from outside (the caller wrote the goal, the
// service's agent the plan), so no text may start a line, hide a character
// or turn the text around it. Each one is shown on its own line with every
// character that is not plainly visible escaped: controls (newlines and
// terminal escapes among them), format and bidirectional marks, line and
// paragraph separators, and bytes that are no UTF-8. A backslash is doubled,
// so an escape in the text cannot pass for one of ours.
//
// A message past kMaxMessageBytes is never shown, so no more of a text is
// escaped than takes the message past it: a plan of one 40 MB step costs
// 64 KiB here, not another 40 MB.
void appendShown(std::string& out, std::string_view s, bool quoted) {
  const std::size_t room = out.size() < kMaxMessageBytes ? kMaxMessageBytes - out.size() : 0;
  if (quoted) out += '"';
  appendEscaped(out, s.substr(0, room + 1), quoted);
  if (quoted) out += '"';
}
// The goal is the caller's and is not confirmed: a long one is cut, visibly.
constexpr std::size_t kMaxShownGoalChars = 500;

// Writes a plan as numbered steps: each step's own text on its number's
// line, then every other field it has, nested values indented below it, so
// that all that CONFIRM_PLAN will carry is there to read.
class PlanText {
 public:
  explicit PlanText(std::string& out) : out_(out) {}
  bool faithful() const { return faithful_ && out_.size() <= kMaxMessageBytes; }

  void steps(const json::Value& plan) {
    if (const json::Array* list = plan.asArray()) {
      int n = 0;
      for (const json::Value& step : *list) item(++n, step, 0);
    } else {
      item(1, plan, 0);
    }
  }

 private:
  static constexpr const char* kIndent = "   ";

  void indent(int depth) {
    for (int i = 0; i < depth; ++i) out_ += kIndent;
  }

  // One numbered entry: a step, or an entry of a list inside one.
  void item(int n, const json::Value& v, int depth) {
    if (!deepEnough(depth)) return;
    indent(depth);
    out_ += std::to_string(n) + ".";
    if (const json::Object* o = v.asObject()) {
      const json::Value* text = primaryText(*o);
      if (text != nullptr) {
        out_ += ' ';
        appendShown(out_, *text->asString(), false);
      } else if (o->empty()) {
        out_ += " {}";
      }
      out_ += '\n';
      for (const auto& [name, value] : lastOfEach(*o)) {
        if (value == text) continue;
        // A step's number is shown already as the line's own.
        if (depth == 0 && name == "step" && value->isNumber() && *value == json::Value(n)) continue;
        member(name, *value, depth + 1);
      }
    } else if (const json::Array* list = v.asArray()) {
      out_ += list->empty() ? " []\n" : "\n";
      int k = 0;
      for (const json::Value& e : *list) item(++k, e, depth + 1);
    } else if (const std::string* s = v.asString()) {
      // A step's own text reads as it is; a text in a list inside a step is
      // a value, quoted as every value is.
      out_ += ' ';
      appendShown(out_, *s, depth > 0);
      out_ += '\n';
    } else {
      out_ += ' ' + json::toText(v, json::Writer::Style::Compact) + '\n';
    }
  }

  // One field of a step: its name, then its value on the same line when it
  // is a single value, below it when it holds more.
  void member(const std::string& name, const json::Value& v, int depth) {
    if (!deepEnough(depth)) return;
    indent(depth);
    appendShown(out_, name, false);
    out_ += ':';
    if (const json::Object* o = v.asObject()) {
      if (o->empty()) {
        out_ += " {}\n";
        return;
      }
      out_ += '\n';
      for (const auto& [inner, value] : lastOfEach(*o)) member(inner, *value, depth + 1);
    } else if (const json::Array* list = v.asArray()) {
      out_ += list->empty() ? " []\n" : "\n";
      int k = 0;
      for (const json::Value& e : *list) item(++k, e, depth + 1);
    } else {
      out_ += ' ';
      scalar(v);
      out_ += '\n';
    }
  }

  void scalar(const json::Value& v) {
    if (const std::string* s = v.asString()) {
      appendShown(out_, *s, true);
    } else {
      out_ += json::toText(v, json::Writer::Style::Compact);
    }
  }

  bool deepEnough(int depth) {
    if (depth <= kMaxShownDepth && out_.size() <= kMaxMessageBytes) return true;
    faithful_ = false;
    return false;
  }

  // The text a step is known by: its first of these that is a string.
  static const json::Value* primaryText(const json::Object& o) {
    for (std::string_view name : {"action", "description", "title", "text"}) {
      if (const json::Value* v = o.find(name); v != nullptr && v->isString()) return v;
    }
    return nullptr;
  }

  // The members as the plan is sent: the last of duplicate keys counts, in
  // ascending byte order of the keys.
  static std::map<std::string, const json::Value*> lastOfEach(const json::Object& o) {
    std::map<std::string, const json::Value*> members;
    for (const auto& [name, value] : o.members()) members[name] = &value;
    return members;
  }

  std::string& out_;
  bool faithful_ = true;
};

std::string messageOf(const PlanToApprove& p, bool& faithful) {
  std::string text = "Approve this plan before the computer acts?\nGoal (as the caller wrote it, not a step): ";
  std::string_view goal = p.Goal;
  std::size_t cut = 0;
  if (std::size_t at = prefixOfRunes(goal, kMaxShownGoalChars); at < goal.size()) {
    cut = goal.size() - at;
    goal = goal.substr(0, at);
  }
  appendShown(text, goal, true);
  if (cut > 0) text += " [cut: " + std::to_string(cut) + " more bytes not shown]";
  text += "\nDevice: ";
  appendShown(text, p.DeviceID, false);
  const json::Value plan = json::expand(p.Plan);
  const json::Array* list = plan.asArray();
  const std::size_t count = list != nullptr ? list->size() : 1;
  text += "\n\nThe plan, " + std::to_string(count) + (count == 1 ? " step" : " steps") +
          ", exactly as it will be confirmed:\n";
  PlanText steps(text);
  steps.steps(plan);
  faithful = steps.faithful();
  text += "\nNothing runs on the computer until you approve; declining stops the task.";
  return text;
}

// A missing member and one that is not a string both give nullptr. The pointer reaches into `o`
// and lives no longer than it.
const std::string* field(const json::Object& o, std::string_view name) {
  const json::Value* v = o.find(name);
  return v != nullptr ? v->asString() : nullptr;
}

}  // namespace

std::string approvalKey(const json::Value& plan) {
  // A plan whose digest cannot be made gets a key no answer can match: it is
  // asked again, never confirmed on an answer given for another plan.
  const std::optional<std::string> digest = sha256Digest(json::toText(plan, json::Writer::Style::Wire));
  if (!digest) return unmatchableDigest("approve-plan-");
  return "approve-plan-" + digest->substr(0, 22);
}

std::string approvalMessage(const PlanToApprove& p) {
  bool faithful = true;
  return messageOf(p, faithful);
}

bool planShowable(const PlanToApprove& p) {
  bool faithful = true;
  (void)messageOf(p, faithful);
  return faithful;
}

PlanVerdict refuseUnshowable(const PlanToApprove& p) {
  if (planShowable(p)) return {};
  return {PlanVerdict::Kind::Decline, kPlanNotShowableText};
}

ApprovePlanFunc showingWhole(ApprovePlanFunc ask) {
  return [ask = std::move(ask)](const Context& ctx, const PlanToApprove& plan) {
    PlanVerdict refused = refuseUnshowable(plan);
    if (refused.kind == PlanVerdict::Kind::Decline) return refused;
    return ask(ctx, plan);
  };
}

void writeApprovalParams(json::Writer& w, const PlanToApprove& p) {
  w.beginObject();
  w.key("mode");
  w.string("form");
  w.key("message");
  w.string(approvalMessage(p));
  w.key("requestedSchema");
  w.value(json::Object{
      {"type", "object"},
      {"properties", json::Object{{"approve", json::Object{{"type", "boolean"},
                                                           {"title", "Approve this plan"},
                                                           {"description", "Let the computer carry out these steps"},
                                                           {"default", true}}}}},
      {"required", json::Array{json::Value("approve")}}});
  w.key("_meta");
  w.beginObject();
  w.key("halvo-cua/plan");
  w.value(p.Plan);
  w.endObject();
  w.endObject();
}

PlanVerdict verdictOf(const json::Value& result) {
  const json::Object* o = result.asObject();
  const std::string* action = o != nullptr ? field(*o, "action") : nullptr;
  if (action == nullptr) return {};
  if (*action == "decline") return {PlanVerdict::Kind::Decline, kPlanDeclinedText};
  if (*action == "cancel") return {PlanVerdict::Kind::Decline, kPlanDismissedText};
  if (*action != "accept") return {};
  const json::Value* content = o->find("content");
  const json::Value* approve =
      content != nullptr && content->asObject() != nullptr ? content->asObject()->find("approve") : nullptr;
  // Only a JSON boolean counts; the string "true" or the number 1 leaves the plan unanswered.
  const bool* yes = approve != nullptr ? std::get_if<bool>(&approve->v) : nullptr;
  // A form accepted without its one field approves nothing.
  if (yes == nullptr) return {};
  if (!*yes) return {PlanVerdict::Kind::Decline, kPlanDeclinedText};
  return {PlanVerdict::Kind::Approve, ""};
}

std::string encodeApprovalState(const ApprovalState& s, std::string_view key) {
  json::Writer w(json::Writer::Style::Wire);
  w.beginObject();
  w.key("d");
  w.string(s.deviceID);
  w.key("h");
  w.string(s.historyID);
  w.key("p");
  w.string(s.planKey);
  w.key("r");
  w.string(s.request);
  w.key("t");
  w.string(s.taskID);
  w.key("x");
  w.number(static_cast<double>(s.expiresAtMillis));
  w.endObject();
  return signPayload(kStatePrefix, w.text(), key).value_or(std::string());
}

std::optional<ApprovalState> decodeApprovalState(std::string_view text, std::string_view key) {
  std::optional<json::Object> o = verifyPayload(kStatePrefix, text, key, kMaxApprovalStateBytes);
  if (!o) return std::nullopt;
  const std::string* device = field(*o, "d");
  const std::string* history = field(*o, "h");
  const std::string* plan = field(*o, "p");
  const std::string* request = field(*o, "r");
  const std::string* task = field(*o, "t");
  const json::Value* x = o->find("x");
  const double* expires = x != nullptr ? std::get_if<double>(&x->v) : nullptr;
  // Milliseconds a double holds exactly, as the encoder writes them; a larger
  // number would not fit the integer it is read into.
  if (expires != nullptr && !(*expires >= -9007199254740992.0 && *expires <= 9007199254740992.0)) return std::nullopt;
  if (device == nullptr || history == nullptr || plan == nullptr || request == nullptr || task == nullptr ||
      expires == nullptr || history->empty() || task->empty()) {
    return std::nullopt;
  }
  return ApprovalState{*task, *history, *device, *plan, static_cast<std::int64_t>(*expires), *request};
}

std::string requestDigest(std::string_view tool, const json::Object& args) {
  json::Writer w(json::Writer::Style::Wire);
  w.beginObject();
  w.key("arguments");
  w.value(json::Value(args));
  w.key("name");
  w.string(tool);
  w.endObject();
  // A call whose digest cannot be made matches no state, its own included.
  return sha256Digest(w.text()).value_or(unmatchableDigest("request-"));
}

}  // namespace halvo::mcp
