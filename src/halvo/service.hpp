#pragma once
// The service frame: the object behind the five commands, its timing options,
// the operations' request records and their progress callback. The internal
// operations each unit adds (configuration, device choice, ...) are free
// functions declared in that unit's own header.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "halvo/base/context.hpp"
#include "halvo/base/duration.hpp"
#include "halvo/base/error.hpp"
#include "halvo/resolved_config.hpp"
#include "halvo/runtime.hpp"
#include "halvo/types.hpp"

namespace halvo {

struct Options {
  Duration HTTPTimeout{0};           // each REST request; default 15s
  Duration PollInterval{0};          // between history reads; default 3s
  Duration AppLaunchWait{0};         // waiting for a device after an app start; default 30s
  Duration ConfirmingRetryAfter{0};  // kept as given; 10s applied where read
};

inline constexpr Duration kDefaultHTTPTimeout = std::chrono::seconds(15);
inline constexpr Duration kDefaultPollInterval = std::chrono::seconds(3);
inline constexpr Duration kDefaultAppLaunchWait = std::chrono::seconds(30);
inline constexpr Duration kDefaultConfirmingRetryAfter = std::chrono::seconds(10);

// A plan the service proposed for a task, to be shown to a person before
// anything confirms it.
struct PlanToApprove {
  std::string TaskID;
  std::string HistoryID;
  std::string DeviceID;
  std::string Goal;
  json::Value Plan;
};

// What became of a plan shown to a person: approved (it is confirmed exactly
// as shown), declined (the task is stopped, `Reason` its error), or no answer
// yet (the run ends here, the task left waiting at "confirming", never
// confirmed).
struct PlanVerdict {
  enum class Kind { Approve, Decline, Pending };
  Kind kind = Kind::Pending;
  std::string Reason;
};
// Asks for a verdict on a plan; may wait for the person (it must return once
// the context it was given ends).
using ApprovePlanFunc = std::function<PlanVerdict(const Context& ctx, const PlanToApprove& plan)>;

struct RunRequest {
  std::string Goal;
  std::string DeviceID;
  std::string Mode;
  Duration Timeout{0};
  Duration PlanTimeout{0};
  ProgressFunc Progress;
  // Set: nothing confirms the service's plan but an approval from this
  // function, asked again whenever the plan changes. Modes with a plan only.
  ApprovePlanFunc ApprovePlan;
};

struct WatchRequest {
  std::string HistoryID;
  Duration Timeout{0};
  ProgressFunc Progress;
};

struct StopRequest {
  std::string TaskID;
  std::string HistoryID;
  Duration Timeout{0};
  ProgressFunc Progress;
};

// One reading of the configuration: what resolution gave, and its failure.
struct ConfigRead {
  ResolvedConfig cfg;
  MaybeError err;
};

// One look at an existing task, for a front end that follows it across
// processes (the MCP server's tasks): one history read.
struct TaskReadRequest {
  std::string TaskID;  // empty: the one the history names
  std::string HistoryID;
  std::string DeviceID;
  // How long ago the task was created.
  Duration Age{0};
  // Set: a task that has stayed at "confirming" for confirmingRetryAfter()
  // gets its plan confirmed again, as a run in mode "ultra" that follows its
  // task does, whenever this says a resend is due (it may note the resend).
  // Left empty for a plan only a person may confirm.
  std::function<bool(Duration every)> ResendDue;
};

struct TaskReadOutput {
  std::string Status;  // the history's status; empty before there is one
  bool Terminal = false;
  json::Value Plan;  // the service's plan while the task waits at "confirming"
  // Once terminal: the run's record as a run that followed the task to its
  // end has it (ids, status, ok or the failure).
  RunOutput Record;
};

// Following, from an earlier run, a task whose plan a person must approve:
// its ids and goal, and the run's time left.
struct ResumeApprovalRequest {
  std::string Goal;
  std::string TaskID;
  std::string HistoryID;
  std::string DeviceID;
  Duration Timeout{0};
  ProgressFunc Progress;
  ApprovePlanFunc ApprovePlan;
};

struct ResumedApproval {
  RunOutput Record;
  // The approval answered Pending: the task still waits at "confirming".
  bool Pending = false;
};

// The object behind the five commands. A plain value, never changed after
// NewService, so one Service may serve any number of operations at once.
class Service {
 public:
  StatusOutput Status(const Context& ctx) const;
  DevicesOutput Devices(const Context& ctx) const;
  RunOutput Run(const Context& ctx, RunRequest req) const;
  RunOutput Watch(const Context& ctx, WatchRequest req) const;
  RunOutput Stop(const Context& ctx, StopRequest req) const;

  // The operations behind a front end that follows tasks it did not start
  // itself. ReadTask fails with the text a client can be shown.
  Result<TaskReadOutput> ReadTask(const Context& ctx, TaskReadRequest req) const;
  [[nodiscard]] MaybeError ConfirmPlan(const Context& ctx, std::string_view taskID, const json::Value& plan) const;
  ResumedApproval ResumeApproval(const Context& ctx, ResumeApprovalRequest req) const;

  // This service with the configuration read now, once: every operation on
  // the copy uses that reading, so that one request sees one configuration
  // even when the state file changes meanwhile.
  Service withConfigReadOnce() const;
  // The reading fixed by withConfigReadOnce, or a new one.
  ConfigRead configuration() const;

  const Runtime& runtime() const { return rt; }
  const Options& options() const { return opts; }
  // ConfirmingRetryAfter when positive, else 10 seconds.
  Duration confirmingRetryAfter() const;

 private:
  Service(Runtime r, Options o) : rt(std::move(r)), opts(o) {}
  friend Service NewService(Runtime rt, Options opts);

  Runtime rt;
  Options opts;
  std::shared_ptr<const ConfigRead> fixedConfig;  // set by withConfigReadOnce
};

// Fills every absent host function with the default one and every option
// that is zero or negative with its default (ConfirmingRetryAfter is kept).
Service NewService(Runtime rt, Options opts);

// Calls progress with the event when it is present, else does nothing.
void emitProgress(const ProgressFunc& progress, const StreamEvent& event);

}  // namespace halvo
