// The signal watcher of the entry point: when its thread cannot start, the
// program runs on with the interrupt, terminate and hang-up signals
// unblocked, so they end it the default way instead of being lost. (Its
// normal work, signals that only cancel, is seen on the built program in
// cli_binary_test and commands_test.)

#include "halvo/signal_watch.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <future>

#include <pthread.h>

namespace halvo {
namespace {

bool blocked(int sig) {
  sigset_t now;
  pthread_sigmask(SIG_BLOCK, nullptr, &now);
  return sigismember(&now, sig) == 1;
}

TEST(SignalWatch, UnblocksTheSignalsWhenTheWatcherCannotStart) {
  // On a thread of its own, so the test's threads keep their mask.
  auto outcome = std::async(std::launch::async, [] {
    bool called = false;
    // No address space holds a stack this large: the thread cannot start.
    bool started = startSignalWatch([&called] { called = true; }, std::size_t{1} << 62);
    return std::tuple{started, blocked(SIGINT), blocked(SIGTERM), blocked(SIGHUP), called};
  });
  auto [started, intBlocked, termBlocked, hupBlocked, called] = outcome.get();
  EXPECT_FALSE(started);
  EXPECT_FALSE(intBlocked);
  EXPECT_FALSE(termBlocked);
  EXPECT_FALSE(hupBlocked);
  EXPECT_FALSE(called);
}

}  // namespace
}  // namespace halvo
