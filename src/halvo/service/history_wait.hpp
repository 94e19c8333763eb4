#pragma once
// Following a task's history until it ends: one history read per poll over
// the REST client's kept connection, a progress event per change of status,
// and, for the plan-confirming mode, sending CONFIRM_PLAN again on a fresh
// task-channel connection when the history stays at "confirming".

#include <string>
#include <string_view>

#include "halvo/api_client.hpp"
#include "halvo/base/context.hpp"
#include "halvo/base/error.hpp"
#include "halvo/resolved_config.hpp"
#include "halvo/service.hpp"

namespace halvo {

// How a wait ended: a terminal status (no error), a failed history request
// ("get halvo history failed: ...", the cause kept) or the context's end
// (its own error), with the last non-empty status seen.
struct HistoryWaitResult {
  std::string status;
  bool terminal = false;
  MaybeError error;
};

// Polls the history every PollInterval until its status is terminal.
HistoryWaitResult waitForTerminalHistory(const Service& svc, const Context& ctx, APIClient& client,
                                         std::string_view historyID, std::string_view taskID, std::string_view deviceID,
                                         const ProgressFunc& progress);

// The same loop; a history that stays at "confirming" for
// confirmingRetryAfter() gets CONFIRM_PLAN again, and again at most that often.
HistoryWaitResult waitForTerminalHistoryWithConfirmFallback(const Service& svc, const Context& ctx, APIClient& client,
                                                            const ResolvedConfig& cfg, std::string_view historyID,
                                                            std::string_view taskID, std::string_view deviceID,
                                                            const ProgressFunc& progress);

// Opens a task-channel connection, sends one CONFIRM_PLAN with the history's
// plan for the task, and closes it; nothing is read back.
[[nodiscard]] MaybeError resendConfirmPlan(const Context& ctx, const ResolvedConfig& cfg, const History& history,
                                           std::string_view taskID);

// The smaller of the time left before ctx's deadline and fallback; fallback
// without a deadline, zero once the deadline has passed or for a fallback of
// zero or less.
Duration remainingDuration(const Context& ctx, Duration fallback);

}  // namespace halvo
