// The MCP protocol core driven as any transport drives it: parsed messages
// with their origin, and sinks of the test's own that keep what comes back.
// Calls that reach the service run against the emulator (plain HTTP on
// loopback), through a Service whose environment names it.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvo/mcp/core.hpp"
#include "halvo/mcp/message.hpp"
#include "halvo/mcp/tools.hpp"
#include "support/emulator_process.hpp"

namespace halvo::mcp {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::EmulatorOptions;
using testing::EmulatorProcess;

constexpr std::string_view kModernMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":)";
constexpr std::string_view kTasksCaps = R"({"extensions":{"io.modelcontextprotocol/tasks":{}}})";
constexpr std::string_view kElicitCaps = R"({"elicitation":{}})";

// What one request's sink received, in order; `gone` makes every delivery
// report a peer that has gone, as a closed HTTP stream would.
class RecordingSink final : public Sink {
 public:
  explicit RecordingSink(bool gone = false) : gone_(gone) {}

  Delivery notify(std::string message) override { return keep(notes_, std::move(message)); }
  Delivery ask(std::string message) override { return keep(asks_, std::move(message)); }
  Delivery finish(Outcome outcome) override {
    std::lock_guard lock(mu_);
    ++finishes_;
    final_ = std::move(outcome);
    changed_.notify_all();
    return gone_ ? Delivery::Gone : Delivery::Sent;
  }
  void abandon() override {
    std::lock_guard lock(mu_);
    abandoned_ = true;
    changed_.notify_all();
  }

  // The final outcome, once it came (at most `limit`).
  std::optional<Outcome> final(std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return final_.has_value(); });
    return final_;
  }
  // The n-th request of the server's own, once it came.
  std::optional<std::string> asked(std::size_t n = 0, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return asks_.size() > n; });
    return asks_.size() > n ? std::optional(asks_[n]) : std::nullopt;
  }
  bool abandoned(std::chrono::milliseconds limit = 0ms) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return abandoned_; });
    return abandoned_;
  }
  int finishes() {
    std::lock_guard lock(mu_);
    return finishes_;
  }
  std::vector<std::string> notes() {
    std::lock_guard lock(mu_);
    return notes_;
  }

 private:
  Delivery keep(std::vector<std::string>& into, std::string message) {
    std::lock_guard lock(mu_);
    into.push_back(std::move(message));
    changed_.notify_all();
    return gone_ ? Delivery::Gone : Delivery::Sent;
  }
  const bool gone_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> notes_, asks_;
  std::optional<Outcome> final_;
  bool abandoned_ = false;
  int finishes_ = 0;
};

Message message(const std::string& line) {
  ParsedLine parsed = parseMessage(line);
  EXPECT_TRUE(parsed.message) << line;
  return parsed.message ? std::move(*parsed.message) : Message{};
}

std::string request(std::string_view id, std::string_view method, std::string_view params = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + R"(","params":)" +
         std::string(params) + "}";
}

// A request at the stateless revision with the client's capabilities; `params`
// is the rest of the params object's members.
std::string modern(std::string_view id, std::string_view method, std::string_view params,
                   std::string_view caps = "{}") {
  std::string members = std::string(params);
  if (!members.empty()) members += ",";
  return request(id, method, "{" + members + std::string(kModernMeta) + std::string(caps) + "}}");
}

std::string callParams(std::string_view tool, std::string_view args) {
  return R"({"name":")" + std::string(tool) + R"(","arguments":)" + std::string(args) + "}";
}

bj::object parsed(const std::string& text) {
  bj::value v = bj::parse(text);
  return v.is_object() ? v.as_object() : bj::object{};
}

// The result object of a reply.
bj::object resultOf(const Outcome& o) {
  EXPECT_EQ(o.kind, Outcome::Kind::Reply) << o.error.message;
  if (o.kind != Outcome::Kind::Reply) return {};
  bj::object whole = parsed(o.reply);
  return whole.contains("result") ? whole.at("result").as_object() : bj::object{};
}

bj::object recordOf(const Outcome& o) {
  bj::object r = resultOf(o);
  return r.contains("structuredContent") ? r.at("structuredContent").as_object() : bj::object{};
}

class McpCore : public ::testing::Test {
 protected:
  void start(const std::string& scenario = {}) {
    auto emu = EmulatorProcess::start(EmulatorOptions{}.plain().withScenario(scenario));
    ASSERT_TRUE(emu) << emu.error();
    emu_ = std::move(*emu);
    std::map<std::string, std::string> env = {{"HALVO_API_HOST", emu_->apiURL()},
                                              {"HALVO_WS_URL", emu_->wsURL()},
                                              {"HALVO_TOKEN", emu_->token()},
                                              {"HALVO_STATE_FILE", ""}};
    const std::string home = emu_->dir();
    CoreOptions opts;
    opts.makeService = [env, home](const Context& c) {
      Runtime rt = DefaultRuntime(c);
      rt.LookupEnv = [env](const std::string& name) -> std::pair<std::string, bool> {
        auto it = env.find(name);
        return it == env.end() ? std::pair<std::string, bool>{"", false} : std::pair{it->second, true};
      };
      rt.UserHomeDir = [home]() -> Result<std::string> { return home; };
      Options o;
      o.PollInterval = 50ms;
      return NewService(std::move(rt), o);
    };
    core_ = std::make_unique<Core>(root_.first, std::move(opts));
  }

  // Sends one message from `origin`, its answer going to `sink`.
  Outcome send(const Origin& origin, const std::string& line, const std::shared_ptr<Sink>& sink = nullptr) {
    return core_->handle(origin, message(line), sink ? sink : std::make_shared<RecordingSink>());
  }
  Origin initialized(std::string_view caps = "{}") {
    Origin o = core_->open(Origin::Kind::Peer);
    Outcome init = send(
        o, request("0", "initialize", R"({"protocolVersion":"2025-11-25","capabilities":)" + std::string(caps) + "}"));
    EXPECT_EQ(resultOf(init).at("protocolVersion"), bj::value("2025-11-25"));
    return o;
  }

  std::pair<Context, CancelHandle> root_ = withCancel(Context::background());
  std::unique_ptr<EmulatorProcess> emu_;
  std::unique_ptr<Core> core_;
};

// The legacy era: a session belongs to the origin that initialized it, and a
// call's answer comes later through its sink, never as the outcome itself.
TEST_F(McpCore, LegacySessionIsItsOriginsOwn) {
  start();
  Origin a = initialized();
  Origin b = core_->open(Origin::Kind::Peer);
  Outcome listed = send(a, request("1", "tools/list"));
  EXPECT_EQ(resultOf(listed).at("tools").as_array().size(), 5u);
  Outcome refused = send(b, request("1", "tools/list"));
  ASSERT_EQ(refused.kind, Outcome::Kind::Error);
  EXPECT_EQ(refused.error.code, kInvalidRequest);
  EXPECT_EQ(refused.error.message, "Invalid Request: the session is not initialized");

  auto sink = std::make_shared<RecordingSink>();
  EXPECT_EQ(send(a, request("2", "tools/call", callParams("list_devices", "{}")), sink).kind, Outcome::Kind::Running);
  std::optional<Outcome> done = sink->final();
  ASSERT_TRUE(done);
  bj::object record = recordOf(*done);
  EXPECT_EQ(record.at("ok"), bj::value(true)) << done->reply;
  EXPECT_EQ(record.at("devices").as_array().at(0).at("deviceId"), bj::value("emulator-device-1"));
  EXPECT_FALSE(resultOf(*done).contains("resultType")) << "a legacy answer has no resultType";

  // A sessionless origin (one HTTP request) needs no initialize of its own.
  Origin once = core_->open(Origin::Kind::Request);
  EXPECT_EQ(send(once, request("3", "tools/list")).kind, Outcome::Kind::Reply);
}

// tools/list, laid out once per era around its request id: for ids of either
// kind, escapes and long numbers included, every answer is the very text the
// general writer gives it, the client's id in its place.
TEST_F(McpCore, ToolListAnswersAreTheWritersTextForEveryId) {
  start();
  Origin legacy = initialized();
  Origin stateless = core_->open(Origin::Kind::Request);
  const std::vector<std::string> ids = {"0",
                                        "7",
                                        "-12",
                                        "1.5e3",
                                        "123456789012345678901234567890",
                                        R"("")",
                                        R"("a")",
                                        R"("7")",
                                        R"("q\"uo\\te \u00e9 \n </x>")"};
  for (const bool isModern : {true, false}) {
    Era era;
    era.modern = isModern;
    for (const std::string& id : ids) {
      const std::string line = isModern ? modern(id, "tools/list", "") : request(id, "tools/list");
      const Message m = message(line);
      const std::string want = answerText(m.id, era, [&](json::Writer& w) {
        w.key("tools");
        w.beginArray();
        for (const Tool& t : toolTable()) ASSERT_FALSE(writeToolEntry(w, t));
        w.endArray();
        if (isModern) {
          w.key("ttlMs");
          w.number(3600000);
          w.key("cacheScope");
          w.string("public");
        }
      });
      Outcome got = send(isModern ? stateless : legacy, line);
      ASSERT_EQ(got.kind, Outcome::Kind::Reply) << line;
      EXPECT_EQ(got.reply, want) << line;
      EXPECT_TRUE(got.reply.starts_with(R"({"jsonrpc":"2.0","id":)" + m.id.json() + ",")) << got.reply.substr(0, 60);
    }
  }
}

// The stateless revision: each request carries its era in _meta; a refused
// _meta is an error value with its code and data, for the edge to frame.
TEST_F(McpCore, ModernRequestsCarryTheirEraAndErrorsAreValues) {
  start();
  Origin o = core_->open(Origin::Kind::Peer);
  auto sink = std::make_shared<RecordingSink>();
  EXPECT_EQ(send(o, modern("1", "tools/call", R"("name":"list_devices")"), sink).kind, Outcome::Kind::Running);
  std::optional<Outcome> done = sink->final();
  ASSERT_TRUE(done);
  bj::object result = resultOf(*done);
  EXPECT_EQ(result.at("resultType"), bj::value("complete"));
  EXPECT_EQ(result.at("_meta").at("io.modelcontextprotocol/serverInfo").at("name"), bj::value("halvo-cua-mcp"));
  EXPECT_EQ(result.at("structuredContent").at("ok"), bj::value(true));

  Outcome old = send(o, R"({"jsonrpc":"2.0","id":"v","method":"tools/list","params":{"_meta":{)"
                        R"("io.modelcontextprotocol/protocolVersion":"2020-01-01"}}})");
  ASSERT_EQ(old.kind, Outcome::Kind::Error);
  EXPECT_EQ(old.id.json(), R"("v")");
  EXPECT_EQ(old.error.code, kUnsupportedProtocolVersion);
  bj::object data = parsed(old.error.data);
  EXPECT_EQ(data.at("requested"), bj::value("2020-01-01"));
  EXPECT_EQ(data.at("supported").as_array().at(0), bj::value("2026-07-28"));

  Outcome noTasks = send(o, modern("2", "tasks/get", R"("taskId":"x")"));
  ASSERT_EQ(noTasks.kind, Outcome::Kind::Error);
  EXPECT_EQ(noTasks.error.code, kMissingRequiredClientCapability);
  EXPECT_EQ(send(o, R"({"jsonrpc":"2.0","method":"notifications/initialized"})").kind, Outcome::Kind::Accepted);
}

// A run with the Tasks extension is answered as a task once the service has
// its plan request; tasks/get, from another origin, follows it to its end.
TEST_F(McpCore, TaskBackedRunIsFollowedWithTasksGet) {
  start();
  Origin o = core_->open(Origin::Kind::Peer);
  auto sink = std::make_shared<RecordingSink>();
  EXPECT_EQ(send(o, modern("1", "tools/call", R"("name":"run_task","arguments":{"goal":"g"})", kTasksCaps), sink).kind,
            Outcome::Kind::Running);
  std::optional<Outcome> created = sink->final();
  ASSERT_TRUE(created);
  bj::object task = resultOf(*created);
  ASSERT_EQ(task.at("resultType"), bj::value("task")) << created->reply;
  const std::string taskId(task.at("taskId").as_string());

  Origin other = core_->open(Origin::Kind::Request);
  bj::object seen;
  for (int i = 0; i < 200; ++i) {
    auto getSink = std::make_shared<RecordingSink>();
    const std::string get =
        modern(std::to_string(i + 2), "tasks/get", R"("taskId":)" + bj::serialize(bj::value(taskId)), kTasksCaps);
    ASSERT_EQ(send(other, get, getSink).kind, Outcome::Kind::Running);
    std::optional<Outcome> got = getSink->final();
    ASSERT_TRUE(got);
    seen = resultOf(*got);
    if (seen.at("status") != bj::value("working")) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(seen.at("status"), bj::value("completed")) << bj::serialize(seen);
  const bj::object& record = seen.at("result").at("structuredContent").as_object();
  EXPECT_EQ(record.at("ok"), bj::value(true)) << bj::serialize(seen);
  EXPECT_EQ(record.at("goal"), bj::value("g"));
}

// A legacy peer is asked for the plan by a request of the server's own; its
// answer, delivered by origin and id, lets the run go on. The same answer
// from another origin reaches nothing.
TEST_F(McpCore, ApprovalAskedOfALegacyPeerWaitsForItsOwnAnswer) {
  start();
  Origin o = initialized(kElicitCaps);
  Origin stranger = initialized(kElicitCaps);
  auto sink = std::make_shared<RecordingSink>();
  const std::string call =
      request("7", "tools/call", callParams("run_task", R"({"goal":"g","require_approval":true,"timeout":"30s"})"));
  ASSERT_EQ(send(o, call, sink).kind, Outcome::Kind::Running);
  std::optional<std::string> asked = sink->asked();
  ASSERT_TRUE(asked);
  bj::object ask = parsed(*asked);
  EXPECT_EQ(ask.at("method"), bj::value("elicitation/create"));
  const std::string id = bj::serialize(ask.at("id"));
  const std::string approve =
      R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":{"action":"accept","content":{"approve":true}}})";

  EXPECT_EQ(send(stranger, approve).kind, Outcome::Kind::Accepted);
  EXPECT_FALSE(sink->final(300ms)) << "an answer from another origin decided the plan";
  EXPECT_EQ(send(o, approve).kind, Outcome::Kind::Accepted);
  std::optional<Outcome> done = sink->final();
  ASSERT_TRUE(done);
  EXPECT_EQ(recordOf(*done).at("ok"), bj::value(true)) << done->reply;
  EXPECT_EQ(emu_->receivedMessages("CONFIRM_PLAN", 1).size(), 1u);
}

// The stateless revision asks in rounds: the first answer carries the
// elicitation and a signed state, the second brings the answer back.
TEST_F(McpCore, ApprovalRoundsAtTheStatelessRevision) {
  start();
  Origin o = core_->open(Origin::Kind::Request);
  const std::string args = R"("name":"run_task","arguments":{"goal":"g","require_approval":true,"timeout":"30s"})";
  auto first = std::make_shared<RecordingSink>();
  ASSERT_EQ(send(o, modern("1", "tools/call", args, kElicitCaps), first).kind, Outcome::Kind::Running);
  std::optional<Outcome> asking = first->final();
  ASSERT_TRUE(asking);
  bj::object round = resultOf(*asking);
  ASSERT_EQ(round.at("resultType"), bj::value("input_required")) << asking->reply;
  const bj::object& inputs = round.at("inputRequests").as_object();
  ASSERT_EQ(inputs.size(), 1u);
  const std::string key(inputs.begin()->key());
  EXPECT_TRUE(emu_->receivedMessages("CONFIRM_PLAN").empty()) << "confirmed before it was approved";

  const std::string again = args + R"(,"requestState":)" + bj::serialize(round.at("requestState")) +
                            R"(,"inputResponses":{)" + bj::serialize(bj::value(key)) +
                            R"(:{"action":"accept","content":{"approve":true}}})";
  auto second = std::make_shared<RecordingSink>();
  ASSERT_EQ(send(o, modern("2", "tools/call", again, kElicitCaps), second).kind, Outcome::Kind::Running);
  std::optional<Outcome> done = second->final();
  ASSERT_TRUE(done);
  EXPECT_EQ(recordOf(*done).at("ok"), bj::value(true)) << done->reply;
  EXPECT_EQ(emu_->receivedMessages("CONFIRM_PLAN", 1).size(), 1u);
}

// Two origins may both send id 1: both calls run, each answer reaches its own
// sink, and cancelling one (or closing its origin) leaves the other running.
TEST_F(McpCore, TwoOriginsWithTheSameIdStayApart) {
  start(R"({"task":{"step_ms":60000}})");
  Origin a = core_->open(Origin::Kind::Peer);
  Origin b = core_->open(Origin::Kind::Peer);
  auto devices = std::make_shared<RecordingSink>();
  auto status = std::make_shared<RecordingSink>();
  ASSERT_EQ(send(a, modern("1", "tools/call", R"("name":"list_devices")"), devices).kind, Outcome::Kind::Running);
  ASSERT_EQ(send(b, modern("1", "tools/call", R"("name":"get_status")"), status).kind, Outcome::Kind::Running);
  ASSERT_TRUE(devices->final() && status->final());
  EXPECT_TRUE(recordOf(*devices->final()).contains("devices"));
  EXPECT_TRUE(recordOf(*status->final()).contains("tokenAvailable"));

  // Runs that wait for a task that never moves on.
  auto longRun = [&](const Origin& o, std::string_view timeout) {
    auto sink = std::make_shared<RecordingSink>();
    const std::string args = R"("name":"run_task","arguments":{"goal":"g","timeout":")" + std::string(timeout) + "\"}";
    EXPECT_EQ(send(o, modern("1", "tools/call", args), sink).kind, Outcome::Kind::Running);
    return sink;
  };
  auto cancelled = longRun(a, "60s");
  auto kept = longRun(b, "1s");
  EXPECT_EQ(send(a, modern("1", "tools/call", R"("name":"list_devices")")).error.message,
            "Invalid Request: a call with this id is still running");
  EXPECT_EQ(send(a, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})").kind,
            Outcome::Kind::Accepted);
  EXPECT_TRUE(cancelled->abandoned());
  EXPECT_FALSE(kept->abandoned());
  std::optional<Outcome> timedOut = kept->final();
  ASSERT_TRUE(timedOut);
  EXPECT_EQ(recordOf(*timedOut).at("timedOut"), bj::value(true)) << timedOut->reply;

  auto closedOne = longRun(a, "60s");
  auto other = longRun(b, "1s");
  core_->close(a);
  EXPECT_TRUE(closedOne->abandoned());
  ASSERT_TRUE(other->final());
  EXPECT_TRUE(core_->stop(std::chrono::steady_clock::now() + 5s)) << "a cancelled call did not end";
  EXPECT_EQ(cancelled->finishes() + closedOne->finishes(), 0) << "a cancelled call was answered";
}

// A sink whose peer has gone ends its call at the first thing it is handed,
// and that call is never answered after.
TEST_F(McpCore, APeerGoneCancelsItsCall) {
  start(R"({"task":{"step_ms":60000}})");
  Origin o = core_->open(Origin::Kind::Request);
  auto gone = std::make_shared<RecordingSink>(true);
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task",)"
                           R"("arguments":{"goal":"g","timeout":"60s"},"_meta":{"progressToken":"p",)" +
                           std::string(kModernMeta.substr(9)) + "{}}}}";
  ASSERT_EQ(send(o, call, gone).kind, Outcome::Kind::Running);
  EXPECT_TRUE(gone->abandoned(20s)) << "the call outlived its peer";
  EXPECT_TRUE(core_->stop(std::chrono::steady_clock::now() + 10s)) << "the cancelled call did not end";
  EXPECT_EQ(gone->finishes(), 0);
  EXPECT_EQ(gone->notes().size(), 1u) << "progress went on after the peer had gone";
}

}  // namespace
}  // namespace halvo::mcp
