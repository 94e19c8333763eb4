#pragma once
// Starts halvo-cua-mcp as a child with pipes on its standard input, output
// and error, so a test can write message lines, read the answers, close its
// input and signal it, as an agent host would.

#include <sys/types.h>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/emulator_process.hpp"

namespace halvo::testing {

class McpProcess {
 public:
  // Starts the server (HALVO_CUA_MCP_PATH) with the environment plus `env`;
  // `command`, when given, is the whole argv instead (a path first), for a
  // server started behind a wrapper such as prlimit.
  static std::expected<std::unique_ptr<McpProcess>, std::string> start(const std::vector<std::string>& env = {},
                                                                       std::vector<std::string> command = {});
  ~McpProcess();  // kills the server if it still runs
  McpProcess(const McpProcess&) = delete;
  McpProcess& operator=(const McpProcess&) = delete;

  // Writes `data` as it is (add the newline yourself); false when the
  // server's input is closed.
  bool write(std::string_view data);
  // One line without its newline, or nullopt when none came in `timeout`
  // or the output ended.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = 10s);
  // Reads lines until one satisfies `done`; returns every line read, the
  // matching one last (or all of them when `timeout` passed first).
  std::vector<std::string> readUntil(const std::function<bool(const std::string&)>& done,
                                     std::chrono::milliseconds timeout = 10s);
  // Writes one request line and reads until the answer with that id.
  std::optional<std::string> request(std::string_view line, std::string_view idJson,
                                     std::chrono::milliseconds timeout = 10s);

  // Every byte the server has written to stdout so far that the test read.
  const std::string& stdoutSoFar() const { return seen_; }

  void closeInput();
  void signal(int sig);
  // Waits for the server to end; nullopt when it did not within `timeout`.
  std::optional<ExitStatus> wait(std::chrono::milliseconds timeout = 10s);
  // What the server wrote to stderr (read once it has ended).
  std::string stderrText();

 private:
  McpProcess() = default;
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string buf_, seen_;
  std::optional<ExitStatus> status_;
};

// The XDG_STATE_HOME every server this test process starts gets unless its
// environment names XDG_STATE_HOME or HALVO_MCP_KEY_FILE: a temporary folder,
// one per test process (so its servers share one handle key), removed at exit.
const std::string& mcpStateHome();

// The result object of an answer line; a test failure, and an empty object,
// when there was no answer or the answer is an error.
boost::json::object resultOf(const std::optional<std::string>& answer);

// Every plan a CONFIRM_PLAN carried to the emulator, in order (its log's
// plan_confirmed events); a test failure when the log cannot be read.
std::vector<boost::json::value> confirmedPlans(const EmulatorProcess& emulator);

// Whether an answer line has the given JSON id ("1", "\"a\"").
bool hasId(const std::string& line, std::string_view idJson);

// The path of the halvo-cua-mcp this build made.
std::string mcpServerPath();

// A halvo-cua-mcp built without sanitizers, for the tests that limit memory:
// this build's when it has none, else the one beside the program
// HALVO_CUA_UNSANITIZED names.
std::optional<std::string> unsanitizedServer();

}  // namespace halvo::testing
