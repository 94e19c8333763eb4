#pragma once
// One call on the network (a request, a handshake) bound to the caller's
// context and a time limit, run on an io_context that the caller's thread
// drives. A cancellation or the limit aborts whatever step is running, and
// the abort is sticky: every later step asks ended() before it starts, so a
// step that begins after the abort (a redirect's new connection, the next
// read) never runs without a limit.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "halvo/base/context.hpp"
#include "halvo/base/error.hpp"

namespace halvo::net {

namespace asio = boost::asio;

// A new io_context with its reactor built at once: building it takes
// descriptors, and this is where running out of them is reported (as an
// error) rather than at the first timer or socket (as an exception).
Result<std::unique_ptr<asio::io_context>> newIoContext();

class Call {
 public:
  enum class End { None, Canceled, TimedOut };

  // Registers for the context's cancellation before looking at it, so that a
  // cancellation at any moment is seen; an already ended context ends the
  // call before it starts.
  Call(asio::io_context& ioc, const Context& ctx, Clock::time_point limit);
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  End ended() const { return end_; }
  asio::io_context& ioContext() { return ioc_; }

  // What to do on an abort: close a socket, wake a wait. Runs on the
  // io_context's thread; registered actions are removed with the id.
  std::uint64_t onAbort(std::function<void()> action);
  void removeAbortAction(std::uint64_t id);

  // Runs op on the io_context until it completes. Anything it throws, an
  // allocation failure above all, comes back as an error instead.
  template <class T>
  Result<T> run(asio::awaitable<T> op);

  // What a caught exception means as an error: "out of memory" for a failed
  // allocation, else the exception's own text.
  static Error thrownError(std::exception_ptr e);

 private:
  struct Shared;
  void abort(End why);

  asio::io_context& ioc_;
  Context ctx_;
  asio::steady_timer timer_;
  std::shared_ptr<Shared> shared_;
  std::uint64_t callbackId_ = 0;
  End end_ = End::None;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> actions_;
  std::uint64_t nextAction_ = 0;
};

template <class T>
Result<T> Call::run(asio::awaitable<T> op) {
  std::optional<Result<T>> out;
  try {
    asio::co_spawn(ioc_, std::move(op), [this, &out](std::exception_ptr e, T value) {
      timer_.cancel();  // the limit's timer is the last work that keeps run() going
      if (e) {
        out.emplace(std::unexpected(thrownError(e)));
      } else {
        out.emplace(std::move(value));
      }
    });
    ioc_.restart();
    ioc_.run();
  } catch (...) {
    // A completion handler threw past the coroutine: the steps left behind
    // are abandoned with the io_context's queue.
    abort(End::None);
    out.emplace(std::unexpected(thrownError(std::current_exception())));
  }
  timer_.cancel();
  if (!out) out.emplace(std::unexpected(Error("the call did not complete")));
  return std::move(*out);
}

}  // namespace halvo::net
