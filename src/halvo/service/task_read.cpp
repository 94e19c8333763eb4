// The operations of a front end that follows a task across processes: one
// look at the task's history, one CONFIRM_PLAN, and the approval loop taken
// up again from an earlier run. Each reads the configuration the Service was
// given (withConfigReadOnce) and goes no other way to the service.

#include <utility>

#include "halvo/api_client.hpp"
#include "halvo/history.hpp"
#include "halvo/service.hpp"
#include "halvo/service/approval.hpp"
#include "halvo/service/history_wait.hpp"
#include "halvo/service/run.hpp"

namespace halvo {

namespace {

constexpr const char* kNoToken = "no Halvo token available from env or local state";

// The configuration with a token, or the failure to show.
Result<ResolvedConfig> usableConfig(const Service& svc) {
  ConfigRead read = svc.configuration();
  if (read.err) return std::unexpected(*read.err);
  if (!read.cfg.TokenAvailable) return std::unexpected(Error(kNoToken));
  return std::move(read.cfg);
}

// A task stuck at "confirming": nobody may be left to confirm its plan (the
// process that created the task may be gone). What fails here shows again at
// the next read.
void confirmIfStuck(const Service& svc, const Context& ctx, const ResolvedConfig& cfg, const TaskReadRequest& req,
                    const std::string& status, const History& history) {
  const Duration every = svc.confirmingRetryAfter();
  if (!req.ResendDue || status != "confirming" || req.Age < every || !req.ResendDue(every)) return;
  (void)resendConfirmPlan(ctx, cfg, history, req.TaskID);
}

}  // namespace

Result<TaskReadOutput> Service::ReadTask(const Context& ctx, TaskReadRequest req) const {
  Result<ResolvedConfig> cfg = usableConfig(*this);
  if (!cfg) return std::unexpected(cfg.error());
  APIClient client = NewAPIClient(cfg->APIBaseURL, cfg->Token, opts.HTTPTimeout);
  auto history = client.GetHistory(ctx, req.HistoryID);
  if (!history) return std::unexpected(Error::wrap("get halvo history failed: ", history.error()));
  TaskReadOutput out;
  out.Status = extractHistoryStatus(&*history);
  out.Terminal = isTerminalStatus(out.Status);
  if (!out.Terminal) {
    if (out.Status == "confirming") out.Plan = extractHistoryUserPlan(&*history);
    confirmIfStuck(*this, ctx, *cfg, req, out.Status, *history);
    return out;
  }
  RunOutput& record = out.Record;
  record.TaskID = req.TaskID.empty() ? extractHistoryTaskID(&*history) : req.TaskID;
  record.HistoryID = req.HistoryID;
  record.DeviceID = req.DeviceID;
  reportWaitOutcome(record, HistoryWaitResult{out.Status, true, std::nullopt});
  return out;
}

MaybeError Service::ConfirmPlan(const Context& ctx, std::string_view taskID, const json::Value& plan) const {
  Result<ResolvedConfig> cfg = usableConfig(*this);
  if (!cfg) return cfg.error();
  return sendConfirmPlan(ctx, *cfg, taskID, plan);
}

ResumedApproval Service::ResumeApproval(const Context& ctx, ResumeApprovalRequest req) const {
  ResumedApproval resumed;
  RunOutput& out = resumed.Record;
  out.Goal = std::move(req.Goal);
  out.TaskID = std::move(req.TaskID);
  out.HistoryID = std::move(req.HistoryID);
  out.DeviceID = std::move(req.DeviceID);
  ConfigRead read = configuration();
  if (read.err) {
    out.Error = read.err->message();
    return resumed;
  }
  APIClient client = NewAPIClient(read.cfg.APIBaseURL, read.cfg.Token, opts.HTTPTimeout);
  auto [runCtx, release] = withTimeout(ctx, orDefault(req.Timeout, kDefaultOperationTimeout));
  followPlanApproval(*this, ctx, runCtx, client, read.cfg, out, req.ApprovePlan, req.Progress, resumed.Pending);
  return resumed;
}

}  // namespace halvo
