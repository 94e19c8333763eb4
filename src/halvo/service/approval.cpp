#include "halvo/service/approval.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "halvo/history.hpp"
#include "halvo/service/history_wait.hpp"
#include "halvo/service/run.hpp"
#include "halvo/ws_client.hpp"

namespace halvo {

namespace {

constexpr Duration kConfirmConnectTimeout = std::chrono::seconds(5);
// How long a stop after a refused plan may take, past the run's own limit.
constexpr Duration kStopLimit = std::chrono::seconds(15);
// Until the plan is there, the history is read this often (or at the poll
// interval, when that is shorter): a person waits for it to be shown.
constexpr Duration kPlanPoll = std::chrono::milliseconds(500);

bool canceled(const Context& ctx) {
  auto err = ctx.err();
  return err && err->kind() == ErrorKind::Canceled;
}

// Stops the task of a plan that was not approved; the record says why.
void stopUnapproved(const Service& svc, const Context& outer, RunOutput& out, std::string reason,
                    const ProgressFunc& progress) {
  auto [stopCtx, release] = withTimeout(outer, kStopLimit);
  StopRequest stop;
  stop.HistoryID = out.HistoryID;
  stop.TaskID = out.TaskID;
  stop.Timeout = kStopLimit;
  stop.Progress = progress;
  RunOutput stopped = svc.Stop(stopCtx, std::move(stop));
  out.OK = false;
  out.TimedOut = false;
  out.LastStatus.clear();
  if (!stopped.Status.empty()) out.Status = stopped.Status;
  out.Error = std::move(reason);
  if (!stopped.OK) out.Warning = "stop after the plan was not approved failed: " + stopped.Error;
}

}  // namespace

bool hasPlan(const json::Value& plan) {
  if (const json::Raw* raw = std::get_if<json::Raw>(&plan.v)) return *raw->text != "[]";
  const json::Array* list = plan.asArray();
  return !plan.isNull() && (list == nullptr || !list->empty());
}

MaybeError sendConfirmPlan(const Context& ctx, const ResolvedConfig& cfg, std::string_view taskID,
                           const json::Value& plan) {
  Duration connectTimeout = remainingDuration(ctx, kConfirmConnectTimeout);
  if (connectTimeout <= Duration::zero()) connectTimeout = kConfirmConnectTimeout;
  auto [wsCtx, release] = withTimeout(ctx, connectTimeout);
  WSClient ws = NewWSClient(cfg.WSURL, cfg.Token);
  if (auto err = ws.Connect(wsCtx)) return Error::wrap("connect websocket failed: ", *err);
  MaybeError sent = ws.ConfirmPlan(taskID, plan);
  ws.Close();
  if (sent) return Error::wrap("send CONFIRM_PLAN failed: ", *sent);
  return std::nullopt;
}

void followPlanApproval(const Service& svc, const Context& outer, const Context& runCtx, APIClient& client,
                        const ResolvedConfig& cfg, RunOutput& out, const ApprovePlanFunc& approve,
                        const ProgressFunc& progress, bool& pending) {
  pending = false;
  const Duration retryAfter = svc.confirmingRetryAfter();
  std::optional<json::Value> approved;  // the plan confirmed, exactly as shown
  Clock::time_point lastConfirm{};
  std::string lastStatus;
  bool planSeen = false;
  auto event = [&](std::string type) {
    StreamEvent e;
    e.Type = std::move(type);
    e.TaskID = out.TaskID;
    e.HistoryID = out.HistoryID;
    e.DeviceID = out.DeviceID;
    return e;
  };
  // The run's time passed, or it was cancelled: an unapproved plan stops the
  // task only when the limit passed.
  auto ended = [&](const Error& err) {
    if (!approved && !canceled(runCtx) && !outer.done()) {
      stopUnapproved(svc, outer, out, kPlanUnanswered, progress);
      return;
    }
    if (!lastStatus.empty()) out.Status = out.LastStatus = lastStatus;
    reportWaitFailure(out, err);
  };

  for (;;) {
    auto history = client.GetHistory(runCtx, out.HistoryID);
    if (!history) {
      if (runCtx.done()) return ended(*runCtx.err());
      out.Error = "get halvo history failed: " + history.error().message();
      return;
    }
    const std::string status = extractHistoryStatus(&*history);
    if (!status.empty() && status != lastStatus) {
      StreamEvent e = event("history_status");
      e.Status = status;
      emitProgress(progress, e);
      lastStatus = status;
    }
    if (isTerminalStatus(status)) {
      reportWaitOutcome(out, HistoryWaitResult{status, true, std::nullopt});
      return;
    }
    const json::Value plan = status == "confirming" ? extractHistoryUserPlan(&*history) : json::Value();
    planSeen = planSeen || hasPlan(plan);
    if (hasPlan(plan) && (!approved || *approved != plan)) {
      PlanVerdict verdict = approve(runCtx, PlanToApprove{out.TaskID, out.HistoryID, out.DeviceID, out.Goal, plan});
      if (verdict.kind == PlanVerdict::Kind::Pending) {
        if (runCtx.done()) return ended(*runCtx.err());
        pending = true;
        out.Status = out.LastStatus = status;
        return;
      }
      if (verdict.kind == PlanVerdict::Kind::Decline) return stopUnapproved(svc, outer, out, verdict.Reason, progress);
      // Approved: confirmed only if it is still the service's plan; a plan
      // that changed meanwhile is asked again.
      auto again = client.GetHistory(runCtx, out.HistoryID);
      if (!again) continue;
      if (extractHistoryStatus(&*again) != "confirming" || extractHistoryUserPlan(&*again) != plan) continue;
      if (auto err = sendConfirmPlan(runCtx, cfg, out.TaskID, plan)) {
        StreamEvent w = event("warning");
        w.Message = err->message();
        emitProgress(progress, w);
      }
      approved = plan;
      lastConfirm = Clock::now();
    } else if (approved && hasPlan(plan) && Clock::now() - lastConfirm >= retryAfter) {
      // Approved, confirmed, and still waiting: the same plan once more.
      StreamEvent stuck = event("warning");
      stuck.Message = "history stuck at confirming, reconnecting websocket and resending CONFIRM_PLAN";
      emitProgress(progress, stuck);
      lastConfirm = Clock::now();
      if (auto err = sendConfirmPlan(runCtx, cfg, out.TaskID, *approved)) {
        StreamEvent w = event("warning");
        w.Message = "resend CONFIRM_PLAN failed: " + err->message();
        emitProgress(progress, w);
      }
    }
    if (runCtx.done()) return ended(*runCtx.err());
    svc.runtime().Sleep(planSeen ? svc.options().PollInterval : std::min(svc.options().PollInterval, kPlanPoll));
    if (runCtx.done()) return ended(*runCtx.err());
  }
}

}  // namespace halvo
