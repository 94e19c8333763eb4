// The task channel, through python3-websockets over TLS (trusting the
// emulator's CA through SSL_CERT_FILE), with tasks created over REST by curl.

#include "test_clients.hpp"

#include <thread>

namespace halvo::emulator::test {
namespace {

// Drives the task channel of a separately started emulator process from scripted websocket clients
// and checks what both ends saw. A typical test starts an emulator, creates a task over REST, then
// hands wsClient a JSON array of steps; the step builders here return one array element without
// brackets or commas, so callers join them. Results are read from three places: the messages the
// client printed, the emulator's event log and the history served over REST. Each emulator numbers
// its tasks from the start, which is why literals such as "task-1" and "history-1" can be used
// after the first createTask.
std::string planTask(const std::string& id) {
  return R"({"send":{"type":"PLAN_TASK","payload":{"task_id":")" + id + R"("}}})";
}
// The message_id is fixed so that a test can find the ACK for this message by looking for "stop-1"
// in acked_message_id.
std::string stopTask(const std::string& id) {
  return R"({"send":{"type":"STOP_TASK","message_id":"stop-1","payload":{"task_id":")" + id + R"("}}})";
}

// Keeps arrival order and repeats, so comparing the result with a full list also catches an extra
// or misplaced status. Updates are not filtered by task id.
std::vector<std::string> statusesOf(const WsRun& run) {
  std::vector<std::string> out;
  for (const auto& m : run.received())
    if (m.at("type") == "TASK_STATUS_UPDATE") out.emplace_back(m.at("payload").at("status").as_string());
  return out;
}

class TaskChannel : public ::testing::Test {
 protected:
  // Both macros expand to GTEST_SKIP, which returns from SetUp, and googletest then leaves out the
  // test body.
  void SetUp() override {
    HALVO_REQUIRE_CURL();
    HALVO_REQUIRE_PYTHON_WS();
  }
};

TEST_F(TaskChannel, DefaultLifecycleWithAcksAndHistory) {
  auto emu = startEmulator();
  ASSERT_TRUE(emu);
  const std::string task = createTask(*emu);
  ASSERT_EQ(task, "task-1");
  // The client waits for the plan before confirming it. The --token option adds an Authorization
  // header to the token already in the URL's query; the ws_upgrade checks below look for both.
  auto run = wsClient(*emu,
                      "[" + planTask(task) + R"(,{"until":{"type":"TASK_PLAN_UPDATE"}},{"confirm":"task-1"},)" +
                          R"({"until":{"type":"TASK_STATUS_UPDATE","status":"completed"}}])",
                      {"--token", emu->token()});
  ASSERT_EQ(run.result.status.code, 0) << run.result.out << run.result.err;
  const std::vector<std::string> expected{"planning", "confirming", "running", "completed"};
  EXPECT_EQ(statusesOf(run), expected);
  // Stays null if no TASK_PLAN_UPDATE arrives, so the is_array check further down also proves that
  // a plan was received.
  json::value plan;
  std::vector<std::string> sent_ids;
  for (const auto& m : run.received()) {
    // Has to be an ASSERT: the at() call that follows would throw on a message without an id.
    ASSERT_TRUE(m.contains("message_id")) << json::serialize(m);
    sent_ids.emplace_back(m.at("message_id").as_string());
    EXPECT_EQ(m.at("payload").at("task_id"), "task-1");
    if (m.at("type") == "TASK_PLAN_UPDATE") plan = m.at("payload").at("plan");
  }
  ASSERT_TRUE(plan.is_array());
  EXPECT_FALSE(plan.as_array().empty());

  // The emulator saw an ACK for every message it sent, and knows what each acknowledged.
  auto log = emu->waitForLog([&](const auto& l) { return events(l, "ack").size() >= sent_ids.size(); });
  auto acks = events(log, "ack");
  // The wait above ends at "at least as many", so this equality is what rejects surplus ACKs. It
  // also keeps the index into sent_ids in range.
  ASSERT_EQ(acks.size(), sent_ids.size());
  for (std::size_t i = 0; i < acks.size(); ++i) {
    // Compared by position: ACKs must be logged in the order in which the client received the
    // messages.
    EXPECT_EQ(str(acks[i].at("acked_message_id")), sent_ids[i]);
    EXPECT_TRUE(acks[i].at("acked_type").is_string());
  }
  auto upgrades = events(log, "ws_upgrade");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].at("query").at("clientType"), "web");
  EXPECT_EQ(str(upgrades[0].at("query").at("token")), emu->token());
  // The log holds the headers as name and value pairs in an array, not as an object, so the list
  // is scanned. The name is matched with this exact spelling.
  bool saw_auth = false;
  for (const auto& h : upgrades[0].at("headers").as_array())
    saw_auth = saw_auth || (h.as_array()[0] == "Authorization" && str(h.as_array()[1]) == "Bearer " + emu->token());
  EXPECT_TRUE(saw_auth);

  json::object last = lastHistoryEntry(*emu, "history-1");
  EXPECT_EQ(last["status"], "completed");
  EXPECT_EQ(last["id"], "task-1");
  EXPECT_EQ(last["user_plan"], plan);  // the plan the client confirmed
}

TEST_F(TaskChannel, ConfirmBeforeConfirmingIsAccepted) {
  auto emu = startEmulator();
  ASSERT_TRUE(emu);
  const std::string task = createTask(*emu);
  // CONFIRM_PLAN follows PLAN_TASK with no wait between them, so the client does not hold it back
  // until it has seen the confirming status. The statuses must still come in the usual order, each
  // once.
  auto run = wsClient(*emu, "[" + planTask(task) + R"(,{"send":{"type":"CONFIRM_PLAN","payload":{"task_id":")" + task +
                                R"(","user_plan":["mine"]}}},{"until":{"status":"completed"}}])");
  ASSERT_EQ(run.result.status.code, 0) << run.result.out;
  const std::vector<std::string> expected{"planning", "confirming", "running", "completed"};
  EXPECT_EQ(statusesOf(run), expected);
  json::object last = lastHistoryEntry(*emu, "history-1");
  // History keeps the plan the client sent, not the one the emulator proposed.
  EXPECT_EQ(last["user_plan"], json::array{"mine"});
}

TEST_F(TaskChannel, StopIsAcknowledgedAndEndsStopped) {
  auto emu = startEmulator();
  ASSERT_TRUE(emu);
  const std::string task = createTask(*emu);
  // Waiting for confirming first makes the stop hit a task that is held up for a confirmation. The
  // client then waits for the ACK, and after it for the stopped status.
  auto run = wsClient(*emu, "[" + planTask(task) + R"(,{"until":{"status":"confirming"}},)" + stopTask(task) +
                                R"(,{"until":{"type":"ACK"}},{"until":{"status":"stopped"}}])");
  ASSERT_EQ(run.result.status.code, 0) << run.result.out;
  bool acked = false;
  for (const auto& m : run.received())
    acked = acked || (m.at("type") == "ACK" && m.at("payload").at("acked_message_id") == "stop-1");
  EXPECT_TRUE(acked);
  EXPECT_EQ(lastHistoryEntry(*emu, "history-1")["status"], "stopped");
  // The old lifecycle does not resume: the task never runs after the stop.
  auto statuses = logOf(*emu, "task_status");
  EXPECT_EQ(statuses.back().at("status"), "stopped");
}

TEST_F(TaskChannel, WithoutPlanningTheTaskRunsStraightAway) {
  auto emu = startEmulator();
  ASSERT_TRUE(emu);
  // With planning off the same PLAN_TASK message starts the task, but no confirming status appears
  // and no confirmation has to be sent.
  const std::string task = createTask(*emu, /*enable_plan=*/false);
  auto run = wsClient(*emu, "[" + planTask(task) + R"(,{"until":{"status":"completed"}}])");
  ASSERT_EQ(run.result.status.code, 0) << run.result.out;
  const std::vector<std::string> expected{"planning", "running", "completed"};
  EXPECT_EQ(statusesOf(run), expected);
}

TEST_F(TaskChannel, UpgradeTokenCheck) {
  // A fixed token lets the rows below spell out the right and the wrong values.
  auto emu = startEmulator(EmulatorOptions{}.withToken("tok-1"));
  ASSERT_TRUE(emu);
  // Carries clientType but no token, so in the rows that use it a token can only come from the
  // header.
  const std::string bare = emu->wsURL() + "?clientType=web";
  struct Case {
    const char* name;
    std::string url;
    std::vector<std::string> extra;
    bool accepted;
  } cases[] = {
      {"query and header", wsURLWithToken(*emu), {"--token", "tok-1"}, true},
      {"query only", wsURLWithToken(*emu), {}, true},
      {"header only", bare, {"--token", "tok-1"}, true},
      {"neither", bare, {}, false},
      {"wrong query, no header", wsURLWithToken(*emu, "nope"), {}, false},
      {"wrong header, no query", bare, {"--token", "nope"}, false},
  };
  for (const auto& c : cases) {
    // An empty step list tests the handshake alone. An accepted client exits with 0, while a
    // refused one prints a line with the HTTP status under "rejected".
    auto run = wsClient(*emu, "[]", c.extra, c.url);
    if (c.accepted) {
      EXPECT_EQ(run.result.status.code, 0) << c.name << ": " << run.result.out;
    } else {
      ASSERT_FALSE(run.lines.empty()) << c.name << ": " << run.result.err;
      EXPECT_EQ(run.lines[0].at("rejected"), 401) << c.name;
    }
  }
  // Refused upgrades are logged as well, so there is one event per row. The clients ran one after
  // another, so index 3 is the fourth row, "neither".
  auto upgrades = logOf(*emu, "ws_upgrade");
  ASSERT_EQ(upgrades.size(), std::size(cases));
  EXPECT_EQ(upgrades[3].at("accepted"), false);
  EXPECT_EQ(upgrades[3].at("status"), 401);
}

// Every --token is valid and names one account, as a refreshed sign-in
// does; a token of another account is valid too but sees none of the first
// one's tasks: its history reads are 404 and its messages "task not found".
TEST_F(TaskChannel, SeveralTokensOfOneAccountAndATokenOfAnother) {
  auto emu =
      startEmulator(EmulatorOptions{}.withToken("tok-1").withMoreToken("tok-2").withOtherAccountToken("tok-other"));
  ASSERT_TRUE(emu);
  const std::string task = createTask(*emu);  // with tok-1
  struct Case {
    // Expected status of the history request; 401 also means that the row's websocket part is
    // skipped.
    std::string token;
    int historyStatus;
    // Whether STOP_TASK is answered with an ACK; otherwise an ERROR is expected.
    bool stops;
  };
  // The order matters. The two tokens that cannot stop the task go first, while it is still open;
  // tok-2 then stops it, and tok-1 must get an ACK even though the task has already been stopped.
  const std::vector<Case> cases = {
      {"tok-other", 404, false},
      {"nope", 401, false},
      {"tok-2", 200, true},
      {"tok-1", 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    auto r = curl(*emu, {"-H", "Authorization: Bearer " + c.token, emu->apiURL() + "/api/v1/history/history-1"});
    EXPECT_EQ(httpStatus(r), c.historyStatus) << r.out;
    // An unknown token would be refused at the upgrade too, so there would be no connection to
    // send STOP_TASK on.
    if (c.historyStatus == 401) continue;
    auto run = wsClient(*emu, "[" + stopTask(task) + R"(,{"until":{"type":")" + (c.stops ? "ACK" : "ERROR") + R"("}}])",
                        {}, wsURLWithToken(*emu, c.token));
    ASSERT_EQ(run.result.status.code, 0) << run.result.out;
    const auto got = run.received();
    ASSERT_FALSE(got.empty());
    if (!c.stops) {
      EXPECT_EQ(str(got.back().at("payload").at("message")), "task not found: " + task);
    }
  }
  EXPECT_EQ(lastHistoryEntry(*emu, "history-1")["status"], "stopped");
  // A task the other account creates is its own.
  auto mine =
      curl(*emu, {"-H", "Authorization: Bearer tok-other", "-H", "Content-Type: application/json", "--data-binary",
                  R"({"command":"x","device_id":"emulator-device-1"})", emu->apiURL() + "/api/v1/tasks/meta"});
  // This is the second task created in this emulator, hence history-2 in the next request, which
  // tok-2 must not be able to read.
  ASSERT_EQ(httpStatus(mine), 200) << mine.out;
  EXPECT_EQ(httpStatus(curl(*emu, {"-H", "Authorization: Bearer tok-2", emu->apiURL() + "/api/v1/history/history-2"})),
            404);
}

TEST_F(TaskChannel, ScriptedUpgradeRefusalThenAccept) {
  // The upgrade list has a single entry, which the first connection uses up; the second one gets
  // the normal handshake.
  auto emu = startEmulator(EmulatorOptions{}.withScenario(R"({"ws":{"upgrade":[{"status":503,"message":"later"}]}})"));
  ASSERT_TRUE(emu);
  auto first = wsClient(*emu, "[]");
  ASSERT_FALSE(first.lines.empty()) << first.result.err;
  EXPECT_EQ(first.lines[0].at("rejected"), 503);
  EXPECT_EQ(wsClient(*emu, "[]").result.status.code, 0);
}

// One scripted task-channel fault per row: the steps run after PLAN_TASK.
struct WsFault {
  const char* name;
  std::string scenario;
  // One or more steps separated by commas, without the enclosing brackets, because the loop below
  // appends them to the PLAN_TASK step.
  std::string steps;
  // Also receives the emulator, since some effects show only in its log. An ASSERT that fails in
  // here leaves the lambda, not the whole test.
  std::function<void(const WsRun&, const EmulatorProcess&)> check;
};

TEST_F(TaskChannel, ScriptedFaults) {
  const WsFault cases[] = {
      {"ERROR message",
       R"({"ws":{"script":[{"on":"plan_task","actions":[{"send":{"type":"ERROR","payload":{"message":"boom"}}}]}]}})",
       R"({"until":{"type":"ERROR"}})",
       [](const WsRun& run, const EmulatorProcess&) {
         // Index 0: the scripted ERROR comes ahead of the first lifecycle status.
         EXPECT_EQ(run.received().at(0).at("payload").at("message"), "boom");
       }},
      {"messages about another task",
       R"({"ws":{"script":[{"on":"after_plan","actions":[
           {"send":{"type":"TASK_STATUS_UPDATE","payload":{"task_id":"other","status":"failed"}}},
           {"send":{"type":"TASK_PLAN_UPDATE","payload":{"id":"other","plan":[]}}}]}]}})",
       R"({"until":{"status":"confirming"}})",
       [](const WsRun& run, const EmulatorProcess&) {
         // The after_plan actions run between the plan and the confirming status: index 1 is the
         // task's own plan, 2 and 3 are the foreign messages, and 4 is the task's confirming
         // status.
         auto got = run.received();
         ASSERT_GE(got.size(), 5u);
         EXPECT_EQ(got[1].at("type"), "TASK_PLAN_UPDATE");
         EXPECT_EQ(got[2].at("payload").at("task_id"), "other");
         EXPECT_EQ(got[3].at("payload").at("id"), "other");
         EXPECT_EQ(got[4].at("payload").at("status"), "confirming");
       }},
      {"numeric and missing message ids",
       R"({"ws":{"script":[{"on":"plan_task","actions":[
           {"send":{"type":"TASK_STATUS_UPDATE","message_id":42,"payload":{"task_id":"${task_id}","status":"pending"}}},
           {"send":{"type":"TASK_STATUS_UPDATE","payload":{"task_id":"${task_id}","status":"pending"}},
            "omit_message_id":true}]}]}})",
       R"({"read":3},{"until":{"type":"TASK_PLAN_UPDATE"}})",
       [](const WsRun& run, const EmulatorProcess& emu) {
         auto got = run.received();
         EXPECT_EQ(got.at(0).at("message_id"), 42);
         EXPECT_EQ(got.at(0).at("payload").at("task_id"), "task-1");  // placeholder filled in
         EXPECT_FALSE(got.at(1).contains("message_id"));
         // Three ACKs are due by now: for id 42, for the planning status and for the plan. The
         // message without an id has nothing to acknowledge.
         auto log = emu.waitForLog([](const auto& l) { return events(l, "ack").size() >= 3; });
         auto acks = events(log, "ack");
         ASSERT_GE(acks.size(), 3u);
         // The id was sent as the number 42, but the log gives the acknowledged id as text.
         EXPECT_EQ(acks[0].at("acked_message_id"), "42");
         EXPECT_TRUE(acks[0].at("acked_type").is_null());            // not an id the emulator knows as text
         EXPECT_EQ(acks[1].at("acked_type"), "TASK_STATUS_UPDATE");  // the message without id was skipped
       }},
      {"ping", R"({"ws":{"script":[{"on":"plan_task","actions":[{"ping":"hello"}]}]}})",
       R"({"until":{"type":"TASK_PLAN_UPDATE"}})",
       [](const WsRun&, const EmulatorProcess& emu) {
         // A websocket client answers a ping with a pong carrying the same payload. That is a
         // control frame and not a message, so it is looked for in the emulator's log.
         auto log = emu.waitForLog([](const auto& l) { return !events(l, "ws_control_recv").empty(); });
         auto ctl = events(log, "ws_control_recv");
         ASSERT_FALSE(ctl.empty());
         EXPECT_EQ(ctl[0].at("kind"), "pong");
         EXPECT_EQ(ctl[0].at("payload"), "hello");
       }},
      {"close frame", R"({"ws":{"script":[{"on":"after_plan","actions":[{"close":{"code":4001,"reason":"bye"}}]}]}})",
       R"({"until_closed":true})",
       [](const WsRun& run, const EmulatorProcess&) {
         EXPECT_EQ(run.closeCode(), 4001);
         // The close takes effect right after the plan, so no confirming status gets through.
         EXPECT_EQ(run.received().back().at("type"), "TASK_PLAN_UPDATE");
       }},
      {"drop before the plan", R"({"ws":{"script":[{"on":"before_plan","actions":[{"drop":true}]}]}})",
       R"({"until_closed":true})",
       [](const WsRun& run, const EmulatorProcess&) {
         EXPECT_TRUE(run.closed());
         EXPECT_TRUE(run.closeCode().is_null());  // no close frame
         for (const auto& m : run.received()) EXPECT_NE(m.at("type"), "TASK_PLAN_UPDATE");
       }},
      {"drop after the plan", R"({"ws":{"script":[{"on":"after_plan","actions":[{"drop":true}]}]}})",
       R"({"until_closed":true})",
       [](const WsRun& run, const EmulatorProcess&) {
         // A null code means the connection went away without a close frame, yet the plan sent
         // before the drop must still have been delivered.
         EXPECT_TRUE(run.closeCode().is_null());
         EXPECT_EQ(run.received().back().at("type"), "TASK_PLAN_UPDATE");
       }},
      {"raw frames",
       R"({"ws":{"script":[{"on":"plan_task","actions":[{"raw":"[1,2]"},{"raw":"null"},{"raw":"{oops"},{"delay_ms":1}]}]}})",
       R"({"read":4})",
       [](const WsRun& run, const EmulatorProcess&) {
         // Reads the raw texts because received() keeps only JSON objects, and none of these three
         // frames is one.
         auto texts = run.receivedTexts();
         ASSERT_GE(texts.size(), 3u);
         EXPECT_EQ(texts[0], "[1,2]");
         EXPECT_EQ(texts[1], "null");
         EXPECT_EQ(texts[2], "{oops");
       }},
      {"confirming status before the plan and the plan as user_plan",
       R"({"task":{"confirming_before_plan":true,"plan_key":"user_plan","plan":{"p":1}}})",
       R"({"until":{"type":"TASK_PLAN_UPDATE"}})",
       [](const WsRun& run, const EmulatorProcess&) {
         auto got = run.received();
         // The exact count is planning, confirming and then the plan, at which the client stops
         // reading.
         ASSERT_EQ(got.size(), 3u);
         EXPECT_EQ(got[1].at("payload").at("status"), "confirming");
         EXPECT_EQ(got[2].at("payload").at("user_plan"), (json::object{{"p", 1}}));
         EXPECT_FALSE(got[2].at("payload").as_object().contains("plan"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new emulator for each row gives every script a fresh start and makes the task "task-1"
    // again, as the checks expect.
    auto emu = startEmulator(EmulatorOptions{}.withScenario(c.scenario));
    ASSERT_TRUE(emu);
    const std::string task = createTask(*emu);
    auto run = wsClient(*emu, "[" + planTask(task) + "," + c.steps + "]");
    // The exit status is not checked here, as some rows end the connection on purpose; the row's
    // own check decides what counts as success.
    EXPECT_FALSE(run.lines.empty()) << run.result.err;
    c.check(run, *emu);
  }
}

TEST_F(TaskChannel, HistoryStaysConfirmingUntilConfirmIsSentAgain) {
  auto emu = startEmulator(EmulatorOptions{}.withScenario(
      R"({"task":{"confirms_needed":2,"step_ms":5,"history_plan_key":"agent_context"}})"));
  ASSERT_TRUE(emu);
  const std::string task = createTask(*emu);
  // The sleep of 0.2 s is 40 times the step_ms of 5, so a task that moved on after a single
  // confirmation would have left confirming before the history is read.
  auto first = wsClient(*emu, "[" + planTask(task) + R"(,{"until":{"type":"TASK_PLAN_UPDATE"}},{"confirm":"task-1"},)" +
                                  R"({"until":{"status":"confirming"}},{"sleep":0.2}])");
  ASSERT_EQ(first.result.status.code, 0) << first.result.out;
  json::object stuck = lastHistoryEntry(*emu, "history-1");
  EXPECT_EQ(stuck["status"], "confirming");
  // The history_plan_key setting moves the plan to agent_context.plan, and user_plan must then be
  // absent.
  EXPECT_TRUE(stuck["agent_context"].at("plan").is_array());
  EXPECT_FALSE(stuck.contains("user_plan"));
  // A fresh connection re-sends the confirmation, as a client's fallback would.
  auto again = wsClient(*emu, R"([{"send":{"type":"CONFIRM_PLAN","payload":{"task_id":"task-1","user_plan":[]}}},)"
                              R"({"until":{"status":"completed"}}])");
  // The task and its count of confirmations outlive the first connection: this is the second of
  // the two needed, so the task now completes.
  ASSERT_EQ(again.result.status.code, 0) << again.result.out;
  EXPECT_EQ(lastHistoryEntry(*emu, "history-1")["status"], "completed");
}

TEST_F(TaskChannel, StateIsSharedAcrossConnectionsAndBroadcastReachesAll) {
  auto emu = startEmulator(EmulatorOptions{}.withScenario(R"({"ws":{"broadcast":true}})"));
  ASSERT_TRUE(emu);
  const std::string task = createTask(*emu);
  // A listener that never names the task still hears about it in broadcast mode.
  WsRun listener;
  // wsClient returns only when its client has finished, so the listener needs its own thread to
  // stay connected while the other two run.
  std::thread t([&] { listener = wsClient(*emu, R"([{"until":{"status":"completed"}}])"); });
  // Without this wait the planner could start first and the listener would miss the planning
  // status.
  emu->waitForLog([](const auto& l) { return !events(l, "ws_open").empty(); });
  // The planner leaves at confirming and another connection sends the confirmation, so neither of
  // them sees the whole lifecycle through.
  auto planner = wsClient(*emu, "[" + planTask(task) + R"(,{"until":{"status":"confirming"}}])");
  auto confirmer =
      wsClient(*emu, R"([{"send":{"type":"CONFIRM_PLAN","payload":{"task_id":"task-1","user_plan":[]}}}])");
  // Must come before listener is read, because the thread writes to it. No check that could return
  // early stands between the thread's start and this join; destroying a joinable thread would end
  // the process.
  t.join();
  EXPECT_EQ(planner.result.status.code, 0) << planner.result.out;
  EXPECT_EQ(confirmer.result.status.code, 0) << confirmer.result.out;
  EXPECT_EQ(listener.result.status.code, 0) << listener.result.out;
  const std::vector<std::string> expected{"planning", "confirming", "running", "completed"};
  EXPECT_EQ(statusesOf(listener), expected);
  EXPECT_EQ(logOf(*emu, "ws_upgrade").size(), 3u);
}

TEST_F(TaskChannel, HowTheClientEndedTheConnectionIsLogged) {
  auto emu = startEmulator();
  ASSERT_TRUE(emu);
  // The two clients run one after the other, so index 0 in the log is the orderly close and index
  // 1 the abort.
  wsClient(*emu, R"([{"close":4002}])");
  wsClient(*emu, R"([{"abort":true}])");
  // The emulator may notice the end of a connection only after the client has exited, hence the
  // wait for both tcp_close events.
  auto log = emu->waitForLog([](const auto& l) { return events(l, "tcp_close").size() >= 2; });
  auto closes = events(log, "ws_close");
  ASSERT_EQ(closes.size(), 1u);  // the aborted connection sent no close frame
  EXPECT_EQ(closes[0].at("by"), "client");
  EXPECT_EQ(closes[0].at("code"), 4002);
  auto tcp = events(log, "tcp_close");
  ASSERT_EQ(tcp.size(), 2u);
  EXPECT_EQ(tcp[0].at("reason"), "ws_closed");
  EXPECT_EQ(tcp[1].at("reason"), "peer");
}

TEST_F(TaskChannel, MalformedClientMessagesGetAnErrorAndTheConnectionLives) {
  auto emu = startEmulator();
  ASSERT_TRUE(emu);
  const std::string task = createTask(*emu);
  auto run =
      wsClient(*emu, R"([{"send_raw":"not json"},{"until":{"type":"ERROR"}},{"send_raw":"[1]"},)"
                     R"({"until":{"type":"ERROR"}},{"send_raw":"null"},{"until":{"type":"ERROR"}},)"
                     R"({"send":{"type":"PLAN_TASK","payload":{"task_id":"task-9"}}},{"until":{"type":"ERROR"}},)"
                     R"({"send":{"type":"DANCE","payload":{}}},{"until":{"type":"ERROR"}},)" +
                         planTask(task) + R"(,{"until":{"status":"planning"}}])");
  // Each bad message is followed by a wait for its ERROR, so the replies line up with the input: 0
  // to 2 for the malformed texts, 3 for the unknown task-9, 4 for the type DANCE. The planning
  // status at the end shows that the connection still works.
  ASSERT_EQ(run.result.status.code, 0) << run.result.out;
  auto errors = run.received();
  EXPECT_NE(errors.at(3).at("payload").at("message").as_string().find("task not found"), std::string::npos);
  EXPECT_NE(errors.at(4).at("payload").at("message").as_string().find("unknown message type"), std::string::npos);
  // Only the three texts that are not JSON objects count as bad messages; the unknown task and the
  // unknown type are well formed and get just an ERROR.
  EXPECT_EQ(logOf(*emu, "ws_bad_message").size(), 3u);
}

}  // namespace
}  // namespace halvo::emulator::test
