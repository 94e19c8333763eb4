// What a run's record says when its body throws: the fields found so far,
// not ok, the failure as the error, and nothing that says otherwise.

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvo/output.hpp"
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

// Standard output whose first write runs out of memory, as writing a large
// plan update can under an address-space limit.
class FirstWriteOutOfMemory final : public Output {
 public:
  void write(std::string_view data) override {
    if (!failed_) {
      failed_ = true;
      throw std::bad_alloc();
    }
    written.emplace_back(data);
  }
  std::vector<std::string> written;

 private:
  bool failed_ = false;
};

// A run that timed out and then could not write its result for memory ends
// as an out-of-memory failure with its ids, in both forms, and no timeout.
TEST(RunEscape, AResultThatCannotBeWrittenKeepsTheIdsAndIsNoTimeout) {
  for (bool stream : {false, true}) {
    SCOPED_TRACE(stream ? "stream" : "document");
    RunOutput r;
    r.Goal = "g";
    r.TaskID = "task-1";
    r.HistoryID = "history-1";
    r.PlanUpdate = json::Object{{"plan", "p"}};
    r.TimedOut = true;
    r.Error = "timeout waiting for terminal history status";
    FirstWriteOutOfMemory out;
    writeRunResult(out, r, stream);
    ASSERT_EQ(out.written.size(), 1u);
    const std::string expected =
        stream ? "{\"type\":\"result\",\"result\":{\"ok\":false,\"goal\":\"g\",\"taskId\":\"task-1\","
                 "\"historyId\":\"history-1\",\"error\":\"out of memory\"}}\n"
               : "{\n  \"ok\": false,\n  \"goal\": \"g\",\n  \"taskId\": \"task-1\",\n  \"historyId\": "
                 "\"history-1\",\n  \"error\": \"out of memory\"\n}\n";
    EXPECT_EQ(out.written[0], expected);
  }
}

}  // namespace
}  // namespace halvo
