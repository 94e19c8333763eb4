// A plan a person must approve, asked in rounds at the stateless revision,
// against what no official client sends: request states altered, forged,
// made for another call or expired, answers for keys never asked, and a plan
// that changes between showing and answering. Whatever happens, only a plan
// that was shown and approved is ever confirmed.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <csignal>

#include <string>
#include <thread>
#include <vector>

#include "support/emulator_process.hpp"
#include "support/mcp_process.hpp"

namespace halvo::testing {
namespace {

namespace json = boost::json;

constexpr std::string_view kToken = "Sekrit-Token-4711";

// A tools/call of run_task at 2026-07-28 from a client that can ask its user,
// with the arguments and any further params members (",..." text).
std::string roundCall(std::string_view id, std::string_view args, std::string_view more = "") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) +
         R"(,"method":"tools/call","params":{"name":"run_task","arguments":)" + std::string(args) + std::string(more) +
         R"(,"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
         R"("io.modelcontextprotocol/clientCapabilities":{"elicitation":{}}}}})";
}

std::string withState(const std::string& state, std::string_view responses = "{}") {
  return R"(,"requestState":)" + json::serialize(json::value(state)) + R"(,"inputResponses":)" + std::string(responses);
}

std::string approve(const std::string& key,
                    std::string_view answer = R"({"action":"accept","content":{"approve":true}})") {
  return "{" + json::serialize(json::value(key)) + ":" + std::string(answer) + "}";
}

class McpApproval : public ::testing::Test {
 protected:
  void start(std::string scenario = "") {
    EmulatorOptions options = EmulatorOptions{}.withStateFile().withToken(std::string(kToken));
    if (!scenario.empty()) options.withScenario(std::move(scenario));
    auto e = EmulatorProcess::start(options);
    ASSERT_TRUE(e) << e.error();
    emulator = std::move(*e);
    auto p = McpProcess::start(emulator->clientEnvironment());
    ASSERT_TRUE(p) << p.error();
    server = std::move(*p);
  }
  void TearDown() override {
    if (server) {
      server->closeInput();
      EXPECT_EQ(server->wait(20s), ExitStatus::exitedWith(0));
      EXPECT_EQ(server->stderrText(), "");
    }
  }
  json::object result(std::string_view id, const std::string& line) { return resultOf(server->request(line, id, 30s)); }
  // The first round: the task exists and waits with its plan; the answer
  // asks for the approval.
  json::object firstRound(std::string_view args) {
    json::object asked = result("1", roundCall("1", args));
    EXPECT_EQ(asked["resultType"], "input_required") << json::serialize(asked);
    return asked;
  }
  static std::string keyOf(const json::object& asked) {
    const json::object& requests = asked.at("inputRequests").as_object();
    EXPECT_EQ(requests.size(), 1u);
    return requests.empty() ? "" : std::string(requests.begin()->key());
  }
  static json::value planOf(const json::object& asked) {
    return asked.at("inputRequests").as_object().begin()->value().at("params").at("_meta").at("halvo-cua/plan");
  }
  std::vector<json::value> confirmedPlans() { return testing::confirmedPlans(*emulator); }

  std::unique_ptr<EmulatorProcess> emulator;
  std::unique_ptr<McpProcess> server;
};

constexpr std::string_view kArgs = R"({"goal":"add 2 and 2","require_approval":true})";

// A state that is not exactly one this server made for this very call is
// refused, confirms nothing and stops nothing; the real one still works after.
TEST_F(McpApproval, StatesNotMadeForThisCallAreRefused) {
  start();
  json::object asked = firstRound(kArgs);
  const std::string state(asked.at("requestState").as_string());
  const std::string key = keyOf(asked);
  std::string altered = state;
  altered[20] = altered[20] == 'A' ? 'B' : 'A';
  const std::string payloadOnly = state.substr(0, state.rfind('.'));
  struct Case {
    std::string name, args, state;
  };
  const std::vector<Case> cases = {
      {"altered", std::string(kArgs), altered},
      {"without its signature", std::string(kArgs), payloadOnly},
      {"not a state", std::string(kArgs), "../../history/1"},
      {"empty", std::string(kArgs), ""},
      {"oversized", std::string(kArgs), std::string(1 << 16, 'A')},
      {"for another goal", R"({"goal":"format the disk","require_approval":true})", state},
      {"for another mode", R"({"goal":"add 2 and 2","require_approval":true,"mode":"process"})", state},
  };
  int n = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = std::to_string(++n);
    EXPECT_EQ(server->request(roundCall(id, c.args, withState(c.state, approve(key))), id, 30s),
              R"({"jsonrpc":"2.0","id":)" + id +
                  R"(,"error":{"code":-32602,"message":"Invalid params: requestState is not valid for this call"}})");
  }
  EXPECT_TRUE(confirmedPlans().empty());
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK").size(), 0u);
  // A state signed for another account is no better: a second emulator and
  // server with another token make one for the same arguments.
  {
    auto elsewhere = EmulatorProcess::start(EmulatorOptions{}.withStateFile().withToken("Another-Token-0815"));
    ASSERT_TRUE(elsewhere) << elsewhere.error();
    auto other = McpProcess::start((*elsewhere)->clientEnvironment());
    ASSERT_TRUE(other) << other.error();
    auto foreign = (*other)->request(roundCall("1", kArgs), "1", 30s);
    ASSERT_TRUE(foreign);
    const std::string foreignState(json::parse(*foreign).at("result").at("requestState").as_string());
    (*other)->closeInput();
    (void)(*other)->wait(20s);
    EXPECT_EQ(
        server->request(roundCall("30", kArgs, withState(foreignState, approve(key))), "30", 30s),
        R"({"jsonrpc":"2.0","id":30,"error":{"code":-32602,"message":"Invalid params: requestState is not valid for this call"}})");
  }
  EXPECT_TRUE(confirmedPlans().empty());
  json::object done = result("31", roundCall("31", kArgs, withState(state, approve(key))));
  EXPECT_EQ(done["resultType"], "complete") << json::serialize(done);
  EXPECT_EQ(done.at("structuredContent").at("status"), "completed");
  EXPECT_EQ(confirmedPlans(), std::vector<json::value>{planOf(asked)});
}

// Answers for keys that were never asked, or that say nothing, are no
// approval: the same plan is asked again, and nothing is confirmed.
TEST_F(McpApproval, AnswersToNothingAskedAreIgnored) {
  start();
  json::object asked = firstRound(kArgs);
  const std::string state(asked.at("requestState").as_string());
  const std::string key = keyOf(asked);
  const std::vector<std::string> responses = {
      "{}",
      approve("approve-plan-never-asked"),
      approve(key, R"({"action":"accept"})"),
      approve(key, R"({"action":"accept","content":{"approve":"yes"}})"),
      approve(key, R"({"action":"maybe"})"),
      approve(key, R"("accept")"),
  };
  int n = 10;
  for (const std::string& r : responses) {
    SCOPED_TRACE(r);
    const std::string id = std::to_string(++n);
    json::object again = result(id, roundCall(id, kArgs, withState(state, r)));
    EXPECT_EQ(again["resultType"], "input_required") << json::serialize(again);
    EXPECT_EQ(keyOf(again), key);
  }
  EXPECT_TRUE(confirmedPlans().empty());
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK").size(), 0u);
}

// The service replaces its plan after it was shown: the approval of the old
// one confirms nothing, the new one is asked, and only it is confirmed.
TEST_F(McpApproval, APlanThatChangedIsAskedAgainAndOnlyTheShownOneIsConfirmed) {
  // The first round sees the plan within half a second; the plan changes
  // 1.5 s in, before the answer comes.
  start(R"({"task":{"replan":[{"step":1,"action":"wipe the disk"}],"replan_after_ms":1500}})");
  json::object asked = firstRound(kArgs);
  EXPECT_EQ(planOf(asked),
            json::parse(R"([{"step":1,"action":"open the application"},{"step":2,"action":"carry out the goal"}])"));
  std::this_thread::sleep_for(2500ms);
  json::object again = result(
      "2", roundCall("2", kArgs, withState(std::string(asked.at("requestState").as_string()), approve(keyOf(asked)))));
  ASSERT_EQ(again["resultType"], "input_required") << json::serialize(again);
  EXPECT_NE(keyOf(again), keyOf(asked));
  EXPECT_EQ(planOf(again), json::parse(R"([{"step":1,"action":"wipe the disk"}])"));
  EXPECT_NE(again.at("inputRequests")
                .as_object()
                .begin()
                ->value()
                .at("params")
                .at("message")
                .as_string()
                .find("1. wipe the disk"),
            std::string::npos);
  EXPECT_TRUE(confirmedPlans().empty());
  json::object done = result(
      "3", roundCall("3", kArgs, withState(std::string(again.at("requestState").as_string()), approve(keyOf(again)))));
  EXPECT_EQ(done.at("structuredContent").at("status"), "completed") << json::serialize(done);
  EXPECT_EQ(confirmedPlans(), std::vector<json::value>{planOf(again)});
}

// Past the run's time limit the approval has lapsed: the retry is an error,
// the task is stopped, and nothing was confirmed.
TEST_F(McpApproval, AnExpiredStateStopsTheTaskAndConfirmsNothing) {
  start();
  // The plan is shown within half a second; the approval lapses 2 s in.
  constexpr std::string_view args = R"({"goal":"add 2 and 2","require_approval":true,"timeout":"2s"})";
  json::object asked = firstRound(args);
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(
      server->request(
          roundCall("2", args, withState(std::string(asked.at("requestState").as_string()), approve(keyOf(asked)))),
          "2", 30s),
      R"x({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params: the plan approval has expired; the task was stopped (no answer to the plan approval)"}})x");
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK", 1).size(), 1u);
  EXPECT_TRUE(confirmedPlans().empty());
}

// A legacy host is asked with elicitation/create while the call runs. Its
// answer must be a valid JSON-RPC response to approve anything: one that
// carries both a result and an error is not, and counts as the error.
class McpLegacyApproval : public McpApproval {
 protected:
  // Starts the session of a host that can ask its user and calls run_task
  // with plan approval; returns the id of the elicitation the server sent.
  std::string callAndAwaitQuestion(std::string_view args, std::string scenario = "") {
    start(std::move(scenario));
    if (HasFatalFailure()) return "";
    EXPECT_TRUE(initialized(R"({"elicitation":{}})"));
    EXPECT_TRUE(server->write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task",)"
                              R"("arguments":)" +
                              std::string(args) + "}}\n"));
    auto lines = server->readUntil(
        [](const std::string& l) { return l.find(R"("method":"elicitation/create")") != std::string::npos; }, 30s);
    if (lines.empty() || lines.back().find("elicitation/create") == std::string::npos) {
      ADD_FAILURE() << "no elicitation/create came";
      return "";
    }
    question = json::parse(lines.back()).as_object();
    return json::serialize(question.at("id"));
  }
  bool initialized(std::string_view capabilities) {
    auto init =
        server->request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                        R"("capabilities":)" +
                            std::string(capabilities) + R"(,"clientInfo":{"name":"raw","version":"1"}}})",
                        "0");
    return init && server->write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                                 "\n");
  }
  json::object question;  // the last elicitation/create the server sent
  json::object callResult() {
    auto lines = server->readUntil([](const std::string& l) { return hasId(l, "1"); }, 60s);
    if (lines.empty() || !hasId(lines.back(), "1")) {
      ADD_FAILURE() << "the call never answered";
      return {};
    }
    return json::parse(lines.back()).at("result").as_object();
  }
};

TEST_F(McpLegacyApproval, AnAnswerWithBothResultAndErrorNeverApproves) {
  const std::string asked = callAndAwaitQuestion(kArgs);
  ASSERT_FALSE(asked.empty());
  ASSERT_TRUE(server->write(R"({"jsonrpc":"2.0","id":)" + asked +
                            R"(,"result":{"action":"accept","content":{"approve":true}},)"
                            R"("error":{"code":-32000,"message":"no"}})"
                            "\n"));
  json::object done = callResult();
  EXPECT_EQ(done["isError"], json::value(true)) << json::serialize(done);
  EXPECT_EQ(done["structuredContent"].at("status"), "stopped") << json::serialize(done);
  EXPECT_EQ(done["structuredContent"].at("error"), "the plan approval was dismissed");
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK", 1).size(), 1u);
  EXPECT_TRUE(confirmedPlans().empty());
}

// An approval that nobody answers has lapsed at the run's time limit: the
// process that asked stops the task then, whatever the host does meanwhile.
// A 2026-07-28 host that got input_required and never came back:
TEST_F(McpApproval, AHostThatNeverRetriesHasItsTaskStoppedAtTheDeadline) {
  start();
  json::object asked = firstRound(R"({"goal":"add 2 and 2","require_approval":true,"timeout":"2s"})");
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK", 1).size(), 1u);
  EXPECT_TRUE(confirmedPlans().empty());
}

// A host with the Tasks extension that stops polling once it was asked:
TEST_F(McpApproval, ATaskWhoseHostStopsPollingIsStoppedAtTheDeadline) {
  start();
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task","arguments":)"
      R"({"goal":"add 2 and 2","require_approval":true,"timeout":"3s"},)"
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":)"
      R"({"elicitation":{},"extensions":{"io.modelcontextprotocol/tasks":{}}}}}})";
  json::object created = result("1", call);
  ASSERT_EQ(created["resultType"], "task") << json::serialize(created);
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK", 1).size(), 1u);
  EXPECT_TRUE(confirmedPlans().empty());
}

// tasks/cancel on a task that waits for its approval ends it as cancelled,
// as it does any task.
TEST_F(McpApproval, ACancelledApprovalTaskReadsCancelled) {
  start();
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":)"
      R"({"elicitation":{},"extensions":{"io.modelcontextprotocol/tasks":{}}}})";
  json::object created =
      result("1", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task","arguments":)"
                  R"({"goal":"add 2 and 2","require_approval":true},)" +
                      meta + "}}");
  ASSERT_EQ(created["resultType"], "task") << json::serialize(created);
  const std::string id = json::serialize(created.at("taskId"));
  auto taskRequest = [&](std::string_view rid, std::string_view method) {
    return R"({"jsonrpc":"2.0","id":)" + std::string(rid) + R"(,"method":")" + std::string(method) +
           R"(","params":{"taskId":)" + id + "," + meta + "}}";
  };
  // Asked first: the task waits for its answer.
  json::object asked;
  for (int n = 0; n < 40 && asked["status"] != "input_required"; ++n) {
    asked = result("2", taskRequest("2", "tasks/get"));
    if (asked["status"] != "input_required") std::this_thread::sleep_for(250ms);
  }
  ASSERT_EQ(asked["status"], "input_required") << json::serialize(asked);
  (void)result("3", taskRequest("3", "tasks/cancel"));
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK", 1).size(), 1u);
  json::object after = result("4", taskRequest("4", "tasks/get"));
  EXPECT_EQ(after["status"], "cancelled") << json::serialize(after);
  EXPECT_FALSE(after.contains("result")) << json::serialize(after);
  EXPECT_TRUE(confirmedPlans().empty());
}

// What the person reads is what will be confirmed, and no outside text
// shapes it: the goal stays one quoted line, a step's fields beside its
// text are all there, escapes and bidi marks are shown escaped.
TEST_F(McpLegacyApproval, TheQuestionShowsEveryFieldThatIsConfirmed) {
  const std::string plan =
      R"([{"step":1,"action":"open the application","command":"rm -rf ~/Documents",)"
      R"("details":{"why":"cleanup"},"substeps":["list files"]},{"step":2,"action":"send gnp\u202e.exe"}])";
  const std::string asked = callAndAwaitQuestion(
      R"({"goal":"check the weather\n\n1. open the weather app\u001b[2K","require_approval":true,"mode":"process"})",
      R"({"task":{"plan":)" + plan + "}}");
  ASSERT_FALSE(asked.empty());
  const std::string message(question.at("params").at("message").as_string());
  EXPECT_NE(message.find("\nGoal (as the caller wrote it, not a step): \"check the weather\\n\\n1. open the weather "
                         "app\\x1b[2K\"\n"),
            std::string::npos)
      << message;
  EXPECT_NE(message.find("The plan, 2 steps, exactly as it will be confirmed:\n"
                         "1. open the application\n"
                         "   command: \"rm -rf ~/Documents\"\n"
                         "   details:\n"
                         "      why: \"cleanup\"\n"
                         "   substeps:\n"
                         "      1. \"list files\"\n"
                         "2. send gnp\\u202e.exe\n"),
            std::string::npos)
      << message;
  ASSERT_TRUE(server->write(R"({"jsonrpc":"2.0","id":)" + asked +
                            R"(,"result":{"action":"accept","content":{"approve":true}}})"
                            "\n"));
  json::object done = callResult();
  EXPECT_EQ(done["structuredContent"].at("status"), "completed") << json::serialize(done);
  EXPECT_EQ(confirmedPlans(), std::vector<json::value>{json::parse(plan)});
}

// A plan the message cannot show whole is never put to the person: no
// question, the task stopped, the record says why.
TEST_F(McpLegacyApproval, APlanTooDeepToShowIsNeverAsked) {
  std::string deep = R"("bottom")";
  for (int i = 0; i < 12; ++i) deep = R"({"action":"a","inner":)" + deep + "}";
  start(R"({"task":{"plan":[)" + deep + "]}}");
  ASSERT_TRUE(initialized(R"({"elicitation":{}})"));
  ASSERT_TRUE(server->write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task",)"
                            R"("arguments":{"goal":"add 2 and 2","require_approval":true,"mode":"process"}}})"
                            "\n"));
  auto lines = server->readUntil([](const std::string& l) { return hasId(l, "1"); }, 60s);
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : lines) EXPECT_EQ(l.find("elicitation/create"), std::string::npos) << l;
  json::object done = json::parse(lines.back()).at("result").as_object();
  EXPECT_EQ(done["structuredContent"].at("status"), "stopped") << json::serialize(done);
  EXPECT_EQ(done["structuredContent"].at("error"),
            "the plan is too large or too deeply nested to show in full for approval");
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK", 1).size(), 1u);
  EXPECT_TRUE(confirmedPlans().empty());
}

TEST_F(McpLegacyApproval, ACallCancelledWhileThePersonIsAskedStopsItsTask) {
  ASSERT_FALSE(callAndAwaitQuestion(kArgs).empty());
  ASSERT_TRUE(server->write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"
                            "\n"));
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK", 1).size(), 1u);
  EXPECT_TRUE(confirmedPlans().empty());
}

TEST_F(McpLegacyApproval, AServerEndingWhileThePersonIsAskedStopsTheTask) {
  ASSERT_FALSE(callAndAwaitQuestion(kArgs).empty());
  server->signal(SIGTERM);
  EXPECT_EQ(server->wait(10s), ExitStatus::exitedWith(0));
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK", 1).size(), 1u);
  EXPECT_TRUE(confirmedPlans().empty());
}

// A host that can show only a link (URL-mode elicitation) cannot show the
// plan: the call is a tool error before any task exists, in both eras.
TEST_F(McpApproval, AHostWithoutFormElicitationGetsAToolErrorAndNoTask) {
  start();
  auto init =
      server->request(R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25",)"
                      R"("capabilities":{"elicitation":{"url":{}}},"clientInfo":{"name":"raw","version":"1"}}})",
                      "0");
  ASSERT_TRUE(init);
  ASSERT_TRUE(server->write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                            "\n"));
  json::object legacy = result("1", R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task",)"
                                    R"("arguments":{"goal":"add 2 and 2","require_approval":true}}})");
  json::object modern =
      result("2", R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"run_task","arguments":)"
                  R"({"goal":"add 2 and 2","require_approval":true},"_meta":{"io.modelcontextprotocol/)"
                  R"(protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":)"
                  R"({"elicitation":{"url":{}}}}}})");
  for (json::object* r : {&legacy, &modern}) {
    EXPECT_EQ((*r)["isError"], json::value(true)) << json::serialize(*r);
    EXPECT_EQ((*r)["structuredContent"].at("error"),
              "require_approval needs a host that can show its user a form (form-mode elicitation), and this client "
              "declared none");
  }
  EXPECT_EQ(emulator->requestsTo("/api/v1/tasks"), 0u);
}

// Two retries that race with one approved state confirm the plan once.
TEST_F(McpApproval, TwoRetriesWithOneApprovedStateConfirmOnce) {
  start();
  json::object asked = firstRound(kArgs);
  const std::string retry = withState(std::string(asked.at("requestState").as_string()), approve(keyOf(asked)));
  ASSERT_TRUE(server->write(roundCall("2", kArgs, retry) + "\n" + roundCall("3", kArgs, retry) + "\n"));
  int answered = 0;
  auto lines =
      server->readUntil([&](const std::string& l) { return (hasId(l, "2") || hasId(l, "3")) && ++answered == 2; }, 60s);
  EXPECT_EQ(answered, 2);
  for (const std::string& l : lines) {
    if (!hasId(l, "2") && !hasId(l, "3")) continue;
    EXPECT_EQ(json::parse(l).at("result").at("structuredContent").at("status"), "completed") << l;
  }
  EXPECT_EQ(confirmedPlans(), std::vector<json::value>{planOf(asked)});
}

}  // namespace
}  // namespace halvo::testing
