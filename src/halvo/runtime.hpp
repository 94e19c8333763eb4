#pragma once
// The service frame: the host functions every operation goes through
// (Runtime), the timing options, the request records and the Service itself.

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvo/base/context.hpp"
#include "halvo/base/error.hpp"
#include "halvo/types.hpp"

namespace halvo {

struct FileInfo {
  bool isDir = false;
  long long size = 0;
};

// Output of an external program (standard output and error together, in the
// order written) and the error when it could not start or ended non-zero.
struct CommandResult {
  std::string output;
  MaybeError error;
};

// The seven host functions. Any may be left empty; NewService fills it in.
struct Runtime {
  // The value and whether the variable is set (set to "" counts as set).
  std::function<std::pair<std::string, bool>(const std::string& name)> LookupEnv;
  std::function<Result<std::string>(const std::string& path)> ReadFile;
  std::function<Result<std::string>()> UserHomeDir;
  std::function<std::string()> GOOS;
  std::function<Result<FileInfo>(const std::string& path)> Stat;
  std::function<CommandResult(const std::string& program, const std::vector<std::string>& args)> RunCommand;
  std::function<void(Duration)> Sleep;
};

Runtime DefaultRuntime();

struct Options {
  Duration HTTPTimeout{0};           // each REST request; default 15s
  Duration PollInterval{0};          // between history reads; default 3s
  Duration AppLaunchWait{0};         // waiting for a device after an app start; default 30s
  Duration ConfirmingRetryAfter{0};  // kept as given; 10s applied where read
};

struct RunRequest {
  std::string Goal;
  std::string DeviceID;
  std::string Mode;
  Duration Timeout{0};
  Duration PlanTimeout{0};
  ProgressFunc Progress;
};

struct WatchRequest {
  std::string HistoryID;
  Duration Timeout{0};
  ProgressFunc Progress;
};

struct StopRequest {
  std::string TaskID;
  std::string HistoryID;
  Duration Timeout{0};
  ProgressFunc Progress;
};

struct ResolvedConfig;
struct stateCandidate;
struct Device;
struct History;
class APIClient;

// The object behind the five commands. A plain value, never changed after
// NewService, so one Service may serve any number of operations at once.
class Service {
 public:
  StatusOutput Status(const Context& ctx) const;
  DevicesOutput Devices(const Context& ctx) const;
  RunOutput Run(const Context& ctx, RunRequest req) const;
  RunOutput Watch(const Context& ctx, WatchRequest req) const;
  RunOutput Stop(const Context& ctx, StopRequest req) const;

  const Runtime& runtime() const { return rt; }
  const Options& options() const { return opts; }
  Duration confirmingRetryAfter() const;

  // Internal operations, public so that tests can reach them. Each is
  // defined in the unit of its concern.

  // Host system name and paths (paths.cpp).
  std::string runtimeGOOS() const;
  bool pathExists(const std::string& path) const;

  // State file and configuration (state.cpp, config.cpp).
  Result<std::vector<stateCandidate>> stateCandidates() const;
  Result<ResolvedConfig> loadConfigFromState(const stateCandidate& candidate) const;
  // On failure the record still carries the built-in defaults.
  std::pair<ResolvedConfig, MaybeError> resolveConfig() const;

  // Desktop app detection and start, device choice (service/devices.cpp).
  bool isAppRunning(const ResolvedConfig& cfg) const;
  MaybeError launchApp(const ResolvedConfig& cfg) const;
  // Polls the device list each second until a device is online or
  // AppLaunchWait has passed; remembers the last list, starting from seed.
  std::vector<Device> waitForOnlineDevices(const Context& ctx, APIClient& client, std::vector<Device> seed) const;
  Result<std::string> resolveRunDevice(const Context& ctx, APIClient& client, const ResolvedConfig& cfg,
                                       const std::string& requested) const;

 private:
  Service(Runtime r, Options o) : rt(std::move(r)), opts(o) {}
  friend Service NewService(Runtime rt, Options opts);

  Runtime rt;
  Options opts;
};

Service NewService(Runtime rt, Options opts);

// Calls progress with the event when it is present, else does nothing.
void emitProgress(const ProgressFunc& progress, const StreamEvent& event);

inline constexpr Duration kDefaultHTTPTimeout = std::chrono::seconds(15);
inline constexpr Duration kDefaultPollInterval = std::chrono::seconds(3);
inline constexpr Duration kDefaultAppLaunchWait = std::chrono::seconds(30);
inline constexpr Duration kDefaultConfirmingRetryAfter = std::chrono::seconds(10);

}  // namespace halvo
