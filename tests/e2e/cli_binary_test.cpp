// The built halvo-cua program, run as a user would: standard output compared
// byte for byte, standard error empty, exit status 1 for every malformed
// command line, and signals that never end the process by themselves.

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/cli_outcome.hpp"
#include "support/emulator_process.hpp"
#include "support/output_corpus.hpp"
#include "support/spawn.hpp"

namespace {

using Args = std::vector<std::string>;

// An empty home folder, so that no real desktop state file is ever read.
const std::string& emptyHome() {
  static const std::string home = [] {
    std::string tmpl = ::testing::TempDir() + "/halvo-cli-home-XXXXXX";
    char* made = ::mkdtemp(tmpl.data());
    EXPECT_NE(made, nullptr);
    return tmpl;
  }();
  return home;
}

// A running halvo-cua with its standard output and error on pipes.
class Child {
 public:
  enum class Stdout { Pipe, ReaderGone, Closed };

  explicit Child(const Args& args, Stdout mode = Stdout::Pipe) : args_(args), mode_(mode) {
    int out[2], err[2];
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
    halvo::testing::SpawnAttr sa;
    posix_spawn_file_actions_addopen(&sa.actions, 0, "/dev/null", O_RDONLY, 0);
    if (mode == Stdout::Closed) {
      posix_spawn_file_actions_addclose(&sa.actions, 1);
    } else {
      posix_spawn_file_actions_adddup2(&sa.actions, out[1], 1);
    }
    posix_spawn_file_actions_adddup2(&sa.actions, err[1], 2);

    std::vector<std::string> argv{HALVO_CUA_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp{"HOME=" + emptyHome(), "PATH=/usr/bin:/bin"};
    auto cargs = halvo::testing::cStrings(argv);
    auto cenv = halvo::testing::cStrings(envp);

    int rc = ::posix_spawn(&pid_, HALVO_CUA_PATH, &sa.actions, &sa.attr, cargs.data(), cenv.data());
    EXPECT_EQ(rc, 0) << "cannot start " << HALVO_CUA_PATH;
    ::close(out[1]);
    ::close(err[1]);
    outFd_ = out[0];
    errFd_ = err[0];
    if (mode != Stdout::Pipe) {
      ::close(outFd_);  // the reader goes away before anything is written
      outFd_ = -1;
    }
  }

  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  ~Child() {
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
  }

  pid_t pid() const { return pid_; }
  int stdoutFd() const { return outFd_; }

  // Reads both pipes to their end, then reaps the child.
  void finish() {
    while (outFd_ >= 0 || errFd_ >= 0) {
      std::vector<pollfd> fds;
      if (outFd_ >= 0) fds.push_back({outFd_, POLLIN, 0});
      if (errFd_ >= 0) fds.push_back({errFd_, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      for (const auto& p : fds) {
        if (p.revents == 0) continue;
        int& fd = p.fd == outFd_ ? outFd_ : errFd_;
        std::string& sink = p.fd == outFd_ ? out : err;
        char buf[65536];
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0) {
          sink.append(buf, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          ::close(fd);
          fd = -1;
        }
      }
    }
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (mode_ == Stdout::Pipe && WIFEXITED(status)) halvo::testing::recordCliOutput(args_, WEXITSTATUS(status), out);
  }

  std::string out, err;
  int status = -1;

 private:
  Args args_;
  Stdout mode_;
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
};

std::string show(const Args& args) {
  std::string s;
  for (const auto& a : args) s += "[" + a.substr(0, 40) + (a.size() > 40 ? "...]" : "]");
  return s;
}

// Exits normally with status 1 and nothing on standard error.
void expectCleanFailure(const Child& c, const Args& args) {
  ASSERT_TRUE(WIFEXITED(c.status)) << show(args) << " ended by signal " << WTERMSIG(c.status);
  EXPECT_EQ(WEXITSTATUS(c.status), 1) << show(args);
  EXPECT_EQ(c.err, "") << show(args);
}

std::string errorDoc(const std::string& error) {  // usage and unknown-command objects
  return "{\n  \"error\": \"" + error + "\",\n  \"ok\": false\n}\n";
}
std::string runDoc(const std::string& error) {
  return "{\n  \"ok\": false,\n  \"error\": \"" + error + "\"\n}\n";
}
std::string runLine(const std::string& error) {
  return R"({"type":"result","result":{"ok":false,"error":")" + error + "\"}}\n";
}
const std::string kStatusPositional =
    "{\n"
    "  \"ok\": false,\n"
    "  \"app\": \"\",\n"
    "  \"appPath\": \"\",\n"
    "  \"appRunning\": false,\n"
    "  \"appExists\": false,\n"
    "  \"apiBaseURL\": \"\",\n"
    "  \"wsURL\": \"\",\n"
    "  \"tokenAvailable\": false,\n"
    "  \"error\": \"status does not accept positional arguments\"\n"
    "}\n";

TEST(CliBinary, MalformedCommandLinesGiveOneExactResult) {
  const std::string big(100'000, 'q');
  struct Case {
    Args args;
    std::string out;
  };
  const Case cases[] = {
      {{}, errorDoc("usage: halvo-cua <status|devices|run|watch|stop>")},
      {{"Run"}, errorDoc("unknown command: Run")},
      {{""}, errorDoc("unknown command: ")},
      {{"--help"}, errorDoc("unknown command: --help")},
      {{"status", "x"}, kStatusPositional},
      {{"devices", "--", "x"}, runDoc("devices does not accept positional arguments")},
      {{"run", "--stream", "extra"}, runLine("run does not accept positional arguments")},
      {{"run", "extra", "--stream"}, runDoc("run does not accept positional arguments")},
      {{"run", "--bogus", "--stream"}, runLine("flag provided but not defined: -bogus")},
      {{"run", "-bogus", "-stream"}, runDoc("flag provided but not defined: -bogus")},
      {{"run", "-h"}, runDoc("flag: help requested")},
      {{"watch", "--timeout=10x"}, runDoc(R"(invalid value \"10x\" for flag -timeout: parse error)")},
      {{"stop", "--stream=false", "--bogus"}, runDoc("flag provided but not defined: -bogus")},
      {{"stop", "--stream=no", "--bogus"}, runLine(R"(invalid boolean value \"no\" for -stream: parse error)")},
      {{"run", "--goal", "   ", "--progress"}, runLine("goal is required")},
      {{"watch", "--history-id", "\t"}, runDoc("history id is required")},
      // Hostile bytes: invalid UTF-8, control characters, a huge argument.
      {{"\xFF\xFE"}, errorDoc("unknown command: \\ufffd\\ufffd")},
      {{"st\x1B[0m\x7F\xE2\x80\xA8"}, errorDoc("unknown command: st\\u001b[0m\x7F\\u2028")},
      {{"run", "--timeout=\x01\x7F\xFF", "--stream"},
       runLine(R"(invalid value \"\\x01\\x7f\\xff\" for flag -timeout: parse error)")},
      {{"run", "--\xC0\xAF=1"}, runDoc("flag provided but not defined: -\\ufffd\\ufffd")},
      {{big}, errorDoc("unknown command: " + big)},
      {{"run", "--goal=" + big, "--" + big}, runDoc("flag provided but not defined: -" + big)},
  };
  for (const auto& c : cases) {
    Child child(c.args);
    child.finish();
    expectCleanFailure(child, c.args);
    EXPECT_EQ(child.out, c.out) << show(c.args);
  }
}

TEST(CliBinary, ManyArgumentsGiveOneResult) {
  Args args{"stop", "--stream"};
  for (int i = 0; i < 20'000; ++i) args.push_back("p" + std::to_string(i));
  Child child(args);
  child.finish();
  expectCleanFailure(child, args);
  EXPECT_EQ(child.out, runLine("stop does not accept positional arguments"));
}

// A reader that went away, or no standard output at all, is not a reason to
// die: the write fails quietly and the exit status still follows the result.
TEST(CliBinary, FailedWritesAreIgnored) {
  for (auto mode : {Child::Stdout::ReaderGone, Child::Stdout::Closed}) {
    Args args{"run", "--bogus"};
    Child child(args, mode);
    child.finish();
    expectCleanFailure(child, args);
  }
}

// The interrupt, terminate and hang-up signals only cancel the root context,
// however many arrive. The program is held in a write of its result to a
// full pipe, where nothing is left to cancel: signals sent then must not end
// it; once the pipe is drained it writes its whole result and exits as usual.
TEST(CliBinary, SignalsDoNotEndTheProcess) {
  const std::string big(120'000, 'w');  // more than a pipe holds
  Args args{big};
  Child child(args);
  int queued = 0;
  for (int i = 0; i < 2000 && queued < 65536; ++i) {  // wait for the pipe to fill up
    ::usleep(5000);
    ASSERT_EQ(::ioctl(child.stdoutFd(), FIONREAD, &queued), 0);
  }
  ASSERT_GE(queued, 65536) << "the child never filled its output pipe";
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGTERM, SIGINT, SIGHUP}) ASSERT_EQ(::kill(child.pid(), sig), 0);
  ::usleep(100'000);
  int status = 0;
  EXPECT_EQ(::waitpid(child.pid(), &status, WNOHANG), 0) << "the signals ended the process";
  child.finish();
  expectCleanFailure(child, {"<120000 bytes>"});
  EXPECT_EQ(child.out, errorDoc("unknown command: " + big));
}

// Under a tight address-space limit the program still gives its one result:
// the signal watcher asks for a small stack, and the program runs on even
// where that thread cannot start. The limits start below what the program
// needs to be loaded at all (the dynamic loader then fails before any code of
// ours runs, which says nothing about us) and go up in 1 MB steps, so the
// tightest limits that let it start are among them however large the program
// grows. The sanitizers reserve terabytes of shadow memory, so only a plain
// build can run this.
TEST(CliBinary, RunsUnderATightAddressSpaceLimit) {
  // A sanitizer build cannot start under an address-space limit.
  auto program = halvo::testing::unsanitizedProgram();
  if (!program) GTEST_SKIP() << "needs halvo-cua built without sanitizers: set HALVO_CUA_UNSANITIZED to one";
  auto prlimit = halvo::testing::findProgram("prlimit");
  if (!prlimit) GTEST_SKIP() << "prlimit is not installed (util-linux)";
  const std::vector<std::string> env = {"HOME=" + emptyHome(), "HALVO_STATE_FILE=/nonexistent/x.json",
                                        "HALVO_TOKEN=",        "HALVO_API_HOST=",
                                        "HALVO_WS_URL=",       "HALVO_APP=",
                                        "HALVO_DEVICE_ID="};
  const std::string host = HALVO_DEFAULT_API_HOST;
  struct Case {
    Args args;
    std::string out;
  };
  const Case cases[] = {
      {{"bogus"}, errorDoc("unknown command: bogus")},
      {{"status"},
       "{\n"
       "  \"ok\": false,\n"
       "  \"app\": \"Halvo\",\n"
       "  \"appPath\": \"/Applications/Halvo.app\",\n"
       "  \"appRunning\": false,\n"
       "  \"appExists\": false,\n"
       "  \"apiBaseURL\": \"https://" +
           host +
           "\",\n"
           "  \"wsURL\": \"wss://" +
           host +
           "/api/v1/ws/global\",\n"
           "  \"tokenAvailable\": false,\n"
           "  \"error\": \"no Halvo token available from env or local state\"\n"
           "}\n"},
  };
  for (const auto& c : cases) {
    int started = 0;
    for (long mb = 12; mb <= 40 && started < 6; ++mb) {
      std::vector<std::string> argv = {*prlimit, "--as=" + std::to_string(mb * 1000000), *program};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      auto r = halvo::testing::runProgram(argv, env, std::chrono::seconds(30));
      ASSERT_TRUE(r) << r.error();
      if (r->out.empty() && r->err.find("error while loading shared libraries") != std::string::npos) continue;
      ++started;
      EXPECT_EQ(r->out, c.out) << show(c.args) << " at " << mb << " MB";
      EXPECT_EQ(r->err, "") << show(c.args) << " at " << mb << " MB";
      EXPECT_EQ(r->status, halvo::testing::ExitStatus::exitedWith(1)) << show(c.args) << " at " << mb << " MB";
    }
    EXPECT_EQ(started, 6) << show(c.args) << ": the program did not load under any limit up to 40 MB";
  }
}

}  // namespace
