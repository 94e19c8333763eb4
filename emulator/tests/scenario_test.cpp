// The scenario reader: what a test writes is what the emulator does, and a
// mistake in a scenario is reported instead of silently ignored.

#include "scenario.hpp"

#include <gtest/gtest.h>

namespace halvo::emulator {
namespace {

// Without a scenario file the two arguments fill in the token and the code of the single device,
// and everything else has a fixed default. Many tests of the running emulator rely on these
// values, such as the names "Emulator" and "emulator-user".
TEST(Scenario, DefaultsWithoutFile) {
  const Scenario sc = defaultScenario("tok", "dev-9");
  EXPECT_EQ(sc.token, "tok");
  ASSERT_EQ(sc.devices.size(), 1u);
  EXPECT_EQ(sc.devices[0].record.at("code").as_string(), "dev-9");
  EXPECT_EQ(sc.devices[0].record.at("device_name").as_string(), "Emulator");
  EXPECT_TRUE(sc.devices[0].online);
  EXPECT_EQ(sc.user.at("id").as_string(), "emulator-user");
  EXPECT_EQ(sc.task.final_status, "completed");
  EXPECT_TRUE(sc.task.plan.is_array());
}

TEST(Scenario, ReadsEveryKind) {
  auto sc = parseScenario(R"({
    "token": "t2",
    "devices": [{"code": "a", "online": false, "online_after_ms": 300, "extra": 1}],
    "task": {"step_ms": 5, "plan": {"x": 1}, "plan_key": "user_plan", "confirms_needed": 2,
             "history_plan_key": "agent_context", "final_status": "failed"},
    "http": {"idle_close_ms": 50, "responses": {
      "devices": [{"status": 500, "times": 2}, {"truncate": 10, "close": true}],
      "history": [{"truncate": true}, {"json": [1, 2]}, {"body": "{", "headers": {"X-A": "b"}}, {"empty": true},
                  {"data": {"id": 3}, "large_bytes": 100000, "delay_ms": 7}]}},
    "ws": {"broadcast": true, "ack_types": [], "upgrade": [{"status": 503}],
           "script": [{"on": "status", "status": "running", "connection": 2, "repeat": true,
                       "actions": [{"send": {"type": "ERROR"}, "omit_message_id": true}, {"raw": "null"},
                                   {"ping": "p"}, {"close": {"code": 4000, "reason": "bye"}}, {"drop": true},
                                   {"delay_ms": 3}]}]}
  })");
  // The result holds either a scenario or an error text, so the check must stop the test before
  // the scenario is accessed.
  ASSERT_TRUE(sc) << sc.error();
  EXPECT_EQ(sc->token, "t2");
  ASSERT_EQ(sc->devices.size(), 1u);
  EXPECT_FALSE(sc->devices[0].online);
  EXPECT_EQ(sc->devices[0].online_after_ms, 300);
  // Keys of a device that the reader does not use itself are kept in its record, so a test can add
  // fields of its own.
  EXPECT_EQ(sc->devices[0].record.at("extra").as_int64(), 1);
  // "online" steers the emulator and is taken out of the record; the reader keeps it in a field of
  // its own.
  EXPECT_FALSE(sc->devices[0].record.contains("online"));
  EXPECT_EQ(sc->task.confirms_needed, 2);
  EXPECT_EQ(sc->task.plan_key, "user_plan");
  EXPECT_EQ(sc->idle_close_ms, 50);
  const auto& dev = sc->responses.at("devices");
  ASSERT_EQ(dev.size(), 2u);
  EXPECT_EQ(dev[0].status, 500);
  EXPECT_EQ(dev[0].times, 2);
  // A number is taken as a count of bytes, here 10, while the value true in the first history
  // entry below becomes -1.
  EXPECT_EQ(dev[1].truncate, 10);
  EXPECT_TRUE(dev[1].close);
  const auto& hist = sc->responses.at("history");
  ASSERT_EQ(hist.size(), 5u);
  EXPECT_EQ(hist[0].truncate, -1);  // half the body
  // The kind of body follows from the key used: "json", "body", "empty" or "data". At most one of
  // them may be given, as the rejected cases further down show.
  EXPECT_EQ(hist[1].body, ScriptedResponse::Body::Json);
  EXPECT_EQ(hist[2].body, ScriptedResponse::Body::Raw);
  EXPECT_EQ(hist[2].headers.at(0).first, "X-A");
  EXPECT_EQ(hist[3].body, ScriptedResponse::Body::Empty);
  EXPECT_EQ(hist[4].body, ScriptedResponse::Body::Data);
  // Padding is allowed together with "data", but it is an error together with a raw body.
  EXPECT_EQ(hist[4].large_bytes, 100000);
  EXPECT_TRUE(sc->ws_broadcast);
  // An explicit empty list stays empty and turns the acknowledgements off; it is not replaced by
  // the default.
  EXPECT_TRUE(sc->ws_ack_types.empty());
  ASSERT_EQ(sc->ws_rules.size(), 1u);
  const auto& rule = sc->ws_rules[0];
  EXPECT_EQ(rule.connection, 2);
  // The actions keep the order in which they are written: send, raw, ping, close, drop, delay. The
  // indexes 0, 3 and 5 below depend on it.
  ASSERT_EQ(rule.actions.size(), 6u);
  EXPECT_TRUE(rule.actions[0].omit_message_id);
  EXPECT_EQ(rule.actions[3].close_code, 4000);
  EXPECT_EQ(rule.actions[5].kind, WsAction::Kind::Delay);
}

TEST(Scenario, RejectsMistakes) {
  // The rows name the offending key or the allowed range where they can, so a vague error text
  // fails as well. "{" and "[]" are kept apart: the first is broken JSON, the second valid JSON of
  // the wrong kind.
  struct Case {
    const char* text;
    const char* expected;  // a part of the error
  } cases[] = {
      {"[]", "must be a JSON object"},
      {"{", "not valid JSON"},
      {R"({"tokn": "x"})", "unknown key \"tokn\""},
      {R"({"task": {"stepms": 1}})", "unknown key \"stepms\""},
      {R"({"task": {"step_ms": -1}})", "must not be negative"},
      {R"({"task": {"plan_key": "plans"}})", "plan_key"},
      {R"({"devices": [{"name": "no code"}]})", "needs a \"code\""},
      {R"({"http": {"responses": {"device": []}}})", "unknown key \"device\""},
      {R"({"http": {"responses": {"users": [{"status": 42}]}}})", "between 100 and 999"},
      {R"({"http": {"responses": {"users": [{"json": 1, "body": "x"}]}}})", "at most one"},
      {R"({"http": {"responses": {"users": [{"body": "x", "large_bytes": 9}]}}})", "large_bytes"},
      {R"({"ws": {"script": [{"on": "later", "actions": []}]}})", "unknown trigger"},
      {R"({"ws": {"script": [{"on": "connect"}]}})", "needs \"actions\""},
      {R"({"ws": {"script": [{"on": "connect", "actions": [{}]}]}})", "an action needs"},
      {R"({"ws": {"script": [{"on": "connect", "actions": [{"send": 1}]}]}})", "must be an object"},
      {R"({"ws": {"script": [{"on": "connect", "actions": [{"close": {"code": 5}}]}]}})", "1000-4999"},
  };
  for (const auto& c : cases) {
    auto sc = parseScenario(c.text);
    // A scenario that is accepted by mistake has no error text to read, so the test stops here.
    ASSERT_FALSE(sc) << c.text;
    EXPECT_NE(sc.error().find(c.expected), std::string::npos) << c.text << " -> " << sc.error();
  }
}

}  // namespace
}  // namespace halvo::emulator
