#include "halvo/mcp/task_state.hpp"

#include <utility>

#include "halvo/api_client.hpp"
#include "halvo/config.hpp"
#include "halvo/history.hpp"
#include "halvo/mcp/handle_key.hpp"
#include "halvo/service/history_wait.hpp"
#include "halvo/service/run.hpp"

namespace halvo::mcp {

namespace {
// Past this many tasks the oldest notes are forgotten: a note only spares the
// service a second CONFIRM_PLAN within the retry time.
constexpr std::size_t kMaxResendNotes = 1024;
}  // namespace

bool ConfirmResends::due(const std::string& historyID, Duration every) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  if (auto it = last_.find(historyID); it != last_.end() && now - it->second < every) return false;
  if (last_.size() >= kMaxResendNotes) {
    for (auto it = last_.begin(); it != last_.end();) {
      it = now - it->second >= every ? last_.erase(it) : std::next(it);
    }
    if (last_.size() >= kMaxResendNotes) last_.erase(last_.begin());
  }
  last_[historyID] = now;
  return true;
}

namespace {
template <class Map>
void boundedPut(Map& m, const std::string& key, typename Map::mapped_type value) {
  if (m.size() >= kMaxResendNotes && !m.contains(key)) m.erase(m.begin());
  m[key] = std::move(value);
}
}  // namespace

void ApprovalNotes::approved(const std::string& historyID, std::string planKey) {
  std::lock_guard lock(mu_);
  boundedPut(approved_, historyID, Approved{std::move(planKey), Clock::now()});
}

std::optional<ApprovalNotes::Approved> ApprovalNotes::approvedPlan(const std::string& historyID) {
  std::lock_guard lock(mu_);
  auto it = approved_.find(historyID);
  if (it == approved_.end()) return std::nullopt;
  return it->second;
}

void ApprovalNotes::stopped(const std::string& historyID, std::string reason) {
  std::lock_guard lock(mu_);
  boundedPut(reasons_, historyID, std::move(reason));
}

std::optional<std::string> ApprovalNotes::stopReason(const std::string& historyID) {
  std::lock_guard lock(mu_);
  auto it = reasons_.find(historyID);
  if (it == reasons_.end()) return std::nullopt;
  return it->second;
}

std::string handleKey(const Service& service) {
  // Also the server's first look at its configuration, at start: a server
  // that is never asked for a task writes no key file.
  Result<std::string> key = handleKeyFor(service, false);
  return key ? std::move(*key) : std::string();
}

MaybeError findTask(const Service& service, const Context& ctx, const TaskHandle& handle) {
  auto [cfg, cfgErr] = resolveConfig(service.runtime());
  if (cfgErr) return cfgErr;
  if (!cfg.TokenAvailable) return Error("no Halvo token available from env or local state");
  APIClient client = NewAPIClient(cfg.APIBaseURL, cfg.Token, service.options().HTTPTimeout);
  auto history = client.GetHistory(ctx, handle.historyID);
  if (!history) return Error::wrap("get halvo history failed: ", history.error());
  return std::nullopt;
}

Result<TaskView> readTask(const Service& service, const Context& ctx, const TaskHandle& handle,
                          ConfirmResends& resends) {
  auto [cfg, cfgErr] = resolveConfig(service.runtime());
  if (cfgErr) return std::unexpected(*cfgErr);
  if (!cfg.TokenAvailable) return std::unexpected(Error("no Halvo token available from env or local state"));
  APIClient client = NewAPIClient(cfg.APIBaseURL, cfg.Token, service.options().HTTPTimeout);
  auto history = client.GetHistory(ctx, handle.historyID);
  if (!history) return std::unexpected(Error::wrap("get halvo history failed: ", history.error()));
  const std::string status = extractHistoryStatus(&*history);

  TaskView view;
  if (!isTerminalStatus(status)) {
    view.statusMessage = status.empty() ? "starting" : status;
    const Duration retryAfter = service.confirmingRetryAfter();
    const auto age = std::chrono::milliseconds(nowMillis() - handle.createdAtMillis);
    if (status == "confirming") view.plan = extractHistoryUserPlan(&*history);
    // A plan that needs a person's approval is never confirmed unasked.
    if (!handle.approval && handle.mode == "ultra" && status == "confirming" && age >= retryAfter &&
        resends.due(handle.historyID, retryAfter)) {
      // Nobody may be left to confirm the plan: the process that created the
      // task may be gone. What fails here shows again at the next read.
      (void)resendConfirmPlan(ctx, cfg, *history, handle.taskID);
    }
    return view;
  }

  view.statusMessage = status;
  // A task whose plan was not approved ends with the run's record, which says
  // why; any other stopped task shows as cancelled.
  if (status == "stopped" && !handle.approval) {
    view.status = TaskView::Status::Cancelled;
    return view;
  }
  RunOutput out;
  out.TaskID = handle.taskID.empty() ? extractHistoryTaskID(&*history) : handle.taskID;
  out.HistoryID = handle.historyID;
  out.DeviceID = handle.deviceID;
  reportWaitOutcome(out, HistoryWaitResult{status, true, std::nullopt});
  view.status = TaskView::Status::Completed;
  view.result = ToolResult{std::move(out)};
  return view;
}

}  // namespace halvo::mcp
