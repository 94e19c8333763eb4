// The task channel against the local emulator over real sockets: the upgrade
// request, the envelopes on the wire, the acknowledgement rule from the
// emulator's log, the plan and stop handshakes with scripted faults, connect
// errors, proxies and TLS.

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <thread>

#include "halvo/api_client.hpp"
#include "halvo/ws_client.hpp"
#include "support/emulator_process.hpp"
#include "support/proxy_process.hpp"
#include "support/raw_server.hpp"
#include "support/raw_websocket.hpp"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::EmulatorOptions;
using testing::EmulatorProcess;

// Starts an emulator without TLS. As a failure gives null after being recorded, callers assert the
// pointer first. An omitted scenario leaves the emulator to its default behaviour.
std::unique_ptr<EmulatorProcess> startPlain(std::string scenario = "") {
  auto emu = EmulatorProcess::start(EmulatorOptions{}.plain().withScenario(std::move(scenario)));
  if (!emu) ADD_FAILURE() << emu.error();
  return emu ? std::move(*emu) : nullptr;
}

// The second member of the pair says whether the variable is set. Reporting all of them as unset
// keeps proxy settings of the machine out of the tests.
net::EnvLookup noEnv() {
  return [](const std::string&) -> std::pair<std::string, bool> { return {"", false}; };
}

// The map is moved into the returned function, so the lookup stays valid after this call. Names
// are matched exactly: HTTPS_PROXY and https_proxy are two different entries.
net::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::pair<std::string, bool> {
    auto it = vars.find(name);
    if (it == vars.end()) return {"", false};
    return {it->second, true};
  };
}

// A task created over REST, as run does before planning.
std::string createTask(const EmulatorProcess& emu, bool enablePlan = true) {
  // The helper returns a value, so it cannot use ASSERT, which needs a void function. A failed
  // creation is recorded with EXPECT and yields an empty id.
  APIClient api(emu.apiURL(), emu.token(), 15s, noEnv());
  auto task = api.CreateTask(Context::background(),
                             CreateTaskRequest{"open the calculator", "emulator-device-1", enablePlan, "ultra", "web"});
  EXPECT_TRUE(task) << (task ? "" : task.error().message());
  return task ? task->ID : "";
}

// Every text the client sent on the task channel, in order.
std::vector<boost::json::object> sent(const EmulatorProcess& emu) {
  std::vector<boost::json::object> out;
  auto lines = emu.readLog("ws_recv");
  EXPECT_TRUE(lines) << lines.error();
  if (!lines) return out;
  for (const auto& line : *lines) {
    // The logged text is itself JSON and is parsed a second time. Text that is not JSON, or not an
    // object, throws here and so fails the test.
    boost::json::value v = boost::json::parse(line.at("text").as_string());
    out.push_back(v.as_object());
  }
  return out;
}

// Reads the log as it stands, without waiting. That suits checks that nothing was sent; where a
// message is expected, waitSent gives the emulator time to log it.
std::vector<boost::json::object> sentOfType(const EmulatorProcess& emu, std::string_view type) {
  auto all = sent(emu);
  std::erase_if(all, [&](const boost::json::object& m) { return m.at("type").as_string() != type; });
  return all;
}

// What the emulator sent, for failure messages.
std::string emulatorSends(const EmulatorProcess& emu) {
  std::string out;
  auto lines = emu.readLog("ws_send");
  // An unreadable log gives its error text instead, since the result is only printed in failure
  // messages.
  if (!lines) return lines.error();
  for (const auto& l : *lines) out += std::string(l.at("text").as_string()) + "\n";
  return out;
}

// Waits until the emulator has logged n received messages of a type (the
// client may close before the emulator got to them), then returns them all.
std::vector<boost::json::object> waitSent(const EmulatorProcess& emu, std::string_view type, std::size_t n) {
  // The outcome of the wait is ignored on purpose of the result below: after 5 s without enough
  // messages the shorter list is returned, and the caller's check on its size reports it.
  emu.waitForLog(
      [&](const EmulatorProcess::LogLines& lines) {
        std::size_t seen = 0;
        for (const auto& l : lines) {
          // The raw text is searched for the compact form, such as "type":"ACK", which avoids
          // parsing every line on each poll. The list returned at the end is filtered on the
          // parsed type.
          std::string typeKey = "\"type\":\"" + std::string(type) + "\"";
          if (l.at("event").as_string() == "ws_recv" && l.at("text").as_string().find(typeKey) != std::string::npos) {
            ++seen;
          }
        }
        // At least n, because more messages of the type may already be logged. Callers that need
        // an exact number check the returned size.
        return seen >= n;
      },
      5s);
  return sentOfType(emu, type);
}

// Collects progress events for comparison. The callback holds a pointer to this object, so the
// object must stay in place and outlive the call it is passed to.
struct Events {
  std::vector<StreamEvent> list;
  ProgressFunc func() {
    return [this](const StreamEvent& e) { list.push_back(e); };
  }
  std::vector<std::string> summary() const {
    std::vector<std::string> out;
    // A status event becomes "ws_status:planning"; an event without a status is its type alone,
    // such as "plan_update".
    for (const auto& e : list) out.push_back(e.Type + (e.Status.empty() ? "" : ":" + e.Status));
    return out;
  }
};

std::string jsonText(const json::Value& v) {
  return json::toText(v, json::Writer::Style::Compact);
}

// ------------------------------------------------------------ the plan handshake

struct PlanCase {
  const char* name;
  const char* scenario;
  // The limit handed to PlanTask. Where success or an error is expected it is generous; the case
  // that expects a timeout uses 400 ms.
  Duration timeout;
  const char* error;          // nullptr: success
  const char* confirmedPlan;  // the one CONFIRM_PLAN's user_plan, or nullptr when none went out
  // The expected events in order, in the form that Events::summary gives.
  std::vector<std::string> events;
};

// Failure messages name the case rather than dumping its bytes.
void PrintTo(const PlanCase& c, std::ostream* os) {
  *os << c.name;
}

// Holds no state. Each case starts its own emulator, so scripted faults and logs do not mix
// between cases.
class PlanHandshake : public ::testing::TestWithParam<PlanCase> {};

TEST_P(PlanHandshake, EndsAsTheTableSays) {
  const PlanCase& c = GetParam();
  auto emu = startPlain(c.scenario);
  ASSERT_TRUE(emu);
  std::string taskID = createTask(*emu);
  // The task exists on the emulator before the channel opens, since the plan request refers to it
  // by id.
  WSClient ws(emu->wsURL(), emu->token(), noEnv());
  // Connect returns an optional error, so false means connected.
  ASSERT_FALSE(ws.Connect(Context::background()));
  Events events;
  // The padding around the id must be trimmed before it is sent; the comparison of task_id below
  // would fail otherwise.
  auto plan = ws.PlanTask(Context::background(), "  " + taskID + " ", c.timeout, events.func());
  ws.Close();
  if (c.error == nullptr) {
    ASSERT_TRUE(plan) << plan.error().message();
    EXPECT_EQ(plan->find("type")->asString() ? *plan->find("type")->asString() : "", "TASK_PLAN_UPDATE");
  } else {
    ASSERT_FALSE(plan);
    // The full message is compared, so the prefix that tells a read failure from an error sent by
    // the service is pinned too.
    EXPECT_EQ(plan.error().message(), c.error);
  }
  EXPECT_EQ(events.summary(), c.events);
  // When no confirmation is expected there is nothing to wait for and the log is read at once.
  // Otherwise the emulator may not have logged it yet, so the test waits for one.
  auto confirms = c.confirmedPlan == nullptr ? sentOfType(*emu, "CONFIRM_PLAN") : waitSent(*emu, "CONFIRM_PLAN", 1);
  if (c.confirmedPlan == nullptr) {
    EXPECT_TRUE(confirms.empty());
  } else {
    // Exactly one: neither a later plan nor a later status may cause a second confirmation.
    ASSERT_EQ(confirms.size(), 1u);
    EXPECT_EQ(boost::json::serialize(confirms[0].at("payload").at("user_plan")), c.confirmedPlan);
    EXPECT_EQ(confirms[0].at("payload").at("task_id").as_string(), taskID);
  }
}

// The scenario writes step before action, but the client sends keys in sorted order, so the
// expected text has action first.
const char* kPlan = R"([{"action":"open the application","step":1}])";
// The plan the emulator sends when the scenario gives none.
const char* kDefaultPlan = R"([{"action":"open the application","step":1},{"action":"carry out the goal","step":2}])";

// The call ends in success once it holds a plan and a status past planning arrives. If confirming
// comes first, an empty list is confirmed once, the late plan is not confirmed again, and the next
// status, running, ends it. Without a plan even completed keeps it waiting until the limit. A lost
// connection fails the call before a plan and ends it successfully after one. An ERROR counts
// whatever task it names, while plans and statuses of other tasks are skipped without an event.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanHandshake,
    ::testing::Values(
        PlanCase{"PlanThenConfirmingEndsWithThePlan",
                 R"({"task":{"plan":[{"step":1,"action":"open the application"}]}})",
                 5s,
                 nullptr,
                 kPlan,
                 {"ws_status:planning", "plan_update", "ws_status:confirming"}},
        PlanCase{"ConfirmingBeforePlanConfirmsAnEmptyListOnce",
                 R"({"task":{"confirming_before_plan":true}})",
                 5s,
                 nullptr,
                 "[]",
                 {"ws_status:planning", "ws_status:confirming", "plan_update", "ws_status:running"}},
        PlanCase{"UserPlanKeyIsConfirmed",
                 R"({"task":{"plan":{"k":null},"plan_key":"user_plan"}})",
                 5s,
                 nullptr,
                 R"({"k":null})",
                 {"ws_status:planning", "plan_update", "ws_status:confirming"}},
        PlanCase{"NullPlanIsConfirmedAsNull",
                 R"({"task":{"plan":null}})",
                 5s,
                 nullptr,
                 "null",
                 {"ws_status:planning", "plan_update", "ws_status:confirming"}},
        PlanCase{"NoPlanUpdateWaitsForTheLimit",
                 R"({"task":{"send_plan":false}})",
                 400ms,
                 "wait websocket message timeout",
                 "[]",
                 {"ws_status:planning", "ws_status:confirming", "ws_status:running", "ws_status:completed"}},
        PlanCase{
            "ErrorAboutAnyTaskEndsIt",
            R"({"ws":{"script":[{"on":"plan_task","actions":[{"send":{"type":"ERROR","payload":{"task_id":"other","message":" boom "}}}]}]}})",
            5s,
            "boom",
            nullptr,
            {}},
        PlanCase{
            "ErrorWithOnlyAnErrorField",
            R"({"ws":{"script":[{"on":"plan_task","actions":[{"send":{"type":"ERROR","payload":{"message":"","error":"bad"}}}]}]}})",
            5s,
            "bad",
            nullptr,
            {}},
        PlanCase{"ErrorWithoutPayload",
                 R"({"ws":{"script":[{"on":"plan_task","actions":[{"send":{"type":"ERROR"}}]}]}})",
                 5s,
                 "websocket server returned ERROR message",
                 nullptr,
                 {}},
        PlanCase{"DropBeforeThePlanFails",
                 R"({"ws":{"script":[{"on":"before_plan","actions":[{"drop":true}]}]}})",
                 5s,
                 "receive websocket message failed: unexpected EOF",
                 nullptr,
                 {"ws_status:planning"}},
        PlanCase{"DropAfterThePlanSucceeds",
                 // The service reads the confirmation, then drops the connection.
                 R"({"task":{"send_plan":false,"step_ms":1000},"ws":{"script":[
                      {"on":"plan_task","actions":[{"send":{"type":"TASK_PLAN_UPDATE","payload":{"task_id":"${task_id}","plan":[7]}}}]},
                      {"on":"confirm_plan","actions":[{"drop":true}]}]}})",
                 5s,
                 nullptr,
                 "[7]",
                 {"plan_update", "ws_status:planning"}},
        PlanCase{"CloseFrameBeforeThePlanFails",
                 R"({"ws":{"script":[{"on":"plan_task","actions":[{"close":{"code":4000,"reason":"bye"}}]}]}})",
                 5s,
                 "receive websocket message failed: websocket: close 4000 bye",
                 nullptr,
                 {}},
        PlanCase{"OtherTasksPingsAndNullAreSkipped",
                 R"({"ws":{"script":[{"on":"plan_task","actions":[{"ping":"p1"},{"raw":"null"},{"ping":"p2"},
                      {"send":{"type":"TASK_PLAN_UPDATE","payload":{"task_id":"other","plan":[9]}}},
                      {"send":{"type":"TASK_STATUS_UPDATE","payload":{"task_id":"other","status":"failed"}}},
                      {"send":{"type":"TASK_STATUS_UPDATE","payload":{"id":"${task_id}","status":"PLANNING"}}}]}]}})",
                 5s,
                 nullptr,
                 kDefaultPlan,
                 {"ws_status:planning", "plan_update", "ws_status:confirming"}},
        PlanCase{"MalformedJSONIsAReadFailure",
                 R"({"ws":{"script":[{"on":"plan_task","actions":[{"raw":"{oops"}]}]}})",
                 5s,
                 "receive websocket message failed: decode websocket message failed: syntax error at offset 1",
                 nullptr,
                 {}},
        PlanCase{"AListIsAReadFailure",
                 R"({"ws":{"script":[{"on":"plan_task","actions":[{"raw":"[1,2]"}]}]}})",
                 5s,
                 "receive websocket message failed: decode websocket message failed: a JSON array is not an envelope",
                 nullptr,
                 {}}),
    [](const ::testing::TestParamInfo<PlanCase>& info) { return std::string(info.param.name); });

TEST(PlanHandshakeE2E, StatusesAfterThePlanKeepItWaitingUntilPastPlanning) {
  // pending and planning after the plan keep the call waiting; running ends it.
  auto emu = startPlain(
      R"({"task":{"send_plan":false},"ws":{"script":[{"on":"plan_task","actions":[
          {"send":{"type":"TASK_PLAN_UPDATE","payload":{"task_id":"${task_id}","plan":[1],"extra":"kept"}}},
          {"send":{"type":"TASK_PLAN_UPDATE","payload":{"task_id":"${task_id}","plan":[2]}}},
          {"send":{"type":"TASK_STATUS_UPDATE","payload":{"task_id":"${task_id}","status":"pending"}}},
          {"send":{"type":"TASK_STATUS_UPDATE","payload":{"task_id":"${task_id}"}}},
          {"send":{"type":"TASK_STATUS_UPDATE","payload":{"task_id":"${task_id}","status":"Running"}}}]}]}})");
  // Five messages follow the request. The first plan is confirmed, the second replaces it as the
  // result, pending keeps the call waiting, the update without a status is passed over, and
  // "Running" ends it.
  ASSERT_TRUE(emu);
  std::string taskID = createTask(*emu);
  WSClient ws(emu->wsURL(), emu->token(), noEnv());
  ASSERT_FALSE(ws.Connect(Context::background()));
  Events events;
  auto plan = ws.PlanTask(Context::background(), taskID, 5s, events.func());
  ASSERT_TRUE(plan) << plan.error().message();
  // The result is the latest plan, [2], and its payload is reduced to plan and task_id. "extra"
  // was sent with the first message, which the second one replaced.
  EXPECT_EQ(jsonText(*plan->find("payload")), R"({"plan":[2],"task_id":")" + taskID + R"("})");
  // Four events for five messages: the update without a status reports nothing. "Running" is
  // reported in lower case.
  EXPECT_EQ(events.summary(),
            (std::vector<std::string>{"plan_update", "plan_update", "ws_status:pending", "ws_status:running"}));
  auto confirms = waitSent(*emu, "CONFIRM_PLAN", 1);
  ASSERT_EQ(confirms.size(), 1u);
  // What was confirmed is the first plan, [1], although the returned one is [2].
  EXPECT_EQ(boost::json::serialize(confirms[0].at("payload").at("user_plan")), "[1]");
}

TEST(PlanHandshakeE2E, CancellingTheContextEndsTheWaitAtOnce) {
  // No plan will arrive, so without the cancellation the call below would wait out its whole 60 s.
  auto emu = startPlain(R"({"task":{"send_plan":false,"confirms_needed":5}})");
  ASSERT_TRUE(emu);
  std::string taskID = createTask(*emu);
  WSClient ws(emu->wsURL(), emu->token(), noEnv());
  ASSERT_FALSE(ws.Connect(Context::background()));
  auto [ctx, cancel] = withCancel(Context::background());
  // The thread refers to cancel in this scope, which is valid because it is joined before the
  // scope ends.
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  auto started = Clock::now();
  auto plan = ws.PlanTask(ctx, taskID, 60s, nullptr);
  // The join comes before the assertions: an ASSERT that fails returns at once, and destroying a
  // thread that is still joinable terminates the program.
  canceller.join();
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().message(), "context canceled");
  // Wide enough for a slow machine, yet far below the 60 s limit, so only the cancellation can
  // explain it.
  EXPECT_LT(Clock::now() - started, 10s);
  // A timeout of 0 sets no limit of its own for PlanTask: the call still waits, and the context's
  // 100 ms end it with the context's error. The pair is kept in a variable so that it lives
  // through the call.
  auto deadline = withTimeout(Context::background(), 100ms);
  auto timedOut = ws.PlanTask(deadline.first, taskID, 0s, nullptr);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().message(), "context deadline exceeded");
}

// ------------------------------------------------------------ acknowledgements

TEST(TaskChannelE2E, EveryMessageWithAnIdIsAcknowledgedWhenTaken) {
  // Three of the six carry a usable id: 42, 1234567 and " own-id ". The null, blank and omitted
  // ones must not be acknowledged. The last shows that a message of type ACK is acknowledged too
  // if it has an id.
  auto emu = startPlain(
      R"({"ws":{"script":[{"on":"plan_task","actions":[
          {"send":{"type":"NOTICE","message_id":42}},
          {"send":{"type":"NOTICE","message_id":1234567}},
          {"send":{"type":"NOTICE","message_id":null}},
          {"send":{"type":"NOTICE","message_id":"   "}},
          {"send":{"type":"NOTICE"},"omit_message_id":true},
          {"send":{"type":"ACK","message_id":" own-id ","payload":{"acked_message_id":"x"}}}]}]}})");
  ASSERT_TRUE(emu);
  std::string taskID = createTask(*emu);
  WSClient ws(emu->wsURL(), emu->token(), noEnv());
  ASSERT_FALSE(ws.Connect(Context::background()));
  auto plan = ws.PlanTask(Context::background(), taskID, 5s, nullptr);
  ASSERT_TRUE(plan) << plan.error().message();
  ws.Close();
  std::vector<std::string> acked;
  // Five are awaited: the three from the script and at least two for the emulator's own messages
  // of the plan handshake.
  for (const auto& m : waitSent(*emu, "ACK", 5)) {
    acked.emplace_back(m.at("payload").at("acked_message_id").as_string());
  }
  // The emulator's own messages carry "emu-N"; ours above come first.
  ASSERT_GE(acked.size(), 3u) << emulatorSends(*emu);
  EXPECT_EQ(acked[0], "42");
  // Numeric ids become text the way floating-point numbers are printed, so a large one takes
  // exponent form, while 42 stays plain.
  EXPECT_EQ(acked[1], "1.234567e+06");
  EXPECT_EQ(acked[2], "own-id") << emulatorSends(*emu);
  // Anything else must belong to the emulator. An acknowledgement for the null, blank or missing
  // id would show up here or shift the first three.
  for (std::size_t i = 3; i < acked.size(); ++i) EXPECT_TRUE(acked[i].starts_with("emu-")) << acked[i];
}

// ------------------------------------------------------------ the wire

TEST(TaskChannelE2E, UpgradeCarriesTheTokenInQueryAndHeader) {
  struct Case {
    std::string token;
    std::string suffix;  // added to the emulator's URL
    std::string query;
    std::string authorization;
  };
  // The space and the slash show the difference between the two places: the query escapes them as
  // + and %2F, the header carries them as they are.
  auto emu = startPlain(R"({"token":"secret tok/1"})");
  ASSERT_TRUE(emu);
  // In the first case the "bearer" prefix is stripped, token=old is replaced and the parameters
  // come out sorted by name. The second trims the token. In the third %20 is rewritten as +, the
  // empty token still appears as "token=", and no Authorization header is sent.
  const Case cases[] = {
      {"bearer secret tok/1", "?x=1&token=old", "clientType=web&token=secret+tok%2F1&x=1", "Bearer secret tok/1"},
      {" secret tok/1 ", "", "clientType=web&token=secret+tok%2F1", "Bearer secret tok/1"},
      {"", "?b=2&a=%20", "a=+&b=2&clientType=web&token=", "<absent>"},
  };
  for (const Case& c : cases) {
    WSClient ws(emu->wsURL() + c.suffix, c.token, noEnv());
    auto err = ws.Connect(Context::background());
    // The emulator refuses the upgrade without its token. That case stays in the table because the
    // refused request is logged as well and can be inspected.
    if (c.token.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), "connect websocket failed: websocket: bad handshake");
    } else {
      ASSERT_FALSE(err) << err->message();
    }
    ws.Close();
  }
  auto upgrades = emu->readLog("ws_upgrade");
  ASSERT_TRUE(upgrades);
  // One upgrade per case, the refused one included, so the index below pairs each logged request
  // with its case.
  ASSERT_EQ(upgrades->size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*upgrades)[i].at("query_raw").as_string(), cases[i].query);
    // The marker is kept unless the header is found, which tells a missing header from one with an
    // empty value.
    std::string authorization = "<absent>";
    for (const auto& h : (*upgrades)[i].at("headers").as_array()) {
      if (h.as_array().at(0).as_string() == "Authorization") authorization = h.as_array().at(1).as_string();
    }
    EXPECT_EQ(authorization, cases[i].authorization);
  }
}

TEST(TaskChannelE2E, EnvelopesGoOutAsOneLineOfSortedEscapedJSON) {
  auto emu = startPlain();
  ASSERT_TRUE(emu);
  WSClient ws(emu->wsURL(), emu->token(), noEnv());
  ASSERT_FALSE(ws.Connect(Context::background()));
  // A blank id is trimmed to an empty string and still sent; the first expected text has
  // "task_id":"".
  ASSERT_FALSE(ws.TriggerPlanTask("  "));
  // The value covers the writer's special cases: 1e21 becomes 1e+21, 0.000001 stays in decimal
  // form and 1e-7 in exponent form, z sorts after a, and <, >, & and U+2028 are written as
  // escapes.
  json::Value plan = *json::parse(R"({"z":[1e21,0.000001,1e-7],"a":"<b> & \u2028"})");
  ASSERT_FALSE(ws.ConfirmPlan(" t-1 ", plan));
  ws.Close();
  auto received = [](const EmulatorProcess::LogLines& lines) {
    // Waits for both envelopes, since the client may have closed before the emulator logged them.
    return std::ranges::count_if(lines, [](const auto& l) { return l.at("event").as_string() == "ws_recv"; }) == 2;
  };
  // The same condition is applied to the lines that come back, which tells a fulfilled wait from
  // one that ran out of time.
  ASSERT_TRUE(received(emu->waitForLog(received)));
  auto lines = emu->readLog("ws_recv");
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 2u);
  // The number in message_id differs from one message to the next, so the id is checked for its
  // form and then replaced by ID. The rest can be compared exactly.
  std::regex id("\"message_id\":\"halvo-cua-[0-9]+\"");
  std::vector<std::string> texts;
  for (const auto& l : *lines) {
    std::string t(l.at("text").as_string());
    EXPECT_TRUE(std::regex_search(t, id)) << t;
    texts.push_back(std::regex_replace(t, id, "\"message_id\":\"ID\""));
  }
  // The newline at the end is part of the message text, one per envelope.
  EXPECT_EQ(texts[0], "{\"message_id\":\"ID\",\"payload\":{\"task_id\":\"\"},\"type\":\"PLAN_TASK\"}\n");
  EXPECT_EQ(texts[1],
            "{\"message_id\":\"ID\",\"payload\":{\"task_id\":\"t-1\",\"user_plan\":{\"a\":\"\\u003cb\\u003e "
            "\\u0026 \\u2028\",\"z\":[1e+21,0.000001,1e-7]}},\"type\":\"CONFIRM_PLAN\"}\n");
}

TEST(TaskChannelE2E, SendingWithoutAConnection) {
  // Connect is not called, so the address is not dialled. All four sending calls must return the
  // same error, whatever their other arguments.
  WSClient ws("ws://127.0.0.1:1/x", "t", noEnv());
  EXPECT_EQ(ws.TriggerPlanTask("t")->message(), "websocket is not connected");
  EXPECT_EQ(ws.ConfirmPlan(" ", json::Value())->message(), "websocket is not connected");
  EXPECT_EQ(ws.PlanTask(Context::background(), "t", 1s, nullptr).error().message(), "websocket is not connected");
  EXPECT_EQ(ws.StopTask(Context::background(), "t", 1s, nullptr)->message(), "websocket is not connected");
  // Closing without a connection is no error, and neither is closing again.
  EXPECT_FALSE(ws.Close());
  EXPECT_FALSE(ws.Close());
}

TEST(TaskChannelE2E, ConnectErrors) {
  // Scripts the answer 503 for the upgrade, which the fourth case below runs into.
  auto emu = startPlain(R"({"ws":{"upgrade":[{"status":503}]}})");
  ASSERT_TRUE(emu);
  struct Case {
    std::string url;
    std::string error;
  };
  // The cases fail at successive points: no URL, a scheme that is not ws or wss, a refused TCP
  // connection, a refused upgrade, and a port beyond 65535. The last one quotes the URL in its
  // message, so the token in it has to appear as ***.
  const Case cases[] = {
      {"  ", "ws base url is empty"},
      {"https://127.0.0.1:1/x", "connect websocket failed: malformed ws or wss URL"},
      {"ws://127.0.0.1:1/x", "connect websocket failed: dial tcp 127.0.0.1:1: Connection refused"},
      {emu->wsURL(), "connect websocket failed: websocket: bad handshake"},
      {"ws://127.0.0.1:99999/x?token=abcdefgh",
       "parse ws url failed: parse \"ws://127.0.0.1:99999/x?token=***\": invalid port \":99999\" after host"},
  };
  for (const Case& c : cases) {
    WSClient ws(c.url, "abcdefgh", noEnv());
    auto err = ws.Connect(Context::background());
    ASSERT_TRUE(err) << c.url;
    EXPECT_EQ(err->message(), c.error);
    // A failed attempt leaves the client unconnected.
    EXPECT_FALSE(ws.connected());
  }
  // A line break in the token would end the Authorization header early. The client reports an
  // invalid value and does not quote it.
  WSClient control(emu->wsURL(), "abc\r\nX-Evil: 1", noEnv());
  auto err = control.Connect(Context::background());
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "connect websocket failed: invalid header field value for \"Authorization\"");
}

// ------------------------------------------------------------ the stop handshake

TEST(StopHandshakeE2E, EndsOnAckTerminalStatusTimerOrDrop) {
  struct Case {
    const char* name;
    const char* scenario;
    Duration timeout;
    const char* error;
    std::vector<std::string> events;
  };
  // An empty ack_types keeps the emulator from acknowledging, so that the other endings can be
  // reached. Running is not terminal: it is reported, and the wait goes on until the 300 ms timer,
  // before the scripted ACK at 2 s. The timer and a dropped connection both count as success; of
  // the five endings only ERROR fails the call.
  const Case cases[] = {
      {"AckFromTheService", "", 5s, nullptr, {}},
      {"TerminalStatus", R"({"ws":{"ack_types":[]}})", 5s, nullptr, {"ws_status:stopped"}},
      {"RunningKeepsWaitingUntilTheTimer",
       R"({"ws":{"ack_types":[],"script":[{"on":"stop_task","actions":[{"send":{"type":"TASK_STATUS_UPDATE","payload":{"task_id":"${task_id}","status":"running"}}},{"delay_ms":2000},{"send":{"type":"ACK"}}]}]},"task":{"stop_status":"running"}})",
       300ms,
       nullptr,
       {"ws_status:running"}},
      {"ErrorEndsIt",
       R"({"ws":{"ack_types":[],"script":[{"on":"stop_task","actions":[{"send":{"type":"ERROR","payload":{"message":"nope"}}}]}]}})",
       5s,
       "nope",
       {}},
      {"DropIsASuccess", R"({"ws":{"script":[{"on":"stop_task","actions":[{"drop":true}]}]}})", 5s, nullptr, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto emu = startPlain(c.scenario);
    ASSERT_TRUE(emu);
    std::string taskID = createTask(*emu);
    WSClient ws(emu->wsURL(), emu->token(), noEnv());
    ASSERT_FALSE(ws.Connect(Context::background()));
    Events events;
    auto err = ws.StopTask(Context::background(), taskID, c.timeout, events.func());
    // Closed before the checks, so that a failed assertion does not leave the channel open.
    ws.Close();
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err->message();
    } else {
      ASSERT_TRUE(err) << emulatorSends(*emu);
      EXPECT_EQ(err->message(), c.error);
    }
    EXPECT_EQ(events.summary(), c.events);
    // The request goes out exactly once, however the wait ends.
    EXPECT_EQ(waitSent(*emu, "STOP_TASK", 1).size(), 1u);
  }
}

TEST(StopHandshakeE2E, ZeroTimeoutReturnsRightAfterSending) {
  // With acknowledgements turned off, a call that waited for one would not return quickly.
  auto emu = startPlain(R"({"ws":{"ack_types":[]}})");
  ASSERT_TRUE(emu);
  std::string taskID = createTask(*emu);
  WSClient ws(emu->wsURL(), emu->token(), noEnv());
  ASSERT_FALSE(ws.Connect(Context::background()));
  // For StopTask a timeout of 0 means no wait at all, unlike PlanTask, where 0 leaves the end to
  // the context.
  EXPECT_FALSE(ws.StopTask(Context::background(), taskID, 0s, nullptr));
  ws.Close();
  // The call returns before the emulator has necessarily read the message, so the log is watched
  // until something was received.
  auto stops = emu->waitForLog([](const auto& lines) {
    for (const auto& l : lines) {
      if (l.at("event").as_string() == "ws_recv") return true;
    }
    return false;
  });
  EXPECT_EQ(sentOfType(*emu, "STOP_TASK").size(), 1u);
  // No message was taken from the channel, so nothing was acknowledged.
  EXPECT_TRUE(sentOfType(*emu, "ACK").empty());
}

// ------------------------------------------------------------ large and many

// The limit is generous: the 20 MB plan is read and then written back in
// CONFIRM_PLAN within it, which takes tens of seconds under ThreadSanitizer
// on a busy machine.
TEST(TaskChannelE2E, ALargePlanAndAFloodOfPingsArriveWhole) {
  // 20 << 20 is 20,971,520 bytes, still below the client's own limit of 64 MiB.
  std::string big(20 << 20, 'x');  // past any default message limit
  std::string pings;
  // Every ping ends in a comma, so the delay entry added after them closes the list as valid JSON.
  for (int i = 0; i < 500; ++i) pings += R"({"ping":"p"},)";
  auto emu = startPlain(R"({"task":{"plan":[")" + big + R"("]},"ws":{"script":[{"on":"plan_task","actions":[)" + pings +
                        R"({"delay_ms":1}]}]}})");
  ASSERT_TRUE(emu);
  std::string taskID = createTask(*emu);
  WSClient ws(emu->wsURL(), emu->token(), noEnv());
  ASSERT_FALSE(ws.Connect(Context::background()));
  auto plan = ws.PlanTask(Context::background(), taskID, 120s, nullptr);
  ASSERT_TRUE(plan) << plan.error().message();
  const json::Value* payload = plan->find("payload");
  ASSERT_TRUE(payload && payload->asObject());
  // The plan is expanded before it is read as a list; asArray is called on the expanded value, not
  // on the one in the payload.
  const json::Value* shared = payload->asObject()->find("plan");
  ASSERT_TRUE(shared);
  json::Value p = json::expand(*shared);
  ASSERT_TRUE(p.asArray() && p.asArray()->size() == 1);
  // Comparing the whole string finds a lost or repeated piece that a check of the length could
  // miss.
  EXPECT_EQ(*p.asArray()->front().asString(), big);
}

// ------------------------------------------------------------ hostile peers

TEST(TaskChannelE2E, ATokenTheServiceQuotesBackIsInNoErrorText) {
  const std::string token = "Quoted-Back-Token-31f7";
  struct Case {
    const char* name;
    bool stop;
    std::string actions;  // {token} stands for the token
    const char* error;
  } cases[] = {
      {"ErrorMessageEndingThePlan", false, R"({"send":{"type":"ERROR","payload":{"message":"invalid token {token}"}}})",
       "invalid token ***"},
      {"ErrorFieldEndingTheStop", true, R"({"send":{"type":"ERROR","payload":{"error":"[QUOTED-BACK-TOKEN-31F7]"}}})",
       "[***]"},
      {"CloseReasonEndingThePlan", false, R"({"close":{"code":4001,"reason":"bad {token}"}})",
       "receive websocket message failed: websocket: close 4001 bad ***"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string actions = c.actions;
    // 7 is the length of "{token}". The case that spells the token out in capitals has no
    // placeholder and is left as it is.
    if (std::size_t at = actions.find("{token}"); at != std::string::npos) actions.replace(at, 7, token);
    // Acknowledgements are off, because an ACK would end the stop with success before the scripted
    // ERROR is read.
    auto emu = EmulatorProcess::start(EmulatorOptions{}.plain().withToken(token).withScenario(
        R"({"ws":{"ack_types":[],"script":[{"on":")" + std::string(c.stop ? "stop_task" : "plan_task") +
        R"(","actions":[)" + actions + "]}]}}"));
    ASSERT_TRUE(emu) << emu.error();
    std::string taskID = createTask(**emu);
    // The client is given the "Bearer " form, while the service quotes the bare token. Masking has
    // to work on the token without its prefix.
    WSClient ws((*emu)->wsURL(), "Bearer " + token, noEnv());
    ASSERT_FALSE(ws.Connect(Context::background()));
    // Both calls report through one variable: StopTask returns its error directly, PlanTask inside
    // its result.
    MaybeError err;
    if (c.stop) {
      err = ws.StopTask(Context::background(), taskID, 5s, nullptr);
    } else {
      auto plan = ws.PlanTask(Context::background(), taskID, 5s, nullptr);
      if (!plan) err = plan.error();
    }
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), c.error);
  }
}

// A server that completes the upgrade by hand, sends `frames`, then either
// closes (stall = 0) or keeps the connection open, reading, for `stall`.
testing::RawServer::Script upgradeThenSend(std::string frames, std::chrono::milliseconds stall) {
  return testing::rawWebSocket({"", std::move(frames), stall});
}

using testing::textFrame;

TEST(TaskChannelE2E, AFrameLengthIsNeverReservedUpFront) {
  // A text frame whose header declares 2^40 bytes, then a few of them and the
  // end of the connection: reserving the declared length would run out of
  // memory before anything is read. The length alone is past the limit.
  std::string frame = "\x81\x7f";
  // Writes 2^40 with the highest byte first. Only shift 40 gives a 1, so the bytes are 00 00 01 00
  // 00 00 00 00.
  for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(((std::uint64_t{1} << 40) >> shift) & 0xff);
  frame += R"({"type":"TASK_PLAN_UPDATE")";
  // With a stall of 0 the server closes right after sending, so the declared bytes never arrive.
  testing::RawServer server(upgradeThenSend(frame, 0ms));
  WSClient ws("ws://" + server.address() + "/api/v1/ws/global", "token", noEnv());
  ASSERT_FALSE(ws.Connect(Context::background()));
  // The read task alone: nothing the client sends is left unread when the
  // server closes.
  ws.readLoop(Context::background());
  // The read loop has already run to its end on this thread, so its event is waiting and the 10 s
  // are only a guard.
  WSClient::Event ev = ws.next(Context::background(), Clock::now() + 10s);
  EXPECT_EQ(ev.kind, WSClient::Event::Kind::ReadFailure);
  // The error is about the size, not about the early end of the connection, which shows that the
  // header was judged before the body was read.
  EXPECT_EQ(ev.error.message(), "websocket: message larger than the 64 MiB limit");
}

TEST(TaskChannelE2E, AServerThatNeverClosesCannotHoldAHandshakePastItsLimit) {
  // A message to acknowledge, then a text frame that is not UTF-8: the
  // client's WebSocket sends its close frame and waits for the server's end,
  // which never comes, while the acknowledgement waits to be written.
  const std::string frames =
      textFrame(
          R"({"type":"TASK_STATUS_UPDATE","message_id":"m-1","payload":{"task_id":"task-1","status":"planning"}})") +
      textFrame("\xff");
  // Each handshake gets a server and a client of its own, since the bad frame spoils the
  // connection for further use.
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "StopTask" : "PlanTask");
    testing::RawServer server(upgradeThenSend(frames, 30s));
    WSClient ws("ws://" + server.address() + "/api/v1/ws/global", "token", noEnv());
    ASSERT_FALSE(ws.Connect(Context::background()));
    const auto start = Clock::now();
    if (stop) {
      // The two checks look alike but mean opposite things: StopTask returns an optional error, so
      // false is success, as its timer ends the wait quietly. PlanTask returns a result, so false
      // is a failure, as no plan arrived.
      EXPECT_FALSE(ws.StopTask(Context::background(), "task-1", 300ms, nullptr));
    } else {
      EXPECT_FALSE(ws.PlanTask(Context::background(), "task-1", 300ms, nullptr));
    }
    // The fault held it until the server gave up, 30 s on.
    EXPECT_LT(Clock::now() - start, 10s);
    ws.Close();
  }
}

// ------------------------------------------------------------ TLS and proxies

TEST(TaskChannelTlsE2E, PlanHandshakeOverVerifiedTLSDirectAndThroughAProxy) {
  // The emulator is shared within the test program, so its log may hold traffic of other tests.
  // The checks here rely on the returned plan and the proxy's log.
  EmulatorProcess& emu = testing::sharedTlsEmulator();
  // Creates a new task and client on each call, so the three runs differ only in their
  // environment. An error from Connect becomes the error of the result.
  auto plan = [&](net::EnvLookup env) -> Result<json::Object> {
    std::string taskID = createTask(emu);
    WSClient ws(emu.wsURL(), emu.token(), std::move(env));
    if (auto err = ws.Connect(Context::background())) return std::unexpected(*err);
    return ws.PlanTask(Context::background(), taskID, 5s, nullptr);
  };
  auto direct = plan(noEnv());
  ASSERT_TRUE(direct) << direct.error().message();
  EXPECT_EQ(*direct->find("type")->asString(), "TASK_PLAN_UPDATE");

  // The skip comes after the direct run, so TLS is still tested on a machine without tinyproxy.
  if (!testing::findProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps)";
  testing::Tinyproxy proxy(emu.dir() + "/..");
  ASSERT_TRUE(proxy.running());
  auto viaProxy = plan(envOf({{"HTTPS_PROXY", proxy.url()}}));
  ASSERT_TRUE(viaProxy) << viaProxy.error().message();
  // CONNECT shows that the proxy was asked for a tunnel to the emulator, inside which TLS runs end
  // to end.
  EXPECT_NE(proxy.log().find("CONNECT " + emu.address()), std::string::npos) << proxy.log();
  std::string before = proxy.log();
  // The lower-case name is set here as well as a NO_PROXY entry without a port, which must match
  // the emulator's address whatever its port.
  auto bypass = plan(envOf({{"https_proxy", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}));
  ASSERT_TRUE(bypass) << bypass.error().message();
  EXPECT_EQ(proxy.log(), before) << "NO_PROXY must bypass the proxy";
}

TEST(TaskChannelTlsE2E, PlainWsThroughAProxyTunnelsToo) {
  if (!testing::findProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps)";
  auto emu = startPlain();
  ASSERT_TRUE(emu);
  testing::Tinyproxy proxy(emu->dir());
  ASSERT_TRUE(proxy.running());
  // For ws the variable is HTTP_PROXY. Even without TLS the client asks for a CONNECT tunnel, as
  // the log check shows, instead of passing the upgrade request to the proxy.
  WSClient ws(emu->wsURL(), emu->token(), envOf({{"HTTP_PROXY", proxy.url()}}));
  auto err = ws.Connect(Context::background());
  ASSERT_FALSE(err) << err->message();
  EXPECT_NE(proxy.log().find("CONNECT " + emu->address()), std::string::npos) << proxy.log();
}

TEST(TaskChannelTlsE2E, UntrustedCertificateIsRefusedBeforeTheUpgrade) {
  // Called for its effect on what the process trusts, not for the emulator it returns.
  testing::sharedTlsEmulator();  // the trusted CA is another emulator's
  auto other = EmulatorProcess::start(EmulatorOptions{});
  ASSERT_TRUE(other) << other.error();
  WSClient ws((*other)->wsURL(), (*other)->token(), noEnv());
  auto err = ws.Connect(Context::background());
  ASSERT_TRUE(err);
  EXPECT_EQ(
      err->message(),
      "connect websocket failed: tls: failed to verify certificate: self-signed certificate in certificate chain");
  // An empty upgrade log shows that the request, which would carry the token, was not sent before
  // the certificate was checked.
  auto upgrades = (*other)->readLog("ws_upgrade");
  ASSERT_TRUE(upgrades);
  EXPECT_TRUE(upgrades->empty());
}

TEST(TaskChannelTlsE2E, CancellingDuringTheOpeningHandshakeReturnsAtOnce) {
  // A server that accepts the connection and never answers the TLS hello.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the structure leaves the port at 0, which asks the system for a free one.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // accept is never called: the system completes the TCP connection from the backlog, so the
  // client connects and then waits for a TLS answer.
  ASSERT_EQ(::listen(fd, 4), 0);
  // getsockname reads back the port that was chosen, and ntohs turns it into host order for the
  // URL.
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  WSClient ws("wss://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/api/v1/ws/global", "tok", noEnv());
  auto [ctx, cancel] = withCancel(Context::background());
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  auto started = Clock::now();
  auto err = ws.Connect(ctx);
  // The thread is joined before the assertions, which may return early. The socket is closed after
  // Connect has returned, so that closing it cannot be what ended the wait.
  canceller.join();
  ::close(fd);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "connect websocket failed: context canceled");
  EXPECT_LT(Clock::now() - started, 10s);
}

}  // namespace
}  // namespace halvo
