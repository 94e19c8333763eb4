// Errors as values with a cause chain, and the cancellation context that
// every blocking step waits on.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "halvo/base/context.hpp"
#include "halvo/base/error.hpp"

namespace halvo {
namespace {

using namespace std::chrono_literals;

// wrap joins the prefix and the cause's message with nothing in between, so the caller supplies
// the ": ". The free function and Error::wrap have to agree, because the second step wraps the
// result of the first.
TEST(ErrorWrap, PrefixesTheCauseAndKeepsIt) {
  Error inner("connection refused");
  Error outer = wrap("get halvo history failed: ", inner);
  EXPECT_EQ(outer.message(), "get halvo history failed: connection refused");
  ASSERT_NE(outer.cause(), nullptr);
  EXPECT_EQ(outer.cause()->message(), "connection refused");
  // The wrapper's own kind here is Other; a special condition further down has to be looked up
  // through cause().
  EXPECT_EQ(outer.kind(), ErrorKind::Other);

  Error twice = Error::wrap("resend CONFIRM_PLAN failed: ", outer);
  EXPECT_EQ(twice.message(), "resend CONFIRM_PLAN failed: get halvo history failed: connection refused");
  // Each wrap adds one link. The original error is now two causes down, and the error in between
  // can still be reached.
  ASSERT_NE(twice.cause(), nullptr);
  ASSERT_NE(twice.cause()->cause(), nullptr);
  EXPECT_EQ(twice.cause()->cause()->message(), "connection refused");
}

TEST(ErrorWrap, WithCauseKeepsItsOwnTextAndTheCause) {
  // Unlike wrap, withCause leaves the cause's words out of the message. The deadline can then be
  // recognised only by walking the chain, which is what isDeadlineExceeded has to do.
  Error e = Error::withCause("timeout waiting for terminal history status", deadlineExceededError());
  EXPECT_EQ(e.message(), "timeout waiting for terminal history status");
  EXPECT_TRUE(isDeadlineExceeded(e));
  EXPECT_FALSE(isCanceled(e));
}

TEST(ErrorWrap, DeadlineAndCancelAreFoundThroughTheChain) {
  EXPECT_EQ(deadlineExceededError().message(), "context deadline exceeded");
  EXPECT_EQ(canceledError().message(), "context canceled");

  // The deadline error sits three causes below the outermost one, so a check of the top error or
  // its direct cause alone would miss it.
  Error deep = wrap("a: ", wrap("b: ", wrap("c: ", deadlineExceededError())));
  EXPECT_EQ(deep.message(), "a: b: c: context deadline exceeded");
  EXPECT_TRUE(isDeadlineExceeded(deep));
  EXPECT_FALSE(isCanceled(deep));

  Error canceled = wrap("get halvo history failed: ", canceledError());
  EXPECT_TRUE(isCanceled(canceled));
  EXPECT_FALSE(isDeadlineExceeded(canceled));

  // The words alone do not make the condition: only the kind does.
  EXPECT_FALSE(isDeadlineExceeded(Error("context deadline exceeded")));
  EXPECT_FALSE(isDeadlineExceeded(Error("x")));
}

TEST(ErrorWrap, CopiesShareNothingMutable) {
  Error inner("first");
  Error outer = wrap("step: ", inner);
  // Assigning to inner after the wrap must not reach outer. A chain that merely referred to the
  // caller's object would now report "changed".
  inner = Error("changed");
  EXPECT_EQ(outer.cause()->message(), "first");
  Error copy = outer;
  EXPECT_EQ(copy, outer);
  EXPECT_EQ(copy.cause()->message(), "first");
}

TEST(ContextBasics, BackgroundNeverEnds) {
  Context bg = Context::background();
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.deadline().has_value());
  // Without a deadline there is no time left to report, so callers must test the optional before
  // they use it as a wait limit.
  EXPECT_FALSE(timeLeft(bg).has_value());
}

TEST(ContextCancel, CancelSetsTheTextAndRunsCallbacksOnce) {
  // The handle must stay in scope for as long as the context should live, because its destructor
  // cancels.
  auto [ctx, cancel] = withCancel(Context::background());
  int calls = 0;
  ctx.onCancel([&] { ++calls; });
  int removedCalls = 0;
  std::uint64_t removed = ctx.onCancel([&] { ++removedCalls; });
  // The id returned by onCancel is the only thing that names a callback, and removal has to happen
  // before the context ends to have an effect.
  ctx.removeCallback(removed);
  EXPECT_FALSE(ctx.done());

  cancel.cancel();
  // The second cancel must do nothing: calls stays at 1, and the error set by the first one
  // remains.
  cancel.cancel();
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_EQ(ctx.err()->message(), "context canceled");
  EXPECT_TRUE(isCanceled(*ctx.err()));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(removedCalls, 0);

  // A callback registered on an ended context runs at once.
  int late = 0;
  // An id of 0 means that nothing was registered, as the callback has already run by the time
  // onCancel returns.
  EXPECT_EQ(ctx.onCancel([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(ContextCancel, HandleDestructorCancels) {
  Context kept = Context::background();
  {
    auto [ctx, cancel] = withCancel(Context::background());
    // The copy shares its state with ctx but does not hold the handle, so leaving the block ends
    // kept as well.
    kept = ctx;
    EXPECT_FALSE(kept.done());
  }
  ASSERT_TRUE(kept.err().has_value());
  EXPECT_EQ(kept.err()->message(), "context canceled");
}

TEST(ContextCancel, ParentEndsChildrenButNotTheOtherWay) {
  auto [parent, cancelParent] = withCancel(Context::background());
  auto [child, cancelChild] = withCancel(parent);
  // The hour is far longer than the test runs, so only the cancelled parent can end the
  // grandchild, and the text must be the cancel text.
  auto [grandchild, cancelGrandchild] = withTimeout(child, 1h);
  auto [sibling, cancelSibling] = withCancel(parent);
  int grandchildWoken = 0;
  grandchild.onCancel([&] { ++grandchildWoken; });

  // The sibling is cancelled while the parent is still live. Otherwise the checks below could not
  // show that the end travels neither upwards nor sideways.
  cancelSibling.cancel();
  EXPECT_TRUE(sibling.done());
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(child.done());

  cancelParent.cancel();
  ASSERT_TRUE(child.err().has_value());
  EXPECT_EQ(child.err()->message(), "context canceled");
  ASSERT_TRUE(grandchild.err().has_value());
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  // The callback sits two levels below the cancelled context, so the signal has to pass through
  // child to reach it.
  EXPECT_EQ(grandchildWoken, 1);
}

TEST(ContextCancel, ChildOfAnEndedParentIsBornEnded) {
  auto [parent, cancelParent] = withCancel(Context::background());
  cancelParent.cancel();
  // The parent ended before this child existed, so no later signal will come. withCancel has to
  // take over the parent's error when it creates the child.
  auto [child, cancelChild] = withCancel(parent);
  ASSERT_TRUE(child.err().has_value());
  EXPECT_EQ(child.err()->message(), "context canceled");
}

TEST(ContextDeadline, PassedDeadlineReportsDeadlineExceeded) {
  // A negative timeout puts the deadline one second in the past, which ends the context without
  // any sleep in the test.
  auto [ctx, cancel] = withTimeout(Context::background(), -1s);
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
  EXPECT_TRUE(isDeadlineExceeded(*ctx.err()));
  // Cancelling afterwards does not change what ended it.
  cancel.cancel();
  EXPECT_TRUE(isDeadlineExceeded(*ctx.err()));
  // Once the deadline has passed the time left is zero or negative, and it is still present.
  EXPECT_LE(timeLeft(ctx)->count(), 0);
}

TEST(ContextDeadline, ShortTimeoutPassesWhileWaiting) {
  auto [ctx, cancel] = withTimeout(Context::background(), 20ms);
  ASSERT_TRUE(ctx.deadline().has_value());
  EXPECT_FALSE(ctx.done());
  // Wait the way blocking code does: with the time left as the limit.
  std::this_thread::sleep_for(*timeLeft(ctx) + 5ms);
  // Nobody has called cancel here. The clock alone must make err() report the deadline after the
  // sleep.
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_EQ(ctx.err()->message(), "context deadline exceeded");
}

TEST(ContextDeadline, ChildTakesTheEarlierDeadline) {
  auto [parent, cancelParent] = withTimeout(Context::background(), 1h);
  auto [later, cancelLater] = withTimeout(parent, 2h);
  auto [earlier, cancelEarlier] = withTimeout(parent, 1min);
  // Two hours were asked for under a parent with one, so the child gets exactly the parent's time
  // point and not one computed anew.
  EXPECT_EQ(later.deadline(), parent.deadline());
  EXPECT_LT(*earlier.deadline(), *parent.deadline());
  // The time left shrinks while the test runs, so it is checked as a range: at most 1 minute and
  // more than 50 seconds, which leaves ten seconds for a slow machine.
  EXPECT_LE(*timeLeft(earlier), Duration(1min));
  EXPECT_GT(*timeLeft(earlier), Duration(50s));

  auto [passed, cancelPassed] = withTimeout(Context::background(), -1ms);
  // The child has no timeout of its own, yet it reports the deadline and not a cancel, because it
  // takes over the parent's reason.
  auto [child, cancelChild] = withCancel(passed);
  ASSERT_TRUE(child.err().has_value());
  EXPECT_TRUE(isDeadlineExceeded(*child.err()));
}

TEST(ContextDeadline, HugeTimeoutSaturatesInsteadOfOverflowing) {
  auto [ctx, cancel] = withTimeout(Context::background(), Duration::max());
  EXPECT_FALSE(ctx.done());
  ASSERT_TRUE(ctx.deadline().has_value());
  // 24 * 365 * 100 is 876,000 hours, about a century. A sum that wrapped would lie in the past and
  // fail both this check and the one on done().
  EXPECT_GT(*timeLeft(ctx), Duration(24h * 365 * 100));
}

TEST(ContextDeadline, CancelOfAParentWhoseDeadlinePassedReportsTheDeadline) {
  auto [parent, cancelParent] = withTimeout(Context::background(), -1s);
  auto [child, cancelChild] = withCancel(parent);
  // The deadline had passed before this call, so the cancel comes too late to set the reason, for
  // the parent as well as for the child.
  cancelParent.cancel();
  ASSERT_TRUE(child.err().has_value());
  EXPECT_TRUE(isDeadlineExceeded(*child.err()));
}

// A waiter blocked on a condition variable is woken by the callback when
// another thread (the signal watch, say) cancels the context.
TEST(ContextWake, CancelFromAnotherThreadWakesAWaiter) {
  auto [root, cancelRoot] = withCancel(Context::background());
  auto [ctx, cancel] = withTimeout(root, 1h);
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;
  ctx.onCancel([&] {
    // The flag is set under the mutex the waiter holds while it tests the predicate. Without it
    // the notify could fall between that test and the sleep, and be lost.
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  });
  // The capture only refers to the handle, which stays owned by the test. The join below keeps it
  // alive for as long as the thread uses it.
  std::thread canceller([&cancelRoot = cancelRoot] {
    std::this_thread::sleep_for(10ms);
    cancelRoot.cancel();
  });
  {
    std::unique_lock lock(mu);
    // The predicate also covers a cancel that arrives before the wait starts. The limit is close
    // to an hour, so in practice only the callback ends the wait.
    ASSERT_TRUE(cv.wait_for(lock, *timeLeft(ctx), [&] { return woken; }));
  }
  canceller.join();
  ASSERT_TRUE(ctx.err().has_value());
  EXPECT_EQ(ctx.err()->message(), "context canceled");
}

// Many children cancelled at once from two threads: each callback runs
// exactly once and nothing deadlocks.
TEST(ContextWake, ConcurrentCancelRunsEachCallbackOnce) {
  auto [parent, cancelParent] = withCancel(Context::background());
  constexpr int kChildren = 200;
  // The counter is atomic because the callbacks may run on either of the two cancelling threads.
  std::atomic<int> calls{0};
  std::vector<CancelHandle> handles;
  std::vector<Context> children;
  for (int i = 0; i < kChildren; ++i) {
    auto [c, h] = withCancel(parent);
    c.onCancel([&] { calls.fetch_add(1); });
    children.push_back(c);
    // The handle has to be moved out of the loop body. Left there, its destructor would cancel the
    // child at the end of the pass, before the race begins.
    handles.push_back(std::move(h));
  }
  std::thread t([&] {
    for (auto& h : handles) h.cancel();
  });
  // Both threads now reach for the same children, one by one through the handles and all together
  // through the parent. Whichever gets to a child first, the total must be 200.
  cancelParent.cancel();
  t.join();
  EXPECT_EQ(calls.load(), kChildren);
  for (const auto& c : children) EXPECT_TRUE(c.done());
}

}  // namespace
}  // namespace halvo
