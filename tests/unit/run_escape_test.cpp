// What a run's record says when its body throws: the fields found so far,
// not ok, the failure as the error, and nothing that says otherwise.

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>

#include "halvo/service/run.hpp"

namespace halvo {
namespace {

// A wait that timed out and then ran out of memory writing its own text (as
// under an address-space limit) is an out-of-memory failure, not a timeout:
// "timedOut" goes only with the timeout's text.
TEST(RunEscape, AnEscapeKeepsTheIdsAndIsNoTimeout) {
  RunOutput out;
  keepingFieldsOnEscape(out, [&] {
    out.TaskID = "task-1";
    out.HistoryID = "history-1";
    out.TimedOut = true;
    throw std::bad_alloc();
  });
  EXPECT_FALSE(out.OK);
  EXPECT_FALSE(out.TimedOut);
  EXPECT_EQ(out.Error, "out of memory");
  EXPECT_EQ(out.TaskID, "task-1");
  EXPECT_EQ(out.HistoryID, "history-1");
}

}  // namespace
}  // namespace halvo
