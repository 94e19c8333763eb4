/*
 * Holds the table of tools a client can call and turns a call's JSON arguments into a run of one
 * service operation. One table drives both sides: writeToolEntry advertises its rows as schemas,
 * and readArgs checks incoming arguments against the same rows. A call goes from callTool through
 * toolRequest, which parses the arguments and lays them over preset defaults, and then to the
 * service operation the row names. Bad arguments travel as the string alternative of the request
 * and end as a record with its error set, so they reach the caller as a tool result. The table is
 * constant, so calls share no changing state here.
 */
#include "halvo/mcp/tools.hpp"
#include "halvo/mcp/approval.hpp"

#include <map>
#include <optional>
#include <utility>

#include "halvo/base/text.hpp"
#include "halvo/output.hpp"
#include "halvo/service/approval.hpp"
#include "halvo/service/run.hpp"

namespace halvo::mcp {

namespace {

using std::chrono::seconds;

// Shared by run_task and watch_task; stop_task words its own. The 50s told to the model here
// restates kDefaultWaitTimeout, so a change of that constant needs this text and the tool
// descriptions changed with it.
constexpr std::string_view kTimeoutText =
    "How long to wait for the task to end, like \"50s\", \"2m\" or \"1m30s\" (units ns, us, ms, s, m, h). "
    "Default \"50s\", also for zero or less: keep it under the time your host allows one tool call. When it "
    "passes, the result has \"timedOut\": true and the task goes on; follow it with watch_task.";

// Rows are filled by position. After the argument list come readOnly, destructive, idempotent,
// openWorld, the operation and taskBacked; swapping two of the booleans still compiles and only
// changes what clients are told. The argument names are repeated as keys in runRequest,
// toolRequest and asksApproval: a name changed here alone would still be accepted from the client,
// but its value would never reach the request.
const std::vector<Tool> kTools = {
    {"run_task",
     "Run a task on a desktop computer",
     "Hands a goal written in plain language (\"open the calculator and add 2 and 2\") to the computer-use "
     "service, which carries it out on one of the user's registered desktop computers, and follows the task "
     "until it ends. It acts on a real computer and may take minutes: the call waits at most `timeout` "
     "(default 50s) and then returns \"timedOut\": true with the taskId and historyId while the task goes on; "
     "call watch_task with that historyId (repeatedly) to follow it to its end, or stop_task to end it. Cancelling "
     "this call does not stop the task. The first progress message names the task and history ids. Result: "
     "ok, goal, taskId, historyId, deviceId, status, and error when ok is false.",
     RecordKind::Run,
     {{"goal", ArgKind::Text, true, "What the computer should do, in plain language.", {}},
      {"device_id",
       ArgKind::Text,
       false,
       "The device to run on (a deviceId from list_devices). Default: this computer's device, else the first "
       "online one.",
       {}},
      {"mode",
       ArgKind::Text,
       false,
       "How the service works: \"ultra\" (default: the service plans and its plan is confirmed at once), "
       "\"quick\" (no plan), \"execute\" or \"process\".",
       {"quick", "execute", "process", "ultra"}},
      {"timeout", ArgKind::Duration, false, kTimeoutText, {}},
      {"plan_timeout",
       ArgKind::Duration,
       false,
       "How long to wait for the service's plan before going on without it, like \"30s\" (the default, also "
       "for zero or less).",
       {}},
      {"require_approval",
       ArgKind::Boolean,
       false,
       "true: nothing runs on the computer until the person in front of this host has approved the service's plan, "
       "shown to them as numbered steps; a declined or unanswered plan stops the task. Needs a mode with a plan "
       "(\"ultra\" or \"process\") and a host that can ask its user with a form (form-mode elicitation). Default "
       "false.",
       {}}},
     false,
     true,
     false,
     true,
     Operation::Run,
     true},
    {"watch_task",
     "Follow a task",
     "Follows a task that already exists, by its historyId (from run_task or a former watch_task), until it "
     "ends, and returns its final status. Waits at most `timeout` (default 50s); when the result has "
     "\"timedOut\": true the task is still going: call watch_task again. Changes nothing on the computer. "
     "Result: ok (true when the task succeeded), historyId, status, and error when ok is false.",
     RecordKind::Run,
     {{"history_id", ArgKind::Text, true, "The task's historyId, as run_task returned it.", {}},
      {"timeout", ArgKind::Duration, false, kTimeoutText, {}}},
     true,
     false,
     true,
     true,
     Operation::Watch,
     false},
    {"stop_task",
     "Stop a task",
     "Asks the service to stop a running task, by its historyId, and waits (at most `timeout`, default 50s) "
     "until it has ended. Use it to end a task that run_task started and that should not go on. Result: ok "
     "(true once the task has ended, whatever its status), taskId, historyId, status, and error when ok is "
     "false.",
     RecordKind::Run,
     {{"history_id", ArgKind::Text, true, "The task's historyId, as run_task returned it.", {}},
      {"task_id", ArgKind::Text, false, "The task's taskId; default: the one the task's history names.", {}},
      {"timeout",
       ArgKind::Duration,
       false,
       "How long to wait for the task to end after the stop, like \"50s\" (the default, also for zero or "
       "less) or \"2m\".",
       {}}},
     false,
     true,
     true,
     true,
     Operation::Stop,
     false},
    {"get_status",
     "Show the local setup",
     "Shows the local setup in one quick call: the desktop app and whether it runs, the state file, the service "
     "endpoints, whether an access token is available (never the token), this computer's device id, and the "
     "account's online devices. Call it first when something fails. Changes nothing.",
     RecordKind::Status,
     {},
     true,
     false,
     true,
     true,
     Operation::Status,
     false},
    {"list_devices",
     "List the devices",
     "Lists all of the account's desktop computers: deviceId (what run_task takes as device_id), name, whether "
     "it is online and what it is doing. One quick call; changes nothing.",
     RecordKind::Devices,
     {},
     true,
     false,
     true,
     true,
     Operation::Devices,
     false},
};

// Parsed arguments, split by kind. The keys are views of the names in the tool table, not of the
// caller's JSON, so they stay valid however long the arguments live. A missing key means that the
// default holds.
struct Args {
  std::map<std::string_view, std::string> text;
  std::map<std::string_view, Duration> durations;
  std::map<std::string_view, bool> flags;
};

// The arguments as the flags of the command line would give them, or the
// error text the command line would print.
std::variant<Args, std::string> readArgs(const Tool& tool, const json::Object& args) {
  // Only names, JSON types and duration syntax are checked here, and the first problem found ends
  // the parse. A missing required argument or a text outside the offered choices is not reported
  // at this point; it goes on with the request.
  Args out;
  for (const auto& [name, value] : args.members()) {
    const ArgDecl* declared = nullptr;
    for (const ArgDecl& a : tool.args) {
      if (a.name == name) declared = &a;
    }
    if (declared == nullptr) return "flag provided but not defined: -" + name;
    if (declared->kind == ArgKind::Boolean) {
      // Only a JSON boolean counts: the string "true" is refused with an error, not converted.
      const bool* b = std::get_if<bool>(&value.v);
      if (b == nullptr) {
        return "invalid value " + json::toText(value, json::Writer::Style::Compact) + " for flag -" + name +
               ": want a boolean, not " + std::string(json::kindName(value));
      }
      out.flags[declared->name] = *b;
      continue;
    }
    const std::string* s = value.asString();
    if (s == nullptr) {
      return "invalid value " + json::toText(value, json::Writer::Style::Compact) + " for flag -" + name +
             ": want a string, not " + std::string(json::kindName(value));
    }
    if (declared->kind == ArgKind::Text) {
      out.text[declared->name] = *s;
      continue;
    }
    // For example, "2m" is stored as 120 seconds and replaces the preset 50, while a negative
    // duration that parses is accepted but not stored, so the preset stays.
    auto d = parseDuration(*s);
    if (!d) return "invalid value " + quote(*s) + " for flag -" + name + ": parse error";
    // Zero or less would mean the service's default of 10 minutes, far past
    // what a host allows one call: it means the tool's own default here.
    if (*d > Duration::zero()) out.durations[declared->name] = *d;
  }
  return out;
}

// Leaves `into` untouched when the name is absent. The request's defaults must therefore be set
// before the calls to take, never after them, or they would overwrite what the client asked for.
template <class T>
void take(const std::map<std::string_view, T>& from, std::string_view name, T& into) {
  if (auto it = from.find(name); it != from.end()) into = it->second;
}

// Gives either the run or, as the string alternative, the reason it is refused. With only a goal
// given, the run has mode "ultra", a wait of 50 seconds and a plan wait of 30 seconds.
ToolRequest runRequest(const Args& a) {
  RunRequest req;
  req.Mode = "ultra";
  req.Timeout = kDefaultWaitTimeout;
  req.PlanTimeout = seconds(30);
  take(a.text, "goal", req.Goal);
  take(a.text, "device_id", req.DeviceID);
  take(a.text, "mode", req.Mode);
  take(a.durations, "timeout", req.Timeout);
  take(a.durations, "plan_timeout", req.PlanTimeout);
  RunToolRequest run{std::move(req), false};
  take(a.flags, "require_approval", run.requireApproval);
  // Checked after the mode has been taken, so it sees the client's choice or the default. The
  // comparison uses the normalized mode rather than the text as given. A mode that does not
  // normalize is not refused here: it stays in the request as it was written.
  if (run.requireApproval) {
    Result<std::string> mode = normalizeMode(run.request.Mode);
    if (mode && *mode == "execute") return std::string(kApprovalNeedsAPlan);
  }
  return run;
}

}  // namespace

const std::vector<Tool>& toolTable() {
  return kTools;
}

// The name must match exactly. The pointer leads into the constant table, so callers may keep it
// for as long as the process runs; an unknown name gives null.
const Tool* findTool(std::string_view name) {
  for (const Tool& t : kTools) {
    if (t.name == name) return &t;
  }
  return nullptr;
}

// The output schema is fetched before anything is written, so a failure leaves the writer as it
// was, with no half-written entry in the list.
MaybeError writeToolEntry(json::Writer& w, const Tool& tool) {
  const Result<json::Value>& output = outputSchema(tool.record);
  if (!output) return output.error();
  json::Object properties;
  json::Array required;
  for (const ArgDecl& a : tool.args) {
    // Durations are offered as plain strings, because JSON has no type for them; the accepted form
    // is told only in the description and enforced by readArgs.
    json::Object p{{"type", a.kind == ArgKind::Boolean ? "boolean" : "string"}, {"description", a.description}};
    if (!a.choices.empty()) {
      json::Array choices;
      for (std::string_view c : a.choices) choices.emplace_back(c);
      p.set("enum", std::move(choices));
    }
    properties.set(std::string(a.name), std::move(p));
    if (a.required) required.emplace_back(a.name);
  }
  // Forbidding additional properties states in the schema what readArgs enforces: an undeclared
  // name is an error.
  json::Object input{{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  // Left out when nothing is required, as for get_status; for watch_task it is the one-element
  // list with history_id.
  if (!required.empty()) input.set("required", std::move(required));

  w.beginObject();
  w.key("name");
  w.string(tool.name);
  w.key("title");
  w.string(tool.title);
  w.key("description");
  w.string(tool.description);
  w.key("inputSchema");
  w.value(json::Value(std::move(input)));
  w.key("outputSchema");
  w.value(*output);
  w.key("annotations");
  w.beginObject();
  w.key("title");
  w.string(tool.title);
  w.key("readOnlyHint");
  w.boolean(tool.readOnly);
  w.key("destructiveHint");
  w.boolean(tool.destructive);
  w.key("idempotentHint");
  w.boolean(tool.idempotent);
  w.key("openWorldHint");
  w.boolean(tool.openWorld);
  w.endObject();
  w.endObject();
  return std::nullopt;
}

// Visits whichever record is held. A new record type in the variant needs an OK member, and a
// toJSON overload for write, or these visits do not compile.
bool ToolResult::ok() const {
  return std::visit([](const auto& r) { return r.OK; }, record);
}

void ToolResult::write(json::Writer& w) const {
  std::visit([&w](const auto& r) { toJSON(w, r); }, record);
}

// The record's type follows the tool's kind, so that even a failure has the shape of the output
// schema advertised for that tool. Runs leave the switch and are built below, which gives every
// path a return.
ToolResult failedResult(const Tool& tool, std::string error) {
  switch (tool.record) {
    case RecordKind::Status: {
      StatusOutput r;
      r.Error = std::move(error);
      return {r};
    }
    case RecordKind::Devices: {
      DevicesOutput r;
      r.Error = std::move(error);
      return {r};
    }
    case RecordKind::Run:
      break;
  }
  RunOutput r;
  r.Error = std::move(error);
  return {r};
}

// A string in the result is always an error text, never a value, so callers must test for it
// before they take the request out.
ToolRequest toolRequest(const Tool& tool, const json::Object& args) {
  auto parsed = readArgs(tool, args);
  if (auto* err = std::get_if<std::string>(&parsed)) return std::move(*err);
  const Args& a = std::get<Args>(parsed);
  switch (tool.operation) {
    case Operation::Run:
      return runRequest(a);
    case Operation::Watch: {
      WatchRequest req;
      req.Timeout = kDefaultWaitTimeout;
      take(a.text, "history_id", req.HistoryID);
      take(a.durations, "timeout", req.Timeout);
      return req;
    }
    case Operation::Stop: {
      StopRequest req;
      req.Timeout = kDefaultWaitTimeout;
      take(a.text, "history_id", req.HistoryID);
      take(a.text, "task_id", req.TaskID);
      take(a.durations, "timeout", req.Timeout);
      return req;
    }
    case Operation::Status:
    // These tools declare no arguments, but readArgs has still run: get_status called with a
    // member "x" has already failed with "flag provided but not defined: -x".
    case Operation::Devices:
      break;
  }
  return std::monostate{};
}

// Looks at the raw arguments and reports no errors, so it can be asked before they are checked. A
// value that is not a boolean counts as no; toolRequest is what refuses it. The search through the
// declarations keeps a stray require_approval on watch_task from counting as a request for
// approval.
bool asksApproval(const Tool& tool, const json::Object& args) {
  const json::Value* arg = args.find("require_approval");
  const bool* on = arg != nullptr ? std::get_if<bool>(&arg->v) : nullptr;
  if (on == nullptr || !*on) return false;
  for (const ArgDecl& a : tool.args) {
    if (a.name == "require_approval") return true;
  }
  return false;
}

ToolResult callTool(const Tool& tool, const Service& service, const Context& ctx, const json::Object& args,
                    ProgressFunc progress, ApprovePlanFunc approve) {
  ToolRequest request = toolRequest(tool, args);
  // Must come before the switch: each std::get below relies on toolRequest having built the
  // alternative that belongs to the tool's operation, and would throw on an error string.
  if (auto* err = std::get_if<std::string>(&request)) return failedResult(tool, std::move(*err));
  switch (tool.operation) {
    case Operation::Run: {
      auto& run = std::get<RunToolRequest>(request);
      // `approve` is handed to the service only when the arguments ask for approval; otherwise it
      // goes unused, even if the caller supplied one.
      if (run.requireApproval) {
        // Never skipped silently: without a way to ask, nothing is created.
        if (!approve) return failedResult(tool, std::string(kApprovalNeedsElicitation));
        run.request.ApprovePlan = showingWhole(std::move(approve));
      }
      run.request.Progress = std::move(progress);
      return {service.Run(ctx, std::move(run.request))};
    }
    case Operation::Watch: {
      auto& watch = std::get<WatchRequest>(request);
      watch.Progress = std::move(progress);
      return {service.Watch(ctx, std::move(watch))};
    }
    case Operation::Stop: {
      auto& stop = std::get<StopRequest>(request);
      stop.Progress = std::move(progress);
      return {service.Stop(ctx, std::move(stop))};
    }
    // The two quick lookups take only the context, so a progress callback given for them is never
    // called.
    case Operation::Status:
      return {service.Status(ctx)};
    case Operation::Devices:
      return {service.Devices(ctx)};
  }
  // Every enumerator returns above, so this is reached only by an operation value outside the
  // enum; it keeps the function returning a record even then.
  return failedResult(tool, "no operation behind this tool");
}

}  // namespace halvo::mcp
