#pragma once
// The tool table: five tools, one per operation of the Service, with the
// descriptions a model reads, their closed argument schemas, the output
// schema of the record each returns, and the call that turns arguments into
// the operation's request the way the command line turns flags into it.

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "halvo/base/context.hpp"
#include "halvo/base/duration.hpp"
#include "halvo/jsonio.hpp"
#include "halvo/mcp/schemas.hpp"
#include "halvo/service.hpp"
#include "halvo/types.hpp"

namespace halvo::mcp {

// The limit of run_task, watch_task and stop_task when the call names none:
// below the 60 seconds agent hosts commonly allow one call, so a call ends
// with "timedOut" and the ids rather than being abandoned by its client.
inline constexpr Duration kDefaultWaitTimeout = std::chrono::seconds(50);

enum class ArgKind { Text, Duration, Boolean };

struct ArgDecl {
  std::string_view name;
  ArgKind kind;
  bool required;
  std::string_view description;
  std::vector<std::string_view> choices;  // offered values of a text (the schema's enum)
};

// The Service operation behind a tool.
enum class Operation { Run, Watch, Stop, Status, Devices };

struct Tool {
  std::string_view name;
  std::string_view title;
  std::string_view description;
  RecordKind record;
  std::vector<ArgDecl> args;
  bool readOnly;
  bool destructive;
  bool idempotent;
  bool openWorld;
  Operation operation;
  // A client with the Tasks extension gets a durable task for the call, which
  // it follows with tasks/get (runs only: the task is the service's).
  bool taskBacked;
};

const std::vector<Tool>& toolTable();
const Tool* findTool(std::string_view name);

// The tool's entry in the tools/list answer. Fails when its output schema
// could not be read.
MaybeError writeToolEntry(json::Writer& w, const Tool& tool);

// What a call returns: the very record the command line prints for the same
// command.
struct ToolResult {
  std::variant<RunOutput, StatusOutput, DevicesOutput> record;
  bool ok() const;
  void write(json::Writer& w) const;
};

// The tool's record with only `error` set (ok false).
ToolResult failedResult(const Tool& tool, std::string error);

// The operation's request the arguments make, checked as the command line
// checks its flags (the same error texts, the argument names in place of the
// flags'), or the error text. Durations of zero or less leave the tool's
// default. get_status and list_devices take none (monostate).
struct RunToolRequest {
  RunRequest request;
  bool requireApproval = false;  // require_approval: the plan must be approved through the host
};
using ToolRequest = std::variant<std::monostate, RunToolRequest, WatchRequest, StopRequest, std::string>;

// The tool error of require_approval on a client that cannot ask its user.
inline constexpr std::string_view kApprovalNeedsElicitation =
    "require_approval needs a host that can show its user a form (form-mode elicitation), and this client declared "
    "none";
// The same for a legacy host whose requests come one by one over HTTP: it may
// have declared elicitation, but no request of the server's own can reach it.
inline constexpr std::string_view kApprovalNeedsAReachableHost =
    "require_approval needs a host that can show its user a form, and a 2025-11-25 host over HTTP cannot be asked "
    "anything: use the 2026-07-28 revision, or stdio";
ToolRequest toolRequest(const Tool& tool, const json::Object& args);

// Whether the call asks for its plan to be approved through the host: the
// tool takes require_approval and the arguments set it to true.
bool asksApproval(const Tool& tool, const json::Object& args);

// Makes the request and runs the operation. A run with require_approval asks
// `approve` for every plan (and fails at once without one).
ToolResult callTool(const Tool& tool, const Service& service, const Context& ctx, const json::Object& args,
                    ProgressFunc progress, ApprovePlanFunc approve = nullptr);

}  // namespace halvo::mcp
