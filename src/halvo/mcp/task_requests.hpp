#pragma once
// The Tasks extension: a run that becomes a durable task, answered as soon as
// the service has taken its plan request, and tasks/get, tasks/update and
// tasks/cancel on a task named by its signed handle, from whichever process.

#include <optional>
#include <string>
#include <variant>

#include "halvo/jsonio.hpp"
#include "halvo/mcp/message.hpp"
#include "halvo/mcp/outcome.hpp"
#include "halvo/mcp/tool_calls.hpp"
#include "halvo/mcp/work.hpp"

namespace halvo::mcp {

// The run of the call as a task. Answers through the call table once the task
// exists (nullopt then), or with the call's plain result when no task came of
// it.
std::optional<Outcome> runAsTask(const Work& work, const CallParams& params);

struct TaskParams {
  enum class Method { Get, Update, Cancel };
  Method method = Method::Get;
  std::string taskId;
  json::Object responses;  // tasks/update's inputResponses
};

// The method and params of a task request, or the error they earn (also the
// missing Tasks extension). nullopt: not a task method.
std::optional<std::variant<TaskParams, Outcome>> readTaskParams(const Message& m, const Era& era);

Outcome taskRequest(const Work& work, const TaskParams& params);

}  // namespace halvo::mcp
