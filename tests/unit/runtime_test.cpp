// The service frame (NewService fills what is missing and keeps what is
// given, the option defaults, emitProgress) and the default host functions.

#include "halvo/runtime.hpp"
#include "halvo/service.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

#include <pthread.h>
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

// main blocks SIGINT and SIGTERM and ignores SIGPIPE; a child must not
// inherit either, or it could not be stopped or would misbehave on a pipe.
TEST_F(RuntimeDefault, ChildrenStartWithACleanSignalState) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldPipe = std::signal(SIGPIPE, SIG_IGN);

  auto r = rt.RunCommand("grep", {"-E", "^Sig(Blk|Ign):", "/proc/self/status"});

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
  EXPECT_EQ(blocked & (bit(SIGINT) | bit(SIGTERM)), 0u) << r.output;
  EXPECT_EQ(ignored & bit(SIGPIPE), 0u) << r.output;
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
