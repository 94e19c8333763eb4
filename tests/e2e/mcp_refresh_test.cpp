// Task ids and request states outlive a refreshed sign-in: the desktop app
// rewrites the token in its state file while tasks are under way, and the
// server goes on with every handle it gave out, under the new token. The
// service decides what the new token may touch; a handle whose ids it
// refuses is an unknown task. Without a usable key file nothing is signed,
// confirmed or created.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include "support/emulator_process.hpp"
#include "support/mcp_process.hpp"

namespace halvo::testing {
namespace {

namespace json = boost::json;

constexpr std::string_view kTasks = R"({"extensions":{"io.modelcontextprotocol/tasks":{}}})";
constexpr std::string_view kTasksAndElicitation =
    R"({"elicitation":{},"extensions":{"io.modelcontextprotocol/tasks":{}}})";
constexpr std::string_view kFirstToken = "First-Token-0123456789";
constexpr std::string_view kRefreshedToken = "Refreshed-Token-9876543210";
constexpr std::string_view kOtherAccountToken = "Other-Account-Token-5555";
const json::value kPlan =
    json::parse(R"([{"step":1,"action":"open the application"},{"step":2,"action":"carry out the goal"}])");

std::string modern(std::string_view id, std::string_view method, std::string_view params,
                   std::string_view caps = kTasks) {
  std::string p = std::string(params.substr(0, params.size() - 1)) + (params.size() > 2 ? "," : "");
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + R"(","params":)" + p +
         R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)" +
         R"("io.modelcontextprotocol/clientCapabilities":)" + std::string(caps) + "}}}";
}

std::string runTask(std::string_view args, std::string_view more = "") {
  return R"({"name":"run_task","arguments":)" + std::string(args) + std::string(more) + "}";
}

std::string taskParams(const std::string& taskId, std::string_view more = "") {
  return R"({"taskId":)" + json::serialize(json::value(taskId)) + std::string(more) + "}";
}

std::string approveAnswer(const std::string& key) {
  return "{" + json::serialize(json::value(key)) + R"(:{"action":"accept","content":{"approve":true}}})";
}

class McpRefresh : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = EmulatorProcess::start(EmulatorOptions{}
                                        .withStateFile()
                                        .withToken(std::string(kFirstToken))
                                        .withMoreToken(std::string(kRefreshedToken))
                                        .withOtherAccountToken(std::string(kOtherAccountToken))
                                        .withScenario(R"({"task":{"step_ms":700}})"));
    ASSERT_TRUE(e) << e.error();
    emulator = std::move(*e);
    auto p = McpProcess::start(emulator->clientEnvironment());
    ASSERT_TRUE(p) << p.error();
    server = std::move(*p);
  }
  void TearDown() override {
    if (!server) return;
    server->closeInput();
    EXPECT_EQ(server->wait(20s), ExitStatus::exitedWith(0));
    EXPECT_EQ(server->stderrText(), "");
  }

  // What the desktop app does when it refreshes its sign-in: the state file
  // holds the new token, written whole.
  void refreshTo(std::string_view token) {
    std::ifstream in(emulator->stateFile());
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json::value doc = json::parse(text);
    doc.at("halvo").at("tokens").at("emulator").as_object()["access_token"] = token;
    const std::string next = emulator->stateFile() + ".new";
    std::ofstream(next) << json::serialize(doc);
    std::filesystem::rename(next, emulator->stateFile());
  }
  // How many history reads carried this token.
  std::size_t historyReadsWith(std::string_view token) {
    auto lines = emulator->readLog("http_request");
    std::size_t n = 0;
    for (const json::object& l : lines.value_or(EmulatorProcess::LogLines{})) {
      if (!std::string_view(l.at("target").as_string()).starts_with("/api/v1/history/")) continue;
      for (const json::value& h : l.at("headers").as_array()) {
        if (h.as_array()[0] == "Authorization" && h.as_array()[1] == json::value("Bearer " + std::string(token))) ++n;
      }
    }
    return n;
  }
  std::vector<json::value> confirmedPlans() { return testing::confirmedPlans(*emulator); }

  json::object result(const std::string& line, std::string_view id = "1") {
    return resultOf(server->request(line, id, 30s));
  }
  std::string createTask(std::string_view args, std::string_view caps = kTasks) {
    json::object created = result(modern("1", "tools/call", runTask(args), caps));
    EXPECT_EQ(created["resultType"], "task") << json::serialize(created);
    return created.contains("taskId") ? std::string(created.at("taskId").as_string()) : "";
  }
  // Polls tasks/get until the task is no longer `working` (at most 40 s).
  json::object follow(const std::string& taskId, std::string_view caps = kTasks) {
    const auto until = std::chrono::steady_clock::now() + 40s;
    json::object got;
    for (int n = 0; std::chrono::steady_clock::now() < until; ++n) {
      const std::string id = "\"get-" + std::to_string(++serial_) + "\"";
      got = result(modern(id, "tasks/get", taskParams(taskId), caps), id);
      if (got["status"] != "working") break;
      std::this_thread::sleep_for(300ms);
    }
    return got;
  }

  std::unique_ptr<EmulatorProcess> emulator;
  std::unique_ptr<McpProcess> server;
  int serial_ = 0;
};

// A task created under the first token is followed to its end under the
// refreshed one, and another is stopped by tasks/cancel after the refresh.
TEST_F(McpRefresh, TasksAreFollowedAndCancelledUnderTheRefreshedToken) {
  const std::string followed = createTask(R"({"goal":"add 2 and 2","mode":"ultra"})");
  const std::string cancelled = createTask(R"({"goal":"tidy up","mode":"process"})");
  refreshTo(kRefreshedToken);

  json::object done = follow(followed);
  ASSERT_EQ(done["status"], "completed") << json::serialize(done);
  EXPECT_EQ(done.at("result").at("structuredContent").at("status"), "completed");
  EXPECT_EQ(done.at("result").at("structuredContent").at("goal"), "add 2 and 2");

  EXPECT_TRUE(emulator->receivedMessages("STOP_TASK").empty());
  json::object ack = result(modern("2", "tasks/cancel", taskParams(cancelled)), "2");
  EXPECT_EQ(ack.at("resultType"), "complete") << json::serialize(ack);
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK", 1).size(), 1u);
  json::object after = follow(cancelled);
  EXPECT_EQ(after["status"], "cancelled") << json::serialize(after);
  // What happened after the refresh happened under the new token.
  EXPECT_GT(historyReadsWith(kRefreshedToken), 2u);
}

// The process that created an ultra run is gone before the plan came, and
// the token is refreshed: the next server that reads the task at
// "confirming" confirms the plan again, under the new token.
TEST_F(McpRefresh, AnUltraTaskWhoseCreatorIsGoneIsConfirmedAfterARefresh) {
  auto creator = McpProcess::start(emulator->clientEnvironment());
  ASSERT_TRUE(creator) << creator.error();
  auto created =
      (*creator)->request(modern("1", "tools/call", runTask(R"({"goal":"add 2 and 2","mode":"ultra"})")), "1", 30s);
  (*creator)->signal(SIGKILL);
  ASSERT_TRUE((*creator)->wait());
  ASSERT_TRUE(created);
  const std::string taskId(json::parse(*created).at("result").at("taskId").as_string());
  refreshTo(kRefreshedToken);
  json::object done = follow(taskId);
  ASSERT_EQ(done["status"], "completed") << json::serialize(done);
  EXPECT_EQ(done.at("result").at("structuredContent").at("status"), "completed");
  EXPECT_EQ(emulator->receivedMessages("CONFIRM_PLAN", 1).size(), 1u);
}

// The refresh comes while the plan waits for the person: nothing is
// confirmed before the answer, and the answer confirms the shown plan once.
TEST_F(McpRefresh, AnApprovalTaskWaitsForThePersonAcrossARefresh) {
  const std::string taskId = createTask(R"({"goal":"add 2 and 2","require_approval":true})", kTasksAndElicitation);
  refreshTo(kRefreshedToken);
  json::object asked = follow(taskId, kTasksAndElicitation);
  ASSERT_EQ(asked["status"], "input_required") << json::serialize(asked);
  const json::object& requests = asked.at("inputRequests").as_object();
  ASSERT_EQ(requests.size(), 1u);
  const std::string key(requests.begin()->key());
  EXPECT_EQ(requests.begin()->value().at("params").at("_meta").at("halvo-cua/plan"), kPlan);
  // Asked again, still nothing is confirmed without the answer.
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(follow(taskId, kTasksAndElicitation)["status"], "input_required");
  EXPECT_TRUE(confirmedPlans().empty());

  json::object updated =
      result(modern("2", "tasks/update", taskParams(taskId, R"(,"inputResponses":)" + approveAnswer(key)),
                    kTasksAndElicitation),
             "2");
  EXPECT_EQ(updated.at("resultType"), "complete") << json::serialize(updated);
  json::object done = follow(taskId, kTasksAndElicitation);
  ASSERT_EQ(done["status"], "completed") << json::serialize(done);
  EXPECT_EQ(done.at("result").at("structuredContent").at("status"), "completed");
  EXPECT_EQ(confirmedPlans(), std::vector<json::value>{kPlan});
  EXPECT_EQ(emulator->receivedMessages("CONFIRM_PLAN").size(), 1u);
}

// An approval nobody answered lapses at its time, refresh or not: the task is
// stopped and nothing is confirmed.
TEST_F(McpRefresh, AnUnansweredApprovalTaskIsStoppedAtItsExpiryAfterARefresh) {
  const std::string taskId =
      createTask(R"({"goal":"add 2 and 2","require_approval":true,"timeout":"3s"})", kTasksAndElicitation);
  refreshTo(kRefreshedToken);
  std::this_thread::sleep_for(3500ms);
  json::object done = follow(taskId, kTasksAndElicitation);
  ASSERT_EQ(done["status"], "completed") << json::serialize(done);
  EXPECT_EQ(done.at("result").at("structuredContent").at("status"), "stopped");
  EXPECT_EQ(done.at("result").at("structuredContent").at("error"), "no answer to the plan approval");
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK", 1).size(), 1u);
  EXPECT_TRUE(confirmedPlans().empty());
}

// A request state from before the refresh carries its round on after it.
TEST_F(McpRefresh, ARequestStateCarriesItsRoundAcrossARefresh) {
  constexpr std::string_view args = R"({"goal":"add 2 and 2","require_approval":true})";
  json::object asked = result(modern("1", "tools/call", runTask(args), R"({"elicitation":{}})"));
  ASSERT_EQ(asked["resultType"], "input_required") << json::serialize(asked);
  const std::string key(asked.at("inputRequests").as_object().begin()->key());
  refreshTo(kRefreshedToken);
  const std::size_t readsBefore = historyReadsWith(kRefreshedToken);
  json::object done = result(modern("2", "tools/call",
                                    runTask(args, R"(,"requestState":)" + json::serialize(asked.at("requestState")) +
                                                      R"(,"inputResponses":)" + approveAnswer(key)),
                                    R"({"elicitation":{}})"),
                             "2");
  EXPECT_EQ(done.at("structuredContent").at("status"), "completed") << json::serialize(done);
  EXPECT_EQ(confirmedPlans(), std::vector<json::value>{kPlan});
  EXPECT_GT(historyReadsWith(kRefreshedToken), readsBefore);
}

// A sign-in of another account resolves the handle (the server signed it)
// but the service does not show that account the task: it is unknown, and
// nothing is stopped or confirmed in its name.
TEST_F(McpRefresh, AHandleTheServiceRefusesIsAnUnknownTask) {
  const std::string plain = createTask(R"({"goal":"tidy up","mode":"process"})");
  const std::string approval = createTask(R"({"goal":"add 2 and 2","require_approval":true})", kTasksAndElicitation);
  ASSERT_EQ(follow(approval, kTasksAndElicitation)["status"], "input_required");
  refreshTo(kOtherAccountToken);
  const std::string answer = R"(,"inputResponses":{"approve-plan-x":{"action":"accept","content":{"approve":true}}})";
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"tasks/get", taskParams(plain)},       {"tasks/cancel", taskParams(plain)},
      {"tasks/get", taskParams(approval)},    {"tasks/update", taskParams(approval, answer)},
      {"tasks/cancel", taskParams(approval)},
  };
  int n = 10;
  for (const auto& [method, params] : requests) {
    SCOPED_TRACE(method + " " + params);
    const std::string id = std::to_string(++n);
    EXPECT_EQ(
        server->request(modern(id, method, params, kTasksAndElicitation), id, 30s),
        R"({"jsonrpc":"2.0","id":)" + id + R"(,"error":{"code":-32602,"message":"Invalid params: unknown task id"}})");
  }
  EXPECT_GE(historyReadsWith(kOtherAccountToken), requests.size());  // the service was asked, and refused
  EXPECT_TRUE(emulator->receivedMessages("STOP_TASK").empty());
  EXPECT_TRUE(confirmedPlans().empty());
  // Signed in as the first account again, the approval task is there as before.
  refreshTo(kFirstToken);
  EXPECT_EQ(follow(approval, kTasksAndElicitation)["status"], "input_required");
}

// Without a usable key file nothing is signed: every request that needs the
// key is an error that names the file and why, and no task is created.
TEST(McpHandleKeyFile, WithoutAUsableKeyNothingIsSignedOrCreated) {
  auto e = EmulatorProcess::start(EmulatorOptions{}.withStateFile().withToken(std::string(kFirstToken)));
  ASSERT_TRUE(e) << e.error();
  const std::string keyFile = (*e)->dir() + "/shared.key";
  std::ofstream(keyFile) << std::string(32, 'k');
  ASSERT_EQ(::chmod(keyFile.c_str(), 0640), 0);
  std::vector<std::string> env = (*e)->clientEnvironment();
  env.push_back("HALVO_MCP_KEY_FILE=" + keyFile);
  auto p = McpProcess::start(env);
  ASSERT_TRUE(p) << p.error();
  const std::string error =
      R"(,"error":{"code":-32603,"message":"Internal error: cannot sign or verify task handles: key file )" + keyFile +
      R"( is readable or writable by group or others (mode 0640); it must be 0600"}})";
  const std::vector<std::string> requests = {
      modern("1", "tools/call", runTask(R"({"goal":"tidy up","mode":"process"})")),
      modern("2", "tools/call", runTask(R"({"goal":"tidy up","require_approval":true})"), R"({"elicitation":{}})"),
      modern("3", "tasks/get", taskParams("hcua1.e30.AAAA")),
      modern("4", "tasks/cancel", taskParams("hcua1.e30.AAAA")),
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const std::string id = std::to_string(i + 1);
    EXPECT_EQ((*p)->request(requests[i], id, 30s), R"({"jsonrpc":"2.0","id":)" + id + error);
  }
  EXPECT_EQ((*e)->requestsTo("/api/v1/tasks/meta"), 0u);
  EXPECT_EQ((*e)->requestsTo("/api/v1/history/"), 0u);
  // A plain call that needs no key is served as ever.
  auto devices = (*p)->request(modern("5", "tools/call", R"({"name":"list_devices","arguments":{}})"), "5", 30s);
  ASSERT_TRUE(devices);
  EXPECT_NE(devices->find(R"("isError":false)"), std::string::npos) << *devices;
  (*p)->closeInput();
  EXPECT_EQ((*p)->wait(20s), ExitStatus::exitedWith(0));
  EXPECT_EQ((*p)->stderrText(), "");
  EXPECT_EQ(std::filesystem::file_size(keyFile), 32u);
}

// A server that only serves plain calls writes no key file; the first task
// request creates it, 0600.
TEST(McpHandleKeyFile, IsCreatedOnlyWhenAHandleIsNeeded) {
  auto e = EmulatorProcess::start(EmulatorOptions{}.withStateFile());
  ASSERT_TRUE(e) << e.error();
  const std::string state = (*e)->dir() + "/xdg-state";
  std::vector<std::string> env = (*e)->clientEnvironment();
  env.push_back("XDG_STATE_HOME=" + state);
  auto p = McpProcess::start(env);
  ASSERT_TRUE(p) << p.error();
  ASSERT_TRUE((*p)->request(modern("1", "tools/list", "{}"), "1", 30s));
  EXPECT_FALSE(std::filesystem::exists(state));
  EXPECT_EQ((*p)->request(modern("2", "tasks/get", taskParams("hcua1.e30.AAAA")), "2", 30s),
            R"({"jsonrpc":"2.0","id":2,"error":{"code":-32602,"message":"Invalid params: unknown task id"}})");
  const std::string key = state + "/halvo-cua/mcp-handle.key";
  EXPECT_EQ(std::filesystem::file_size(key), 32u);
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*p)->closeInput();
  EXPECT_EQ((*p)->wait(20s), ExitStatus::exitedWith(0));
}

}  // namespace
}  // namespace halvo::testing
