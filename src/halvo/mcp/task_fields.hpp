#pragma once
// What the task requests share: a task's fields as the client sees them, the
// plan of an approval task as the person sees it, and the stop of a task
// whose plan was not approved.

#include <cstdint>
#include <string>
#include <string_view>

#include "halvo/jsonio.hpp"
#include "halvo/mcp/task_handle.hpp"
#include "halvo/mcp/work.hpp"
#include "halvo/service.hpp"

namespace halvo::mcp {

inline constexpr std::string_view kWaitingForApproval = "waiting for the plan approval";

// taskId, status, statusMessage (unless empty), the times and the poll interval.
void writeTaskFields(json::Writer& w, const std::string& taskId, std::string_view status, std::string_view message,
                     std::int64_t createdAt);

PlanToApprove planOf(const TaskHandle& h, const json::Value& plan);

// Stops the task, noting why for its record.
void stopUnapproved(const Work& work, const TaskHandle& h, std::string reason);

// What the watcher of lapsed approvals does at a deadline: reads the task
// once and stops it unless its plan has been confirmed meanwhile (through
// another process) or it has ended; a task that cannot be read is stopped
// all the same. Notes the lapse as the stop's reason.
void stopLapsed(const Service& service, const Context& ctx, const LapsingTask& task, ApprovalNotes& notes);

}  // namespace halvo::mcp
