/*
 * Runs a child server over three pipes and talks to it in newline-terminated JSON. Output flows
 * through readLine, which fills buf_ with unread bytes and seen_ with a lasting copy; readUntil
 * loops over readLine, and request writes a line and then waits through readUntil. wait stores the
 * exit in status_ once the child is reaped, and signal and the destructor check it before they
 * touch the pid. stderr stays in its pipe until stderrText is called.
 */
#include "support/mcp_process.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/cli_outcome.hpp"
#include "support/spawn.hpp"

namespace halvo::testing {

using Clock = std::chrono::steady_clock;

boost::json::object resultOf(const std::optional<std::string>& answer) {
  if (!answer) {
    ADD_FAILURE() << "no answer";
    return {};
  }
  // Text that is not JSON makes this overload throw, whereas an error answer is recorded as a test
  // failure and yields an empty object.
  boost::json::value v = boost::json::parse(*answer);
  if (!v.as_object().contains("result")) {
    ADD_FAILURE() << *answer;
    return {};
  }
  return v.at("result").as_object();
}

std::vector<boost::json::value> confirmedPlans(const EmulatorProcess& emulator) {
  std::vector<boost::json::value> plans;
  auto log = emulator.readLog("plan_confirmed");
  // ADD_FAILURE does not return, so value_or supplies an empty list and the loop below is skipped.
  if (!log) ADD_FAILURE() << log.error();
  for (const boost::json::object& e : log.value_or(EmulatorProcess::LogLines{})) plans.push_back(e.at("plan"));
  return plans;
}

const std::string& mcpStateHome() {
  // Never destroyed: the folder is removed at exit, after static objects may
  // already be gone.
  static const std::string* dir = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "halvo-mcp-state-XXXXXX").string();
    // mkdtemp replaces the X's in `pattern` itself, so on success it holds the real folder name.
    // On failure the stored name is empty, which the exit handler checks before removing anything.
    auto* made = new std::string(::mkdtemp(pattern.data()) != nullptr ? pattern : std::string());
    std::atexit([] {
      std::error_code ec;
      if (!mcpStateHome().empty()) std::filesystem::remove_all(mcpStateHome(), ec);
    });
    return made;
  }();
  return *dir;
}

namespace {
// The servers a test starts keep their handle key in the test's own folder,
// never in the real home, unless the test names a place itself.
std::vector<std::string> withKeyLocation(const std::vector<std::string>& env) {
  // Looks at `env` alone: a value inherited from the test process does not count as naming a
  // place, while an entry with nothing after the '=' does.
  const bool named = std::any_of(env.begin(), env.end(), [](const std::string& e) {
    return e.starts_with("XDG_STATE_HOME=") || e.starts_with("HALVO_MCP_KEY_FILE=");
  });
  if (named) return env;
  std::vector<std::string> out = env;
  out.push_back("XDG_STATE_HOME=" + mcpStateHome());
  out.push_back("HALVO_MCP_KEY_FILE=");
  return out;
}
}  // namespace

std::expected<std::unique_ptr<McpProcess>, std::string> McpProcess::start(const std::vector<std::string>& env,
                                                                          std::vector<std::string> command) {
  int in[2], out[2], err[2];
  // Without O_CLOEXEC the child would inherit the parent's ends too, and by holding the write end
  // of its own stdin it would never see end of file after closeInput. The dup2 copies on 0, 1 and
  // 2 do not carry the flag, so they survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    return std::unexpected(std::string("pipe2: ") + std::strerror(errno));
  }
  SpawnAttr sa;
  posix_spawn_file_actions_adddup2(&sa.actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&sa.actions, err[1], 2);
  std::vector<std::string> args = command.empty() ? std::vector<std::string>{HALVO_CUA_MCP_PATH} : std::move(command);
  std::vector<std::string> environment = mergedEnvironment(withKeyLocation(env));
  auto cargs = cStrings(args);
  auto cenv = cStrings(environment);
  std::unique_ptr<McpProcess> p(new McpProcess());
  // posix_spawn returns its error number, hence strerror(rc) below. The child's ends are then
  // closed here, or reading its output would not reach end of file when it exits.
  int rc = ::posix_spawn(&p->pid_, args[0].c_str(), &sa.actions, &sa.attr, cargs.data(), cenv.data());
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // Handed over before rc is checked, so that on failure the destructor closes them.
  p->in_ = in[1];
  p->out_ = out[0];
  p->err_ = err[0];
  if (rc != 0) {
    p->pid_ = -1;
    return std::unexpected("posix_spawn " + args[0] + ": " + std::strerror(rc));
  }
  return p;
}

McpProcess::~McpProcess() {
  // A set status_ means the child was already reaped, and its pid may by now belong to another
  // process.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) ::close(fd);
  }
}

bool McpProcess::write(std::string_view data) {
  if (in_ < 0) return false;
  while (!data.empty()) {
    // A pipe may take part of the data: if 65536 of 100000 bytes go through, the next round sends
    // the remaining 34464.
    ssize_t n = ::write(in_, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

std::optional<std::string> McpProcess::readLine(std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  for (;;) {
    // Checked before the clock, so a line already buffered is returned even with a zero timeout.
    if (auto nl = buf_.find('\n'); nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0 || out_ < 0) return std::nullopt;
    pollfd pfd{out_, POLLIN, 0};
    int rc = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // At end of output, a last piece without a newline stays in buf_ and is not returned.
    if (n <= 0) return std::nullopt;
    // One read can bring several lines: from "a\nb\nc" this call returns "a", the next "b", and
    // "c" waits for its newline.
    buf_.append(chunk, static_cast<std::size_t>(n));
    seen_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> McpProcess::readUntil(const std::function<bool(const std::string&)>& done,
                                               std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  std::vector<std::string> lines;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    if (left.count() <= 0) return lines;
    // Passing the time left, not the full timeout, keeps the whole loop within one deadline.
    auto line = readLine(left);
    if (!line) return lines;
    lines.push_back(*line);
    if (done(*line)) return lines;
  }
}

std::optional<std::string> McpProcess::request(std::string_view line, std::string_view idJson,
                                               std::chrono::milliseconds timeout) {
  std::string text(line);
  text += '\n';
  if (!write(text)) return std::nullopt;
  // Lines read before the match, such as notifications or answers to other ids, are dropped here
  // and remain only in seen_.
  auto lines = readUntil([&](const std::string& l) { return hasId(l, idJson); }, timeout);
  // readUntil also returns when time runs out or output ends, so the last line may not be the
  // answer.
  if (lines.empty() || !hasId(lines.back(), idJson)) return std::nullopt;
  return lines.back();
}

bool hasId(const std::string& line, std::string_view idJson) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(line, ec);
  if (ec || !v.is_object()) return false;
  const boost::json::value* id = v.as_object().if_contains("id");
  if (id == nullptr) return false;
  boost::json::value want = boost::json::parse(idJson, ec);
  // Compares parsed values, so the type counts: `1` matches {"id":1} but not {"id":"1"}.
  return !ec && *id == want;
}

void McpProcess::closeInput() {
  if (in_ >= 0) ::close(in_);
  // Makes later writes return false and keeps the destructor from closing a descriptor number that
  // may have been reused.
  in_ = -1;
}

void McpProcess::signal(int sig) {
  // kill with pid -1 would signal every process the user may signal, so the guard matters.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<ExitStatus> McpProcess::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped once; later calls must answer from the stored status.
  if (status_) return status_;
  const auto end = Clock::now() + timeout;
  for (;;) {
    int ws = 0;
    pid_t r = ::waitpid(pid_, &ws, WNOHANG);
    if (r == pid_) {
      // exit(3) gives {true, 3, 0}; death by SIGKILL gives {false, -1, 9}.
      status_ = WIFEXITED(ws) ? ExitStatus::exitedWith(WEXITSTATUS(ws)) : ExitStatus{false, -1, WTERMSIG(ws)};
      return status_;
    }
    if (Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string McpProcess::stderrText() {
  std::string text;
  // Non-blocking mode ends the loop at an empty pipe even if the child still runs. Reading
  // consumes the text, so a second call returns only what came since.
  if (err_ < 0) return text;
  ::fcntl(err_, F_SETFL, O_NONBLOCK);
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(err_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::string> unsanitizedServer() {
  if (!builtWithSanitizer()) return std::string(HALVO_CUA_MCP_PATH);
  auto program = unsanitizedProgram();
  if (!program) return std::nullopt;
  // Swaps the last path component: /b/plain/halvo-cua becomes /b/plain/halvo-cua-mcp.
  std::string server = std::filesystem::path(*program).replace_filename("halvo-cua-mcp").string();
  if (::access(server.c_str(), X_OK) != 0) return std::nullopt;
  return server;
}

std::string mcpServerPath() {
  return HALVO_CUA_MCP_PATH;
}

}  // namespace halvo::testing
