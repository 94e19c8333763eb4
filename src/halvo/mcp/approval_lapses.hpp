#pragma once
// The plan approvals this process put to a person, watched until they are
// settled: one that is still open at its deadline has lapsed, and its task is
// stopped then, whatever the host does meanwhile (a host that never comes
// back with the answer, a call the host cancelled, a server shutting down).
// Stopping is always the safe direction: a task stopped by mistake can be
// run again, a plan confirmed by mistake cannot be taken back.
//
// The stop itself is the caller's: it reads the task once more and stops it
// only while the task still waits for its plan to be confirmed, so that a
// plan approved through another process in the meantime is left alone.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "halvo/base/context.hpp"

namespace halvo::mcp {

struct LapsingTask {
  std::string taskID;
  std::string historyID;
  std::string deviceID;
  std::int64_t deadlineMillis = 0;  // since the Unix epoch
};

class ApprovalLapses {
 public:
  // Runs on the watcher's thread, or on the caller's in stopAll; must return
  // once `ctx` ends.
  using StopFunc = std::function<void(const Context& ctx, const LapsingTask& task)>;

  explicit ApprovalLapses(StopFunc stop);
  // Stops the watcher; tasks still open are left as they are (call stopAll
  // first to stop them).
  ~ApprovalLapses();
  ApprovalLapses(const ApprovalLapses&) = delete;
  ApprovalLapses& operator=(const ApprovalLapses&) = delete;

  // Watches the task until `settled` names it; at its deadline it is
  // stopped. Watching a task again moves its deadline to the later one.
  void watch(LapsingTask task);
  // The approval was answered (approved, declined) or its task stopped:
  // nothing more to do for it.
  void settled(const std::string& historyID);
  // Nobody can answer any more (the question was withdrawn with its call):
  // the task is stopped now, on the watcher's thread.
  void lapseNow(const std::string& historyID);
  // Stops every task still watched, now, within `ctx` (the server ends and
  // nobody will be left to answer them), and waits within `ctx` for a stop
  // the watcher has under way.
  void stopAll(const Context& ctx);

  // How many tasks are watched (for tests).
  std::size_t open() const;

 private:
  void run();
  std::vector<LapsingTask> takeDue(std::int64_t now);

  StopFunc stop_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::map<std::string, LapsingTask> open_;  // by history id
  std::size_t stopping_ = 0;                 // stops the watcher has under way
  std::condition_variable stopped_;
  bool ending_ = false;
  std::pair<Context, CancelHandle> scope_;  // cancelled when the watcher ends
  std::thread thread_;
};

}  // namespace halvo::mcp
