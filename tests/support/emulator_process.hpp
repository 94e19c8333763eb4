#pragma once
// Starts halvo-cua-emulator as a child process for a test, reads its log, and
// runs other programs (curl, Python clients, the client binary) against it.
// Every temporary file lives in one fresh folder that is removed at the end.

#include <boost/json/object.hpp>

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvo::testing {

using namespace std::chrono_literals;

struct EmulatorOptions {
  bool tls = true;
  std::string scenario;                         // scenario JSON text; empty: the defaults
  std::optional<std::string> token;             // --token
  std::vector<std::string> moreTokens;          // --token again: the same account (a refreshed sign-in)
  std::vector<std::string> otherAccountTokens;  // --other-account-token
  std::optional<std::string> deviceId;          // --device-id
  bool writeState = false;                      // --write-state into the temp folder
  std::vector<std::string> extraArgs;
  std::string program;  // empty: HALVO_EMULATOR_PATH

  // Chainable setters: EmulatorOptions{}.plain().withScenario(R"({...})")
  EmulatorOptions& withTls(bool on) {
    tls = on;
    return *this;
  }
  EmulatorOptions& plain() { return withTls(false); }
  EmulatorOptions& withScenario(std::string json) {
    scenario = std::move(json);
    return *this;
  }
  EmulatorOptions& withToken(std::string t) {
    token = std::move(t);
    return *this;
  }
  // Another token the emulator accepts for the same account, as after the
  // sign-in was refreshed; the state file keeps the first.
  EmulatorOptions& withMoreToken(std::string t) {
    moreTokens.push_back(std::move(t));
    return *this;
  }
  // A valid token of a second account, which sees none of the first one's tasks.
  EmulatorOptions& withOtherAccountToken(std::string t) {
    otherAccountTokens.push_back(std::move(t));
    return *this;
  }
  EmulatorOptions& withDeviceId(std::string id) {
    deviceId = std::move(id);
    return *this;
  }
  EmulatorOptions& withStateFile() {
    writeState = true;
    return *this;
  }
  EmulatorOptions& withArgs(std::vector<std::string> args) {
    extraArgs = std::move(args);
    return *this;
  }
};

struct ExitStatus {
  bool exited = false;  // ended by exit(); otherwise by `signal`
  int code = -1;
  int signal = 0;
  bool operator==(const ExitStatus&) const = default;
  static ExitStatus exitedWith(int code) { return ExitStatus{true, code, 0}; }
};

class EmulatorProcess {
 public:
  using LogLines = std::vector<boost::json::object>;

  // Starts the emulator and waits (at most `timeout`) for its start-up line.
  static std::expected<std::unique_ptr<EmulatorProcess>, std::string> start(const EmulatorOptions& options = {},
                                                                            std::chrono::milliseconds timeout = 15s);
  ~EmulatorProcess();  // stops the emulator if it still runs, removes the temp folder
  EmulatorProcess(const EmulatorProcess&) = delete;
  EmulatorProcess& operator=(const EmulatorProcess&) = delete;

  const std::string& apiURL() const { return api_; }       // http(s)://127.0.0.1:PORT
  const std::string& wsURL() const { return ws_; }         // ws(s)://127.0.0.1:PORT/api/v1/ws/global
  const std::string& address() const { return address_; }  // 127.0.0.1:PORT
  int port() const { return port_; }
  const std::string& caFile() const { return ca_; }        // empty without TLS
  const std::string& stateFile() const { return state_; }  // empty without writeState
  const std::string& logPath() const { return log_; }
  const std::string& dir() const { return dir_; }  // the temp folder, for a test's own files
  const std::string& token() const { return token_; }
  const boost::json::object& startupLine() const { return startup_; }
  pid_t pid() const { return pid_; }

  // "SSL_CERT_FILE=<ca>" (with TLS) and "HALVO_STATE_FILE=<state>" (with writeState).
  std::vector<std::string> clientEnvironment() const;

  // Every log line so far; a line that is not a JSON object fails the read.
  std::expected<LogLines, std::string> readLog() const;
  // Only the lines of one event.
  std::expected<LogLines, std::string> readLog(std::string_view event) const;
  // Reads the log until `done` holds for it or `timeout` passes; returns the
  // last read either way (the caller asserts on it).
  LogLines waitForLog(const std::function<bool(const LogLines&)>& done, std::chrono::milliseconds timeout = 10s) const;

  // The task-channel messages of one type that reached the emulator: each
  // one's connection number and text. Waits (at most 10 s) until there are
  // at least `atLeast` of them.
  std::vector<std::pair<std::int64_t, std::string>> receivedMessages(std::string_view type,
                                                                     std::size_t atLeast = 0) const;

  // How many HTTP requests whose target starts with `prefix` have reached
  // the emulator so far (no waiting).
  std::size_t requestsTo(std::string_view prefix) const;

  // Creates a task for the default device over REST with curl, as another
  // client of the service would; returns its id.
  std::expected<std::string, std::string> createTaskWithCurl(std::string_view command = "g") const;

  // SIGTERM, then wait at most `timeout` (SIGKILL after that, reported as an error).
  std::expected<ExitStatus, std::string> stop(std::chrono::milliseconds timeout = 10s);
  // What the emulator wrote to stdout after its start-up line (read after stop).
  const std::string& laterStdout() const { return later_stdout_; }
  std::string stderrText() const;

 private:
  EmulatorProcess() = default;
  std::expected<void, std::string> launch(const EmulatorOptions& options, std::chrono::milliseconds timeout);
  std::expected<void, std::string> readStartupLine(std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string dir_, api_, ws_, address_, ca_, state_, log_, token_, stdout_buf_, later_stdout_;
  int port_ = 0;
  boost::json::object startup_;
};

struct ProgramResult {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timedOut = false;
};

// Runs argv[0] (a path; see findProgram) without a shell, stdin from `input`
// (or /dev/null when empty), with the environment plus `env` ("NAME=VALUE"
// entries replace inherited ones). Killed when `timeout` passes.
std::expected<ProgramResult, std::string> runProgram(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& env = {},
                                                     std::chrono::milliseconds timeout = 60s,
                                                     std::string_view input = {});

// The program's path from PATH, or the name itself when it holds a '/' and is executable.
std::optional<std::string> findProgram(std::string_view name);

}  // namespace halvo::testing
