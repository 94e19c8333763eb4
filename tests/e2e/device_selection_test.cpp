// Choosing a run's device from the emulator's device list, with desktop app
// detection and start through fake host functions, and one real start with
// stand-in "open" and "pgrep" programs on PATH.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "halvo/api_client.hpp"
#include "halvo/resolved_config.hpp"
#include "halvo/service.hpp"
#include "halvo/service/devices.hpp"
#include "support/emulator_process.hpp"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::EmulatorOptions;
using testing::EmulatorProcess;

constexpr const char* kBundle = "/Applications/Halvo.app";

// Host functions that record the commands run and the pauses taken.
struct FakeHost {
  bool appRunning = false;
  bool bundleExists = true;
  bool openFails = false;
  std::vector<std::string> commands;  // "pgrep -f ...", "open -a ..."
  std::vector<Duration> sleeps;

  Runtime runtime() {
    Runtime rt;
    rt.RunCommand = [this](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      commands.push_back(line);
      bool ok = program == "pgrep" ? appRunning : !openFails;
      return CommandResult{"", ok ? MaybeError{} : MaybeError{Error("exit status 1")}};
    };
    rt.Stat = [this](const std::string& path) -> Result<FileInfo> {
      if (bundleExists && path == kBundle) return FileInfo{true, 0};
      return std::unexpected(Error("stat " + path + ": no such file or directory"));
    };
    rt.Sleep = [this](Duration d) {
      sleeps.push_back(d);
      std::this_thread::sleep_for(20ms);  // the wait's deadline runs on the real clock
    };
    return rt;
  }
  bool opened() const {
    return std::any_of(commands.begin(), commands.end(), [](const std::string& c) { return c.starts_with("open "); });
  }
};

// No proxy from the machine's environment between the client and the emulator.
net::EnvLookup noEnvironment() {
  return [](const std::string&) { return std::pair<std::string, bool>{"", false}; };
}

ResolvedConfig configWithLocalDevice(std::string local, std::string preferred = "") {
  ResolvedConfig cfg = defaultResolvedConfig();
  cfg.AppPath = kBundle;
  cfg.CurrentDeviceID = std::move(local);
  cfg.PreferredDeviceID = preferred.empty() ? cfg.CurrentDeviceID : std::move(preferred);
  return cfg;
}

struct SelectionCase {
  std::string name;
  std::string devicesJSON;    // the scenario's "devices"
  std::string responsesJSON;  // the scenario's "http.responses.devices", or empty
  std::string local;          // the state file's device
  std::string preferred;      // HALVO_DEVICE_ID
  std::string requested;
  bool appRunning = false;
  bool bundleExists = true;
  std::string want;  // the code chosen, or "error: <text>"
  bool wantOpen = false;
  bool wantWait = false;  // pauses of one second happened
};

// Failure messages name the case rather than dumping its bytes.
void PrintTo(const SelectionCase& c, std::ostream* os) {
  *os << c.name;
}

class DeviceSelectionTest : public ::testing::TestWithParam<SelectionCase> {};

TEST_P(DeviceSelectionTest, ChoosesAsTheUserExpects) {
  const SelectionCase& c = GetParam();
  std::string scenario = R"({"devices":)" + c.devicesJSON;
  if (!c.responsesJSON.empty()) scenario += R"(,"http":{"responses":{"devices":)" + c.responsesJSON + "}}";
  scenario += "}";
  auto emu = EmulatorProcess::start(EmulatorOptions{}.plain().withScenario(scenario));
  ASSERT_TRUE(emu) << emu.error();

  FakeHost host;
  host.appRunning = c.appRunning;
  host.bundleExists = c.bundleExists;
  Options opts;
  opts.AppLaunchWait = 1s;  // generous: devices that come online do so within 100 ms
  Service svc = NewService(host.runtime(), opts);
  APIClient client((*emu)->apiURL(), (*emu)->token(), 5s, noEnvironment());

  auto got =
      resolveRunDevice(svc, Context::background(), client, configWithLocalDevice(c.local, c.preferred), c.requested);
  std::string text = got ? *got : "error: " + got.error().message();
  EXPECT_EQ(text, c.want);
  EXPECT_EQ(host.opened(), c.wantOpen);
  EXPECT_EQ(!host.sleeps.empty(), c.wantWait);
  for (Duration d : host.sleeps) EXPECT_EQ(d, 1s);
}

const char* kTwoOnline = R"([{"code":"other","online":true},{"code":"local","online":true}])";
const char* kLocalOffline = R"([{"code":"local","online":false},{"code":"other","online":true}])";
const char* kNoneOnline = R"([{"code":"local","online":false},{"code":"other","online":false}])";

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceSelectionTest,
    ::testing::Values(
        SelectionCase{"LocalDeviceWinsOverEarlierOnline", kTwoOnline, "", "local", "", "", false, true, "local"},
        SelectionCase{"FirstOnlineWhenLocalOffline", kLocalOffline, "", "local", "", "", false, true, "other"},
        SelectionCase{"PreferredIdPlaysNoPart", kTwoOnline, "", "", "local", "", false, true, "other"},
        SelectionCase{"NoneOnlineAppRunning", kNoneOnline, "", "local", "", "", true, true, "error: no online device"},
        SelectionCase{"NoneOnlineBundleMissing", kNoneOnline, "", "local", "", "", false, false,
                      "error: no online device"},
        SelectionCase{"NoneOnlineAfterLaunchAndWait", kNoneOnline, "", "local", "", "", false, true,
                      "error: no online device", true, true},
        SelectionCase{"LocalComesOnlineAfterLaunch",
                      R"([{"code":"other","online":false},{"code":"local","online":false,"online_after_ms":100}])", "",
                      "local", "", "", false, true, "local", true, true},
        SelectionCase{"RequestedTrimmedCodeAsSent", R"([{"code":" d2 ","online":true}])", "", "", "", "d2  ", false,
                      true, " d2 "},
        SelectionCase{"RequestedMissingAppRunning", kTwoOnline, "", "", "", "nope", true, true,
                      "error: requested device not found: nope"},
        SelectionCase{"RequestedCaseMatters", R"([{"code":"ABC","online":true}])", "", "", "", "abc", true, true,
                      "error: requested device not found: abc"},
        SelectionCase{"RequestedOfflineAppRunning", kNoneOnline, "", "", "", "other", true, true,
                      "error: requested device is offline: other"},
        // Every request during the wait fails: the device was listed, so it
        // is reported offline, not missing.
        SelectionCase{"RequestedOfflineWaitRequestsFail", kNoneOnline, R"([{"times":1},{"status":500,"times":100}])",
                      "", "", "other", false, true, "error: requested device is offline: other", true, true},
        SelectionCase{"RequestedOtherDeviceComesOnline",
                      R"([{"code":"want","online":false},{"code":"x","online":false,"online_after_ms":50}])", "", "",
                      "", "want", false, true, "error: requested device is offline: want", true, true},
        SelectionCase{"FirstListFails", kTwoOnline, R"([{"status":503,"empty":true}])", "local", "", "", false, true,
                      "error: list devices failed: request /api/v1/devices failed: 503 Service Unavailable"}),
    [](const ::testing::TestParamInfo<SelectionCase>& info) { return info.param.name; });

TEST(DeviceSelectionHelpers, DetectionCommands) {
  struct Case {
    std::string app;
    std::string appPath;
    std::vector<std::string> commands;
  } cases[] = {
      {"Halvo",
       "/Applications/Halvo.app",
       {"pgrep -f -- /Applications/Halvo.app/Contents/MacOS/Halvo", "pgrep -x -- Halvo"}},
      {"My App", "", {"pgrep -x -- My App"}},
      {"-v", "", {"pgrep -x -- -v"}},
      {"--help", "-x.app", {"pgrep -f -- -x.app/Contents/MacOS/--help", "pgrep -x -- --help"}},
      {"", "/Applications/Halvo.app", {}},
  };
  for (const Case& c : cases) {
    FakeHost host;
    Service svc = NewService(host.runtime(), {});
    ResolvedConfig cfg;
    cfg.App = c.app;
    cfg.AppPath = c.appPath;
    EXPECT_FALSE(isAppRunning(svc, cfg));
    EXPECT_EQ(host.commands, c.commands) << c.app << " / " << c.appPath;
  }
}

TEST(DeviceSelectionHelpers, LaunchErrors) {
  FakeHost host;
  host.bundleExists = false;
  Service svc = NewService(host.runtime(), {});
  ResolvedConfig cfg = configWithLocalDevice("");
  EXPECT_EQ(launchApp(svc, cfg)->message(), "app bundle does not exist: /Applications/Halvo.app");
  host.bundleExists = true;
  host.openFails = true;
  EXPECT_EQ(launchApp(svc, cfg)->message(), "open app failed: exit status 1");
  EXPECT_EQ(host.commands.back(), "open -a /Applications/Halvo.app");
}

// The bundle path is handed to "open -a" so that it can never be read as an
// option: a relative path that starts with a dash gets "./" before it, which
// names the same file. Every other path goes as stored.
TEST(DeviceSelectionHelpers, LaunchPassesThePathAsAFile) {
  struct Case {
    std::string appPath;
    std::string command;
  } cases[] = {
      {"/Applications/Halvo.app", "open -a /Applications/Halvo.app"},
      {"-n.app", "open -a ./-n.app"},
      {"--args", "open -a ./--args"},
      {"Apps/-x.app", "open -a Apps/-x.app"},
      {" -x.app", "open -a  -x.app"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> commands;
    Runtime rt;
    rt.Stat = [](const std::string&) -> Result<FileInfo> { return FileInfo{true, 0}; };
    rt.RunCommand = [&](const std::string& program, const std::vector<std::string>& args) {
      std::string line = program;
      for (const auto& a : args) line += " " + a;
      commands.push_back(line);
      return CommandResult{};
    };
    ResolvedConfig cfg = defaultResolvedConfig();
    cfg.AppPath = c.appPath;
    EXPECT_FALSE(launchApp(NewService(rt, {}), cfg).has_value());
    EXPECT_EQ(commands, std::vector<std::string>{c.command}) << c.appPath;
  }
}

// A launch wait far beyond any clock (AppLaunchWait of the largest duration)
// must neither overflow into the past nor outlive the run's context: it ends
// when the context does, after waiting as long as the context allowed.
TEST(DeviceSelectionWait, HugeLaunchWaitEndsWithTheContext) {
  auto emu = EmulatorProcess::start(
      EmulatorOptions{}.plain().withScenario(R"({"devices":[{"code":"local","online":false}]})"));
  ASSERT_TRUE(emu) << emu.error();
  FakeHost host;
  Options opts;
  opts.AppLaunchWait = Duration::max();
  Service svc = NewService(host.runtime(), opts);
  APIClient client((*emu)->apiURL(), (*emu)->token(), 5s, noEnvironment());

  auto [cancelled, cancel] = withCancel(Context::background());
  cancel.cancel();
  std::vector<Device> seed = {Device{"seed", "", "", false, "", "", {}}};
  auto got = waitForOnlineDevices(svc, cancelled, client, seed);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Code, "seed");
  EXPECT_TRUE(host.sleeps.empty());

  auto [shortLived, release] = withTimeout(Context::background(), 300ms);
  auto start = Clock::now();
  got = waitForOnlineDevices(svc, shortLived, client, {});
  auto took = Clock::now() - start;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Code, "local");
  EXPECT_FALSE(host.sleeps.empty()) << "the wait ended before its context did";
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 10s);
}

TEST(DeviceSummaries, TrimAndFallBack) {
  std::vector<Device> devices = {
      {" a ", " name ", "  ", true, "", " busy ", {}},
      {"b", "", "Shown", false, " idle ", "ignored", {}},
      {"c", " ", "", true, "", "", {}},
  };
  auto all = deviceSummaries(devices);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], (DeviceSummary{"a", "name", true, "busy"}));
  EXPECT_EQ(all[1], (DeviceSummary{"b", "Shown", false, "idle"}));
  EXPECT_EQ(all[2], (DeviceSummary{"c", "", true, ""}));
  auto online = onlineDeviceSummaries(devices);
  ASSERT_EQ(online.size(), 2u);
  EXPECT_EQ(online[1].DeviceID, "c");
}

// The desktop app started for real: stand-in programs named open and pgrep
// come first on PATH, the bundle is a real folder, and the emulator brings
// the device online a little after the first device-list request.
TEST(DeviceSelectionLaunch, StartsTheAppAndWaitsForItsDevice) {
  auto emu = EmulatorProcess::start(EmulatorOptions{}.plain().withScenario(
      R"({"devices":[{"code":"local","online":false,"online_after_ms":1200}]})"));
  ASSERT_TRUE(emu) << emu.error();
  namespace fs = std::filesystem;
  fs::path dir = (*emu)->dir();
  fs::path bin = dir / "bin";
  fs::create_directories(bin);
  fs::path bundle = dir / "Halvo.app";
  fs::create_directories(bundle);
  fs::path record = dir / "open-args";
  std::ofstream(bin / "open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << record.string() << "'\n";
  std::ofstream(bin / "pgrep") << "#!/bin/sh\nexit 1\n";
  fs::permissions(bin / "open", fs::perms::owner_all);
  fs::permissions(bin / "pgrep", fs::perms::owner_all);

  const char* oldPath = std::getenv("PATH");
  std::string savedPath = oldPath ? oldPath : "";
  ::setenv("PATH", (bin.string() + ":" + savedPath).c_str(), 1);

  Options opts;
  opts.AppLaunchWait = 10s;
  Service svc = NewService(DefaultRuntime(), opts);
  ResolvedConfig cfg = defaultResolvedConfig();
  cfg.AppPath = bundle.string();
  cfg.CurrentDeviceID = "local";
  APIClient client((*emu)->apiURL(), (*emu)->token(), 5s, noEnvironment());
  auto got = resolveRunDevice(svc, Context::background(), client, cfg, "");
  ::setenv("PATH", savedPath.c_str(), 1);

  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "local");
  std::ifstream in(record);
  std::string args(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(args, "-a\n" + bundle.string() + "\n");
  auto lists = (*emu)->readLog("http_request");
  ASSERT_TRUE(lists);
  EXPECT_GE(lists->size(), 2u) << "the list is read again after the start";
}

}  // namespace
}  // namespace halvo
