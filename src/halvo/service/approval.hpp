#pragma once
// Following a task whose plan a person must approve before the computer
// acts: nothing confirms the service's plan but an approval, the plan
// confirmed is exactly the plan shown, a plan that changes is asked again,
// and a declined plan, or one left unanswered past the run's time limit,
// stops the task.

#include "halvo/api_client.hpp"
#include "halvo/base/context.hpp"
#include "halvo/resolved_config.hpp"
#include "halvo/service.hpp"

namespace halvo {

// The texts a run's record carries when its plan was not approved.
inline constexpr const char* kPlanDeclinedText = "the plan was declined";
inline constexpr const char* kPlanDismissedText = "the plan approval was dismissed";
inline constexpr const char* kPlanUnanswered = "no answer to the plan approval";
inline constexpr const char* kPlanNotShowableText =
    "the plan is too large or too deeply nested to show in full for approval";
inline constexpr const char* kApprovalNeedsAPlan = "a plan approval needs a mode with a plan: process or ultra";

// Follows the task in `out` (its ids set) from the moment PLAN_TASK was sent
// until it ends, `runCtx` ends, or `approve` answers Pending. `outer` is the
// context around the run's time limit: when only the limit has passed and no
// plan was approved, the task is stopped within it. Fills `out` as a run
// does; a Pending answer leaves `out.Status` at "confirming" and `pending`
// set.
void followPlanApproval(const Service& svc, const Context& outer, const Context& runCtx, APIClient& client,
                        const ResolvedConfig& cfg, RunOutput& out, const ApprovePlanFunc& approve,
                        const ProgressFunc& progress, bool& pending);

// Whether a history plan is there to show: anything but an empty list.
bool hasPlan(const json::Value& plan);

// Sends CONFIRM_PLAN with exactly `plan` on a new task-channel connection.
[[nodiscard]] MaybeError sendConfirmPlan(const Context& ctx, const ResolvedConfig& cfg, std::string_view taskID,
                                         const json::Value& plan);

}  // namespace halvo
