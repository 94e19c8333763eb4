// One network call on an io_context that the caller's thread drives: nothing
// of it may run once it has ended, whatever is still queued on the
// io_context.

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "halvo/net/call.hpp"

namespace halvo::net {
namespace {

using namespace std::chrono_literals;

TEST(Call, ALimitThatPassedJustAsTheCallEndedNeverReachesIt) {
  asio::io_context ioc;
  // Two timers already due, the other one first: one turn of the io_context
  // runs the other's handler and leaves the call's, completed and no longer
  // cancellable, in the queue.
  bool earlierRan = false;
  asio::steady_timer earlier(ioc, Clock::now() - 2s);
  earlier.async_wait([&](boost::system::error_code) { earlierRan = true; });
  {
    Call call(ioc, Context::background(), Clock::now() - 1s);
    ASSERT_EQ(ioc.run_one(), 1u);
    ASSERT_TRUE(earlierRan);
    EXPECT_EQ(call.ended(), Call::End::None);
  }
  // The call is gone when its limit's handler runs; under AddressSanitizer a
  // handler that still reached it fails here.
  EXPECT_EQ(ioc.run(), 1u);
}

}  // namespace
}  // namespace halvo::net
