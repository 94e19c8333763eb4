#pragma once
// How a plan is put to the person in front of the host and what their
// answer means: the elicitation form (a message with the plan as numbered
// steps, the plan itself alongside), the answer read into a verdict, and the
// signed request state a plain call carries between its rounds.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "halvo/jsonio.hpp"
#include "halvo/service.hpp"

namespace halvo::mcp {

// The key of the input request for one plan: the same plan, the same key;
// another plan, another key.
std::string approvalKey(const json::Value& plan);

// The text shown: the goal quoted on a line of its own, the device, then the
// plan's steps as numbered lines with every field a step has below its
// number. Each text from outside stays on its line, with controls, format
// and bidirectional characters escaped; a long goal is cut, visibly.
std::string approvalMessage(const PlanToApprove& plan);

// Whether the message shows the plan whole: not nested too deep, not too
// long to read. A plan it cannot show is never put to the person.
bool planShowable(const PlanToApprove& plan);
// A Decline with kPlanNotShowableText for a plan the message cannot show,
// else no verdict (Pending): what every way of asking checks first.
PlanVerdict refuseUnshowable(const PlanToApprove& plan);
// `ask`, unless the plan cannot be shown whole: then declined unasked.
ApprovePlanFunc showingWhole(ApprovePlanFunc ask);

// The params of the elicitation/create request for the plan (form mode, one
// boolean "approve"), the plan in _meta under "halvo-cua/plan".
void writeApprovalParams(json::Writer& w, const PlanToApprove& plan);

// What an elicitation result says: accept with approve true approves;
// accept with approve false and decline decline; cancel dismisses; anything
// else is no answer (Pending), and the plan is asked again.
PlanVerdict verdictOf(const json::Value& elicitResult);

// What a plain call waiting for an approval needs on its next round, signed
// with the server's handle key: the task, the plan shown (its key), when the
// approval lapses, and the call it belongs to.
struct ApprovalState {
  std::string taskID;
  std::string historyID;
  std::string deviceID;
  std::string planKey;
  std::int64_t expiresAtMillis = 0;
  std::string request;  // requestDigest of the call
};

inline constexpr std::size_t kMaxApprovalStateBytes = 4096;

// Empty when the state cannot be signed (no key, or OpenSSL failed).
std::string encodeApprovalState(const ApprovalState& state, std::string_view key);
// nullopt unless `text` is a state this server signed with `key`.
std::optional<ApprovalState> decodeApprovalState(std::string_view text, std::string_view key);

// A digest of the tool's name and arguments: a state is only good for the
// call it was made for.
std::string requestDigest(std::string_view tool, const json::Object& args);

}  // namespace halvo::mcp
