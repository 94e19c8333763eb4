// A service that quotes the access token back: in a history status (which
// the program lower-cases), in a plan in any letter case, as a key, in a
// status update. Whatever the command and the form of its output (one
// indented document, NDJSON progress lines, the closing result line), the
// token never reaches stdout; "***" stands where it was.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "support/cli_outcome.hpp"
#include "support/emulator_process.hpp"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::EmulatorOptions;
using testing::EmulatorProcess;
using testing::ProgramResult;

// The mixed case is needed: upper() and lower() each turn it into a different string, so a mask
// that compares exact bytes would miss them. It holds no character that JSON escapes, so it can be
// spliced into the scenarios as it is. kRunScenario also spells it by hand in two further letter
// cases, so a new token means editing those too.
const std::string kToken = "Echo-Token-5f3a9c";

// Digits and hyphens pass through unchanged: "Echo-Token-5f3a9c" becomes "ECHO-TOKEN-5F3A9C". The
// unsigned char parameter matters because std::toupper is undefined for negative values other than
// EOF.
std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
  return s;
}
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The plan carries the token in three letter cases, once as a key; the
// status update on PLAN_TASK in a fourth; the task fails with it.
const std::string kRunScenario = R"({"task":{"final_status":"Failed: )" + upper(kToken) + R"(",
  "plan":[{"step":1,"action":"type )" +
                                 kToken + R"( now"},{")" + lower(kToken) + R"(":"eCHO-tOKEN-5F3A9C"}]},
  "ws":{"script":[{"on":"plan_task","actions":[{"send":{"type":"TASK_STATUS_UPDATE",
    "payload":{"task_id":"${task_id}","status":"planning for echo-TOKEN-5f3a9c"}}}]}]}})";

// The status goes between the quotes unescaped, so it must not contain a quote or backslash. The
// entry carries no task id, which is why the expected watch lines have a historyId but no taskId.
std::string historySaying(const std::string& status) {
  return R"({"http":{"responses":{"history":[{"data":{"id":"h","content":[{"id":"t","status":")" + status +
         R"("}]},"times":100000}]}}})";
}

// The rows fill this by position, so a new or moved field shifts the values in all of them. args
// starts with the command name, which the loop also reads to decide on setup.
struct Case {
  std::string name;
  std::string scenario;
  std::vector<std::string> args;
  bool tokenFromEnvironment = false;  // HALVO_TOKEN with a bearer prefix, no state file
  // The stop rows pass 0, because there the terminal status is reported as a warning rather than
  // an error.
  int exitCode = 1;
  // Texts that must be in stdout: where the token was.
  std::vector<std::string> masked;
};

TEST(EchoedTokenE2E, NeverReachesStdoutInAnyCommandOrForm) {
  // Compact spelling, as --stream prints it. The one-document rows have a space after each colon
  // and so write their texts out. The scenario's "Failed: ECHO-TOKEN-5F3A9C" arrives here as
  // "failed: ***".
  const std::string failedStatus = R"("status":"failed: ***","lastStatus":"failed: ***")";
  const std::string failedError = R"("error":"task ended with status: failed: ***")";
  // The masked texts are matched byte for byte, including key order: the plan step is sent as
  // step, action but expected as action, step.
  const std::vector<Case> cases = {
      {"run, NDJSON",
       kRunScenario,
       {"run", "--goal", "g", "--stream"},
       false,
       1,
       {R"({"type":"ws_status","taskId":"task-1","status":"planning for ***","payload":{"status":"planning for ***",)",
        R"("plan":[{"action":"type *** now","step":1},{"***":"***"}])",
        R"({"type":"history_status","taskId":"task-1","historyId":"history-1","deviceId":"emulator-device-1",)"
        R"("status":"failed: ***"})",
        failedStatus, failedError, R"("planUpdate":{"message_id":)"}},
      {"run, one document",
       kRunScenario,
       {"run", "--goal", "g"},
       false,
       1,
       {"\"status\": \"failed: ***\"", "\"lastStatus\": \"failed: ***\"",
        "\"error\": \"task ended with status: failed: ***\"", "\"action\": \"type *** now\"", "\"***\": \"***\""}},
      {"run, token from the environment",
       kRunScenario,
       {"run", "--goal", "g", "--stream"},
       true,
       1,
       {R"("plan":[{"action":"type *** now","step":1},{"***":"***"}])", failedStatus, failedError}},
      {"watch, NDJSON",
       historySaying("failed: " + kToken),
       {"watch", "--history-id", "h", "--stream"},
       false,
       1,
       {R"({"type":"history_status","historyId":"h","status":"failed: ***"})",
        R"({"type":"result","result":{"ok":false,"historyId":"h",)" + failedStatus + "," + failedError + "}}"}},
      {"watch, one document",
       historySaying(upper(kToken) + " done"),
       {"watch", "--history-id", "h"},
       true,
       1,
       {"\"status\": \"*** done\"", "\"error\": \"task ended with status: *** done\""}},
      {"stop, NDJSON",
       R"({"task":{"step_ms":60000,"stop_status":"Stopped by )" + kToken + R"("}})",
       {"stop", "--history-id", "history-1", "--stream"},
       false,
       0,
       {R"({"type":"history_status","taskId":"task-1","historyId":"history-1","status":"stopped by ***"})",
        R"({"type":"result","result":{"ok":true,"taskId":"task-1","historyId":"history-1","status":"stopped by ***",)"
        R"("warning":"task reached terminal status before stop request took effect: stopped by ***"}})"}},
      {"stop, one document",
       R"({"task":{"step_ms":60000,"stop_status":"Stopped by )" + kToken + R"("}})",
       {"stop", "--history-id", "history-1"},
       true,
       0,
       {"\"status\": \"stopped by ***\"",
        "\"warning\": \"task reached terminal status before stop request took effect: stopped by ***\""}},
  };
  // Each row gets its own emulator, so ids such as task-1 and history-1 start afresh. A failed
  // ASSERT leaves the whole test, and the rows after it do not run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto emu = EmulatorProcess::start(EmulatorOptions{}.withStateFile().withToken(kToken).withScenario(c.scenario));
    ASSERT_TRUE(emu) << emu.error();
    // The stop rows name history-1, which exists only once a task has been created.
    if (c.args[0] == "stop") {
      auto task = (*emu)->createTaskWithCurl();
      ASSERT_TRUE(task) << task.error();
    }
    std::vector<std::string> env = (*emu)->clientEnvironment();
    env.push_back("HOME=" + (*emu)->dir());
    // Blank values keep a proxy configured on the machine from coming between the program and the
    // emulator.
    for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
      env.push_back(std::string(proxy) + "=");
    }
    if (c.tokenFromEnvironment) {
      // The old entry goes first, since a name listed twice leaves it to the reader which value
      // counts. Without the state file, the host, channel address and token must all come from the
      // variables below.
      std::erase_if(env, [](const std::string& e) { return e.starts_with("HALVO_STATE_FILE="); });
      env.push_back("HALVO_STATE_FILE=");
      env.push_back("HALVO_API_HOST=" + (*emu)->apiURL());
      env.push_back("HALVO_WS_URL=" + (*emu)->wsURL());
      // The service echoes the bare token, so masking this whole value, with its space and prefix,
      // would match nothing.
      env.push_back("HALVO_TOKEN= bearer " + kToken);
    }
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), HALVO_CUA_PATH);
    auto r = testing::runProgram(argv, env, 60s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->err, "");
    EXPECT_EQ(r->status, testing::ExitStatus::exitedWith(c.exitCode)) << r->out;
    // Both sides are lower-cased, so a leak in any letter case is found.
    EXPECT_EQ(lower(r->out).find(lower(kToken)), std::string::npos) << r->out;
    // The search above would also pass on empty output; these texts prove the value was replaced,
    // not dropped.
    for (const auto& m : c.masked) EXPECT_NE(r->out.find(m), std::string::npos) << m << "\nin:\n" << r->out;
  }
}

}  // namespace
}  // namespace halvo
