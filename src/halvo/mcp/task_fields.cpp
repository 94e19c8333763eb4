#include "halvo/mcp/task_fields.hpp"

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
