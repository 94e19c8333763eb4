// The service frame (NewService fills what is missing and keeps what is
// given, the option defaults, emitProgress) and the default host functions.

#include "halvo/runtime.hpp"
#include "halvo/service.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace halvo {
namespace {

using namespace std::chrono_literals;

TEST(RuntimeService, OnlyGOOSGivenKeepsItAndFillsTheOthers) {
  Runtime rt;
  rt.GOOS = [] { return std::string("plan9"); };
  Service s = NewService(rt, Options{});
  const Runtime& got = s.runtime();
  EXPECT_EQ(got.GOOS(), "plan9");
  EXPECT_TRUE(static_cast<bool>(got.LookupEnv));
  EXPECT_TRUE(static_cast<bool>(got.ReadFile));
  EXPECT_TRUE(static_cast<bool>(got.UserHomeDir));
  EXPECT_TRUE(static_cast<bool>(got.Stat));
  EXPECT_TRUE(static_cast<bool>(got.RunCommand));
  EXPECT_TRUE(static_cast<bool>(got.Sleep));
  // The filled ones are the real host's.
  ::setenv("HALVO_RUNTIME_TEST_VAR", "v1", 1);
  EXPECT_EQ(got.LookupEnv("HALVO_RUNTIME_TEST_VAR"), (std::pair<std::string, bool>{"v1", true}));
  ::unsetenv("HALVO_RUNTIME_TEST_VAR");
  EXPECT_TRUE(got.Stat("/").has_value());
}

TEST(RuntimeService, GivenFunctionsAreKept) {
  int lookups = 0;
  Runtime rt;
  rt.LookupEnv = [&](const std::string& name) {
    ++lookups;
    return std::pair<std::string, bool>{"fake-" + name, true};
  };
  rt.Sleep = [](Duration) {};
  Service s = NewService(rt, Options{});
  EXPECT_EQ(s.runtime().LookupEnv("HOME").first, "fake-HOME");
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(s.runtime().GOOS(), "linux");  // this build's system
}

TEST(RuntimeService, OptionDefaults) {
  struct Case {
    Options in;
    Options want;
    Duration confirming;
  };
  const Case cases[] = {
      {{}, {15s, 3s, 30s, 0s}, 10s},
      {{-1s, -1s, -1s, -1s}, {15s, 3s, 30s, -1s}, 10s},
      {{1ms, 2s, 3min, 2s}, {1ms, 2s, 3min, 2s}, 2s},
      {{Duration::min(), 1ns, Duration::max(), 1ns}, {15s, 1ns, Duration::max(), 1ns}, 1ns},
  };
  for (const auto& c : cases) {
    Service s = NewService(Runtime{}, c.in);
    EXPECT_EQ(s.options().HTTPTimeout, c.want.HTTPTimeout);
    EXPECT_EQ(s.options().PollInterval, c.want.PollInterval);
    EXPECT_EQ(s.options().AppLaunchWait, c.want.AppLaunchWait);
    EXPECT_EQ(s.options().ConfirmingRetryAfter, c.want.ConfirmingRetryAfter);
    EXPECT_EQ(s.confirmingRetryAfter(), c.confirming);
  }
}

TEST(RuntimeProgress, EmitCallsOnlyAPresentCallback) {
  StreamEvent e;
  e.Type = "history_status";
  emitProgress(ProgressFunc{}, e);  // absent: nothing happens

  std::vector<StreamEvent> seen;
  emitProgress([&](const StreamEvent& ev) { seen.push_back(ev); }, e);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], e);
}

class RuntimeDefault : public ::testing::Test {
 protected:
  Runtime rt = DefaultRuntime();
};

TEST_F(RuntimeDefault, LookupEnvTellsEmptyFromUnset) {
  ::setenv("HALVO_RUNTIME_TEST_EMPTY", "", 1);
  EXPECT_EQ(rt.LookupEnv("HALVO_RUNTIME_TEST_EMPTY"), (std::pair<std::string, bool>{"", true}));
  ::unsetenv("HALVO_RUNTIME_TEST_EMPTY");
  EXPECT_EQ(rt.LookupEnv("HALVO_RUNTIME_TEST_EMPTY"), (std::pair<std::string, bool>{"", false}));
}

TEST_F(RuntimeDefault, ReadFileStatAndHome) {
  std::string dir = ::testing::TempDir();
  std::string path = dir + "/halvo_runtime_test.bin";
  std::string content("a\0b\xFF", 4);
  content.append(200'000, 'z');
  {
    std::ofstream f(path, std::ios::binary);
    f << content;
  }
  auto read = rt.ReadFile(path);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(*read, content);
  auto st = rt.Stat(path);
  ASSERT_TRUE(st.has_value());
  EXPECT_FALSE(st->isDir);
  EXPECT_EQ(st->size, static_cast<long long>(content.size()));
  EXPECT_TRUE(rt.Stat(dir)->isDir);
  ::unlink(path.c_str());
  EXPECT_FALSE(rt.ReadFile(path).has_value());
  EXPECT_FALSE(rt.Stat(path).has_value());

  const char* oldHome = std::getenv("HOME");
  std::string saved = oldHome ? oldHome : "";
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(rt.UserHomeDir().value_or(""), "/home/someone");
  ::unsetenv("HOME");
  EXPECT_FALSE(rt.UserHomeDir().has_value());
  if (oldHome) ::setenv("HOME", saved.c_str(), 1);
  EXPECT_EQ(rt.GOOS(), "linux");
}

TEST_F(RuntimeDefault, RunCommandCollectsOutputAndReportsFailures) {
  auto ok = rt.RunCommand("sh", {"-c", "echo one; echo two >&2; echo three"});
  EXPECT_FALSE(ok.error.has_value());
  EXPECT_EQ(ok.output, "one\ntwo\nthree\n");

  auto failed = rt.RunCommand("sh", {"-c", "echo partial; exit 3"});
  ASSERT_TRUE(failed.error.has_value());
  EXPECT_EQ(failed.output, "partial\n");

  auto killed = rt.RunCommand("sh", {"-c", "kill -TERM $$"});
  EXPECT_TRUE(killed.error.has_value());

  EXPECT_TRUE(rt.RunCommand("halvo-no-such-program-anywhere", {}).error.has_value());
  EXPECT_TRUE(rt.RunCommand("/nonexistent/dir/prog", {}).error.has_value());

  // Standard input is empty, so a program that reads it ends at once.
  auto cat = rt.RunCommand("cat", {});
  EXPECT_FALSE(cat.error.has_value());
  EXPECT_EQ(cat.output, "");
}

// main blocks SIGINT, SIGTERM and SIGHUP and ignores SIGPIPE (and SIGHUP
// under nohup); a child must not inherit either, or it could not be stopped
// or would misbehave on a pipe.
TEST_F(RuntimeDefault, ChildrenStartWithACleanSignalState) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  sigaddset(&block, SIGHUP);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);
  auto oldHup = std::signal(SIGHUP, SIG_IGN);

  auto r = rt.RunCommand("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});

  std::signal(SIGHUP, oldHup);
  std::signal(SIGPIPE, oldPipe);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);

  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  auto maskOf = [&](const std::string& field) {
    auto at = r.output.find(field + ":\t");
    EXPECT_NE(at, std::string::npos) << r.output;
    if (at == std::string::npos) return ~0ull;
    return std::stoull(r.output.substr(at + field.size() + 2, 16), nullptr, 16);
  };
  auto bit = [](int sig) { return 1ull << (sig - 1); };
  unsigned long long blocked = maskOf("SigBlk");
  unsigned long long ignored = maskOf("SigIgn");
  EXPECT_EQ(blocked & (bit(SIGINT) | bit(SIGTERM) | bit(SIGHUP)), 0u) << r.output;
  EXPECT_EQ(ignored & (bit(SIGPIPE) | bit(SIGHUP)), 0u) << r.output;
}

// Only regular files are read: a device may never end (/dev/zero grew the
// reader to gigabytes), a folder has no content. None of them is an error of
// the caller's making, so each is a failed read like a missing file.
TEST_F(RuntimeDefault, ReadFileRefusesWhatIsNotARegularFile) {
  std::string dir = ::testing::TempDir() + "/halvo_runtime_special." + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  std::string link = dir + "/state-link.json";
  ::unlink(link.c_str());
  ASSERT_EQ(::symlink("/dev/zero", link.c_str()), 0);
  for (const std::string& path : {std::string("/dev/zero"), std::string("/dev/null"), link, dir}) {
    auto read = rt.ReadFile(path);
    ASSERT_FALSE(read.has_value()) << path << " gave " << read->size() << " bytes";
    EXPECT_EQ(read.error().message(), "read " + path + ": not a regular file");
  }
  ::unlink(link.c_str());
  ::rmdir(dir.c_str());
}

// A FIFO without a writer would block a plain open for ever, beyond the reach
// of any signal: the read must fail at once instead. Should it block, the
// test opens the writing end itself, so the reader ends and the test reports.
TEST_F(RuntimeDefault, ReadFileNeverWaitsOnAFIFO) {
  std::string fifo = ::testing::TempDir() + "/halvo_runtime_fifo." + std::to_string(::getpid());
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto reading = std::async(std::launch::async, [&] { return rt.ReadFile(fifo); });
  if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    ADD_FAILURE() << "reading a FIFO blocked";
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
  }
  auto read = reading.get();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "read " + fifo + ": not a regular file");
  ::unlink(fifo.c_str());
}

// Large files within the limit load whole; beyond it the size alone refuses
// them, nothing is read. Sparse files cost no disk.
TEST_F(RuntimeDefault, ReadFileLimitsTheSize) {
  std::string path = ::testing::TempDir() + "/halvo_runtime_sparse." + std::to_string(::getpid()) + ".json";
  auto sparse = [&](long long size) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
  };
  sparse(300LL << 20);
  auto big = rt.ReadFile(path);
  ASSERT_TRUE(big.has_value()) << big.error().message();
  EXPECT_EQ(big->size(), std::size_t{300} << 20);
  big = Result<std::string>();

  sparse(kMaxReadFileBytes + 1);
  auto tooBig = rt.ReadFile(path);
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_EQ(tooBig.error().message(), "read " + path + ": file too large");
  ::unlink(path.c_str());
}

// A launcher may leave a background process behind that still holds the
// output pipe; the command is over when the program itself has ended.
TEST_F(RuntimeDefault, RunCommandReturnsWhenTheProgramEndsThoughAGrandchildHoldsItsOutput) {
  auto start = Clock::now();
  auto r = rt.RunCommand("sh", {"-c", "echo started; sleep 30 & echo $!"});
  auto took = Clock::now() - start;
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  std::istringstream lines(r.output);
  std::string first;
  pid_t grandchild = 0;
  lines >> first >> grandchild;
  EXPECT_EQ(first, "started");
  ASSERT_GT(grandchild, 0) << r.output;
  ::kill(grandchild, SIGKILL);
  EXPECT_LT(took, std::chrono::seconds(10)) << "waited for the grandchild (30 s)";
}

// Descriptors of ours (a socket, a state file) must not leak into programs
// we start, whether or not whoever opened them asked for close-on-exec.
TEST_F(RuntimeDefault, ChildrenInheritNoDescriptorsButTheirStandardOnes) {
  int file = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(file, 0);
  int high = ::fcntl(file, F_DUPFD, 100);  // also without close-on-exec
  ASSERT_GE(high, 100);
  auto r = rt.RunCommand("ls", {"/proc/self/fd"});
  ::close(file);
  ::close(high);
  ASSERT_FALSE(r.error.has_value()) << r.error->message();
  std::set<std::string> fds;
  std::istringstream lines(r.output);
  for (std::string fd; lines >> fd;) fds.insert(fd);
  // 0-2 are the child's standard streams, 3 is the folder ls itself reads.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << r.output;
}

// Cancelling the context a runtime was made for ends a program it runs (the
// interrupt signal cancels the root context); so does the time limit.
TEST(RuntimeCommand, CancellationAndTheLimitEndTheProgram) {
  auto [ctx, cancel] = withCancel(Context::background());
  Runtime rt = DefaultRuntime(ctx);
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel.cancel();
  });
  auto start = Clock::now();
  auto cancelled = rt.RunCommand("sleep", {"30"});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  canceller.join();
  ASSERT_TRUE(cancelled.error.has_value());
  EXPECT_EQ(cancelled.error->message(), "context canceled");

  // An already cancelled context starts nothing.
  auto none = rt.RunCommand("sh", {"-c", "echo ran"});
  ASSERT_TRUE(none.error.has_value());
  EXPECT_EQ(none.output, "");

  start = Clock::now();
  auto limited = runCommandUntil(Context::background(), std::chrono::milliseconds(200), "sleep", {"30"});
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  ASSERT_TRUE(limited.error.has_value());
  EXPECT_EQ(limited.error->message(), "sleep did not end within the time limit");
}

TEST_F(RuntimeDefault, SleepBlocksForTheDurationAndIgnoresNegativeValues) {
  auto start = Clock::now();
  rt.Sleep(-1h);
  rt.Sleep(0s);
  rt.Sleep(20ms);
  EXPECT_GE(Clock::now() - start, 20ms);
}

}  // namespace
}  // namespace halvo
