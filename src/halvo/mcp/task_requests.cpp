#include "halvo/mcp/task_requests.hpp"
#include "halvo/mcp/handle_key.hpp"

#include <chrono>
#include <utility>

#include "halvo/mcp/approval.hpp"
#include "halvo/mcp/call_lines.hpp"
#include "halvo/mcp/task_fields.hpp"
#include "halvo/mcp/task_handle.hpp"
#include "halvo/mcp/task_state.hpp"
#include "halvo/service/approval.hpp"
#include "halvo/service/run.hpp"

namespace halvo::mcp {

namespace {

// The handle of the task a run created: its ids, mode and goal (cut whole
// characters short for the handle), and when an unanswered approval lapses.
TaskHandle handleOf(const StreamEvent& created, const RunRequest& run, bool approval) {
  TaskHandle h;
  h.kind = TaskHandle::Kind::Run;
  h.taskID = created.TaskID;
  h.historyID = created.HistoryID;
  h.deviceID = created.DeviceID;
  Result<std::string> mode = normalizeMode(run.Mode);
  h.mode = mode ? *mode : "ultra";
  h.goal = created.Goal;
  if (h.goal.size() > kMaxHandleGoalBytes) {
    std::size_t cut = kMaxHandleGoalBytes;
    while (cut > 0 && (static_cast<unsigned char>(h.goal[cut]) & 0xC0) == 0x80) --cut;
    h.goal.resize(cut);
    h.goalCut = true;
  }
  h.createdAtMillis = nowMillis();
  h.approval = approval;
  h.expiresAtMillis = h.createdAtMillis + std::chrono::duration_cast<std::chrono::milliseconds>(run.Timeout).count();
  return h;
}

}  // namespace

// The task is answered once the service has taken the run's plan request
// (the first event after the task's creation): from then on the service plans
// on its own, and any process can follow the task by its handle. The run goes
// on here until the service has its plan (confirmed, in mode ultra) and the
// task shows its first status; a later CONFIRM_PLAN, where one is needed, is
// sent by whichever process reads the task at "confirming". A plan that needs
// a person's approval is asked for through tasks/get.
std::optional<Outcome> runAsTask(const Work& work, const CallParams& params) {
  auto [runCtx, stopFollowing] = withCancel(work.ctx);
  const Result<std::string> key = handleKeyFor(work.service);
  if (!key) return Outcome::failed(work.call->id, kInternalError, "Internal error: " + key.error().message());
  const ToolRequest request = toolRequest(*params.tool, params.args);
  const auto* run = std::get_if<RunToolRequest>(&request);
  std::optional<TaskHandle> handle;
  bool answered = false;
  ProgressFunc progress = [&](const StreamEvent& e) {
    if (e.Type == "task_created" && !handle && run != nullptr) {
      handle = handleOf(e, run->request, params.approval);
      // A host that stops polling never answers: the task is stopped at
      // the approval's deadline all the same, unless its plan was
      // confirmed by then (through whichever process).
      if (handle->approval) {
        work.shared.lapses.watch(
            LapsingTask{handle->taskID, handle->historyID, handle->deviceID, handle->expiresAtMillis});
      }
      return;
    }
    if (!handle) return;
    if (!answered) {
      answered = true;
      const std::string taskId = encodeTaskHandle(*handle, *key);
      if (taskId.empty()) {
        stopFollowing.cancel();
        work.shared.calls.answer(work.call, Outcome::failed(work.call->id, kInternalError,
                                                            "Internal error: the task id could not be signed"));
        return;
      }
      const std::string status = e.Status.empty() ? "planning" : e.Status;
      work.shared.calls.answer(work.call, Outcome::replied(work.call->id, answerText(
                                                                              work.call->id, work.era,
                                                                              [&](json::Writer& w) {
                                                                                writeTaskFields(
                                                                                    w, taskId, "working", status,
                                                                                    handle->createdAtMillis);
                                                                              },
                                                                              "task")));
    }
    if (e.Type == "history_status") stopFollowing.cancel();
  };
  // The plan is asked for by tasks/get, from whichever process: here it only
  // ends the run.
  ApprovePlanFunc approve;
  if (params.approval && work.era.elicitation) {
    approve = [](const Context&, const PlanToApprove&) { return PlanVerdict{}; };
  }
  ToolResult result = callTool(*params.tool, work.service, runCtx, params.args, progress, approve);
  if (answered) return std::nullopt;
  // No task came of it (a bad argument, no device, the service refused), or
  // the run ended before the service took its plan request: the call's plain
  // result says so, with the task's ids where there is one.
  return callAnswer(work.call->id, work.era, result);
}

std::optional<std::variant<TaskParams, Outcome>> readTaskParams(const Message& m, const Era& era) {
  TaskParams out;
  if (m.method == "tasks/get") {
    out.method = TaskParams::Method::Get;
  } else if (m.method == "tasks/update") {
    out.method = TaskParams::Method::Update;
  } else if (m.method == "tasks/cancel") {
    out.method = TaskParams::Method::Cancel;
  } else {
    return std::nullopt;
  }
  if (!era.tasks) {
    return Outcome::failed(
        m.id, kMissingRequiredClientCapability, "Missing required client capability", valueText([](json::Writer& w) {
          w.value(json::Object{
              {"requiredCapabilities",
               json::Object{{"extensions", json::Object{{std::string(kTasksExtension), json::Object{}}}}}}});
        }));
  }
  const json::Object* params = m.params.asObject();
  const json::Value* idValue = params != nullptr ? params->find("taskId") : nullptr;
  const std::string* taskId = idValue != nullptr ? idValue->asString() : nullptr;
  if (taskId == nullptr) return Outcome::failed(m.id, kInvalidParams, "Invalid params: taskId must be a string");
  if (taskId->size() > kMaxTaskHandleBytes) {
    return Outcome::failed(m.id, kInvalidParams, "Invalid params: unknown task id");
  }
  out.taskId = *taskId;
  if (out.method == TaskParams::Method::Update) {
    const json::Value* r = params->find("inputResponses");
    if (r == nullptr || r->asObject() == nullptr) {
      return Outcome::failed(m.id, kInvalidParams, "Invalid params: inputResponses must be an object");
    }
    out.responses = *r->asObject();
  }
  return out;
}

}  // namespace halvo::mcp
