// halvo-cua-mcp at the protocol's stateless revision, over raw pipes: the
// per-request _meta and its errors, discovery, durable task handles that a
// new process resolves, and what a hostile client does with task ids.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator_process.hpp"
#include "support/mcp_process.hpp"
#include "support/output_corpus.hpp"

namespace halvo::testing {
namespace {

namespace json = boost::json;

constexpr std::string_view kTasks = R"({"extensions":{"io.modelcontextprotocol/tasks":{}}})";

// A request at 2026-07-28 with the given capabilities and extra _meta members.
std::string modern(std::string_view id, std::string_view method, std::string_view params = "",
                   std::string_view caps = "{}", std::string_view extraMeta = "") {
  std::string meta = R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
                     R"("io.modelcontextprotocol/clientCapabilities":)" +
                     std::string(caps) + std::string(extraMeta) + "}";
  std::string p = params.empty() ? "{" : std::string(params.substr(0, params.size() - 1)) + ",";
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + R"(","params":)" + p +
         R"("_meta":)" + meta + "}}";
}

std::string runTaskArgs(std::string_view args) {
  return R"({"name":"run_task","arguments":)" + std::string(args) + "}";
}

std::unique_ptr<McpProcess> startServer(const std::vector<std::string>& env = {}) {
  auto p = McpProcess::start(env);
  if (!p) ADD_FAILURE() << p.error();
  return p ? std::move(*p) : nullptr;
}

// ---------------------------------------------------------------- no service needed

// Each request gets exactly its answer: no handshake comes first, and the
// errors name what is wrong with the request's own _meta.
TEST(McpModern, MetaErrorsAndMethodsGetTheirExactAnswers) {
  struct Case {
    std::string name, line, answer;
  };
  const std::string supported = R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"])";
  const std::vector<Case> cases = {
      {"unsupported version",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","id":1,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":)" +
           supported + R"(,"requested":"1900-01-01"}}})"},
      {"a legacy version in _meta",
       R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25","io.modelcontextprotocol/clientCapabilities":{}}}})",
       R"({"jsonrpc":"2.0","id":2,"error":{"code":-32022,"message":"Unsupported protocol version","data":{"supported":)" +
           supported + R"(,"requested":"2025-11-25"}}})"},
      {"version not a string",
       R"({"jsonrpc":"2.0","id":3,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":20260728}}})",
       R"({"jsonrpc":"2.0","id":3,"error":{"code":-32602,"message":"Invalid params: _meta.io.modelcontextprotocol/protocolVersion must be a string"}})"},
      {"capabilities missing",
       R"({"jsonrpc":"2.0","id":4,"method":"server/discover","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32602,"message":"Invalid params: _meta.io.modelcontextprotocol/clientCapabilities must be an object"}})"},
      {"bad log level", modern("5", "tools/list", "", "{}", R"(,"io.modelcontextprotocol/logLevel":"loud")"),
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: _meta.io.modelcontextprotocol/logLevel must be one of debug, info, notice, warning, error, critical, alert, emergency"}})"},
      {"ping is gone", modern("6", "ping"),
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"Method not found"}})"},
      {"setLevel is gone", modern("7", "logging/setLevel", R"({"level":"info"})"),
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"Method not found"}})"},
      {"tasks without the extension", modern("8", "tasks/get", R"({"taskId":"x"})"),
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32021,"message":"Missing required client capability","data":{"requiredCapabilities":{"extensions":{"io.modelcontextprotocol/tasks":{}}}}}})"},
      {"task id not a string", modern("9", "tasks/get", R"({"taskId":42})", kTasks),
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params: taskId must be a string"}})"},
      {"task update without responses", modern("10", "tasks/update", R"({"taskId":"x"})", kTasks),
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params: inputResponses must be an object"}})"},
      {"tasks in the legacy era", R"({"jsonrpc":"2.0","id":11,"method":"tasks/get","params":{"taskId":"x"}})",
       R"({"jsonrpc":"2.0","id":11,"error":{"code":-32600,"message":"Invalid Request: the session is not initialized"}})"},
  };
  auto p = startServer();
  ASSERT_TRUE(p);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto id = json::serialize(json::parse(c.line).at("id"));
    EXPECT_EQ(p->request(c.line, id), c.answer);
  }
  p->closeInput();
  EXPECT_EQ(p->wait(), ExitStatus::exitedWith(0));
  EXPECT_EQ(p->stderrText(), "");
}

// server/discover needs no handshake and offers the stateless revision
// first, the Tasks extension, and cache hints; tools/list comes in the same
// order every time with its cache hints, and every result names the server.
TEST(McpModern, DiscoveryAndToolListCarryTheRevisionsFields) {
  auto p = startServer();
  ASSERT_TRUE(p);
  json::object discover = resultOf(p->request(modern("1", "server/discover"), "1"));
  EXPECT_EQ(discover.at("resultType"), "complete");
  EXPECT_EQ(discover.at("supportedVersions"),
            json::parse(R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"])"));
  EXPECT_TRUE(discover.at("capabilities").at("tools").is_object());
  EXPECT_TRUE(discover.at("capabilities").at("extensions").at("io.modelcontextprotocol/tasks").is_object());
  EXPECT_FALSE(discover.at("instructions").as_string().empty());
  EXPECT_EQ(discover.at("_meta").at("io.modelcontextprotocol/serverInfo").at("name"), "halvo-cua-mcp");
  EXPECT_GE(discover.at("ttlMs").to_number<double>(), 0);
  EXPECT_EQ(discover.at("cacheScope"), "public");

  auto first = p->request(modern("2", "tools/list"), "2");
  auto second = p->request(modern("3", "tools/list"), "3");
  json::object list = resultOf(first);
  EXPECT_EQ(list.at("resultType"), "complete");
  EXPECT_EQ(list.at("cacheScope"), "public");
  EXPECT_GE(list.at("ttlMs").to_number<double>(), 0);
  EXPECT_EQ(list.at("tools"), resultOf(second).at("tools"));
  std::vector<std::string> names;
  for (const json::value& t : list.at("tools").as_array()) names.emplace_back(t.at("name").as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"run_task", "watch_task", "stop_task", "get_status", "list_devices"}));

  // The legacy era in the same process is untouched: no resultType, no hints.
  ASSERT_TRUE(p->request(
      R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
      "4"));
  json::object legacy = resultOf(p->request(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", "5"));
  EXPECT_FALSE(legacy.contains("resultType"));
  EXPECT_FALSE(legacy.contains("ttlMs"));
  EXPECT_EQ(legacy.at("tools"), list.at("tools"));
  p->closeInput();
  EXPECT_EQ(p->wait(), ExitStatus::exitedWith(0));
}

// A client that stops reading the server's output and then closes its
// input: the server cannot write its answers, yet it ends within the
// shutdown's grace, as it does for a signal.
TEST(McpModern, AClientThatStopsReadingAndClosesItsInputLetsTheServerEnd) {
  std::signal(SIGPIPE, SIG_IGN);
  auto p = startServer();
  ASSERT_TRUE(p);
  std::string lines;
  for (int i = 0; i < 400; ++i) lines += modern(std::to_string(i), "tools/list") + "\n";  // ~4 MB of answers
  ASSERT_TRUE(p->write(lines));
  p->closeInput();
  const auto closed = std::chrono::steady_clock::now();
  auto status = p->wait(30s);
  const auto took = std::chrono::steady_clock::now() - closed;
  if (!status) p->signal(SIGKILL);
  ASSERT_TRUE(status) << "the server did not end";
  EXPECT_EQ(*status, ExitStatus::exitedWith(0));
  EXPECT_LT(took, 20s);
  EXPECT_EQ(p->stderrText(), "");
}

// Log messages come only for a request that asked for them, at its level or
// above: none without the field, the events at info, and at warning none of
// a run that had no warning.
TEST(McpModern, LogMessagesFollowEachRequestsOwnLevel) {
  auto e = EmulatorProcess::start(EmulatorOptions{}.withStateFile());
  ASSERT_TRUE(e) << e.error();
  auto p = startServer((*e)->clientEnvironment());
  ASSERT_TRUE(p);
  const std::string run = R"({"name":"run_task","arguments":{"goal":"add 2 and 2","mode":"quick"}})";
  struct Case {
    std::string meta;
    bool logged;
  };
  int n = 0;
  for (const Case& c : std::vector<Case>{{"", false},
                                         {R"(,"io.modelcontextprotocol/logLevel":"warning")", false},
                                         {R"(,"io.modelcontextprotocol/logLevel":"info")", true}}) {
    SCOPED_TRACE(c.meta);
    const std::string id = std::to_string(++n);
    ASSERT_TRUE(p->write(modern(id, "tools/call", run, "{}", c.meta) + "\n"));
    auto lines = p->readUntil([&](const std::string& l) { return hasId(l, id); }, 30s);
    ASSERT_FALSE(lines.empty());
    ASSERT_TRUE(hasId(lines.back(), id));
    int logs = 0;
    for (const std::string& l : lines) {
      if (l.find(R"("method":"notifications/message")") == std::string::npos) continue;
      ++logs;
      EXPECT_NE(l.find(R"("level":"info")"), std::string::npos) << l;
    }
    EXPECT_EQ(logs > 0, c.logged) << logs;
  }
  p->closeInput();
  EXPECT_EQ(p->wait(), ExitStatus::exitedWith(0));
}

// ---------------------------------------------------------------- against the emulator

class McpModernWithEmulator : public ::testing::Test {
 protected:
  // Slow steps: a plan comes well after the task is answered.
  void SetUp() override {
    auto e = EmulatorProcess::start(
        EmulatorOptions{}.withStateFile().withToken(std::string(kToken)).withScenario(R"({"task":{"step_ms":1500}})"));
    ASSERT_TRUE(e) << e.error();
    emulator = std::move(*e);
  }
  std::unique_ptr<McpProcess> start(std::vector<std::string> env = {}) {
    std::vector<std::string> all = emulator->clientEnvironment();
    all.insert(all.end(), env.begin(), env.end());
    return startServer(all);
  }
  // Creates a run as a task and returns its CreateTaskResult.
  json::object createTask(McpProcess& p, std::string_view id, std::string_view args) {
    json::object created = resultOf(p.request(modern(id, "tools/call", runTaskArgs(args), kTasks), id, 30s));
    EXPECT_EQ(created["resultType"], "task") << json::serialize(created);
    return created;
  }
  // Polls tasks/get until the task leaves "working" (at most `limit`).
  json::object followToTheEnd(McpProcess& p, const std::string& taskId, std::chrono::seconds limit = 40s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    json::object got;
    for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
      const std::string id = "\"get-" + std::to_string(n) + "\"";
      got = resultOf(p.request(
          modern(id, "tasks/get", R"({"taskId":)" + json::serialize(json::value(taskId)) + "}", kTasks), id, 30s));
      if (got["status"] != "working") break;
      std::this_thread::sleep_for(300ms);
    }
    return got;
  }

  static constexpr std::string_view kToken = "Sekrit-Token-4711";
  std::unique_ptr<EmulatorProcess> emulator;
};

// A run created as a task is followed by its handle to the end by a server
// process that did not create it: the one that did is killed as soon as the
// task exists, before it could confirm the plan, and the new process confirms
// it once the task has waited at "confirming" for the retry time.
TEST_F(McpModernWithEmulator, AHandleOutlivesTheProcessThatMadeIt) {
  auto first = start();
  ASSERT_TRUE(first);
  json::object created = createTask(*first, "1", R"({"goal":"add 2 and 2","mode":"ultra"})");
  first->signal(SIGKILL);
  ASSERT_TRUE(first->wait());
  const std::string taskId(created.at("taskId").as_string());
  EXPECT_EQ(created.at("status"), "working");
  EXPECT_GT(created.at("pollIntervalMs").to_number<double>(), 0);
  EXPECT_TRUE(created.at("ttlMs").is_null());

  auto second = start();
  ASSERT_TRUE(second);
  json::object done = followToTheEnd(*second, taskId);
  ASSERT_EQ(done["status"], "completed") << json::serialize(done);
  EXPECT_EQ(done.at("resultType"), "complete");
  EXPECT_EQ(done.at("taskId"), json::value(taskId));
  const json::object& record = done.at("result").at("structuredContent").as_object();
  recordMcpResult("run_task", json::serialize(done.at("result")));
  EXPECT_EQ(record.at("ok"), true);
  EXPECT_EQ(record.at("status"), "completed");
  EXPECT_EQ(record.at("goal"), "add 2 and 2");
  EXPECT_EQ(done.at("result").at("isError"), false);
  // The plan was confirmed, whoever sent it.
  // The plan came 1.5 s after the task was answered, when the process that
  // made it was gone: the one confirmation is the new process's.
  auto confirms = emulator->receivedMessages("CONFIRM_PLAN", 1);
  EXPECT_EQ(confirms.size(), 1u);
  second->closeInput();
  EXPECT_EQ(second->wait(), ExitStatus::exitedWith(0));
}

// tasks/cancel stops the task on the service, unlike a cancelled call; the
// task then shows as cancelled.
TEST_F(McpModernWithEmulator, CancellingATaskStopsItOnTheService) {
  auto p = start();
  ASSERT_TRUE(p);
  json::object created = createTask(*p, "1", R"({"goal":"tidy up","mode":"process"})");
  const std::string handle = json::serialize(created.at("taskId"));
  json::object ack =
      resultOf(p->request(modern("2", "tasks/cancel", R"({"taskId":)" + handle + "}", kTasks), "2", 30s));
  EXPECT_EQ(
      ack,
      json::parse(
          R"({"resultType":"complete","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"halvo-cua-mcp","version":")" HALVO_VERSION
          R"("}}})")
          .as_object());
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK", 1).size(), 1u);
  json::object after = followToTheEnd(*p, std::string(created.at("taskId").as_string()));
  EXPECT_EQ(after["status"], "cancelled") << json::serialize(after);
  json::object update = resultOf(
      p->request(modern("3", "tasks/update",
                        R"({"taskId":)" + handle + R"(,"inputResponses":{"never-asked":{"action":"accept"}}})", kTasks),
                 "3"));
  EXPECT_EQ(update.at("resultType"), "complete");
  p->closeInput();
  EXPECT_EQ(p->wait(), ExitStatus::exitedWith(0));
}

// Task ids are outside input: whatever a client makes of one is refused as
// an unknown task, and nothing reaches the service in its name.
TEST_F(McpModernWithEmulator, HostileTaskIdsAreRefusedAndNothingIsSent) {
  auto p = start();
  ASSERT_TRUE(p);
  json::object created = createTask(*p, "1", R"({"goal":"tidy up","mode":"process"})");
  const std::string good(created.at("taskId").as_string());
  // A task of another account, whose handle is signed with its token.
  auto elsewhere = EmulatorProcess::start(EmulatorOptions{}.withStateFile().withToken("Another-Token-0815"));
  ASSERT_TRUE(elsewhere) << elsewhere.error();
  auto other = startServer((*elsewhere)->clientEnvironment());
  ASSERT_TRUE(other);
  json::object foreign = createTask(*other, "1", R"({"goal":"elsewhere","mode":"process"})");
  other->closeInput();
  (void)other->wait(20s);

  std::string altered = good;
  altered[10] = altered[10] == 'A' ? 'B' : 'A';
  std::string truncated = good.substr(0, good.size() - 1);
  const std::string payloadOnly = good.substr(0, good.rfind('.'));
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not a handle", "../../api/v1/auth/users"},
      {"altered payload", altered},
      {"truncated signature", truncated},
      {"no signature", payloadOnly},
      {"signed with another token", std::string(foreign.at("taskId").as_string())},
      {"oversized", std::string(1 << 16, 'A')},
      {"control bytes", std::string("hcua1.\n\x01.x")},
  };
  const std::size_t historyReadsBefore = emulator->requestsTo("/api/v1/history/");
  const std::size_t stopsBefore = emulator->receivedMessages("STOP_TASK").size();
  int n = 10;
  for (const auto& [name, id] : cases) {
    for (std::string_view method : {"tasks/get", "tasks/cancel"}) {
      SCOPED_TRACE(name + " " + std::string(method));
      const std::string rid = std::to_string(++n);
      EXPECT_EQ(p->request(modern(rid, method, R"({"taskId":)" + json::serialize(json::value(id)) + "}", kTasks), rid),
                R"({"jsonrpc":"2.0","id":)" + rid +
                    R"(,"error":{"code":-32602,"message":"Invalid params: unknown task id"}})");
    }
  }
  EXPECT_EQ(emulator->requestsTo("/api/v1/history/"), historyReadsBefore);
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK").size(), stopsBefore);
  p->closeInput();
  EXPECT_EQ(p->wait(), ExitStatus::exitedWith(0));
}

// Ids and progress tokens are the client's own text: neighbours past 2^53
// are two calls, not one; 1e400 can be cancelled; tokens come back exactly;
// an id that holds the token is echoed as it is, while an error text that
// quotes the token masks it, even on the very first call.
TEST_F(McpModernWithEmulator, IdsAndTokensAreEchoedAndMatchedByTheirText) {
  auto p = start();
  ASSERT_TRUE(p);
  // The first message of all quotes the token back in an error text.
  auto first =
      p->request(modern("\"first\"", "tools/call",
                        R"({"name":"run_task","arguments":{"goal":"g","timeout":")" + std::string(kToken) + R"("}})"),
                 R"("first")");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->find(kToken), std::string::npos) << *first;
  EXPECT_NE(first->find(R"(invalid value \"***\" for flag -timeout)"), std::string::npos) << *first;

  const std::string process = R"({"name":"run_task","arguments":{"goal":"wait","mode":"process","timeout":"2m"}})";
  auto call = [&](std::string_view id, std::string_view token) {
    std::string meta = std::string(R"(,"progressToken":)") + std::string(token);
    return modern(id, "tools/call", process, "{}", meta);
  };
  ASSERT_TRUE(p->write(call("9007199254740992", "123456789012345678901234567890") + "\n"));
  ASSERT_TRUE(p->write(call("9007199254740993", "9007199254740993") + "\n"));
  ASSERT_TRUE(p->write(call("1e400", "\"tok\"") + "\n"));
  // Progress for each, with its token exactly as sent.
  for (std::string_view token : {"123456789012345678901234567890", "9007199254740993", "\"tok\""}) {
    auto lines = p->readUntil([&](const std::string& l) {
      return l.find(R"("progressToken":)" + std::string(token) + ",") != std::string::npos;
    });
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find(R"("progressToken":)" + std::string(token) + ","), std::string::npos)
        << p->stdoutSoFar();
  }
  const std::string idWithToken = "\"id-" + std::string(kToken) + "\"";
  auto discovered = p->request(modern(idWithToken, "server/discover"), idWithToken);
  ASSERT_TRUE(discovered);
  EXPECT_TRUE(discovered->starts_with(R"({"jsonrpc":"2.0","id":)" + idWithToken + R"(,"result")")) << *discovered;
  ASSERT_TRUE(p->write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1e400}})"
                       "\n"));
  ASSERT_TRUE(p->write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":9007199254740993}})"
                       "\n"));
  // Neither neighbour was taken for the other when it started; 2^53 still
  // runs, so a second call with its id is refused.
  EXPECT_EQ(p->stdoutSoFar().find("a call with this id is still running"), std::string::npos) << p->stdoutSoFar();
  EXPECT_EQ(
      p->request(call("9007199254740992", "1"), "9007199254740992"),
      R"({"jsonrpc":"2.0","id":9007199254740992,"error":{"code":-32600,"message":"Invalid Request: a call with this id is still running"}})");
  p->closeInput();
  (void)p->readUntil([](const std::string&) { return false; }, 20s);
  EXPECT_EQ(p->wait(), ExitStatus::exitedWith(0));
  const std::string& out = p->stdoutSoFar();
  EXPECT_EQ(out.find(R"("id":1e400,"result")"), std::string::npos) << out;
  EXPECT_EQ(out.find(R"("id":9007199254740993,"result")"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("id":9007199254740992,"result":{"resultType":"complete","content")"), std::string::npos) << out;
}

}  // namespace
}  // namespace halvo::testing
