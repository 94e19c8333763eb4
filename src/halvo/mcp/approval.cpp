#include "halvo/mcp/approval.hpp"

#include "halvo/mcp/task_handle.hpp"
#include "halvo/service/approval.hpp"

namespace halvo::mcp {

namespace {

constexpr std::string_view kStatePrefix = "hcua-approval1.";

// One step of a plan as a line a person reads: its action when it has one,
// a text as it is, anything else as compact JSON; on one line.
std::string stepText(const json::Value& step) {
  std::string text;
  if (const json::Object* o = step.asObject()) {
    for (std::string_view name : {"action", "description", "title", "text"}) {
      if (const json::Value* v = o->find(name); v != nullptr && v->isString()) {
        text = *v->asString();
        break;
      }
    }
  } else if (const std::string* s = step.asString()) {
    text = *s;
  }
  if (text.empty()) text = json::toText(step, json::Writer::Style::Compact);
  for (char& c : text) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  return text;
}

const std::string* field(const json::Object& o, std::string_view name) {
  const json::Value* v = o.find(name);
  return v != nullptr ? v->asString() : nullptr;
}

}  // namespace

std::string approvalKey(const json::Value& plan) {
  return "approve-plan-" + sha256Digest(json::toText(plan, json::Writer::Style::Wire)).substr(0, 22);
}

std::string approvalMessage(const PlanToApprove& p) {
  std::string text =
      "Approve this plan before the computer acts?\nGoal: " + p.Goal + "\nDevice: " + p.DeviceID + "\n\n";
  const json::Value plan = json::expand(p.Plan);
  if (const json::Array* steps = plan.asArray()) {
    int n = 0;
    for (const json::Value& step : *steps) text += std::to_string(++n) + ". " + stepText(step) + "\n";
  } else {
    text += "1. " + stepText(plan) + "\n";
  }
  text += "\nNothing runs on the computer until you approve; declining stops the task.";
  return text;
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
  return signPayload(kStatePrefix, w.text(), key);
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
  return sha256Digest(w.text());
}

}  // namespace halvo::mcp
