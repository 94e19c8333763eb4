#pragma once
// Clients for the emulator's tests: curl for REST, Debian's python3-websockets
// (through ws_client.py) for the task channel, and a raw socket for bad input.
// Tests skip with a message when curl or the Python module is missing.

#include "support/emulator_process.hpp"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::emulator::test {

using testing::EmulatorOptions;
using testing::EmulatorProcess;
using testing::ProgramResult;
namespace json = boost::json;

const std::optional<std::string>& curlPath();
// Empty when /usr/bin/python3 or its websockets module is missing.
const std::optional<std::string>& pythonWithWebsockets();

#define HALVO_REQUIRE_CURL() \
  if (!curlPath()) GTEST_SKIP() << "curl is not installed (needed for the REST tests)"
#define HALVO_REQUIRE_PYTHON_WS() \
  if (!pythonWithWebsockets())    \
  GTEST_SKIP() << "/usr/bin/python3 with the websockets module (Debian's python3-websockets) is not installed"

// An emulator for one test. When the test ends it must stop on SIGTERM with
// status 0: a sanitizer report or a crash inside the emulator fails the test.
class Emulator {
 public:
  explicit Emulator(std::unique_ptr<EmulatorProcess> p) : p_(std::move(p)) {}
  Emulator(Emulator&&) = default;
  ~Emulator();
  explicit operator bool() const { return p_ != nullptr; }
  EmulatorProcess* operator->() const { return p_.get(); }
  EmulatorProcess& operator*() const { return *p_; }

 private:
  std::unique_ptr<EmulatorProcess> p_;
};

Emulator startEmulator(const EmulatorOptions& options = {});

// curl -sS with the emulator's CA and the given arguments; after each transfer
// curl writes kTrailer and the status code, which transfers() takes apart.
inline constexpr std::string_view kTrailer = "\n@@curl-status@@ ";
ProgramResult curl(const EmulatorProcess& emu, std::vector<std::string> args);
std::vector<std::string> authHeader(const EmulatorProcess& emu);
struct Transfer {
  int status = -1;
  std::string body;
};
std::vector<Transfer> transfers(const ProgramResult& r);
int httpStatus(const ProgramResult& r);      // of the last transfer
std::string bodyOf(const ProgramResult& r);  // of the last transfer
json::value parseJson(std::string_view text);
// A JSON value as text to compare with: strings as such, others as JSON.
inline std::string str(const json::value& v) {
  return v.is_string() ? std::string(v.as_string()) : json::serialize(v);
}

// The task channel URL with clientType and the token in the query.
std::string wsURLWithToken(const EmulatorProcess& emu, std::string_view token = {});
// Runs ws_client.py with the given steps; the lines it printed come back parsed.
struct WsRun {
  ProgramResult result;
  std::vector<json::object> lines;
  std::vector<json::object> received() const;  // the received messages that are JSON objects
  std::vector<std::string> receivedTexts() const;
  bool closed() const;
  json::value closeCode() const;
};
WsRun wsClient(const EmulatorProcess& emu, std::string_view steps, std::vector<std::string> extra = {},
               std::optional<std::string> url = std::nullopt);

// Creates a task over REST and returns its id ("task-N").
std::string createTask(const EmulatorProcess& emu, bool enable_plan = true);
// The last entry of a history, read over REST.
json::object lastHistoryEntry(const EmulatorProcess& emu, std::string_view history_id);

std::vector<json::object> events(const std::vector<json::object>& log, std::string_view event);
std::vector<json::object> logOf(const EmulatorProcess& emu, std::string_view event = {});

// Plain TCP: sends bytes and reads until the peer closes (or `timeout_ms`).
struct RawResult {
  std::string received;
  bool peer_closed = false;
};
RawResult rawExchange(int port, std::string_view bytes, int timeout_ms = 5000);

}  // namespace halvo::emulator::test
