// What a process keeps of the tasks it was asked about: notes that forget
// the oldest first, and the turns that let one answer at a time go to a task.

#include "halvo/mcp/task_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace halvo::mcp {
namespace {

using namespace std::chrono_literals;

// Ids put in falling order: the note taken first sorts last. Past the bound
// it is the first note that goes, and the newest stay.
TEST(McpApprovalNotes, PastTheBoundTheOldestNoteIsForgotten) {
  ApprovalNotes notes;
  auto id = [](int i) { return "history-" + std::to_string(5000 - i); };
  for (int i = 0; i <= 1024; ++i) {
    notes.stopped(id(i), "reason " + std::to_string(i));
    notes.approved(id(i), "plan " + std::to_string(i));
  }
  EXPECT_FALSE(notes.stopReason(id(0)));
  EXPECT_FALSE(notes.approvedPlan(id(0)));
  for (int i : {1, 1023, 1024}) {
    EXPECT_EQ(notes.stopReason(id(i)), "reason " + std::to_string(i)) << i;
    ASSERT_TRUE(notes.approvedPlan(id(i))) << i;
    EXPECT_EQ(notes.approvedPlan(id(i))->planKey, "plan " + std::to_string(i));
  }
}

// One turn per task at a time: a second taker waits until the first lets
// go; another task's turn is free meanwhile; a taker whose context ends
// gets none.
TEST(McpTaskTurns, OneAnswerAtATimePerTask) {
  TaskTurns turns;
  auto first = turns.take("h-1", Context::background());
  ASSERT_TRUE(first);
  EXPECT_TRUE(turns.take("h-2", Context::background()));

  std::atomic<bool> second{false};
  std::thread waiter([&] {
    auto t = turns.take("h-1", Context::background());
    second = t.has_value();
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(second.load());  // still waiting for the first
  first.reset();
  waiter.join();
  EXPECT_TRUE(second.load());

  auto held = turns.take("h-3", Context::background());
  auto [cancelled, cancel] = withCancel(Context::background());
  std::thread late([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  EXPECT_FALSE(turns.take("h-3", cancelled));
  late.join();
  auto [expired, release] = withTimeout(Context::background(), 50ms);
  EXPECT_FALSE(turns.take("h-3", expired));
}

}  // namespace
}  // namespace halvo::mcp
