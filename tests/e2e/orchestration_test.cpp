// The operations on tasks, called in-process against the emulator with short
// timing options: the history wait and its confirm fallback, the run's
// planning limits, watch's timeouts and stop's acknowledgement limit.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "halvo/api_client.hpp"
#include "halvo/base/text.hpp"
#include "halvo/service.hpp"
#include "halvo/service/history_wait.hpp"
#include "halvo/service/run.hpp"
#include "support/emulator_process.hpp"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::EmulatorOptions;
using testing::EmulatorProcess;

// The events an operation reported, in order.
struct Events {
  std::vector<StreamEvent> list;
  ProgressFunc func() {
    return [this](const StreamEvent& e) { list.push_back(e); };
  }
  std::vector<std::string> ofType(std::string_view type, std::string StreamEvent::*field) const {
    std::vector<std::string> out;
    for (const auto& e : list) {
      if (e.Type == type) out.push_back(e.*field);
    }
    return out;
  }
  std::vector<std::string> types() const {
    std::vector<std::string> out;
    for (const auto& e : list) out.push_back(e.Type);
    return out;
  }
};

// A user whose environment names the emulator and its token, with no state
// file, no desktop app and no proxy. Sleep really sleeps (deadlines run on the
// real clock) and counts its calls.
struct Host {
  std::map<std::string, std::string> env;
  int sleeps = 0;

  Runtime runtime() {
    Runtime rt;
    rt.LookupEnv = [this](const std::string& name) {
      auto it = env.find(name);
      return it == env.end() ? std::pair<std::string, bool>{"", false} : std::pair{it->second, true};
    };
    rt.Stat = [](const std::string& path) -> Result<FileInfo> { return std::unexpected(Error("no " + path)); };
    rt.RunCommand = [](const std::string&, const std::vector<std::string>&) {
      return CommandResult{"", Error("exit status 1")};
    };
    rt.Sleep = [this](Duration d) {
      ++sleeps;
      std::this_thread::sleep_for(d);
    };
    return rt;
  }
};

Options shortOptions() {
  Options o;
  o.PollInterval = 10ms;
  o.HTTPTimeout = 5s;
  o.AppLaunchWait = 100ms;
  o.ConfirmingRetryAfter = 100ms;
  return o;
}

class Orchestration : public ::testing::Test {
 protected:
  void startEmulator(const std::string& scenario) {
    auto started = EmulatorProcess::start(EmulatorOptions{}.plain().withScenario(scenario));
    ASSERT_TRUE(started) << started.error();
    emu = std::move(*started);
    host.env = {{"HOME", emu->dir()},
                {"HALVO_API_HOST", emu->apiURL()},
                {"HALVO_WS_URL", emu->wsURL()},
                {"HALVO_TOKEN", emu->token()}};
    cfg.APIBaseURL = emu->apiURL();
    cfg.WSURL = emu->wsURL();
    cfg.Token = emu->token();
    cfg.TokenAvailable = true;
  }
  Service service(Options o = shortOptions()) { return NewService(host.runtime(), o); }
  APIClient client(Duration timeout = 5s) { return NewAPIClient(emu->apiURL(), emu->token(), timeout); }

  std::unique_ptr<EmulatorProcess> emu;
  Host host;
  ResolvedConfig cfg;
  Events events;
};

// A scripted history answer per poll: each status becomes the last entry of
// the history "h" of task "t" ("" gives an entry without a status, "!" a
// failed request).
std::string historyScenario(const std::vector<std::string>& statuses) {
  std::string answers;
  for (const auto& s : statuses) {
    if (!answers.empty()) answers += ",";
    if (s == "!") {
      answers += R"({"status":500,"message":"boom"})";
    } else if (s.empty()) {
      answers += R"({"data":{"id":"h","content":[{"id":"t"}]}})";
    } else {
      answers += R"({"data":{"id":"h","content":[{"id":"t","status":")" + s + R"("}]}})";
    }
  }
  return R"({"http":{"responses":{"history":[)" + answers + "]}}}";
}

TEST_F(Orchestration, WaitReportsEachNewStatusOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> polls;
    std::vector<std::string> events;
    std::string status;
    bool terminal;
    std::string error;
    int sleeps;
  };
  const std::vector<Case> cases = {
      {"changes",
       {"pending", "pending", "running", "completed"},
       {"pending", "running", "completed"},
       "completed",
       true,
       "",
       3},
      {"empty status between two running",
       {"running", "", "running", "failed"},
       {"running", "failed"},
       "failed",
       true,
       "",
       3},
      {"terminal at once", {"  Stopped "}, {"stopped"}, "stopped", true, "", 0},
      {"first request fails",
       {"!"},
       {},
       "",
       false,
       R"(get halvo history failed: request /api/v1/history/h failed: {"message":"boom","data":null})",
       0},
      {"later request fails",
       {"running", "!"},
       {"running"},
       "running",
       false,
       R"(get halvo history failed: request /api/v1/history/h failed: {"message":"boom","data":null})",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startEmulator(historyScenario(c.polls));
    Events seen;
    host.sleeps = 0;
    APIClient api = client();
    auto got = waitForTerminalHistory(service(), Context::background(), api, " h ", " t ", " d ", seen.func());
    EXPECT_EQ(seen.ofType("history_status", &StreamEvent::Status), c.events);
    for (const auto& e : seen.list) {
      EXPECT_EQ(e.TaskID, "t");
      EXPECT_EQ(e.HistoryID, "h");
      EXPECT_EQ(e.DeviceID, "d");
    }
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.terminal, c.terminal);
    EXPECT_EQ(got.error ? got.error->message() : "", c.error);
    EXPECT_EQ(host.sleeps, c.sleeps);
    auto opened = emu->readLog("tcp_open");
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->size(), 1u) << "every poll goes over one kept connection";
  }
}

TEST_F(Orchestration, DeadlinePassingInThePauseEndsTheWaitAsATimeout) {
  startEmulator("");
  APIClient api = client();
  auto task = api.CreateTask(Context::background(), {"x", "emulator-device-1", false, "execute", "web"});
  ASSERT_TRUE(task) << task.error().message();
  Options o = shortOptions();
  o.PollInterval = 300ms;  // a queued task without PLAN_TASK never moves
  auto [ctx, release] = withTimeout(Context::background(), 100ms);
  auto got = waitForTerminalHistory(service(o), ctx, api, task->ChatHistoryID, "", "", nullptr);
  EXPECT_EQ(got.status, "queued");
  ASSERT_TRUE(got.error);
  EXPECT_TRUE(got.error->message().starts_with("get halvo history failed: ")) << got.error->message();
  EXPECT_TRUE(isDeadlineExceeded(*got.error));
}

TEST_F(Orchestration, CancellationReachesTheUserAsItsOwnText) {
  startEmulator("");
  APIClient api = client();
  auto task = api.CreateTask(Context::background(), {"x", "emulator-device-1", false, "execute", "web"});
  ASSERT_TRUE(task);
  auto [ctx, cancel] = withCancel(Context::background());
  // The default runtime's pause ends when the context it was given is
  // cancelled, as an interrupt does to the entry point's root context.
  Runtime rt = host.runtime();
  rt.Sleep = DefaultRuntime(ctx).Sleep;
  Options o = shortOptions();
  o.PollInterval = 1h;
  std::thread interrupt([&] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  auto got = waitForTerminalHistory(NewService(rt, o), ctx, api, task->ChatHistoryID, "", "", nullptr);
  interrupt.join();
  EXPECT_EQ(got.status, "queued");
  ASSERT_TRUE(got.error);
  EXPECT_EQ(got.error->message(), "context canceled");
}

TEST_F(Orchestration, ConfirmTimerResendsOnlyAfterAnUnbrokenRunOfConfirming) {
  struct Case {
    std::string name;
    std::vector<std::string> polls;
    std::string taskID;
    Duration retryAfter;
    int resends;
  };
  const std::vector<Case> cases = {
      // A resend is due from the second "confirming" poll on, once per poll.
      {"every poll after the first", {"confirming", "confirming", "confirming", "completed"}, "t", 1ns, 2},
      {"another status starts the timer again",
       {"Confirming", "confirming", "running", "confirming", "completed"},
       "t",
       1ns,
       1},
      {"an empty status starts it again too", {"confirming", "", "confirming", "completed"}, "t", 1ns, 0},
      {"not before retryAfter", {"confirming", "confirming", "confirming", "completed"}, "t", 1h, 0},
      {"the task id comes from the history", {"confirming", "confirming", "completed"}, "", 1ns, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startEmulator(historyScenario(c.polls));
    Options o = shortOptions();
    o.ConfirmingRetryAfter = c.retryAfter;
    Events seen;
    APIClient api = client();
    auto got = waitForTerminalHistoryWithConfirmFallback(service(o), Context::background(), api, cfg, "h", c.taskID, "",
                                                         seen.func());
    EXPECT_EQ(got.status, "completed");
    auto warnings = seen.ofType("warning", &StreamEvent::Message);
    EXPECT_EQ(warnings.size(), static_cast<std::size_t>(c.resends));
    for (const auto& w : warnings) {
      EXPECT_EQ(w, "history stuck at confirming, reconnecting websocket and resending CONFIRM_PLAN");
    }
    auto confirms = emu->receivedMessages("CONFIRM_PLAN", static_cast<std::size_t>(c.resends));
    ASSERT_EQ(confirms.size(), static_cast<std::size_t>(c.resends));
    for (const auto& [conn, text] : confirms) {
      EXPECT_NE(text.find(R"("task_id":"t")"), std::string::npos) << text;
    }
  }
}

TEST_F(Orchestration, ResendNeedsATaskIdAndReportsItsFailure) {
  // Entries without an "id" and no task id given: nothing to resend.
  startEmulator(R"({"http":{"responses":{"history":[
      {"data":{"id":"h","content":[{"status":"confirming"}]},"times":3},
      {"data":{"id":"h","content":[{"status":"completed"}]}}]}}})");
  Options o = shortOptions();
  o.ConfirmingRetryAfter = 1ns;
  APIClient api = client();
  auto got = waitForTerminalHistoryWithConfirmFallback(service(o), Context::background(), api, cfg, "h", "", "",
                                                       events.func());
  EXPECT_EQ(got.status, "completed");
  EXPECT_TRUE(events.ofType("warning", &StreamEvent::Message).empty());

  // A task channel that cannot be reached: the failure is a second warning
  // and the wait goes on.
  startEmulator(historyScenario({"confirming", "confirming", "completed"}));
  cfg.WSURL = "ws://127.0.0.1:1/api/v1/ws/global";
  Events seen;
  APIClient api2 = client();
  got = waitForTerminalHistoryWithConfirmFallback(service(o), Context::background(), api2, cfg, "h", "t", "d",
                                                  seen.func());
  EXPECT_EQ(got.status, "completed");
  auto warnings = seen.ofType("warning", &StreamEvent::Message);
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_TRUE(
      warnings[1].starts_with("resend CONFIRM_PLAN failed: connect websocket failed: connect websocket "
                              "failed: "))
      << warnings[1];
  EXPECT_EQ(seen.ofType("warning", &StreamEvent::DeviceID), (std::vector<std::string>{"d", "d"}));
}

TEST(RemainingDuration, FitsTheFallbackIntoTheDeadline) {
  EXPECT_EQ(remainingDuration(Context::background(), 5s), 5s);
  EXPECT_EQ(remainingDuration(Context::background(), 0s), 0s);
  EXPECT_EQ(remainingDuration(Context::background(), -1s), 0s);
  auto [soon, r1] = withTimeout(Context::background(), 2s);
  Duration left = remainingDuration(soon, 5s);
  EXPECT_GT(left, 1s);
  EXPECT_LE(left, 2s);
  EXPECT_EQ(remainingDuration(soon, 1s), 1s);
  auto [passed, r2] = withTimeout(Context::background(), -1s);
  EXPECT_EQ(remainingDuration(passed, 5s), 0s);
}

TEST(RunModes, NormaliseToTheModeSent) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "ultra"},          {"  ", "ultra"},        {"ULTRA", "ultra"},  {" Quick ", "execute"},
      {"execute", "execute"}, {"Process", "process"}, {"plan", "<error>"}, {"quick!", "<error>"},
  };
  for (const auto& [given, want] : cases) {
    auto got = normalizeMode(given);
    EXPECT_EQ(got ? *got : "<error>", want) << given;
    if (!got) {
      EXPECT_EQ(got.error().message(), "mode must be one of: quick, execute, process, ultra");
    }
  }
}

// The history stays at "confirming" because the plan update never reaches
// the client (the emulator holds every frame of the first connection), so the
// plan phase runs out of time and the confirm fallback has to send
// CONFIRM_PLAN on a connection of its own.
TEST_F(Orchestration, StalledPlanEndsInAWarningAndTheFallbackConfirms) {
  startEmulator(R"({"ws":{"script":[{"on":"plan_task","connection":1,"actions":[{"delay_ms":60000}]}]}})");
  RunRequest req;
  req.Goal = "  open the calculator ";
  req.PlanTimeout = 300ms;
  req.Progress = events.func();
  RunOutput out = service().Run(Context::background(), req);
  EXPECT_TRUE(out.OK) << out.Error;
  EXPECT_EQ(out.Goal, "open the calculator");
  EXPECT_EQ(out.Status, "completed");
  EXPECT_EQ(out.LastStatus, "");
  EXPECT_TRUE(out.Warning == "wait websocket message timeout" || out.Warning == "context deadline exceeded")
      << out.Warning;
  EXPECT_TRUE(out.PlanUpdate.empty());
  auto warnings = events.ofType("warning", &StreamEvent::Message);
  ASSERT_GE(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], out.Warning);
  EXPECT_EQ(warnings[1], "history stuck at confirming, reconnecting websocket and resending CONFIRM_PLAN");
  EXPECT_EQ(events.types().front(), "task_created");
  auto confirms = emu->receivedMessages("CONFIRM_PLAN", 1);
  auto plans = emu->receivedMessages("PLAN_TASK", 1);
  ASSERT_GE(confirms.size(), 1u);
  ASSERT_EQ(plans.size(), 1u);
  EXPECT_NE(confirms[0].first, plans[0].first) << "the resend comes on a connection of its own";
}

// The run's deadline also bounds the plan phase: the plan context ends with
// the run although the plan timeout is far longer, and the wait that follows
// fails at once as a timeout.
TEST_F(Orchestration, RunDeadlineCutsThePlanPhase) {
  startEmulator(R"({"ws":{"script":[{"on":"plan_task","actions":[{"delay_ms":60000}]}]}})");
  RunRequest req;
  req.Goal = "x";
  req.Timeout = 1s;
  req.PlanTimeout = 30s;
  const auto start = Clock::now();
  RunOutput out = service().Run(Context::background(), req);
  EXPECT_LT(Clock::now() - start, 20s) << "the plan phase waited for its own 30 s";
  EXPECT_FALSE(out.OK);
  EXPECT_EQ(out.Warning, "context deadline exceeded");
  EXPECT_TRUE(out.TimedOut);
  EXPECT_EQ(out.Error, "timeout waiting for terminal history status");
  EXPECT_EQ(out.TaskID, "task-1");
}

// One history request slower than the HTTP limit is a timeout of the wait,
// although the operation's own deadline is far away.
TEST_F(Orchestration, SlowHistoryRequestIsATimeout) {
  startEmulator(R"({"http":{"responses":{"history":[{"delay_ms":2000}]}}})");
  Options o = shortOptions();
  o.HTTPTimeout = 200ms;
  WatchRequest req;
  req.HistoryID = "history-1";
  RunOutput out = service(o).Watch(Context::background(), req);
  EXPECT_FALSE(out.OK);
  EXPECT_TRUE(out.TimedOut);
  EXPECT_EQ(out.Error, "timeout waiting for terminal history status");
}

// With less than five seconds left, stop waits for the acknowledgement only
// as long as the operation may still run.
TEST_F(Orchestration, StopAcknowledgementWaitIsCutToTheTimeLeft) {
  // The history keeps saying "running"; no ACK comes and the task's own
  // "stopped" status is held back.
  startEmulator(R"({"http":{"responses":{"history":[
      {"data":{"id":"history-1","content":[{"id":"task-1","status":"running"}]},"times":100000}]}},
    "ws":{"ack_types":[],"script":[{"on":"stop_task","actions":[{"delay_ms":60000}]}]}})");
  APIClient api = client();
  auto task = api.CreateTask(Context::background(), {"x", "emulator-device-1", false, "execute", "web"});
  ASSERT_TRUE(task);
  StopRequest req;
  req.HistoryID = task->ChatHistoryID;
  req.Timeout = 1s;
  req.Progress = events.func();
  const auto start = Clock::now();
  RunOutput out = service().Stop(Context::background(), req);
  EXPECT_LT(Clock::now() - start, 4s) << "the acknowledgement wait took its full 5 s";
  EXPECT_FALSE(out.OK);
  EXPECT_EQ(out.TaskID, task->ID);
  EXPECT_TRUE(out.Error == "context deadline exceeded" || out.Error == "timeout waiting for terminal history status")
      << out.Error;
  EXPECT_EQ(emu->receivedMessages("STOP_TASK", 1).size(), 1u);
}

}  // namespace
}  // namespace halvo
