// tasks/get, tasks/update and tasks/cancel: each reads what the handle names
// from the service, once, and answers from that; nothing of the task is kept
// here but the notes that spare the service a second CONFIRM_PLAN.

#include <utility>

#include "halvo/mcp/approval.hpp"
#include "halvo/mcp/call_lines.hpp"
#include "halvo/mcp/handle_key.hpp"
#include "halvo/mcp/task_fields.hpp"
#include "halvo/mcp/task_handle.hpp"
#include "halvo/mcp/task_requests.hpp"
#include "halvo/mcp/task_state.hpp"
#include "halvo/service/approval.hpp"

namespace halvo::mcp {

namespace {

Outcome internalError(const Work& work, const std::string& message) {
  return Outcome::failed(work.call->id, kInternalError, "Internal error: " + message);
}

Outcome unknownTask(const Work& work) {
  return Outcome::failed(work.call->id, kInvalidParams, "Invalid params: unknown task id");
}

// Approved here and still waiting: the same plan once more, at most as often
// as a run sends it again.
void confirmAgainIfDue(const Work& work, const TaskHandle& handle, const ApprovalNotes::Approved& approved,
                       const json::Value& plan) {
  const Duration every = work.service.confirmingRetryAfter();
  if (Clock::now() - approved.at < every || !work.shared.resends.due(handle.historyID, every)) return;
  (void)work.service.ConfirmPlan(work.ctx, handle.taskID, plan);
}

// What a task that waits for its plan's approval shows: the plan to ask for
// (when the client can ask its user), or the waiting, or the stopped task
// once its approval has lapsed.
std::optional<PlanToApprove> approvalStep(const Work& work, const TaskHandle& handle, TaskView& view) {
  const std::string planKey = approvalKey(view.plan);
  const auto approved = work.shared.notes.approvedPlan(handle.historyID);
  const bool lapsed = nowMillis() > handle.expiresAtMillis;
  if (approved && approved->planKey == planKey) {
    confirmAgainIfDue(work, handle, *approved, view.plan);
  } else if (lapsed || !planShowable(planOf(handle, view.plan))) {
    // Never put to the person: lapsed, or a plan the message cannot show.
    stopUnapproved(work, handle, lapsed ? kPlanUnanswered : kPlanNotShowableText);
    work.shared.lapses.settled(handle.historyID);
    Result<TaskView> after = readTask(work.service, work.ctx, handle, work.shared.resends);
    if (after) view = std::move(*after);
  } else if (work.era.elicitation) {
    return planOf(handle, view.plan);
  } else {
    view.statusMessage = std::string(kWaitingForApproval);
  }
  return std::nullopt;
}

const char* statusName(const TaskView& view, bool asking) {
  if (asking) return "input_required";
  switch (view.status) {
    case TaskView::Status::Working:
      return "working";
    case TaskView::Status::Completed:
      return "completed";
    case TaskView::Status::Cancelled:
      break;
  }
  return "cancelled";
}

Outcome getTask(const Work& work, const TaskHandle& handle, const std::string& taskId) {
  Result<TaskView> view = readTask(work.service, work.ctx, handle, work.shared.resends);
  if (!view && isNotFound(view.error())) return unknownTask(work);
  if (!view) return internalError(work, view.error().message());
  std::optional<PlanToApprove> ask;
  if (handle.approval && view->status == TaskView::Status::Working && hasPlan(view->plan)) {
    ask = approvalStep(work, handle, *view);
  }
  if (RunOutput* record = view->result ? std::get_if<RunOutput>(&view->result->record) : nullptr) {
    // The run's record as far as the handle knows it: its goal when whole.
    if (!handle.goalCut) record->Goal = handle.goal;
    if (handle.approval && record->Status == "stopped") {
      // Stopped for its plan (declined, lapsed, not showable): the record
      // says why. Stopped by anything else (tasks/cancel, the service, a
      // process that knew the reason and is gone): cancelled, as any task.
      if (auto reason = work.shared.notes.stopReason(handle.historyID)) {
        record->Error = *reason;
      } else {
        view->status = TaskView::Status::Cancelled;
        view->result.reset();
      }
    }
  }
  // A completed run's record in the answer is shed of its plan update should
  // the whole answer not fit in memory.
  ToolResult* result = view->result ? &*view->result : nullptr;
  return Outcome::replied(work.call->id, shedOnMemory(result, [&] {
                            return answerText(work.call->id, work.era, [&](json::Writer& w) {
                              writeTaskFields(w, taskId, statusName(*view, ask.has_value()),
                                              ask ? kWaitingForApproval : std::string_view(view->statusMessage),
                                              handle.createdAtMillis);
                              if (ask) writeInputRequests(w, *ask);
                              if (view->result) {
                                // The call's own result, as a plain call would have had it.
                                w.key("result");
                                w.beginObject();
                                w.key("resultType");
                                w.string("complete");
                                writeCallResultMembers(w, *view->result);
                                w.endObject();
                              }
                            });
                          }));
}

// An answer counts only for the plan the task waits with now; answers for
// keys never asked, or for a plan that has changed, are ignored.
Outcome updateTask(const Work& work, const TaskHandle& handle, const json::Object& responses) {
  if (!handle.approval) return answer(work.call->id, work.era, nullptr);
  // Two answers that race take turns: the second finds the plan confirmed.
  const std::optional<TaskTurns::Turn> turn = work.shared.turns.take(handle.historyID, work.ctx);
  if (!turn) return internalError(work, "context canceled");
  Result<TaskView> view = readTask(work.service, work.ctx, handle, work.shared.resends);
  if (!view && isNotFound(view.error())) return unknownTask(work);
  if (!view || view->status != TaskView::Status::Working || !hasPlan(view->plan)) {
    return answer(work.call->id, work.era, nullptr);
  }
  const std::string planKey = approvalKey(view->plan);
  const json::Value* given = responses.find(planKey);
  const PlanVerdict verdict = given != nullptr ? verdictOf(*given) : PlanVerdict{};
  const auto approved = work.shared.notes.approvedPlan(handle.historyID);
  const bool done = approved && approved->planKey == planKey;
  if (!done && verdict.kind == PlanVerdict::Kind::Approve) {
    if (auto err = work.service.ConfirmPlan(work.ctx, handle.taskID, view->plan)) {
      return internalError(work, err->message());
    }
    work.shared.notes.approved(handle.historyID, planKey);
    work.shared.lapses.settled(handle.historyID);
  } else if (!done && verdict.kind == PlanVerdict::Kind::Decline) {
    stopUnapproved(work, handle, verdict.Reason);
    work.shared.lapses.settled(handle.historyID);
  }
  return answer(work.call->id, work.era, nullptr);
}

Outcome cancelTask(const Work& work, const TaskHandle& handle) {
  // A task the service does not show to the current token is unknown.
  if (MaybeError err = findTask(work.service, work.ctx, handle); err && isNotFound(*err)) return unknownTask(work);
  StopRequest req;
  req.HistoryID = handle.historyID;
  req.TaskID = handle.taskID;
  req.Timeout = kDefaultWaitTimeout;
  RunOutput stopped = work.service.Stop(work.ctx, std::move(req));
  if (!stopped.OK && !stopped.TimedOut) return internalError(work, "the task could not be stopped: " + stopped.Error);
  work.shared.lapses.settled(handle.historyID);
  return answer(work.call->id, work.era, nullptr);
}

}  // namespace

Outcome taskRequest(const Work& work, const TaskParams& params) {
  const Result<std::string> key = handleKeyFor(work.service);
  if (!key) return internalError(work, key.error().message());
  const std::optional<TaskHandle> handle = decodeTaskHandle(params.taskId, *key);
  if (!handle) return unknownTask(work);
  switch (params.method) {
    case TaskParams::Method::Update:
      return updateTask(work, *handle, params.responses);
    case TaskParams::Method::Cancel:
      return cancelTask(work, *handle);
    case TaskParams::Method::Get:
      break;
  }
  return getTask(work, *handle, params.taskId);
}

}  // namespace halvo::mcp
