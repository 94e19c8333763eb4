#pragma once
// tools/call: its params read, the plain call of a tool (in either era), its
// progress as notifications, and its record as the answer. Which way a call
// goes (plain, as a task, in approval rounds) is decided by the core from the
// tool's table entry and the era.

#include <new>
#include <optional>
#include <string>
#include <variant>

#include "halvo/jsonio.hpp"
#include "halvo/mcp/message.hpp"
#include "halvo/mcp/outcome.hpp"
#include "halvo/mcp/tools.hpp"
#include "halvo/mcp/work.hpp"
#include "halvo/output.hpp"

namespace halvo::mcp {

struct CallParams {
  const Tool* tool = nullptr;
  json::Object args;
  std::optional<RequestId> progressToken;
  // The second round of a call that asked for input (modern era): the state
  // it was given and the answers.
  std::optional<std::string> state;
  std::optional<json::Object> responses;
  bool approval = false;  // the plan must be approved through the host
};

// The params of a tools/call, or the error they earn.
std::variant<CallParams, Outcome> readCallParams(const Message& m, const Era& era);

// The tool's answer when too many calls run at once: a tool error.
Outcome busyAnswer(const RequestId& id, const Era& era, const Tool& tool, std::size_t maxCalls);

// The call run to its end; a plan that needs approval is asked for through a
// legacy host that can ask its user (elicitation/create).
Outcome plainCall(const Work& work, const CallParams& params);

// The call's events as notifications: progress when the client gave a
// token, log messages at the level it asked for.
ProgressFunc progressFor(const Work& work, std::optional<RequestId> token);

// The answer that carries a tool's record; should it not fit in memory (a
// large plan update in a run's record) it is written again with the record
// shed of its plan update, so that the task's ids still reach the host.
std::string callAnswerText(const RequestId& id, const Era& era, ToolResult& result,
                           std::string_view resultType = "complete");
Outcome callAnswer(const RequestId& id, const Era& era, ToolResult& result);

// Runs `write`; on running out of memory, sheds the plan update of the run's
// record in `result` (when there is one) and runs it once more.
template <class Write>
std::string shedOnMemory(ToolResult* result, const Write& write) {
  try {
    return write();
  } catch (const std::bad_alloc&) {
    RunOutput* run = result != nullptr ? std::get_if<RunOutput>(&result->record) : nullptr;
    if (run == nullptr || run->PlanUpdate.empty()) throw;
    shedPlanForMemory(*run);
  }
  return write();
}

}  // namespace halvo::mcp
