/*
 * Polls a task's history until its status is terminal, reporting each change of status as a
 * progress event. Both public waits share one loop, pollUntilTerminal; the variant with the
 * confirm fallback adds a hook that resends CONFIRM_PLAN when the task lingers at "confirming".
 * The hook runs inside the loop, so a resend holds back the next poll. A wait that ends early
 * returns the last status seen together with the error.
 */
#include "halvo/service/history_wait.hpp"

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include "halvo/base/text.hpp"
#include "halvo/history.hpp"
#include "halvo/ws_client.hpp"

namespace halvo {

namespace {

constexpr Duration kResendConnectTimeout = std::chrono::seconds(5);
constexpr const char* kStuckAtConfirming =
    "history stuck at confirming, reconnecting websocket and resending CONFIRM_PLAN";

// The ids every event of one wait carries.
struct WaitIDs {
  std::string taskID;
  std::string historyID;
  std::string deviceID;

  StreamEvent event(std::string type) const {
    StreamEvent e;
    e.Type = std::move(type);
    e.TaskID = taskID;
    e.HistoryID = historyID;
    e.DeviceID = deviceID;
    return e;
  }
};

// Called after each poll that did not end the wait, with the history read
// and its status.
using AfterPoll = std::function<void(const History&, const std::string& status)>;

// An interrupt reaches the user as the cancellation's own text, whether it
// came during a request or during the pause between two. A passed deadline
// keeps the failed request's text: the callers report it as a timeout anyway.
bool canceledBy(const Context& ctx) {
  auto err = ctx.err();
  return err && err->kind() == ErrorKind::Canceled;
}

HistoryWaitResult pollUntilTerminal(const Service& svc, const Context& ctx, APIClient& client,
                                    std::string_view historyID, const WaitIDs& ids, const ProgressFunc& progress,
                                    const AfterPoll& afterPoll) {
  // Holds the last non-empty status. A poll without a status leaves it alone, so "running", "",
  // "running" emits one event, not two.
  std::string lastStatus;
  for (;;) {
    auto history = client.GetHistory(ctx, historyID);
    if (!history) {
      if (canceledBy(ctx)) return {lastStatus, false, ctx.err()};
      return {lastStatus, false, Error::wrap("get halvo history failed: ", history.error())};
    }
    std::string status = extractHistoryStatus(&*history);
    if (!status.empty() && status != lastStatus) {
      StreamEvent e = ids.event("history_status");
      e.Status = status;
      emitProgress(progress, e);
    }
    if (!status.empty()) lastStatus = status;
    // Tested before the context, so a task read as finished counts as finished even if the
    // deadline passed during that request.
    if (isTerminalStatus(status)) return {status, true, std::nullopt};
    if (afterPoll) afterPoll(*history, status);
    if (auto err = ctx.err()) return {lastStatus, false, std::move(err)};
    svc.runtime().Sleep(svc.options().PollInterval);
    // Only a cancellation ends the wait here. If the deadline passed during the pause, the next
    // request meets the ended context and its outcome decides the result.
    if (canceledBy(ctx)) return {lastStatus, false, ctx.err()};
  }
}

// The parameters come history first but WaitIDs starts with the task id; all are strings, so a
// swap would still compile. Trimming turns a blank task id into "", which the confirm fallback
// tests for.
WaitIDs waitIDs(std::string_view historyID, std::string_view taskID, std::string_view deviceID) {
  return WaitIDs{trimSpace(taskID), trimSpace(historyID), trimSpace(deviceID)};
}

}  // namespace

// Caps a time limit by what the context has left. With a fallback of 5s, 2s left gives 2s, 60s
// left or no deadline gives 5s, and a passed deadline gives 0.
Duration remainingDuration(const Context& ctx, Duration fallback) {
  if (fallback <= Duration::zero()) return Duration::zero();
  auto left = timeLeft(ctx);
  if (!left) return fallback;
  if (*left <= Duration::zero()) return Duration::zero();
  return std::min(*left, fallback);
}

HistoryWaitResult waitForTerminalHistory(const Service& svc, const Context& ctx, APIClient& client,
                                         std::string_view historyID, std::string_view taskID, std::string_view deviceID,
                                         const ProgressFunc& progress) {
  return pollUntilTerminal(svc, ctx, client, historyID, waitIDs(historyID, taskID, deviceID), progress, nullptr);
}

HistoryWaitResult waitForTerminalHistoryWithConfirmFallback(const Service& svc, const Context& ctx, APIClient& client,
                                                            const ResolvedConfig& cfg, std::string_view historyID,
                                                            std::string_view taskID, std::string_view deviceID,
                                                            const ProgressFunc& progress) {
  const WaitIDs ids = waitIDs(historyID, taskID, deviceID);
  const Duration retryAfter = svc.confirmingRetryAfter();
  // The confirm timer: idle (neither set), waiting (only confirmingSince),
  // resent (both). Any status but "confirming" takes it back to idle.
  std::optional<Clock::time_point> confirmingSince;
  std::optional<Clock::time_point> lastConfirmRetry;

  // Captures the timer by reference, which is valid because pollUntilTerminal calls the hook only
  // while this function is still running.
  auto afterPoll = [&](const History& history, const std::string& status) {
    if (status != "confirming") {
      confirmingSince.reset();
      lastConfirmRetry.reset();
      return;
    }
    const auto now = Clock::now();
    if (!confirmingSince) confirmingSince = now;
    // The first resend counts from the first "confirming" poll, later ones from the last try. With
    // a 10s retry and polls every 3s, "confirming" seen at 0s is resent at 12s and again at 24s,
    // request time aside.
    bool due = now - *confirmingSince >= retryAfter && (!lastConfirmRetry || now - *lastConfirmRetry >= retryAfter);
    if (!due) return;
    // Set before the id check and the send, so a try that fails or finds no task id also waits a
    // full retryAfter instead of repeating at each poll.
    lastConfirmRetry = now;
    std::string resolvedTaskID = ids.taskID.empty() ? extractHistoryTaskID(&history) : ids.taskID;
    if (resolvedTaskID.empty()) return;
    WaitIDs resendIDs{resolvedTaskID, ids.historyID, ids.deviceID};
    StreamEvent stuck = resendIDs.event("warning");
    stuck.Message = kStuckAtConfirming;
    emitProgress(progress, stuck);
    // A failed resend is only a warning: the polling goes on, and the task may still move on or be
    // confirmed by a later try.
    if (auto err = resendConfirmPlan(ctx, cfg, history, resolvedTaskID)) {
      StreamEvent failed = resendIDs.event("warning");
      failed.Message = "resend CONFIRM_PLAN failed: " + err->message();
      emitProgress(progress, failed);
    }
  };
  return pollUntilTerminal(svc, ctx, client, historyID, ids, progress, afterPoll);
}

MaybeError resendConfirmPlan(const Context& ctx, const ResolvedConfig& cfg, const History& history,
                             std::string_view taskID) {
  std::string id = trimSpace(taskID);
  // Repeats the caller's fallback to the history's own id, so a direct call with a blank task id
  // works too.
  if (id.empty()) id = extractHistoryTaskID(&history);
  if (id.empty()) return Error("history does not contain a task id");

  Duration connectTimeout = remainingDuration(ctx, kResendConnectTimeout);
  if (connectTimeout <= Duration::zero()) connectTimeout = kResendConnectTimeout;
  // This limit covers the connect only; ConfirmPlan takes no context.
  auto [wsCtx, release] = withTimeout(ctx, connectTimeout);

  WSClient ws = NewWSClient(cfg.WSURL, cfg.Token);
  if (auto err = ws.Connect(wsCtx)) return Error::wrap("connect websocket failed: ", *err);
  // The plan comes from the history just polled, so what is confirmed is the plan as last read,
  // not one remembered from earlier.
  MaybeError sent = ws.ConfirmPlan(id, extractHistoryUserPlan(&history));
  // Closed before the result is looked at, so a failed send also ends the connection.
  ws.Close();
  if (sent) return Error::wrap("send CONFIRM_PLAN failed: ", *sent);
  return std::nullopt;
}

}  // namespace halvo
