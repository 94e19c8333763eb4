#include "halvo/mcp/approval_rounds.hpp"
#include "halvo/mcp/handle_key.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "halvo/base/text.hpp"
#include "halvo/mcp/approval.hpp"
#include "halvo/mcp/call_lines.hpp"
#include "halvo/mcp/rpc_text.hpp"
#include "halvo/mcp/task_handle.hpp"
#include "halvo/service/approval.hpp"

namespace halvo::mcp {

namespace {

std::int64_t millis(Duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Past the run's own limit, by when a legacy question still open has its
// task stopped by the watcher (the run stops it itself at its limit).
constexpr Duration kLegacyLapseGrace = std::chrono::seconds(30);

// The answer that shows the plan and carries the signed state of the round.
Outcome askAgain(const Work& work, const PlanToApprove& shown, std::int64_t expiresAt, const std::string& request,
                 const std::string& key) {
  ApprovalState state{shown.TaskID, shown.HistoryID, shown.DeviceID, approvalKey(shown.Plan), expiresAt, request};
  const std::string text = encodeApprovalState(state, key);
  if (text.empty()) {
    return Outcome::failed(work.call->id, kInternalError, "Internal error: the request state could not be signed");
  }
  return Outcome::replied(work.call->id, answerText(
                                             work.call->id, work.era,
                                             [&](json::Writer& w) {
                                               writeInputRequests(w, shown);
                                               w.key("requestState");
                                               w.string(text);
                                             },
                                             "input_required"));
}

// The first round: the run starts, and its answer shows the plan once the
// service has one.
Outcome firstRound(const Work& work, const CallParams& params, const RunRequest& run, const std::string& key,
                   const std::string& request) {
  const std::int64_t start = nowMillis();
  std::optional<PlanToApprove> shown;
  ApprovePlanFunc approve = [&](const Context&, const PlanToApprove& plan) {
    shown = plan;
    return PlanVerdict{};
  };
  ToolResult result =
      callTool(*params.tool, work.service, work.ctx, params.args, progressFor(work, params.progressToken), approve);
  if (!shown) return callAnswer(work.call->id, work.era, result);
  const std::int64_t expiresAt = start + millis(run.Timeout);
  // The host may never come back with the answer: the task is stopped at
  // the deadline all the same, unless the plan was confirmed by then.
  work.shared.lapses.watch(LapsingTask{shown->TaskID, shown->HistoryID, shown->DeviceID, expiresAt});
  return askAgain(work, *shown, expiresAt, request, key);
}

// A state past its time: the task is stopped, the call refused.
Outcome expired(const Work& work, const ApprovalState& state) {
  StopRequest stop;
  stop.HistoryID = state.historyID;
  stop.TaskID = state.taskID;
  stop.Timeout = kDefaultWaitTimeout;
  (void)work.service.Stop(work.ctx, std::move(stop));
  work.shared.lapses.settled(state.historyID);
  return Outcome::failed(
      work.call->id, kInvalidParams,
      "Invalid params: the plan approval has expired; the task was stopped (" + std::string(kPlanUnanswered) + ")");
}

// A later round: goes on from the task the state names, with the answer for
// the plan it was given for, once; a plan that changed since is asked again.
Outcome laterRound(const Work& work, const CallParams& params, const RunRequest& run, const ApprovalState& state,
                   const std::string& key, const std::string& request) {
  // Rounds that race with one state take turns: the second finds the plan
  // confirmed by the first and confirms nothing.
  const std::optional<TaskTurns::Turn> turn = work.shared.turns.take(state.historyID, work.ctx);
  if (!turn) {
    ToolResult cancelled = failedResult(*params.tool, "context canceled");
    return callAnswer(work.call->id, work.era, cancelled);
  }
  if (nowMillis() > state.expiresAtMillis) return expired(work, state);
  PlanVerdict verdict;
  if (params.responses) {
    if (const json::Value* answer = params.responses->find(state.planKey)) verdict = verdictOf(*answer);
  }
  if (const MaybeError& err = work.service.configuration().err) {
    return Outcome::failed(work.call->id, kInternalError, "Internal error: " + err->message());
  }
  const std::string goal = trimSpace(run.Goal);
  std::optional<PlanToApprove> shown;
  bool first = true;
  ResumeApprovalRequest resume{goal,           state.taskID, state.historyID,
                               state.deviceID, run.Timeout,  progressFor(work, params.progressToken),
                               nullptr};
  resume.ApprovePlan = showingWhole([&](const Context&, const PlanToApprove& plan) {
    const bool answered = first && approvalKey(plan.Plan) == state.planKey;
    first = false;
    if (answered && verdict.kind != PlanVerdict::Kind::Pending) return verdict;
    shown = plan;
    shown->Goal = goal;
    return PlanVerdict{};
  });
  ResumedApproval resumed = work.service.ResumeApproval(work.ctx, std::move(resume));
  if (resumed.Pending && shown) {
    work.shared.lapses.watch(LapsingTask{state.taskID, state.historyID, state.deviceID, state.expiresAtMillis});
    return askAgain(work, *shown, state.expiresAtMillis, request, key);
  }
  work.shared.lapses.settled(state.historyID);
  ToolResult result{std::move(resumed.Record)};
  return callAnswer(work.call->id, work.era, result);
}

}  // namespace

Outcome approvalRounds(const Work& work, const CallParams& params) {
  if (!work.era.elicitation) {
    ToolResult refused =
        callTool(*params.tool, work.service, work.ctx, params.args, progressFor(work, params.progressToken), nullptr);
    return callAnswer(work.call->id, work.era, refused);
  }
  const Result<std::string> signing = handleKeyFor(work.service);
  if (!signing) return Outcome::failed(work.call->id, kInternalError, "Internal error: " + signing.error().message());
  const std::string& key = *signing;
  const std::string request = requestDigest(params.tool->name, params.args);
  const ToolRequest req = toolRequest(*params.tool, params.args);
  const auto* run = std::get_if<RunToolRequest>(&req);
  if (!params.state) {
    if (run == nullptr) {
      ToolResult result =
          callTool(*params.tool, work.service, work.ctx, params.args, progressFor(work, params.progressToken), nullptr);
      return callAnswer(work.call->id, work.era, result);
    }
    return firstRound(work, params, run->request, key, request);
  }
  // Outside input until proven ours: a state this server did not sign for
  // this very call confirms nothing and reaches nothing.
  const std::optional<ApprovalState> state = decodeApprovalState(*params.state, key);
  if (!state || state->request != request || run == nullptr) {
    return Outcome::failed(work.call->id, kInvalidParams, "Invalid params: requestState is not valid for this call");
  }
  return laterRound(work, params, run->request, *state, key, request);
}

PlanVerdict askHost(const Work& work, const Context& ctx, const PlanToApprove& plan) {
  HostRequests& asked = work.shared.asked;
  const HostRequests::Ticket ticket = asked.open(work.call->origin);
  std::string message =
      requestText(ticket.id, "elicitation/create", [&](json::Writer& w) { writeApprovalParams(w, plan); });
  // The run stops the task itself when its time is up; the watch is for
  // the question withdrawn with its call (cancelled, or the server ending),
  // when nobody can answer any more.
  const std::optional<Duration> left = timeLeft(ctx);
  work.shared.lapses.watch(LapsingTask{plan.TaskID, plan.HistoryID, plan.DeviceID,
                                       nowMillis() + millis(left.value_or(kDefaultWaitTimeout) + kLegacyLapseGrace)});
  (void)work.shared.calls.ask(work.call, std::move(message));
  const std::optional<HostAnswer> answer = asked.wait(work.call->origin, ticket, ctx);
  if (!answer) {
    const MaybeError why = ctx.err();
    if (why && why->kind() == ErrorKind::Canceled) {
      work.shared.lapses.lapseNow(plan.HistoryID);
    } else {
      work.shared.lapses.settled(plan.HistoryID);
    }
    return {};  // the run's time or the call ended first
  }
  work.shared.lapses.settled(plan.HistoryID);
  if (answer->error) return {PlanVerdict::Kind::Decline, kPlanDismissedText};
  PlanVerdict verdict = verdictOf(answer->result);
  // A legacy host answers once: an answer that says nothing dismisses.
  if (verdict.kind == PlanVerdict::Kind::Pending) return {PlanVerdict::Kind::Decline, kPlanDismissedText};
  return verdict;
}

}  // namespace halvo::mcp
