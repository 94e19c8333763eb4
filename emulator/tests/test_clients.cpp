/*
 * Starts an emulator process for a test, talks to it through curl, a Python WebSocket script or a
 * raw socket, and turns what those clients print into values the test can compare. The REST
 * helpers pass curl's output through transfers(), which splits it at a trailer that curl() asked
 * for; wsClient() reads one JSON value per output line. A failed step is recorded with a non-fatal
 * gtest check and an empty or null value comes back, so the test runs on and must cope with that
 * value.
 */
#include "test_clients.hpp"

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvo::emulator::test {

// The search runs once per process and its answer is kept. curl() dereferences the result
// unchecked, so a test has to pass HALVO_REQUIRE_CURL first.
const std::optional<std::string>& curlPath() {
  static const std::optional<std::string> path = testing::findProgram("curl");
  return path;
}

const std::optional<std::string>& pythonWithWebsockets() {
  static const std::optional<std::string> path = []() -> std::optional<std::string> {
    const std::string python = "/usr/bin/python3";
    if (!testing::findProgram(python)) return std::nullopt;
    // Finding the interpreter is not enough: only a normal exit with status 0 from the import
    // shows that the module loads.
    auto r = testing::runProgram({python, "-c", "import websockets"});
    if (!r || !r->status.exited || r->status.code != 0) return std::nullopt;
    return python;
  }();
  return path;
}

Emulator startEmulator(const EmulatorOptions& options) {
  auto emu = EmulatorProcess::start(options);
  EXPECT_TRUE(emu.has_value()) << (emu ? "" : emu.error());
  // After a failed start the Emulator holds null, so test its bool before using -> or *.
  return Emulator(emu ? std::move(*emu) : nullptr);
}

// The exit checks run when the holder goes out of scope. A moved-from Emulator holds null and
// returns early, so the process is checked once, by its last holder.
Emulator::~Emulator() {
  if (!p_ || p_->pid() <= 0) return;  // not started, or the test stopped it itself
  auto st = p_->stop();
  EXPECT_TRUE(st && *st == testing::ExitStatus::exitedWith(0))
      << (st ? "exit " + std::to_string(st->code) + " signal " + std::to_string(st->signal) : st.error()) << "\n"
      << p_->stderrText();
  EXPECT_EQ(p_->laterStdout(), "");
}

ProgramResult curl(const EmulatorProcess& emu, std::vector<std::string> args) {
  // The --noproxy "*" keeps proxy settings in the environment from diverting requests, and -w
  // prints the trailer after each transfer, which transfers() depends on.
  std::vector<std::string> argv{*curlPath(),  "-sS", "--noproxy", "*",
                                "--max-time", "30",  "-w",        std::string(kTrailer) + "%{http_code}\n"};
  if (!emu.caFile().empty()) argv.insert(argv.end(), {"--cacert", emu.caFile()});
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = testing::runProgram(argv);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  return r ? *r : ProgramResult{};
}

std::vector<std::string> authHeader(const EmulatorProcess& emu) {
  return {"-H", "Authorization: Bearer " + emu.token()};
}

// Each body runs from the end of the previous status line to the next trailer. For example, "{}"
// followed by the trailer and "200\n" gives body "{}" and status 200, and pos moves past that
// newline to where a second transfer would start.
std::vector<Transfer> transfers(const ProgramResult& r) {
  std::vector<Transfer> out;
  std::size_t pos = 0;
  for (auto at = r.out.find(kTrailer); at != std::string::npos; at = r.out.find(kTrailer, pos)) {
    Transfer t;
    t.body = r.out.substr(pos, at - pos);
    t.status = std::atoi(r.out.c_str() + at + kTrailer.size());
    out.push_back(std::move(t));
    pos = r.out.find('\n', at + kTrailer.size());
    pos = pos == std::string::npos ? r.out.size() : pos + 1;
  }
  return out;
}

int httpStatus(const ProgramResult& r) {
  auto t = transfers(r);
  // -1 means that no trailer was printed at all; curl writes 000 when it got no response, which
  // reads as 0.
  return t.empty() ? -1 : t.back().status;
}

std::string bodyOf(const ProgramResult& r) {
  auto t = transfers(r);
  return t.empty() ? r.out : t.back().body;
}

json::value parseJson(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  EXPECT_FALSE(ec) << "not JSON: " << text.substr(0, 300);
  return v;
}

std::string wsURLWithToken(const EmulatorProcess& emu, std::string_view token) {
  // An empty token selects the emulator's own, and the token goes into the query without
  // percent-encoding.
  return emu.wsURL() + "?clientType=web&token=" + std::string(token.empty() ? emu.token() : token);
}

std::vector<json::object> WsRun::received() const {
  std::vector<json::object> out;
  for (const auto& text : receivedTexts()) {
    boost::system::error_code ec;
    json::value v = json::parse(text, ec);
    // Messages that are not JSON objects are skipped without failing the test; receivedTexts()
    // still returns them.
    if (!ec && v.is_object()) out.push_back(v.as_object());
  }
  return out;
}

std::vector<std::string> WsRun::receivedTexts() const {
  std::vector<std::string> out;
  for (const auto& l : lines)
    if (const auto* r = l.if_contains("recv")) out.emplace_back(r->as_string());
  return out;
}

bool WsRun::closed() const {
  for (const auto& l : lines)
    if (l.contains("closed")) return true;
  return false;
}

json::value WsRun::closeCode() const {
  for (const auto& l : lines)
    if (const auto* c = l.if_contains("closed")) return *c;
  // A string can't equal a numeric close code, so a comparison fails with a readable text.
  return json::value("not closed");
}

WsRun wsClient(const EmulatorProcess& emu, std::string_view steps, std::vector<std::string> extra,
               std::optional<std::string> url) {
  std::vector<std::string> argv{*pythonWithWebsockets(), HALVO_EMULATOR_TEST_DIR "/ws_client.py",
                                url.value_or(wsURLWithToken(emu)), std::string(steps)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  WsRun run;
  auto r = testing::runProgram(argv, emu.clientEnvironment());
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error());
  if (!r) return run;
  run.result = *r;
  std::size_t pos = 0;
  while (pos < r->out.size()) {
    const auto nl = r->out.find('\n', pos);
    // Without a final newline nl is npos, and substr stops at the end of the text, so the last
    // line is kept.
    const std::string line = r->out.substr(pos, nl - pos);
    pos = nl == std::string::npos ? r->out.size() : nl + 1;
    if (line.empty()) continue;
    json::value v = parseJson(line);
    if (v.is_object()) run.lines.push_back(v.as_object());
  }
  return run;
}

std::string createTask(const EmulatorProcess& emu, bool enable_plan) {
  auto args = authHeader(emu);
  const std::string body =
      std::string(R"({"command":"open the calculator","device_id":"emulator-device-1","enable_plan":)") +
      (enable_plan ? "true" : "false") + R"(,"mode":"ultra","source":"web"})";
  // curl sends a POST because --data-binary is given.
  args.insert(args.end(),
              {"-H", "Content-Type: application/json", "--data-binary", body, emu.apiURL() + "/api/v1/tasks/meta"});
  auto r = curl(emu, args);
  EXPECT_EQ(httpStatus(r), 200) << r.out << r.err;
  json::value v = parseJson(bodyOf(r));
  if (!v.is_object() || !v.as_object().contains("data")) return {};
  return std::string(v.at("data").at("id").as_string());
}

json::object lastHistoryEntry(const EmulatorProcess& emu, std::string_view history_id) {
  auto args = authHeader(emu);
  args.push_back(emu.apiURL() + "/api/v1/history/" + std::string(history_id));
  auto r = curl(emu, args);
  EXPECT_EQ(httpStatus(r), 200) << r.out;
  json::value v = parseJson(bodyOf(r));
  const auto* content = v.is_object() ? v.as_object().if_contains("data") : nullptr;
  // Indexing an empty array with back() is invalid, so a history without entries gives an empty
  // object.
  if (!content || !content->is_object() || content->as_object().at("content").as_array().empty()) return {};
  return content->as_object().at("content").as_array().back().as_object();
}

std::vector<json::object> events(const std::vector<json::object>& log, std::string_view event) {
  std::vector<json::object> out;
  for (const auto& l : log)
    if (l.at("event").as_string() == event) out.push_back(l);
  return out;
}

std::vector<json::object> logOf(const EmulatorProcess& emu, std::string_view event) {
  // An empty event name reads the whole log.
  auto lines = event.empty() ? emu.readLog() : emu.readLog(event);
  EXPECT_TRUE(lines.has_value()) << (lines ? "" : lines.error());
  return lines ? *lines : std::vector<json::object>{};
}

RawResult rawExchange(int port, std::string_view bytes, int timeout_ms) {
  RawResult res;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "cannot connect to 127.0.0.1:" << port;
    if (fd >= 0) ::close(fd);
    return res;
  }
  for (std::size_t done = 0; done < bytes.size();) {
    // The peer may close before all bytes are sent; MSG_NOSIGNAL turns the SIGPIPE that would kill
    // the test into an error return. The loop then stops, and any answer is still read below.
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 50 ms lets the loop recheck the deadline, which it can overrun by about
    // one slice.
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // A reset (negative n) counts as closed just like an orderly end (0); on a timeout peer_closed
    // stays false.
    if (n <= 0) {
      res.peer_closed = true;
      break;
    }
    res.received.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return res;
}

}  // namespace halvo::emulator::test
