#include "halvo/net/call.hpp"

#include <mutex>
#include <new>
#include <stdexcept>

#include <boost/asio/post.hpp>

namespace halvo::net {

Result<std::unique_ptr<asio::io_context>> newIoContext() {
  try {
    auto ioc = std::make_unique<asio::io_context>(1);
    asio::steady_timer reactor(*ioc);  // the first timer builds the reactor
    return ioc;
  } catch (...) {
    return std::unexpected(Call::thrownError(std::current_exception()));
  }
}

// What the context's callback, which may run on any thread, shares with the
// call: the io_context to post the abort to, for as long as the call lives.
struct Call::Shared {
  std::mutex mu;
  asio::io_context* ioc = nullptr;
  Call* call = nullptr;  // read and cleared on the io_context's thread only
};

Call::Call(asio::io_context& ioc, const Context& ctx, Clock::time_point limit)
    : ioc_(ioc), ctx_(ctx), timer_(ioc), shared_(std::make_shared<Shared>()) {
  shared_->ioc = &ioc;
  shared_->call = this;
  std::shared_ptr<Shared> shared = shared_;
  callbackId_ = ctx.onCancel([shared] {
    std::lock_guard lock(shared->mu);
    if (shared->ioc == nullptr) return;
    asio::post(*shared->ioc, [shared] {
      if (shared->call != nullptr) shared->call->abort(End::Canceled);
    });
  });
  if (auto err = ctx.err()) {
    end_ = err->kind() == ErrorKind::Canceled ? End::Canceled : End::TimedOut;
    return;
  }
  timer_.expires_at(std::chrono::time_point_cast<asio::steady_timer::duration>(limit));
  // A timer that fired just as the call ended is no longer cancelled by the
  // destructor: its handler is already queued, and runs when the io_context
  // next runs, after the call is gone.
  timer_.async_wait([shared](boost::system::error_code ec) {
    if (!ec && shared->call != nullptr) shared->call->abort(End::TimedOut);
  });
}

Call::~Call() {
  ctx_.removeCallback(callbackId_);
  {
    std::lock_guard lock(shared_->mu);
    shared_->ioc = nullptr;
  }
  shared_->call = nullptr;
  timer_.cancel();
}

std::uint64_t Call::onAbort(std::function<void()> action) {
  std::uint64_t id = ++nextAction_;
  actions_.emplace_back(id, std::move(action));
  return id;
}

void Call::removeAbortAction(std::uint64_t id) {
  std::erase_if(actions_, [id](const auto& a) { return a.first == id; });
}

void Call::abort(End why) {
  if (end_ == End::None) end_ = why;
  timer_.cancel();
  // An action may remove itself while it runs.
  auto actions = actions_;
  for (auto& [id, action] : actions) action();
}

Error Call::thrownError(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  } catch (const std::exception& ex) {
    return Error(ex.what());
  } catch (...) {
    return Error("unknown failure");
  }
}

}  // namespace halvo::net
