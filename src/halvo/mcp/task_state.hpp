#pragma once
// What a durable task handle stands for right now, read from the service: one
// history read per question, nothing kept between questions but the time of
// the last CONFIRM_PLAN sent again for a task stuck at "confirming".

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "halvo/base/context.hpp"
#include "halvo/mcp/handle_key.hpp"
#include "halvo/mcp/task_handle.hpp"
#include "halvo/mcp/tools.hpp"
#include "halvo/service.hpp"

namespace halvo::mcp {

// How often a client should ask: the service's own history poll interval.
inline constexpr std::int64_t kTaskPollIntervalMillis = 3000;

struct TaskView {
  enum class Status { Working, Completed, Cancelled };
  Status status = Status::Working;
  std::string statusMessage;         // the service's status ("running", "confirming", ...)
  std::optional<ToolResult> result;  // the tool's record, once completed (not when stopped)
  json::Value plan;                  // the service's plan while the task waits at "confirming"
};

// What this process knows of the plan approvals of the tasks it was asked
// about: which plan was approved and when, and why a task was stopped. Only
// a help: a process that knows nothing asks the person again, and never
// confirms what was not approved. Any thread.
class ApprovalNotes {
 public:
  struct Approved {
    std::string planKey;
    Clock::time_point at;
  };
  void approved(const std::string& historyID, std::string planKey);
  std::optional<Approved> approvedPlan(const std::string& historyID);
  void stopped(const std::string& historyID, std::string reason);
  std::optional<std::string> stopReason(const std::string& historyID);

 private:
  // By history id: when the note was taken (a serial) and what it says.
  std::mutex mu_;
  std::uint64_t serial_ = 0;
  std::map<std::string, std::pair<std::uint64_t, Approved>> approved_;
  std::map<std::string, std::pair<std::uint64_t, std::string>> reasons_;
};

// Remembers when CONFIRM_PLAN was last sent again for a task, so that a client
// polling every second does not send it every second. Any thread.
class ConfirmResends {
 public:
  // True (and noted) when the task may get CONFIRM_PLAN again now.
  bool due(const std::string& historyID, Duration every);

 private:
  std::mutex mu_;
  std::map<std::string, Clock::time_point> last_;
};

// One answer at a time per task in this process: two rounds that race with
// the same approved state (or two tasks/update with one answer) take turns,
// so that the second finds the plan confirmed and confirms nothing. Any
// thread.
class TaskTurns {
 public:
  // Holds the task's turn until it goes out of scope.
  class Turn {
   public:
    Turn(TaskTurns* owner, std::string historyID) : owner_(owner), historyID_(std::move(historyID)) {}
    Turn(Turn&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), historyID_(std::move(other.historyID_)) {}
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;
    Turn& operator=(Turn&&) = delete;
    ~Turn();

   private:
    TaskTurns* owner_;
    std::string historyID_;
  };
  // Waits for the task's turn, or for `ctx` to end (nullopt then).
  std::optional<Turn> take(const std::string& historyID, const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable free_;
  std::set<std::string> busy_;
};

// The key of every handle of the configuration's service, from the server's
// key file (handle_key.hpp) when it is already there (this never creates
// it); empty when there is none (handleKeyFor says why). Registers the
// access token as a secret on the way.
std::string handleKey(const Service& service);

// Reads the task's history once and nothing else: nullopt when the service
// shows it to the current token; an error otherwise, isNotFound when the
// service does not know it (for this account).
MaybeError findTask(const Service& service, const Context& ctx, const TaskHandle& handle);

// Reads the task's history once (Service::ReadTask). A run in mode "ultra" that has stayed at
// "confirming" since at least the service's confirm retry time after its
// creation gets its plan confirmed again, as a run that follows its task
// does. Fails with the text a client can be shown.
Result<TaskView> readTask(const Service& service, const Context& ctx, const TaskHandle& handle,
                          ConfirmResends& resends);

}  // namespace halvo::mcp
