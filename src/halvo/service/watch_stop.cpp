#include "halvo/service/watch_stop.hpp"

#include <utility>

#include "halvo/api_client.hpp"
#include "halvo/base/text.hpp"
#include "halvo/history.hpp"
#include "halvo/service/history_wait.hpp"
#include "halvo/service/run.hpp"
#include "halvo/ws_client.hpp"

namespace halvo {

namespace {
constexpr const char* kNoToken = "no Halvo token available from env or local state";
constexpr Duration kStopAckTimeout = std::chrono::seconds(5);

// The REST client of an operation on an existing task, or the failure of
// resolving the configuration or of finding no token.
Result<APIClient> taskClient(const Service& svc, const Options& opts, ResolvedConfig& cfg) {
  auto [resolved, err] = svc.configuration();
  if (err) return std::unexpected(*err);
  cfg = std::move(resolved);
  if (!cfg.TokenAvailable) return std::unexpected(Error(kNoToken));
  return NewAPIClient(cfg.APIBaseURL, cfg.Token, opts.HTTPTimeout);
}

void setStatus(RunOutput& out, const std::string& status) {
  if (!status.empty()) out.Status = out.LastStatus = status;
}
}  // namespace

StopTarget resolveStopHistoryTarget(const History* history) {
  StopTarget t;
  t.taskID = extractHistoryTaskID(history);
  t.status = extractHistoryStatus(history);
  t.terminal = isTerminalStatus(t.status);
  return t;
}

namespace {

void watchInto(const Service& svc, const Context& ctx, WatchRequest& req, RunOutput& out) {
  const Options& opts = svc.options();
  out.HistoryID = trimSpace(req.HistoryID);
  if (out.HistoryID.empty()) {
    out.Error = "history id is required";
    return;
  }
  auto [watchCtx, release] = withTimeout(ctx, orDefault(req.Timeout, kDefaultOperationTimeout));
  ResolvedConfig cfg;
  auto client = taskClient(svc, opts, cfg);
  if (!client) {
    out.Error = client.error().message();
    return;
  }
  reportWaitOutcome(out, waitForTerminalHistory(svc, watchCtx, *client, out.HistoryID, "", "", req.Progress));
}

void stopInto(const Service& svc, const Context& ctx, StopRequest& req, RunOutput& out) {
  const Options& opts = svc.options();
  out.TaskID = trimSpace(req.TaskID);
  out.HistoryID = trimSpace(req.HistoryID);
  if (out.HistoryID.empty()) {
    out.Error = "history id is required";
    return;
  }
  auto [stopCtx, release] = withTimeout(ctx, orDefault(req.Timeout, kDefaultOperationTimeout));
  ResolvedConfig cfg;
  auto client = taskClient(svc, opts, cfg);
  if (!client) {
    out.Error = client.error().message();
    return;
  }
  if (auto user = client->GetUsers(stopCtx); !user) {
    out.Error = "halvo auth check failed: " + user.error().message();
    return;
  }
  auto history = client->GetHistory(stopCtx, out.HistoryID);
  if (!history) {
    out.Error = "get halvo history failed: " + history.error().message();
    return;
  }
  StopTarget target = resolveStopHistoryTarget(&*history);
  if (target.taskID.empty()) {
    out.Error = "history does not contain a task id";
    return;
  }
  if (!out.TaskID.empty() && out.TaskID != target.taskID) {
    out.Error = "task id does not match history: " + out.TaskID;
    return;
  }
  out.TaskID = target.taskID;
  setStatus(out, target.status);
  if (target.terminal) {
    out.OK = true;
    out.LastStatus.clear();
    if (target.status != "stopped") out.Warning = "task already reached terminal status: " + target.status;
    return;
  }

  WSClient ws = NewWSClient(cfg.WSURL, cfg.Token);
  if (auto err = ws.Connect(stopCtx)) {
    out.Error = "connect halvo websocket failed: " + err->message();
    return;
  }
  Duration ackTimeout = remainingDuration(stopCtx, kStopAckTimeout);
  if (ackTimeout <= Duration::zero() && !stopCtx.done()) ackTimeout = kStopAckTimeout;
  if (auto err = ws.StopTask(stopCtx, out.TaskID, ackTimeout, req.Progress)) {
    out.Error = err->message();
    return;
  }
  ws.Close();

  HistoryWaitResult wait = waitForTerminalHistory(svc, stopCtx, *client, out.HistoryID, out.TaskID, "", req.Progress);
  setStatus(out, wait.status);
  if (wait.error) {
    reportWaitFailure(out, *wait.error);
    return;
  }
  out.OK = true;
  out.LastStatus.clear();
  if (wait.status != "stopped") {
    out.Warning = "task reached terminal status before stop request took effect: " + wait.status;
  }
}

}  // namespace

// Both keep the ids they were given, and those they found, whatever ends them.
RunOutput Service::Watch(const Context& ctx, WatchRequest req) const {
  RunOutput out;
  keepingFieldsOnEscape(out, [&] { watchInto(*this, ctx, req, out); });
  return out;
}

RunOutput Service::Stop(const Context& ctx, StopRequest req) const {
  RunOutput out;
  keepingFieldsOnEscape(out, [&] { stopInto(*this, ctx, req, out); });
  return out;
}

}  // namespace halvo
