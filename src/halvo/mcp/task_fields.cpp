#include "halvo/mcp/task_fields.hpp"

#include <chrono>

#include "halvo/history.hpp"
#include "halvo/service/approval.hpp"

#include <utility>

#include "halvo/mcp/task_state.hpp"
#include "halvo/mcp/tools.hpp"

namespace halvo::mcp {

void writeTaskFields(json::Writer& w, const std::string& taskId, std::string_view status, std::string_view message,
                     std::int64_t createdAt) {
  w.key("taskId");
  w.string(taskId);
  w.key("status");
  w.string(status);
  if (!message.empty()) {
    w.key("statusMessage");
    w.string(message);
  }
  w.key("createdAt");
  w.string(isoTime(createdAt));
  w.key("lastUpdatedAt");
  w.string(isoTime(nowMillis()));
  w.key("ttlMs");
  w.null();
  w.key("pollIntervalMs");
  w.number(static_cast<double>(kTaskPollIntervalMillis));
}

// The plan of an approval task as the person sees it.
PlanToApprove planOf(const TaskHandle& h, const json::Value& plan) {
  return PlanToApprove{h.taskID, h.historyID, h.deviceID, h.goal + (h.goalCut ? "..." : ""), plan};
}

namespace {

// Statuses of a task whose plan nothing has confirmed yet.
bool unconfirmed(std::string_view status) {
  for (std::string_view s : {"", "queued", "pending", "planning", "confirming"}) {
    if (status == s) return true;
  }
  return false;
}

// How long a lapsed task's stop may take.
constexpr Duration kLapseStopLimit = std::chrono::seconds(15);

}  // namespace

void stopLapsed(const Service& service, const Context& ctx, const LapsingTask& task, ApprovalNotes& notes) {
  auto [stopCtx, release] = withTimeout(ctx, kLapseStopLimit);
  Result<TaskReadOutput> read =
      service.ReadTask(stopCtx, TaskReadRequest{task.taskID, task.historyID, task.deviceID, Duration{0}, nullptr});
  if (read && (read->Terminal || !unconfirmed(normalizeStatus(read->Status)))) return;
  notes.stopped(task.historyID, kPlanUnanswered);
  StopRequest stop;
  stop.HistoryID = task.historyID;
  stop.TaskID = task.taskID;
  stop.Timeout = kLapseStopLimit;
  (void)service.Stop(stopCtx, std::move(stop));
}

// Stops a task whose plan was not approved, noting why for the record.
void stopUnapproved(const Work& work, const TaskHandle& h, std::string reason) {
  work.shared.notes.stopped(h.historyID, std::move(reason));
  StopRequest stop;
  stop.HistoryID = h.historyID;
  stop.TaskID = h.taskID;
  stop.Timeout = kDefaultWaitTimeout;
  (void)work.service.Stop(work.ctx, std::move(stop));
}

}  // namespace halvo::mcp
