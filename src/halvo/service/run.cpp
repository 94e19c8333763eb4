#include "halvo/service/run.hpp"

#include <utility>

#include "halvo/base/text.hpp"
#include "halvo/history.hpp"
#include "halvo/service/approval.hpp"
#include "halvo/service/devices.hpp"
#include "halvo/ws_client.hpp"

namespace halvo {

namespace {
constexpr const char* kNoToken = "no Halvo token available from env or local state";
}  // namespace

Result<std::string> normalizeMode(std::string_view raw) {
  std::string mode = toLower(trimView(raw));
  if (mode.empty()) return std::string("ultra");
  // From here on "quick" no longer exists: " Quick " leaves as "execute", and later comparisons
  // need only the three remaining names.
  if (mode == "quick") return std::string("execute");
  if (mode == "ultra" || mode == "execute" || mode == "process") return mode;
  return std::unexpected(Error("mode must be one of: quick, execute, process, ultra"));
}

void failWithEscape(RunOutput& out, const char* error) noexcept {
  out.OK = false;
  // The escape is the failure now: a wait that had just timed out when the
  // allocation of its text failed is no timeout in the record.
  out.TimedOut = false;
  // Copying the text may allocate and throw again, and an exception leaving this noexcept function
  // would terminate the process.
  try {
    out.Error = error;
  } catch (...) {
    out.Error = "out of memory";  // short enough to need no allocation
  }
}

void reportWaitFailure(RunOutput& out, const Error& err) {
  out.TimedOut = isDeadlineExceeded(err);
  out.Error = out.TimedOut ? "timeout waiting for terminal history status" : err.message();
}

void reportWaitOutcome(RunOutput& out, const HistoryWaitResult& wait) {
  // A wait that saw no status leaves both fields as earlier steps set them.
  if (!wait.status.empty()) out.Status = out.LastStatus = wait.status;
  // The error is tested before the status because a failed wait also carries the last status it
  // saw, which is not how the task ended.
  if (wait.error) {
    reportWaitFailure(out, *wait.error);
  } else if (isSuccessStatus(wait.status)) {
    out.OK = true;
    // LastStatus stays filled only when the wait did not end in success; Status keeps the final
    // value either way.
    out.LastStatus.clear();
  } else {
    out.Error = "task ended with status: " + wait.status;
  }
}

PlanOutcome triggerPlan(const Context& ctx, const ResolvedConfig& cfg, std::string_view mode, std::string_view taskID,
                        Duration timeout, const ProgressFunc& progress) {
  WSClient ws = NewWSClient(cfg.WSURL, cfg.Token);
  if (auto err = ws.Connect(ctx)) return {"connect halvo websocket failed: " + err->message(), {}};
  // The client closes its connection when it goes out of scope.
  if (mode == "ultra") {
    Duration remaining = remainingDuration(ctx, timeout);
    // The shorter of the planning limit and the time left: with a 30 s timeout, 12 s left gives 12
    // s and 45 s left gives 30 s. A passed deadline makes `remaining` zero, and the full timeout
    // is used then instead of a zero limit.
    Duration limit = remaining > Duration::zero() && remaining < timeout ? remaining : timeout;
    auto [planCtx, release] = withTimeout(ctx, limit);
    auto update = ws.PlanTask(planCtx, taskID, timeout, progress);
    if (!update) return {update.error().message(), {}};
    return {"", std::move(*update)};
  }
  if (auto err = ws.TriggerPlanTask(taskID)) return {"send PLAN_TASK failed: " + err->message(), {}};
  return {};
}

HistoryWaitResult waitForRunHistory(const Service& svc, const Context& ctx, APIClient& client,
                                    const ResolvedConfig& cfg, std::string_view mode, std::string_view historyID,
                                    std::string_view taskID, std::string_view deviceID, const ProgressFunc& progress) {
  if (mode == "ultra") {
    return waitForTerminalHistoryWithConfirmFallback(svc, ctx, client, cfg, historyID, taskID, deviceID, progress);
  }
  return waitForTerminalHistory(svc, ctx, client, historyID, taskID, deviceID, progress);
}

namespace {

// The run, filling `out` step by step: once the task exists, whatever ends
// the run leaves its ids in the result.
void runInto(const Service& svc, const Context& ctx, RunRequest& req, RunOutput& out) {
  const Options& opts = svc.options();
  out.Goal = trimSpace(req.Goal);
  if (out.Goal.empty()) {
    out.Error = "goal is required";
    return;
  }
  auto mode = normalizeMode(req.Mode);
  if (!mode) {
    out.Error = mode.error().message();
    return;
  }
  if (req.ApprovePlan && *mode == "execute") {
    out.Error = kApprovalNeedsAPlan;
    return;
  }
  auto [runCtx, release] = withTimeout(ctx, orDefault(req.Timeout, kDefaultOperationTimeout));

  auto [cfg, cfgErr] = svc.configuration();
  if (cfgErr) {
    out.Error = cfgErr->message();
    return;
  }
  const Duration planTimeout = orDefault(req.PlanTimeout, kDefaultRunPlanTimeout);
  if (!cfg.TokenAvailable) {
    out.Error = kNoToken;
    return;
  }

  APIClient client = NewAPIClient(cfg.APIBaseURL, cfg.Token, opts.HTTPTimeout);
  if (auto user = client.GetUsers(runCtx); !user) {
    out.Error = "halvo auth check failed: " + user.error().message();
    return;
  }
  auto device = resolveRunDevice(svc, runCtx, client, cfg, trimSpace(req.DeviceID));
  if (!device) {
    out.Error = device.error().message();
    return;
  }
  out.DeviceID = *device;

  CreateTaskRequest create;
  create.Command = out.Goal;
  create.DeviceID = out.DeviceID;
  create.EnablePlan = *mode != "execute";
  create.Mode = *mode;
  create.Source = "web";
  auto task = client.CreateTask(runCtx, create);
  if (!task) {
    out.Error = "create halvo task failed: " + task.error().message();
    return;
  }
  out.TaskID = trimSpace(task->ID);
  out.HistoryID = trimSpace(task->ChatHistoryID);
  if (out.TaskID.empty()) {
    out.Error = "create halvo task returned empty task id";
    return;
  }
  if (out.HistoryID.empty()) {
    out.Error = "create halvo task returned empty history id";
    return;
  }
  StreamEvent created;
  created.Type = "task_created";
  created.Goal = out.Goal;
  created.TaskID = out.TaskID;
  created.HistoryID = out.HistoryID;
  created.DeviceID = out.DeviceID;
  emitProgress(req.Progress, created);

  // A plan a person must approve is only asked for here: PLAN_TASK alone,
  // whatever the mode.
  PlanOutcome plan =
      triggerPlan(runCtx, cfg, req.ApprovePlan ? "process" : *mode, out.TaskID, planTimeout, req.Progress);
  if (!plan.warning.empty()) {
    out.Warning = plan.warning;
    StreamEvent warning = created;
    warning.Type = "warning";
    warning.Message = plan.warning;
    emitProgress(req.Progress, warning);
  }
  out.PlanUpdate = std::move(plan.planUpdate);

  if (req.ApprovePlan) {
    bool pending = false;
    followPlanApproval(svc, ctx, runCtx, client, cfg, out, req.ApprovePlan, req.Progress, pending);
    return;
  }
  HistoryWaitResult wait =
      waitForRunHistory(svc, runCtx, client, cfg, *mode, out.HistoryID, out.TaskID, out.DeviceID, req.Progress);
  reportWaitOutcome(out, wait);
}

}  // namespace

RunOutput Service::Run(const Context& ctx, RunRequest req) const {
  RunOutput out;
  // `out` lives outside the guarded body, so what runInto wrote before an exception is still there
  // to return.
  keepingFieldsOnEscape(out, [&] { runInto(*this, ctx, req, out); });
  return out;
}

}  // namespace halvo
