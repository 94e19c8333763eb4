/*
 * Runs child programs for the tests and collects what they print. One path runs a program to its
 * end under a deadline, feeding its stdin and draining stdout and stderr together. The other keeps
 * an emulator running in a temp folder of its own: start launches it and waits for one JSON line
 * on stdout, whose fields then supply the addresses and client environment. Questions about
 * traffic reread the emulator's log from disk, so they can be asked while it runs. Stopping reaps
 * the child before the destructor removes the folder.
 */
#include "support/emulator_process.hpp"

#include "support/output_corpus.hpp"
#include "support/spawn.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvo::testing {
namespace json = boost::json;
using Clock = std::chrono::steady_clock;

namespace {

// Call it directly after the failed call, before something else overwrites errno.
std::string errnoText(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Closes the file descriptors it holds on every way out.
struct Fds {
  // An entry of -1 means the descriptor was already closed. Code that closes one early must store
  // -1 here, or the destructor would close a number that may by then belong to another file.
  std::vector<int> fds;
  ~Fds() {
    for (int fd : fds)
      if (fd >= 0) ::close(fd);
  }
  // The reference lasts until the next add, which may move the vector's storage; runProgram
  // therefore addresses entries by index.
  int& add(int fd) { return fds.emplace_back(fd); }
};

// A child that calls exit(3) gives exited with code 3; one ended by SIGKILL gives signal 9 and
// leaves exited and code at their defaults.
ExitStatus decodeStatus(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// Waits for the child until `deadline`; kills it after that.
std::expected<ExitStatus, std::string> waitChild(pid_t pid, Clock::time_point deadline, bool& killed) {
  killed = false;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child still runs, which falls through to the deadline check.
    // Asking before that check means a child that has already ended is not reported as killed,
    // even when the deadline has passed.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return decodeStatus(status);
    if (r < 0 && errno != EINTR) return std::unexpected(errnoText("waitpid"));
    if (Clock::now() >= deadline && !killed) {
      ::kill(pid, SIGKILL);
      // The loop goes on after the kill, because the child still has to be reaped; the flag keeps
      // the signal from being sent again.
      killed = true;
    }
    std::this_thread::sleep_for(2ms);
  }
}

// Poll timeout in whole milliseconds, from 0 to 1000: 2500 ms left gives 1000, a deadline already
// past gives 0. Callers must loop and check the deadline themselves, since one poll may return
// well before it.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1000));
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// A file that cannot be opened reads as an empty string.
std::string readWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

// A name with a slash is taken as a path and checked as it is; any other is looked up in PATH
// order.
std::optional<std::string> findProgram(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return ::access(p.c_str(), X_OK) == 0 ? std::optional(p) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    // With PATH "/a::/b" and the name "curl" this tries /a/curl, skips the empty entry, then tries
    // /b/curl. Without a further colon the whole rest is the last entry.
    const auto colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// An error return means the program could not be started or waited for. A nonzero exit, a signal
// or a timeout is reported in the result instead. The first argument must be a usable path, as
// posix_spawn does not search PATH.
std::expected<ProgramResult, std::string> runProgram(const std::vector<std::string>& argv,
                                                     const std::vector<std::string>& env,
                                                     std::chrono::milliseconds timeout, std::string_view input) {
  if (argv.empty()) return std::unexpected(std::string("runProgram: empty argv"));
  Fds fds;
  int out[2], err[2], in[2] = {-1, -1};
  // Close-on-exec keeps these pipe ends out of other programs spawned meanwhile; a stray copy of a
  // write end would hold back the end of file.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return std::unexpected(errnoText("pipe2"));
  // Later code relies on this order: 0 and 1 are stdout's read and write ends, 2 and 3 stderr's, 4
  // and 5 stdin's when there is input.
  fds.add(out[0]), fds.add(out[1]), fds.add(err[0]), fds.add(err[1]);
  if (!input.empty()) {
    if (::pipe2(in, O_CLOEXEC) != 0) return std::unexpected(errnoText("pipe2"));
    fds.add(in[0]), fds.add(in[1]);
  }
  SpawnAttr sa;
  // Without input the child sees end of file on stdin at once, rather than sharing the test's own
  // stdin.
  if (input.empty()) {
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  } else {
    posix_spawn_file_actions_adddup2(&sa.actions, in[0], 0);
  }
  posix_spawn_file_actions_adddup2(&sa.actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&sa.actions, err[1], 2);
  // Nothing else of the test process reaches the program: tests that limit
  // its descriptors count on having them all.
  posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3);
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = mergedEnvironment(env);
  auto cargs = cStrings(args);
  auto cenv = cStrings(envs);
  pid_t pid = -1;
  // posix_spawn returns the error number instead of setting errno, so errnoText would not fit
  // here.
  if (int rc = ::posix_spawn(&pid, args[0].c_str(), &sa.actions, &sa.attr, cargs.data(), cenv.data()); rc != 0)
    return std::unexpected("posix_spawn " + args[0] + ": " + std::strerror(rc));
  // Only our ends stay open here, so EOF arrives when the child ends.
  for (int* fd : {&fds.fds[1], &fds.fds[3]}) ::close(std::exchange(*fd, -1));
  if (!input.empty()) ::close(std::exchange(fds.fds[4], -1));

  ProgramResult res;
  const auto deadline = Clock::now() + timeout;
  int in_fd = input.empty() ? -1 : fds.fds[5];
  // A blocking write of a large input could hang both sides: the child stuck on a full stdout
  // pipe, this process stuck on a full stdin pipe.
  if (in_fd >= 0) setNonBlocking(in_fd);
  std::size_t in_done = 0;
  bool out_open = true, err_open = true;
  while ((out_open || err_open) && Clock::now() < deadline) {
    // poll skips negative descriptors and leaves their revents at 0, so a finished stream drops
    // out while the others keep their index.
    pollfd p[3] = {{out_open ? out[0] : -1, POLLIN, 0}, {err_open ? err[0] : -1, POLLIN, 0}, {in_fd, POLLOUT, 0}};
    if (::poll(p, 3, remainingMs(deadline)) < 0 && errno != EINTR) break;
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      // Tests for any event, not just POLLIN: a hang-up without data must also lead to the read
      // that returns 0 and marks the stream closed.
      if (p[i].revents == 0) continue;
      const ssize_t n = ::read(p[i].fd, buf, sizeof buf);
      if (n > 0) (i == 0 ? res.out : res.err).append(buf, static_cast<std::size_t>(n));
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) (i == 0 ? out_open : err_open) = false;
    }
    if (in_fd >= 0 && p[2].revents != 0) {
      const ssize_t n = ::write(in_fd, input.data() + in_done, input.size() - in_done);
      // A write may take just part of the input. If the pipe accepts 65536 of 100000 bytes, the
      // next round continues at offset 65536; closing the pipe after the last byte gives the child
      // its end of file.
      if (n > 0) in_done += static_cast<std::size_t>(n);
      if (n < 0 || in_done == input.size()) {
        ::close(std::exchange(fds.fds[5], -1));
        in_fd = -1;
      }
    }
  }
  bool killed = false;
  // A child that closed both streams early still has until the deadline to exit. If the time is
  // already used up, it gets one last check and then SIGKILL.
  auto st = waitChild(pid, std::max(deadline, Clock::now()), killed);
  if (!st) return std::unexpected(st.error());
  res.status = *st;
  // An open stream counts as a timeout even if the child itself exited: a process it started may
  // still hold the pipe, and the output may be incomplete.
  res.timedOut = killed || out_open || err_open;
  if (isCliProgram(argv[0]) && res.status.exited && !res.timedOut)
    recordCliOutput({argv.begin() + 1, argv.end()}, res.status.code, res.out);
  return res;
}

// ---- EmulatorProcess ------------------------------------------------------

std::expected<std::unique_ptr<EmulatorProcess>, std::string> EmulatorProcess::start(const EmulatorOptions& options,
                                                                                    std::chrono::milliseconds timeout) {
  std::unique_ptr<EmulatorProcess> p(new EmulatorProcess());
  // On failure the unique_ptr destroys the half-started object, which stops the child if there is
  // one and removes its folder.
  if (auto st = p->launch(options, timeout); !st) return std::unexpected(st.error());
  return p;
}

std::expected<void, std::string> EmulatorProcess::launch(const EmulatorOptions& o, std::chrono::milliseconds timeout) {
  // mkdtemp replaces the X's in place. dir_ is set after it succeeds, so the destructor has no
  // folder to remove when it fails.
  std::string templ = (std::filesystem::temp_directory_path() / "halvo-emu-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(errnoText("mkdtemp"));
  dir_ = templ;
  log_ = dir_ + "/log.jsonl";
  std::string program = o.program;
#ifdef HALVO_EMULATOR_PATH
  if (program.empty()) program = HALVO_EMULATOR_PATH;
#endif
  if (program.empty()) return std::unexpected(std::string("no emulator program: HALVO_EMULATOR_PATH is not defined"));
  std::vector<std::string> args{program, "--log", log_};
  if (o.tls) args.insert(args.end(), {"--tls", "--ca-file", dir_ + "/ca.pem"});
  if (!o.scenario.empty()) {
    std::ofstream(dir_ + "/scenario.json") << o.scenario;
    args.insert(args.end(), {"--scenario", dir_ + "/scenario.json"});
  }
  // Extra tokens alone still put the default first, so token_ is among the accepted ones:
  // moreTokens {"b"} gives --token emulator-token --token b.
  if (o.token || !o.moreTokens.empty()) args.insert(args.end(), {"--token", o.token.value_or("emulator-token")});
  for (const std::string& t : o.moreTokens) args.insert(args.end(), {"--token", t});
  for (const std::string& t : o.otherAccountTokens) args.insert(args.end(), {"--other-account-token", t});
  if (o.deviceId) args.insert(args.end(), {"--device-id", *o.deviceId});
  if (o.writeState) args.insert(args.end(), {"--write-state", dir_ + "/user_info_v4.json"});
  args.insert(args.end(), o.extraArgs.begin(), o.extraArgs.end());

  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return std::unexpected(errnoText("pipe2"));
  SpawnAttr sa;
  posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&sa.actions, out[1], 1);
  // stderr goes to a file, not a pipe, so it cannot fill up and block the emulator while nobody
  // reads, and stderrText can read it at any time.
  const std::string err_path = dir_ + "/stderr.txt";
  posix_spawn_file_actions_addopen(&sa.actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<std::string> envs = mergedEnvironment({});
  auto cargs = cStrings(args);
  auto cenv = cStrings(envs);
  const int rc = ::posix_spawn(&pid_, args[0].c_str(), &sa.actions, &sa.attr, cargs.data(), cenv.data());
  ::close(out[1]);
  // Stored before the spawn result is checked, so the destructor closes it on failure too.
  stdout_fd_ = out[0];
  if (rc != 0) {
    // After a failed spawn the value of pid_ is unspecified, and the destructor signals any
    // positive one.
    pid_ = -1;
    return std::unexpected("posix_spawn " + program + ": " + std::strerror(rc));
  }
  token_ = o.token.value_or("emulator-token");
  return readStartupLine(timeout);
}

std::expected<void, std::string> EmulatorProcess::readStartupLine(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  // The line may arrive in several pieces, so bytes pile up until a newline is there.
  while (stdout_buf_.find('\n') == std::string::npos) {
    // The stderr text goes into the message because the folder holding it disappears with the
    // failed object.
    if (Clock::now() >= deadline) return std::unexpected("no start-up line within the limit; stderr: " + stderrText());
    pollfd p{stdout_fd_, POLLIN, 0};
    if (::poll(&p, 1, remainingMs(deadline)) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
    if (n == 0) return std::unexpected("the emulator ended before its start-up line; stderr: " + stderrText());
    if (n > 0) stdout_buf_.append(buf, static_cast<std::size_t>(n));
  }
  const auto nl = stdout_buf_.find('\n');
  boost::system::error_code ec;
  json::value v = json::parse(std::string_view(stdout_buf_).substr(0, nl), ec);
  if (ec || !v.is_object()) return std::unexpected("start-up line is not a JSON object: " + stdout_buf_.substr(0, nl));
  startup_ = v.as_object();
  // Bytes read along with the first line are kept as later output; stop appends the rest.
  later_stdout_ = stdout_buf_.substr(nl + 1);
  // A missing or non-string field becomes empty. That is an error for the address alone; an empty
  // ca or state just drops out of the client environment.
  auto text = [&](std::string_view key) {
    const json::value* x = startup_.if_contains(key);
    return x && x->is_string() ? std::string(x->as_string()) : std::string();
  };
  address_ = text("address"), api_ = text("api"), ws_ = text("ws"), ca_ = text("ca"), state_ = text("state");
  const auto colon = address_.rfind(':');
  if (colon == std::string::npos) return std::unexpected("start-up line without an address: " + stdout_buf_);
  port_ = std::atoi(address_.c_str() + colon + 1);
  return {};
}

// The child has to end first: stop still drains stdout_fd_, and the emulator writes into the
// folder while it runs.
EmulatorProcess::~EmulatorProcess() {
  if (pid_ > 0) (void)stop();
  if (stdout_fd_ >= 0) ::close(stdout_fd_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> EmulatorProcess::clientEnvironment() const {
  std::vector<std::string> env;
  if (!ca_.empty()) env.push_back("SSL_CERT_FILE=" + ca_);
  if (!state_.empty()) env.push_back("HALVO_STATE_FILE=" + state_);
  return env;
}

// A log that cannot be opened counts as empty, but one bad line fails the whole read. A line
// caught half-written does that too, which waitForLog treats as not ready yet.
std::expected<EmulatorProcess::LogLines, std::string> EmulatorProcess::readLog() const {
  std::ifstream in(log_);
  LogLines lines;
  std::string line;
  while (std::getline(in, line)) {
    boost::system::error_code ec;
    json::value v = json::parse(line, ec);
    if (ec || !v.is_object()) return std::unexpected("log line is not a JSON object: " + line);
    lines.push_back(std::move(v.as_object()));
  }
  return lines;
}

std::expected<EmulatorProcess::LogLines, std::string> EmulatorProcess::readLog(std::string_view event) const {
  auto all = readLog();
  if (!all) return all;
  LogLines out;
  for (auto& l : *all)
    if (const auto* e = l.if_contains("event"); e && e->is_string() && e->as_string() == event) out.push_back(l);
  return out;
}

// Reads at least once, even with a zero timeout. When time runs out it returns the last read, or
// nothing if that read failed, so callers must check the lines themselves.
EmulatorProcess::LogLines EmulatorProcess::waitForLog(const std::function<bool(const LogLines&)>& done,
                                                      std::chrono::milliseconds timeout) const {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    auto lines = readLog();
    LogLines got = lines ? std::move(*lines) : LogLines{};
    if ((lines && done(got)) || Clock::now() >= deadline) return got;
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<std::pair<std::int64_t, std::string>> EmulatorProcess::receivedMessages(std::string_view type,
                                                                                    std::size_t atLeast) const {
  // A plain text search, so it finds compact JSON such as "type":"CONFIRM_PLAN" at any depth, but
  // not with a space after the colon.
  const std::string needle = "\"type\":\"" + std::string(type) + "\"";
  auto matching = [&](const LogLines& lines) {
    std::vector<std::pair<std::int64_t, std::string>> out;
    for (const auto& l : lines) {
      if (l.at("event").as_string() != "ws_recv" || !l.contains("text")) continue;
      std::string text(l.at("text").as_string());
      if (text.find(needle) != std::string::npos) out.emplace_back(l.at("conn").as_int64(), std::move(text));
    }
    return out;
  };
  // The wait and the result use the same filter. The result may hold more than atLeast messages,
  // or fewer after a timeout.
  return matching(waitForLog([&](const LogLines& lines) { return matching(lines).size() >= atLeast; }));
}

// Counts what is logged at this moment, without waiting; an unreadable log gives 0. The prefix
// "/api/v1/tasks" also counts "/api/v1/tasks/meta".
std::size_t EmulatorProcess::requestsTo(std::string_view prefix) const {
  auto lines = readLog("http_request");
  if (!lines) return 0;
  std::size_t n = 0;
  for (const auto& l : *lines) {
    if (const auto* target = l.if_contains("target");
        target && target->is_string() && std::string_view(target->get_string()).starts_with(prefix))
      ++n;
  }
  return n;
}

std::expected<std::string, std::string> EmulatorProcess::createTaskWithCurl(std::string_view command) const {
  auto curl = findProgram("curl");
  if (!curl) return std::unexpected(std::string("curl not found"));
  boost::json::object body{{"command", command}, {"device_id", "emulator-device-1"}};
  std::vector<std::string> argv = {*curl,
                                   "-sS",
                                   "-H",
                                   "Authorization: Bearer " + token_,
                                   "-H",
                                   "Content-Type: application/json",
                                   "--data",
                                   boost::json::serialize(body),
                                   api_ + "/api/v1/tasks/meta"};
  // Position 2 is right after -sS, so the new pair does not separate an -H from its value.
  if (!ca_.empty()) argv.insert(argv.begin() + 2, {"--cacert", ca_});
  auto r = runProgram(argv, {}, 30s);
  if (!r) return std::unexpected(r.error());
  std::error_code ec;
  auto doc = boost::json::parse(r->out, ec);
  // curl's exit status is not looked at: a failed request leaves no such document on stdout, and
  // its stderr text ends up in the error.
  if (ec || !doc.is_object() || !doc.as_object().contains("data") || !doc.at("data").is_object()) {
    return std::unexpected("no task in the answer: " + r->out + r->err);
  }
  return std::string(doc.at("data").at("id").as_string());
}

std::expected<ExitStatus, std::string> EmulatorProcess::stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return std::unexpected(std::string("the emulator is not running"));
  ::kill(pid_, SIGTERM);
  bool killed = false;
  auto st = waitChild(pid_, Clock::now() + timeout, killed);
  // The number may be reused once the child is reaped, so it must not be signalled again; a second
  // stop gets the "not running" error.
  pid_ = -1;
  // Anything written to stdout after the start-up line breaks the one-line contract.
  char buf[4096];
  // Draining must not block if another process still holds the write end. It comes after the
  // child's end, so its last output is already in the pipe.
  setNonBlocking(stdout_fd_);
  for (ssize_t n; (n = ::read(stdout_fd_, buf, sizeof buf)) > 0;)
    later_stdout_.append(buf, static_cast<std::size_t>(n));
  if (!st) return st;
  // A forced kill is an error even though a status was collected, so a test notices that SIGTERM
  // had no effect in time.
  if (killed) return std::unexpected(std::string("the emulator did not stop on SIGTERM and was killed"));
  return st;
}

std::string EmulatorProcess::stderrText() const {
  return dir_.empty() ? std::string() : readWholeFile(dir_ + "/stderr.txt");
}

}  // namespace halvo::testing
