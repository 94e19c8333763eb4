// One table of faults, each at one endpoint or phase of a command, and what
// the built program must give for it: one JSON result, the right exit
// status, the error the command's failure table names (or success with a
// warning where a fault must not end the command), nothing on stderr, no
// process of its own left behind, and the token nowhere in the output.

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <sys/prctl.h>
#include <unistd.h>

#include "support/cli_outcome.hpp"
#include "support/emulator_process.hpp"
#include "support/raw_server.hpp"
#include "support/signalled_program.hpp"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::EmulatorOptions;
using testing::EmulatorProcess;
using testing::ProgramResult;

// Where the program is pointed besides the emulator.
enum class Route {
  Direct,
  UntrustedCA,    // SSL_CERT_FILE names a CA that did not sign the emulator's certificate
  RefusingProxy,  // HTTPS_PROXY names a port nobody listens on
  SilentProxy,    // HTTPS_PROXY names a proxy that accepts and never answers
};

struct Fault {
  std::string name;  // also the test's name
  std::vector<std::string> args;
  std::string scenario;
  int exitCode = 1;
  // The result's "error" exactly; with a trailing "*" only its beginning.
  // Empty: the result has none (ok true).
  std::string error{};
  // The result's "warning" likewise (empty: none).
  std::string warning{};
  Route route = Route::Direct;
  int signal = 0;  // sent once the stalled request has gone out, when set
  // The target of the request that stalls, as the emulator logs it; the
  // signal waits for it (for the silent proxy: for its connection).
  std::string stalledAt{};
};

// Failure messages name the case rather than dumping its bytes.
void PrintTo(const Fault& c, std::ostream* os) {
  *os << c.name;
}

// What watch and stop work on: a history whose last entry names task-1.
constexpr const char* kHistoryID = "history-1";

bool matches(const std::string& got, const std::string& want) {
  if (want.ends_with('*')) return got.starts_with(want.substr(0, want.size() - 1));
  return got == want;
}

std::string field(const boost::json::object& doc, const char* key) {
  const auto* v = doc.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

// Processes whose parent is this test program, other than `except`: with the
// test as a child subreaper, anything the client started and left behind
// lands here once the client has exited.
std::vector<std::string> strayChildren(pid_t except) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (pid.find_first_not_of("0123456789") != std::string::npos || std::stoi(pid) == except) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: comm may hold spaces, so read after the last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid == ::getpid()) out.push_back(line.substr(0, line.rfind(')') + 1));
  }
  return out;
}

const std::string kFailedRequest = R"({"message":"request failed","data":null})";

const std::vector<Fault>& faults() {
  static const std::vector<Fault> table = {
      // REST, each endpoint of a run.
      {"RunUsersStatus500",
       {"run", "--goal", "g"},
       R"({"http":{"responses":{"users":[{"status":500}]}}})",
       1,
       "halvo auth check failed: request /api/v1/auth/users failed: " + kFailedRequest},
      {"RunUsersEmptyBody",
       {"run", "--goal", "g"},
       R"({"http":{"responses":{"users":[{"empty":true}]}}})",
       1,
       "halvo auth check failed: *"},
      {"RunUsersNotJSON",
       {"run", "--goal", "g"},
       R"({"http":{"responses":{"users":[{"body":"not json"}]}}})",
       1,
       "halvo auth check failed: *"},
      {"RunUsersCutBody",
       {"run", "--goal", "g"},
       R"({"http":{"responses":{"users":[{"truncate":true}]}}})",
       1,
       "halvo auth check failed: *"},
      {"RunDevicesWrongKinds",
       {"run", "--goal", "g"},
       R"({"http":{"responses":{"devices":[{"data":[{"code":1,"is_online":"yes"}]}]}}})",
       1,
       "list devices failed: *"},
      {"RunDevicesDropped",
       {"run", "--goal", "g"},
       R"({"http":{"responses":{"devices":[{"truncate":10}]}}})",
       1,
       "list devices failed: *"},
      {"RunCreateStatus503",
       {"run", "--goal", "g"},
       R"({"http":{"responses":{"tasks_meta":[{"status":503}]}}})",
       1,
       "create halvo task failed: request /api/v1/tasks/meta failed: " + kFailedRequest},
      {"RunCreateWrongKind",
       {"run", "--goal", "g"},
       R"({"http":{"responses":{"tasks_meta":[{"data":"task-9"}]}}})",
       1,
       "create halvo task failed: *"},
      {"RunCreateCutBody",
       {"run", "--goal", "g"},
       R"({"http":{"responses":{"tasks_meta":[{"truncate":true}]}}})",
       1,
       "create halvo task failed: *"},
      {"RunHistoryStatus500",
       {"run", "--goal", "g", "--mode", "quick"},
       R"({"http":{"responses":{"history":[{"status":500}]}}})",
       1,
       "get halvo history failed: request /api/v1/history/history-1 failed: " + kFailedRequest},
      {"RunHistoryAList",
       {"run", "--goal", "g", "--mode", "quick"},
       R"({"http":{"responses":{"history":[{"json":[1,2]}]}}})",
       1,
       "get halvo history failed: *"},
      {"RunHistoryHugeBody",
       {"run", "--goal", "g", "--mode", "quick"},
       R"({"task":{"step_ms":1},"http":{"responses":{"history":[{"large_bytes":5000000,"times":3}]}}})",
       0},
      // The task channel during a run: planning problems are warnings, and
      // the run still follows the history (the service confirms by itself).
      {"RunChannelRefused",
       {"run", "--goal", "g"},
       R"({"task":{"auto_start_ms":0,"auto_confirm_ms":0},"ws":{"upgrade":[{"status":503}]}})",
       0,
       "",
       "connect halvo websocket failed: *"},
      {"RunChannelError",
       {"run", "--goal", "g"},
       R"({"task":{"auto_confirm_ms":0},"ws":{"script":[{"on":"plan_task","actions":[{"send":{"type":"ERROR","payload":{"message":"boom"}}}]}]}})",
       0,
       "",
       "boom"},
      {"RunChannelCloseFrame",
       {"run", "--goal", "g"},
       R"({"task":{"auto_confirm_ms":0},"ws":{"script":[{"on":"plan_task","actions":[{"close":{"code":4000,"reason":"bye"}}]}]}})",
       0,
       "",
       "receive websocket message failed: *"},
      {"RunChannelDropBeforePlan",
       {"run", "--goal", "g"},
       R"({"task":{"auto_confirm_ms":0},"ws":{"script":[{"on":"before_plan","actions":[{"drop":true}]}]}})",
       0,
       "",
       "receive websocket message failed: *"},
      {"RunChannelPingsAndOddFrames",
       {"run", "--goal", "g"},
       R"({"ws":{"script":[{"on":"plan_task","actions":[{"ping":"hello"},{"raw":"null"},
           {"send":{"type":"TASK_STATUS_UPDATE","payload":{"task_id":"other","status":"failed"}}}]}]}})",
       0},
      {"RunChannelMalformedFrame",
       {"run", "--goal", "g"},
       R"({"task":{"auto_confirm_ms":0},"ws":{"script":[{"on":"plan_task","actions":[{"raw":"{oops"}]}]}})",
       0,
       "",
       "receive websocket message failed: *"},
      // watch and stop.
      {"WatchHistoryEmptyBody",
       {"watch", "--history-id", kHistoryID},
       R"({"http":{"responses":{"history":[{"empty":true}]}}})",
       1,
       "get halvo history failed: *"},
      {"WatchHistoryContentNotAList",
       {"watch", "--history-id", kHistoryID},
       R"({"http":{"responses":{"history":[{"data":{"id":"h","content":{"status":"completed"}}}]}}})",
       1,
       "get halvo history failed: *"},
      {"StopUsersStatus401",
       {"stop", "--history-id", kHistoryID},
       R"({"http":{"responses":{"users":[{"status":401}]}}})",
       1,
       "halvo auth check failed: request /api/v1/auth/users failed: " + kFailedRequest},
      {"StopHistoryCutBody",
       {"stop", "--history-id", kHistoryID},
       R"({"http":{"responses":{"history":[{"truncate":true}]}}})",
       1,
       "get halvo history failed: *"},
      {"StopChannelRefused",
       {"stop", "--history-id", kHistoryID},
       R"({"ws":{"upgrade":[{"status":503}]}})",
       1,
       "connect halvo websocket failed: *"},
      {"StopChannelError",
       {"stop", "--history-id", kHistoryID},
       R"({"ws":{"ack_types":[],"script":[{"on":"stop_task","actions":[{"send":{"type":"ERROR","payload":{"error":"not allowed"}}}]}]}})",
       1,
       "not allowed"},
      // The connection itself.
      {"RunUntrustedCertificate", {"run", "--goal", "g"}, "", 1, "halvo auth check failed: *", "", Route::UntrustedCA},
      {"WatchUntrustedCertificate",
       {"watch", "--history-id", kHistoryID},
       "",
       1,
       "get halvo history failed: *",
       "",
       Route::UntrustedCA},
      {"RunProxyRefuses", {"run", "--goal", "g"}, "", 1, "halvo auth check failed: *", "", Route::RefusingProxy},
      {"StopProxyRefuses",
       {"stop", "--history-id", kHistoryID},
       "",
       1,
       "halvo auth check failed: *",
       "",
       Route::RefusingProxy},
      // Stalls, ended by an interrupt.
      {"RunProxyHangsInterrupted",
       {"run", "--goal", "g"},
       "",
       1,
       "halvo auth check failed: request GET /api/v1/auth/users failed: context canceled",
       "",
       Route::SilentProxy,
       SIGINT,
       ""},
      {"RunDevicesStallInterrupted",
       {"run", "--goal", "g"},
       R"({"http":{"responses":{"devices":[{"delay_ms":60000}]}}})",
       1,
       "list devices failed: request GET /api/v1/devices failed: context canceled",
       "",
       Route::Direct,
       SIGTERM,
       "/api/v1/devices"},
      {"RunCreateStallInterrupted",
       {"run", "--goal", "g"},
       R"({"http":{"responses":{"tasks_meta":[{"delay_ms":60000}]}}})",
       1,
       "create halvo task failed: request POST /api/v1/tasks/meta failed: context canceled",
       "",
       Route::Direct,
       SIGINT,
       "/api/v1/tasks/meta"},
      {"RunUpgradeStallInterrupted",
       {"run", "--goal", "g"},
       R"({"ws":{"upgrade":[{"delay_ms":60000}]}})",
       1,
       "context canceled",
       "connect halvo websocket failed: *",
       Route::Direct,
       SIGINT,
       "/api/v1/ws/"},
      {"WatchHistoryStallInterrupted",
       {"watch", "--history-id", kHistoryID},
       R"({"http":{"responses":{"history":[{"delay_ms":60000}]}}})",
       1,
       "context canceled",
       "",
       Route::Direct,
       SIGTERM,
       "/api/v1/history/"},
      {"StopHistoryStallInterrupted",
       {"stop", "--history-id", kHistoryID},
       R"({"http":{"responses":{"history":[{"delay_ms":60000}]}}})",
       1,
       "get halvo history failed: request GET /api/v1/history/history-1 failed: context canceled",
       "",
       Route::Direct,
       SIGINT,
       "/api/v1/history/"},
  };
  return table;
}

class FaultSuite : public ::testing::TestWithParam<Fault> {
 protected:
  static void SetUpTestSuite() {
    // Orphans of the client become our children, where strayChildren sees them.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  }
};

// Sets one "NAME=value" entry, replacing an earlier one of the same name.
void setEnv(std::vector<std::string>& env, const std::string& entry) {
  const std::string name = entry.substr(0, entry.find('=') + 1);
  std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
  env.push_back(entry);
}

TEST_P(FaultSuite, GivesOneCorrectResult) {
  const Fault& f = GetParam();
  // A token long enough to be recognised anywhere, in any letter case.
  const std::string token = "fault-suite-token-0123456789";
  auto emu = EmulatorProcess::start(EmulatorOptions{}.withStateFile().withToken(token).withScenario(f.scenario));
  ASSERT_TRUE(emu) << emu.error();
  // The history is read with a fresh scripted list only by the command
  // itself: the task is made before, over REST, without reading it.
  if (f.args[0] != "run") {
    auto task = (*emu)->createTaskWithCurl();
    ASSERT_TRUE(task) << task.error();
  }

  std::vector<std::string> env = (*emu)->clientEnvironment();
  env.push_back("HOME=" + (*emu)->dir());
  for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    env.push_back(std::string(proxy) + "=");
  }
  std::optional<testing::RawServer> silent;
  switch (f.route) {
    case Route::Direct:
      break;
    case Route::UntrustedCA: {
      // Another emulator's CA: a real CA, just not the one that signed.
      auto other = EmulatorProcess::start(EmulatorOptions{});
      ASSERT_TRUE(other) << other.error();
      const std::string ca = (*emu)->dir() + "/other-ca.pem";
      std::filesystem::copy_file((*other)->caFile(), ca);
      setEnv(env, "SSL_CERT_FILE=" + ca);
      break;
    }
    case Route::RefusingProxy:
      setEnv(env, "HTTPS_PROXY=http://127.0.0.1:1");
      break;
    case Route::SilentProxy:
      silent.emplace([](testing::RawConnection& c) { c.stall(60s); });
      setEnv(env, "HTTPS_PROXY=http://127.0.0.1:" + std::to_string(silent->port()));
      break;
  }

  std::vector<std::string> argv = f.args;
  argv.insert(argv.begin(), HALVO_CUA_PATH);
  ProgramResult r;
  if (f.signal != 0) {
    auto stalled = [&] {
      return f.route == Route::SilentProxy ? silent->connections() > 0 : (*emu)->requestsTo(f.stalledAt) > 0;
    };
    auto run = testing::runProgramWithSignal(argv, env, 100ms, f.signal, 60s, stalled);
    ASSERT_TRUE(run) << run.error();
    ASSERT_TRUE(run->signalSent) << "ended before the signal: " << run->result.out;
    r = run->result;
  } else {
    auto run = testing::runProgram(argv, env, 60s);
    ASSERT_TRUE(run) << run.error();
    r = *run;
  }
  EXPECT_TRUE(testing::isOneResult(r, f.exitCode, token));
  auto doc = testing::oneJsonObject(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(doc->at("ok").as_bool(), f.exitCode == 0) << r.out;
  EXPECT_TRUE(matches(field(*doc, "error"), f.error)) << "error: " << field(*doc, "error") << "\nwant: " << f.error;
  EXPECT_TRUE(matches(field(*doc, "warning"), f.warning))
      << "warning: " << field(*doc, "warning") << "\nwant: " << f.warning;
  EXPECT_EQ(strayChildren((*emu)->pid()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Faults, FaultSuite, ::testing::ValuesIn(faults()),
                         [](const ::testing::TestParamInfo<Fault>& info) { return info.param.name; });

}  // namespace
}  // namespace halvo
