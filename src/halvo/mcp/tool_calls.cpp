#include "halvo/mcp/tool_calls.hpp"

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "halvo/mcp/approval_rounds.hpp"
#include "halvo/mcp/call_lines.hpp"
#include "halvo/output.hpp"

namespace halvo::mcp {

namespace {

Outcome invalidParams(const Message& m, std::string message) {
  return Outcome::failed(m.id, kInvalidParams, std::move(message));
}

// The modern era's second round: requestState and inputResponses.
std::optional<Outcome> readRounds(const Message& m, const json::Object& params, CallParams& out) {
  if (const json::Value* state = params.find("requestState"); state != nullptr) {
    if (!state->isString()) return invalidParams(m, "Invalid params: requestState must be a string");
    out.state = *state->asString();
  }
  if (const json::Value* responses = params.find("inputResponses"); responses != nullptr) {
    if (responses->asObject() == nullptr) return invalidParams(m, "Invalid params: inputResponses must be an object");
    out.responses = *responses->asObject();
  }
  return std::nullopt;
}

}  // namespace

std::variant<CallParams, Outcome> readCallParams(const Message& m, const Era& era) {
  const json::Object* params = m.params.asObject();
  const json::Value* name = params != nullptr ? params->find("name") : nullptr;
  if (name == nullptr || !name->isString()) return invalidParams(m, "Invalid params: name must be a string");
  CallParams out;
  out.tool = findTool(*name->asString());
  if (out.tool == nullptr) return invalidParams(m, "Invalid params: unknown tool");
  if (const json::Value* a = params->find("arguments"); a != nullptr && !a->isNull()) {
    if (a->asObject() == nullptr) return invalidParams(m, "Invalid params: arguments must be an object");
    out.args = *a->asObject();
  }
  if (era.modern) {
    if (auto refused = readRounds(m, *params, out)) return std::move(*refused);
  }
  out.progressToken = m.progressToken;
  out.approval = asksApproval(*out.tool, out.args);
  return out;
}

Outcome busyAnswer(const RequestId& id, const Era& era, const Tool& tool, std::size_t maxCalls) {
  ToolResult refused = failedResult(tool, "too many tool calls at once: at most " + std::to_string(maxCalls) +
                                              " run together; wait for one to end and call again");
  return callAnswer(id, era, refused);
}

Outcome plainCall(const Work& work, const CallParams& params) {
  if (params.approval && !work.era.modern && work.era.peer && work.era.peer->sessionless) {
    // Refused before any task exists, with what would work instead.
    ToolResult refused = failedResult(*params.tool, std::string(kApprovalNeedsAReachableHost));
    return callAnswer(work.call->id, work.era, refused);
  }
  ApprovePlanFunc approve;
  if (params.approval && work.era.elicitation) {
    approve = [&work](const Context& c, const PlanToApprove& plan) { return askHost(work, c, plan); };
  }
  ToolResult result =
      callTool(*params.tool, work.service, work.ctx, params.args, progressFor(work, params.progressToken), approve);
  return callAnswer(work.call->id, work.era, result);
}

ProgressFunc progressFor(const Work& work, std::optional<RequestId> token) {
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [&calls = work.shared.calls, call = work.call, token = std::move(token), count,
          era = work.era](const StreamEvent& event) {
    if (call->abandoned.load()) return;
    if (token) calls.notify(call, progressNotification(*token, ++*count, event));
    if (era.logs(event)) calls.notify(call, eventLogNotification(event));
  };
}

std::string callAnswerText(const RequestId& id, const Era& era, ToolResult& result, std::string_view resultType) {
  return shedOnMemory(&result, [&] {
    return answerText(
        id, era, [&](json::Writer& w) { writeCallResultMembers(w, result); }, resultType);
  });
}

Outcome callAnswer(const RequestId& id, const Era& era, ToolResult& result) {
  return Outcome::replied(id, callAnswerText(id, era, result));
}

}  // namespace halvo::mcp
