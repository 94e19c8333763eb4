// run, watch and stop as a user runs them: the built program against the
// emulator over TLS, with the state file the emulator writes. Standard output
// is compared in full, standard error must stay empty, and the emulator's log
// shows what reached the service.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/cli_outcome.hpp"
#include "support/emulator_process.hpp"
#include "support/signalled_program.hpp"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::EmulatorOptions;
using testing::EmulatorProcess;
using testing::ProgramResult;

// Runs the built program against an emulator process configured by a JSON scenario, then compares
// its whole output and what the emulator logged. A test calls start, passes the emulator to cli,
// which builds the environment and runs the program to its end, and then checks standard output,
// endedCleanly and the emulator's log. The signal test launches the program itself, because it has
// to act while the program is still waiting. The returned pointer owns the emulator, so it must
// stay alive until the log has been read. A failed start is recorded and gives null, so callers
// assert on the pointer before using it.
std::unique_ptr<EmulatorProcess> start(const std::string& scenario) {
  auto emu = EmulatorProcess::start(EmulatorOptions{}.withStateFile().withScenario(scenario));
  if (!emu) ADD_FAILURE() << emu.error();
  return emu ? std::move(*emu) : nullptr;
}

// The environment of the program: the emulator's CA and state file, a home
// folder of its own, no proxy; `extra` entries replace those of the same name.
std::vector<std::string> environment(const EmulatorProcess& emu, const std::vector<std::string>& extra = {}) {
  // The order matters: the emulator's entries and the fixed ones go in first, so that the entries
  // in extra can replace either kind.
  std::vector<std::string> env = emu.clientEnvironment();
  env.push_back("HOME=" + emu.dir());
  for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    // The entry stays in the list with an empty value. Both spellings are needed because
    // environment names are case-sensitive.
    env.push_back(std::string(proxy) + "=");
  }
  for (const auto& e : extra) {
    // For "HALVO_STATE_FILE=" the '=' is at index 16, so the name is the 16 characters before it
    // and the value is empty. That is how a test takes the state file away.
    std::string name = e.substr(0, e.find('='));
    // The "=" in the prefix keeps a longer name that begins the same way from being erased too.
    // Erasing before the push leaves one entry per replaced name, so the program cannot pick up
    // the old value.
    std::erase_if(env, [&](const std::string& f) { return f.starts_with(name + "="); });
    env.push_back(e);
  }
  return env;
}

// Runs the program to its end with a limit of 60 seconds. The arguments are taken by value, so
// putting the program path in front leaves the caller's list alone. A launch that fails is
// recorded without ending the test, since the fatal assertions need a function returning void; the
// caller then goes on with an empty result.
ProgramResult cli(const EmulatorProcess& emu, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
  args.insert(args.begin(), HALVO_CUA_PATH);
  auto r = testing::runProgram(args, environment(emu, env), 60s);
  if (!r) ADD_FAILURE() << r.error();
  return r ? *r : ProgramResult{};
}

// What every outcome must show besides its stdout, which the tests compare in
// full: nothing on stderr, the exit status, and the token nowhere.
::testing::AssertionResult endedCleanly(const ProgramResult& r, int exitCode, std::string_view token) {
  // The first check that fails decides the message. A timeout comes first because the later checks
  // describe a program that ended, and stderr comes before the status because its text tells more
  // than an exit number.
  if (r.timedOut) return ::testing::AssertionFailure() << "did not end";
  if (!r.err.empty()) return ::testing::AssertionFailure() << "stderr: " << r.err;
  if (r.status != testing::ExitStatus::exitedWith(exitCode)) {
    return ::testing::AssertionFailure() << "exit " << r.status.code << " signal " << r.status.signal;
  }
  // The token must not be empty: find returns 0 for an empty string, and every output would then
  // count as containing it.
  if (r.out.find(token) != std::string::npos) return ::testing::AssertionFailure() << "token in stdout";
  return ::testing::AssertionSuccess();
}

// Wraps a result object as the last line of a --stream run. The argument is pasted in as it is, so
// it must be complete JSON, written exactly as the program prints it.
std::string resultLine(const std::string& result) {
  return R"({"type":"result","result":)" + result + "}\n";
}

// A history whose last entry is this JSON object, for every read.
std::string historySaying(const std::string& entry) {
  // The entry is pasted in unquoted, so it must be a valid JSON object. The repeat count is far
  // above the number of polls a run can make within its time limit.
  return R"({"http":{"responses":{"history":[{"data":{"id":"h","content":[)" + entry + R"(]},"times":100000}]}}})";
}

// The ids expected for the one task created in a new emulator. The text has no braces and no comma
// at either end, so it can stand anywhere inside an object and the surrounding literal supplies
// the commas.
const std::string kTask = R"("taskId":"task-1","historyId":"history-1","deviceId":"emulator-device-1")";

// Failures found before any waiting, one per row of the commands' failure
// tables that a scenario can produce.
TEST(CommandsE2E, FailuresBeforeTheWait) {
  // The member out holds only the inner result object, because the loop adds the line around it.
  // The entries in env go through environment and replace the defaults of the same name.
  struct Case {
    std::string name;
    std::string scenario;
    std::vector<std::string> args;
    std::vector<std::string> env;
    std::string out;
    // Last and defaulted, so that failing rows can leave it out; the rows for a task that has
    // already ended give 0.
    int exitCode = 1;
  };
  // Used by a run row and a stop row, which must both fail at the credentials check before doing
  // anything else. It gives no message, so the error carries the text "request failed", unlike the
  // task creation row with its own "busy".
  const std::string users401 = R"({"http":{"responses":{"users":[{"status":401}]}}})";
  // In a raw string the backslashes are real characters of the expected output: the response is
  // JSON quoted inside the JSON string "error". The text stops before that string's closing quote,
  // which the rows add.
  const std::string requestFailed = R"({\"message\":\"request failed\",\"data\":null})";
  const std::string unauthorized = R"({\"message\":\"unauthorized: missing or invalid bearer token\",\"data\":null,)"
                                   R"(\"error\":\"unauthorized: missing or invalid bearer token\"})";
  // Each result names only what was known when the command failed: deviceId appears once a device
  // has been chosen, and historyId or taskId once the service has returned it. Several rows also
  // pin trimming: " g " is reported as "g", " h-9 " as "h-9", and a task id of " " counts as
  // empty. Ids are compared with case, so "T-1" does not match "t-1", while the status " Completed
  // " is reported as "completed".
  const std::vector<Case> cases = {
      {"run: credentials refused",
       users401,
       {"run", "--goal", " g "},
       {},
       R"({"ok":false,"goal":"g","error":"halvo auth check failed: request /api/v1/auth/users failed: )" +
           requestFailed + R"("})"},
      {"run: no token",
       "",
       {"run", "--goal", "g"},
       {"HALVO_STATE_FILE="},
       R"({"ok":false,"goal":"g","error":"no Halvo token available from env or local state"})"},
      {"run: mode outside the list",
       "",
       {"run", "--goal", "g", "--mode", "turbo"},
       {},
       R"({"ok":false,"goal":"g","error":"mode must be one of: quick, execute, process, ultra"})"},
      {"run: no device online",
       R"({"devices":[{"code":"a","online":false}]})",
       {"run", "--goal", "g"},
       {},
       R"({"ok":false,"goal":"g","error":"no online device"})"},
      {"run: requested device unknown",
       "",
       {"run", "--goal", "g", "--device-id", "zz"},
       {},
       R"({"ok":false,"goal":"g","error":"requested device not found: zz"})"},
      {"run: task creation fails",
       R"({"http":{"responses":{"tasks_meta":[{"status":500,"message":"busy"}]}}})",
       {"run", "--goal", "g"},
       {},
       R"({"ok":false,"goal":"g","deviceId":"emulator-device-1","error":"create halvo task failed: )"
       R"(request /api/v1/tasks/meta failed: {\"message\":\"busy\",\"data\":null}"})"},
      {"run: no task id",
       R"({"http":{"responses":{"tasks_meta":[{"data":{"id":" ","chat_history_id":" h-9 "}}]}}})",
       {"run", "--goal", "g"},
       {},
       R"({"ok":false,"goal":"g","historyId":"h-9","deviceId":"emulator-device-1",)"
       R"("error":"create halvo task returned empty task id"})"},
      {"run: no history id",
       R"({"http":{"responses":{"tasks_meta":[{"data":{"id":"t-9"}}]}}})",
       {"run", "--goal", "g"},
       {},
       R"({"ok":false,"goal":"g","taskId":"t-9","deviceId":"emulator-device-1",)"
       R"("error":"create halvo task returned empty history id"})"},
      {"watch: token refused",
       "",
       {"watch", "--history-id", "h"},
       {"HALVO_TOKEN=not-the-token"},
       R"({"ok":false,"historyId":"h","error":"get halvo history failed: request /api/v1/history/h failed: )" +
           unauthorized + R"("})"},
      {"watch: no token",
       "",
       {"watch", "--history-id", "h"},
       {"HALVO_STATE_FILE="},
       R"({"ok":false,"historyId":"h","error":"no Halvo token available from env or local state"})"},
      {"stop: only a task id",
       "",
       {"stop", "--task-id", " t "},
       {},
       R"({"ok":false,"taskId":"t","error":"history id is required"})"},
      {"stop: credentials refused",
       users401,
       {"stop", "--history-id", "h", "--task-id", "t"},
       {},
       R"({"ok":false,"taskId":"t","historyId":"h","error":"halvo auth check failed: )"
       R"(request /api/v1/auth/users failed: )" +
           requestFailed + R"("})"},
      {"stop: history unknown",
       "",
       {"stop", "--history-id", "nope"},
       {},
       R"({"ok":false,"historyId":"nope","error":"get halvo history failed: request /api/v1/history/nope failed: )"
       R"({\"message\":\"history not found\",\"data\":null,\"error\":\"history not found\"}"})"},
      {"stop: history without a task id",
       historySaying(R"({"status":"running"})"),
       {"stop", "--history-id", "h"},
       {},
       R"({"ok":false,"historyId":"h","error":"history does not contain a task id"})"},
      {"stop: task id differs in case",
       historySaying(R"({"id":"t-1","status":"running"})"),
       {"stop", "--history-id", "h", "--task-id", "T-1"},
       {},
       R"({"ok":false,"taskId":"T-1","historyId":"h","error":"task id does not match history: T-1"})"},
      {"stop: already completed",
       historySaying(R"({"id":"t-1","status":" Completed "})"),
       {"stop", "--history-id", "h"},
       {},
       R"({"ok":true,"taskId":"t-1","historyId":"h","status":"completed",)"
       R"("warning":"task already reached terminal status: completed"})",
       0},
      {"stop: already stopped",
       historySaying(R"({"id":"t-1","status":"stopped"})"),
       {"stop", "--history-id", "h", "--task-id", "t-1"},
       {},
       R"({"ok":true,"taskId":"t-1","historyId":"h","status":"stopped"})",
       0},
      {"stop: the service answers ERROR",
       historySaying(R"({"id":"t-1","status":"running"})"),
       {"stop", "--history-id", "h"},
       {},
       R"({"ok":false,"taskId":"t-1","historyId":"h","status":"running","lastStatus":"running",)"
       R"("error":"task not found: t-1"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new emulator for each row keeps its scripted answers and its message log apart from those
    // of the other rows.
    auto emu = start(c.scenario);
    ASSERT_TRUE(emu);
    std::vector<std::string> args = c.args;
    // With --stream the result is a single line. These commands end before any event is printed,
    // so that line is the entire output.
    args.push_back("--stream");
    ProgramResult r = cli(*emu, args, c.env);
    EXPECT_EQ(r.out, resultLine(c.out));
    EXPECT_TRUE(endedCleanly(r, c.exitCode, emu->token()));
    auto stops = emu->receivedMessages("STOP_TASK");
    // The row's name selects this check, so a row for a task that has already ended must keep the
    // prefix "stop: already" to be covered by it.
    if (c.name.starts_with("stop: already")) {
      EXPECT_TRUE(stops.empty()) << "a task that has ended gets no stop message";
    }
  }
}

// A whole task in the default mode: planned, confirmed, running, completed.
// Statuses are a second apart, so the first poll sees "confirming" and the
// next one, three seconds later, "completed".
TEST(CommandsE2E, RunUltraStreamsTheWholeTask) {
  // The characters <, > and & are there on purpose: the program prints them unchanged on standard
  // output but escapes them in the message it sends.
  auto emu = start(R"({"task":{"step_ms":1000,"plan":[{"step":1,"action":"open <calc> & add"}]}})");
  ASSERT_TRUE(emu);
  ProgramResult r = cli(*emu, {"run", "--goal", "open the calculator", "--stream"});
  // The keys inside a payload come out in alphabetical order, so "action" stands before "step"
  // although the scenario gives them the other way round. The program's own fields, such as ok,
  // goal and taskId, keep a fixed order instead.
  const std::string plan = R"("plan":[{"action":"open <calc> & add","step":1}],"task_id":"task-1")";
  // The ws_status and plan_update lines come from the task channel, the history_status lines from
  // polling. No line says "running": with steps of one second that status begins and ends within
  // the three seconds between two polls. A longer step_ms could make it show up and break the
  // comparison.
  EXPECT_EQ(
      r.out,
      R"({"type":"task_created","goal":"open the calculator",)" + kTask + "}\n" +
          R"({"type":"ws_status","taskId":"task-1","status":"planning","payload":{"status":"planning","task_id":"task-1"}})"
          "\n" +
          R"({"type":"plan_update","taskId":"task-1","payload":{)" + plan + "}}\n" +
          R"({"type":"ws_status","taskId":"task-1","status":"confirming","payload":{"status":"confirming","task_id":"task-1"}})"
          "\n" +
          R"({"type":"history_status",)" + kTask + R"(,"status":"confirming"})" + "\n" +
          R"({"type":"history_status",)" + kTask + R"(,"status":"completed"})" + "\n" +
          resultLine(R"({"ok":true,"goal":"open the calculator",)" + kTask +
                     R"(,"status":"completed","planUpdate":{"message_id":"emu-2","payload":{)" + plan +
                     R"(},"type":"TASK_PLAN_UPDATE"}})"));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, testing::ExitStatus::exitedWith(0));
  auto creates = emu->readLog("http_request");
  ASSERT_TRUE(creates);
  // Without this flag the loop would also pass if no task had been created, since it skips
  // requests to other targets.
  bool created = false;
  for (const auto& l : *creates) {
    if (l.at("target").as_string() != "/api/v1/tasks/meta") continue;
    created = true;
    // The body is compared as a whole string, so an added field or a different key order fails as
    // well.
    EXPECT_EQ(l.at("body").as_string(), R"({"command":"open the calculator","device_id":"emulator-device-1",)"
                                        R"("enable_plan":true,"mode":"ultra","source":"web"})");
  }
  EXPECT_TRUE(created);
  auto confirms = emu->receivedMessages("CONFIRM_PLAN", 1);
  // Fatal, because the next check indexes the first element. In each pair, first tells the
  // connections apart and second is the text of the message.
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_NE(confirms[0].second.find(R"("user_plan":[{"action":"open \u003ccalc\u003e \u0026 add","step":1}])"),
            std::string::npos)
      << confirms[0].second;
}

// "quick" is sent as "execute" without planning; PLAN_TASK still goes out.
TEST(CommandsE2E, RunQuickPrintsOneIndentedDocument) {
  auto emu = start(R"({"task":{"step_ms":1000}})");
  ASSERT_TRUE(emu);
  // The spaces and the capital in " Quick " show that the mode is normalised before it is checked.
  // Without --stream no event lines are printed, only the final document.
  ProgramResult r = cli(*emu, {"run", "--goal", "g", "--mode", " Quick "});
  // There is no planUpdate here, because no plan was requested and none arrived.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"ok\": true,\n"
            "  \"goal\": \"g\",\n"
            "  \"taskId\": \"task-1\",\n"
            "  \"historyId\": \"history-1\",\n"
            "  \"deviceId\": \"emulator-device-1\",\n"
            "  \"status\": \"completed\"\n"
            "}\n");
  EXPECT_TRUE(endedCleanly(r, 0, emu->token()));
  EXPECT_EQ(emu->receivedMessages("PLAN_TASK", 1).size(), 1u);
  EXPECT_TRUE(emu->receivedMessages("CONFIRM_PLAN").empty());
  auto requests = emu->readLog("http_request");
  ASSERT_TRUE(requests);
  for (const auto& l : *requests) {
    if (l.at("target").as_string() == "/api/v1/tasks/meta") {
      EXPECT_EQ(
          l.at("body").as_string(),
          R"({"command":"g","device_id":"emulator-device-1","enable_plan":false,"mode":"execute","source":"web"})");
    }
  }
}

// A task that fails is a failed run; a task channel that refuses the
// connection only gives a warning, and the run still follows the history.
TEST(CommandsE2E, RunEndingBadlyAndRunWithoutTaskChannel) {
  // "process" plans without a confirmation from us: the service confirms.
  auto emu = start(R"({"task":{"step_ms":600,"auto_confirm_ms":0,"final_status":"failed"}})");
  ASSERT_TRUE(emu);
  // The first poll sees "planning"; the remaining steps of 600 ms pass before the next one, which
  // finds "failed". A failed task gives both status and lastStatus, and exit status 1.
  ProgramResult r = cli(*emu, {"run", "--goal", "g", "--mode", "process", "--stream"});
  EXPECT_EQ(r.out,
            R"({"type":"task_created","goal":"g",)" + kTask + "}\n" + R"({"type":"history_status",)" + kTask +
                R"(,"status":"planning"})" + "\n" + R"({"type":"history_status",)" + kTask + R"(,"status":"failed"})" +
                "\n" +
                resultLine(R"({"ok":false,"goal":"g",)" + kTask +
                           R"(,"status":"failed","lastStatus":"failed","error":"task ended with status: failed"})"));
  EXPECT_TRUE(endedCleanly(r, 1, emu->token()));

  // The task starts by itself; the channel is refused once.
  auto refused = start(R"({"task":{"step_ms":500,"auto_start_ms":0},"ws":{"upgrade":[{"status":503}]}})");
  ASSERT_TRUE(refused);
  // The task has to start by itself in this scenario: with the channel refused, no PLAN_TASK can
  // reach the service to start it.
  r = cli(*refused, {"run", "--goal", "g", "--mode", "execute"});
  // The output is parsed here instead of compared as text, because only the start of the warning
  // is pinned and the connection error behind it is left open.
  auto doc = testing::oneJsonObject(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(doc->at("ok"), true);
  EXPECT_EQ(doc->at("status"), "completed");
  std::string warning(doc->at("warning").as_string());
  EXPECT_TRUE(warning.starts_with("connect halvo websocket failed: ")) << warning;
  EXPECT_TRUE(endedCleanly(r, 0, refused->token()));
}

// The history stays at "confirming" until CONFIRM_PLAN arrives a second time:
// ten seconds after the first "confirming" poll the run sends it again on a
// fresh connection, with a warning on the stream.
TEST(CommandsE2E, RunResendsConfirmPlanWhenTheHistoryStallsAtConfirming) {
  auto emu = start(R"({"task":{"confirms_needed":2}})");
  ASSERT_TRUE(emu);
  ProgramResult r = cli(*emu, {"run", "--goal", "g", "--stream"});
  std::vector<std::string> lines;
  // Collects the lines without their newlines: "a\nb\n" gives "a" and "b". Text after the last
  // newline would be dropped, and empty output gives no lines.
  for (std::size_t pos = 0, nl; (nl = r.out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    lines.push_back(r.out.substr(pos, nl - pos));
  }
  // Guards the accesses to the last two lines below, which would be out of range on a shorter
  // output.
  ASSERT_GE(lines.size(), 3u) << r.out;
  const std::string stuck =
      R"({"type":"warning",)" + kTask +
      R"(,"message":"history stuck at confirming, reconnecting websocket and resending CONFIRM_PLAN"})";
  // Exactly one, because the second confirmation is enough for this scenario and the run must not
  // go on resending after it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), stuck), 1) << r.out;
  EXPECT_EQ(lines[lines.size() - 2], R"({"type":"history_status",)" + kTask + R"(,"status":"completed"})");
  // Compared only up to planUpdate, whose content is left open here.
  EXPECT_TRUE(lines.back().starts_with(R"({"type":"result","result":{"ok":true,"goal":"g",)" + kTask +
                                       R"(,"status":"completed","planUpdate":)"))
      << lines.back();
  EXPECT_EQ(r.status, testing::ExitStatus::exitedWith(0));
  EXPECT_EQ(r.err, "");
  auto confirms = emu->receivedMessages("CONFIRM_PLAN", 2);
  ASSERT_EQ(confirms.size(), 2u);
  EXPECT_NE(confirms[0].first, confirms[1].first) << "the resend comes on a connection of its own";
  // The comparison starts at "payload", so whatever precedes it may differ between the two
  // messages. If a message had no payload, find would give npos and substr would throw, which also
  // fails the test.
  EXPECT_EQ(confirms[0].second.substr(confirms[0].second.find("\"payload\"")),
            confirms[1].second.substr(confirms[1].second.find("\"payload\"")))
      << "the same task and plan";
}

// The first half takes two scripted answers, one for each poll; the second half gets a final
// status on its first poll and therefore ends at once.
TEST(CommandsE2E, WatchFollowsAHistoryToItsEnd) {
  auto emu = start(R"({"http":{"responses":{"history":[
      {"data":{"id":"h","content":[{"id":"t","status":"running"}]}},
      {"data":{"id":"h","content":[{"id":"t","status":"success"}]}}]}}})");
  ASSERT_TRUE(emu);
  ProgramResult r = cli(*emu, {"watch", "--history-id", " h ", "--stream"});
  // The id " h " is trimmed for both the request and the output. The status "success" ends the
  // watch as a good result and is reported under that word, not turned into "completed". The task
  // id in the history is not printed.
  EXPECT_EQ(r.out, R"({"type":"history_status","historyId":"h","status":"running"})"
                   "\n"
                   R"({"type":"history_status","historyId":"h","status":"success"})"
                   "\n" +
                       resultLine(R"({"ok":true,"historyId":"h","status":"success"})"));
  EXPECT_TRUE(endedCleanly(r, 0, emu->token()));

  auto failed = start(historySaying(R"({"id":"t","status":"failed"})"));
  ASSERT_TRUE(failed);
  r = cli(*failed, {"watch", "--history-id", "h"});
  EXPECT_EQ(r.out,
            "{\n"
            "  \"ok\": false,\n"
            "  \"historyId\": \"h\",\n"
            "  \"status\": \"failed\",\n"
            "  \"lastStatus\": \"failed\",\n"
            "  \"error\": \"task ended with status: failed\"\n"
            "}\n");
  EXPECT_TRUE(endedCleanly(r, 1, failed->token()));
}

// A stop while a run follows the same task. The service either stops it
// (success for stop, the task's failure for the run) or ends it otherwise
// first (still a success for stop, with a warning).
TEST(CommandsE2E, StopEndsARunningTask) {
  // One scenario seen from two programs: stopStatus is the status the service gives the task when
  // the stop arrives, stopOut is the result of the stop command, and runResult is that of the run.
  struct Case {
    std::string stopStatus;
    std::string stopOut;
    std::string runResult;
  };
  const std::vector<Case> cases = {
      {"stopped", R"({"ok":true,"taskId":"task-1","historyId":"history-1","status":"stopped"})",
       R"({"ok":false,"goal":"g",)" + kTask +
           R"(,"status":"stopped","lastStatus":"stopped","error":"task ended with status: stopped"})"},
      {"completed",
       R"({"ok":true,"taskId":"task-1","historyId":"history-1","status":"completed",)"
       R"("warning":"task reached terminal status before stop request took effect: completed"})",
       R"({"ok":true,"goal":"g",)" + kTask + R"(,"status":"completed"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopStatus);
    // Steps of a minute hold the task at "planning", so it is the stop message that brings it to
    // its end.
    auto emu = start(R"({"task":{"step_ms":60000,"stop_status":")" + c.stopStatus + R"("}})");
    ASSERT_TRUE(emu);
    // cli blocks until the program ends, so the run needs a thread of its own while this one sends
    // the stop. The lambda refers to emu and c; both outlive it, because the future is destroyed
    // before them and its destructor waits for the thread.
    auto running = std::async(std::launch::async, [&] {
      return cli(*emu, {"run", "--goal", "g", "--mode", "quick", "--stream"});
    });
    // The stop names history-1 and task-1, which exist only after the run has created its task, so
    // it must not be sent before the log shows that the task is planning.
    emu->waitForLog([](const EmulatorProcess::LogLines& lines) {
      return std::any_of(lines.begin(), lines.end(), [](const auto& l) {
        return l.at("event").as_string() == "task_status" && l.at("status").as_string() == "planning";
      });
    });
    ProgramResult stop = cli(*emu, {"stop", "--history-id", "history-1", "--task-id", "task-1", "--stream"});
    // Written out without kTask, because the stop command does not report a device id.
    EXPECT_EQ(stop.out, R"({"type":"history_status","taskId":"task-1","historyId":"history-1","status":")" +
                            c.stopStatus + "\"}\n" + resultLine(c.stopOut));
    EXPECT_TRUE(endedCleanly(stop, 0, emu->token()));
    EXPECT_EQ(emu->receivedMessages("STOP_TASK", 1).size(), 1u);

    // Waits for the run to notice the new status through its own polling and end.
    ProgramResult run = running.get();
    EXPECT_EQ(run.out, R"({"type":"task_created","goal":"g",)" + kTask + "}\n" + R"({"type":"history_status",)" +
                           kTask + R"(,"status":"planning"})" + "\n" + R"({"type":"history_status",)" + kTask +
                           R"(,"status":")" + c.stopStatus + "\"}\n" + resultLine(c.runResult));
    // The two programs can differ here: the stop exits with 0 in both cases, the run only when its
    // task completed.
    EXPECT_TRUE(endedCleanly(run, c.stopStatus == "completed" ? 0 : 1, emu->token()));
  }
}

// SIGINT, SIGTERM or SIGHUP (a closed terminal) in a phase that waits: the
// one result, with the cancellation's own text, exit status 1, nothing on
// stderr. Started with SIGHUP ignored, as nohup starts it, the program keeps
// ignoring it and waits on until its own time limit.
TEST(CommandsE2E, InterruptInEachWaitingPhase) {
  // Every row expects exit status 1, so there is no member for it. The member out is the complete
  // standard output, in stream or indented form depending on the arguments.
  struct Case {
    std::string name;
    std::string scenario;
    std::vector<std::string> args;
    int sig;
    std::string out;
    // Whether the program has reached the wait the signal is meant for.
    std::function<bool(const EmulatorProcess&)> waiting;
    std::string wrapper = {};  // a program that starts halvo-cua, looked up on PATH
  };
  // The second history request of a poll loop: the first one's answer has
  // been taken, so the result knows the task's status.
  auto polling = [](const EmulatorProcess& e) { return e.requestsTo("/api/v1/history/") >= 2; };
  // Shared by the SIGTERM and SIGHUP rows, since the result does not depend on which signal
  // arrived.
  const std::string runPolled =
      "{\n  \"ok\": false,\n  \"goal\": \"g\",\n  \"taskId\": \"task-1\",\n  \"historyId\": \"history-1\",\n"
      "  \"deviceId\": \"emulator-device-1\",\n  \"status\": \"planning\",\n  \"lastStatus\": \"planning\",\n"
      "  \"error\": \"context canceled\"\n}\n";
  // The scenarios hold the program in one wait by delaying the next step for a minute. The run
  // interrupted while planning has not polled yet, so its result has no status, and the
  // cancellation also appears as a warning. The polling rows report the last status seen. The
  // nohup row settles for one history request, because waiting for a second could outlast its
  // limit of 2 seconds.
  const std::vector<Case> cases = {
      {"run while planning",
       R"({"ws":{"script":[{"on":"plan_task","actions":[{"delay_ms":60000}]}]}})",
       {"run", "--goal", "g", "--stream"},
       SIGINT,
       R"({"type":"task_created","goal":"g",)" + kTask + "}\n" + R"({"type":"warning","goal":"g",)" + kTask +
           R"(,"message":"context canceled"})" + "\n" +
           resultLine(R"({"ok":false,"goal":"g",)" + kTask +
                      R"(,"warning":"context canceled","error":"context canceled"})"),
       [](const EmulatorProcess& e) { return !e.receivedMessages("PLAN_TASK").empty(); }},
      {"run while polling",
       R"({"task":{"step_ms":60000}})",
       {"run", "--goal", "g", "--mode", "quick"},
       SIGTERM,
       runPolled,
       polling},
      {"run while polling, its terminal closed",
       R"({"task":{"step_ms":60000}})",
       {"run", "--goal", "g", "--mode", "quick"},
       SIGHUP,
       runPolled,
       polling},
      {"watch while polling",
       historySaying(R"({"id":"t","status":"running"})"),
       {"watch", "--history-id", "h"},
       SIGTERM,
       "{\n  \"ok\": false,\n  \"historyId\": \"h\",\n  \"status\": \"running\",\n  \"lastStatus\": \"running\",\n"
       "  \"error\": \"context canceled\"\n}\n",
       polling},
      {"watch under nohup while polling",
       historySaying(R"({"id":"t","status":"running"})"),
       {"watch", "--history-id", "h", "--timeout", "2s"},
       SIGHUP,
       "{\n  \"ok\": false,\n  \"historyId\": \"h\",\n  \"status\": \"running\",\n  \"lastStatus\": \"running\",\n"
       "  \"timedOut\": true,\n  \"error\": \"timeout waiting for terminal history status\"\n}\n",
       [](const EmulatorProcess& e) { return e.requestsTo("/api/v1/history/") >= 1; },
       "nohup"},
      // No ACK, and the task's "stopped" status is held back.
      {"stop while waiting for the acknowledgement",
       R"({"task":{"step_ms":60000},"ws":{"ack_types":[],"script":[{"on":"stop_task","actions":[{"delay_ms":60000}]}]}})",
       {"stop", "--history-id", "history-1"},
       SIGINT,
       "{\n  \"ok\": false,\n  \"taskId\": \"task-1\",\n  \"historyId\": \"history-1\",\n  \"status\": \"queued\",\n"
       "  \"lastStatus\": \"queued\",\n  \"error\": \"context canceled\"\n}\n",
       [](const EmulatorProcess& e) { return !e.receivedMessages("STOP_TASK").empty(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto emu = start(c.scenario);
    ASSERT_TRUE(emu);
    // The stop command needs an existing task. No run is part of this case, so the task is created
    // directly and becomes history-1 in the new emulator.
    if (c.args[0] == "stop") {
      auto task = emu->createTaskWithCurl();
      ASSERT_TRUE(task) << task.error();
    }
    std::vector<std::string> argv = c.args;
    // The program path goes in first and the wrapper in front of it, giving for example nohup,
    // halvo-cua, watch. Since nohup replaces itself with the program it starts, the signal still
    // reaches halvo-cua.
    argv.insert(argv.begin(), HALVO_CUA_PATH);
    if (!c.wrapper.empty()) {
      auto wrapper = testing::findProgram(c.wrapper);
      ASSERT_TRUE(wrapper) << c.wrapper << " is not installed";
      argv.insert(argv.begin(), *wrapper);
    }
    // The predicate reads the emulator's log to decide when the signal is due, which ties it to
    // the phase reached and not to a guessed delay.
    auto run =
        testing::runProgramWithSignal(argv, environment(*emu), 100ms, c.sig, 60s, [&] { return c.waiting(*emu); });
    ASSERT_TRUE(run) << run.error();
    // If the program ended before reaching its wait, no signal was sent and the output would say
    // nothing about an interruption, so the test stops here and shows what was printed.
    ASSERT_TRUE(run->signalSent) << run->result.out;
    EXPECT_EQ(run->result.out, c.out);
    EXPECT_TRUE(endedCleanly(run->result, 1, emu->token()));
    // The waits it interrupted last a minute or more.
    EXPECT_LT(run->exitAfterSignal, 10s);
  }
}

}  // namespace
}  // namespace halvo
