// The watcher of open plan approvals: a task whose approval is still open at
// its deadline is stopped, one that was settled never is, and a server that
// ends stops every open one at once.

#include "halvo/mcp/approval_lapses.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "halvo/mcp/task_handle.hpp"

namespace halvo::mcp {
namespace {

using namespace std::chrono_literals;

// What the watcher asked to stop, in order.
struct Stops {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;

  ApprovalLapses::StopFunc func() {
    return [this](const Context&, const LapsingTask& t) {
      std::lock_guard lock(mu);
      ids.push_back(t.historyID);
      cv.notify_all();
    };
  }
  // Waits (at most 10 s) until at least n stops came; returns them.
  std::vector<std::string> waitFor(std::size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return ids.size() >= n; });
    return ids;
  }
};

LapsingTask task(std::string history, std::int64_t inMillis) {
  return {"task-" + history, std::move(history), "device", nowMillis() + inMillis};
}

TEST(McpApprovalLapses, AnOpenApprovalIsStoppedAtItsDeadlineAndASettledOneNever) {
  Stops stops;
  ApprovalLapses lapses(stops.func());
  lapses.watch(task("settled", 100));
  lapses.watch(task("early", 150));
  lapses.watch(task("late", 400));
  lapses.settled("settled");
  // Watching again keeps the later of the two deadlines.
  lapses.watch(task("early", -1000));
  // Each is stopped once, in the order of its deadline; the settled one's
  // deadline came first and went without a stop.
  EXPECT_EQ(stops.waitFor(2), (std::vector<std::string>{"early", "late"}));
  EXPECT_EQ(lapses.open(), 0u);
}

TEST(McpApprovalLapses, TheEndOfTheServerStopsEveryOpenApprovalAtOnce) {
  Stops stops;
  {
    ApprovalLapses lapses(stops.func());
    lapses.watch(task("a", 3600'000));
    lapses.watch(task("b", 3600'000));
    lapses.settled("b");
    lapses.stopAll(Context::background());
    EXPECT_EQ(stops.ids, std::vector<std::string>{"a"});
    EXPECT_EQ(lapses.open(), 0u);
    // What is watched after that is left to the destructor, which stops
    // nothing: only stopAll stops before the deadline.
    lapses.watch(task("c", 3600'000));
  }
  EXPECT_EQ(stops.ids, std::vector<std::string>{"a"});
}

TEST(McpApprovalLapses, AStopAllWhoseTimeIsUpStopsNoMore) {
  Stops stops;
  ApprovalLapses lapses(stops.func());
  lapses.watch(task("a", 3600'000));
  auto [ended, cancel] = withCancel(Context::background());
  cancel.cancel();
  lapses.stopAll(ended);
  EXPECT_TRUE(stops.ids.empty());
}

}  // namespace
}  // namespace halvo::mcp
