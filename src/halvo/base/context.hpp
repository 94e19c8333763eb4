#pragma once
// A small cancellation context: a cancel flag, an optional deadline, a parent
// and callbacks run once on cancellation. Blocking code waits with the time
// left before deadline() as its limit and registers a callback that wakes it
// when the context is cancelled; a passed deadline needs no timer of its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "halvo/base/duration.hpp"
#include "halvo/base/error.hpp"

namespace halvo {

class Context {
 public:
  // A root context: never cancelled by itself, no deadline.
  static Context background();

  // The cancelled or passed state: "context canceled" or
  // "context deadline exceeded"; nullopt while the context lives.
  [[nodiscard]] MaybeError err() const;
  bool done() const { return err().has_value(); }
  std::optional<Clock::time_point> deadline() const;

  // Runs fn once when the context is cancelled, directly and at once when it
  // already is. Deadlines do not run callbacks. The returned id unregisters.
  std::uint64_t onCancel(std::function<void()> fn) const;
  void removeCallback(std::uint64_t id) const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
  friend class CancelHandle;
  friend std::pair<Context, class CancelHandle> deriveContext(const Context& parent,
                                                              std::optional<Clock::time_point> deadline);
};

// Cancels its context; cancelling releases the context's link to its parent.
// The destructor cancels too, so a derived context is released on every way out.
class CancelHandle {
 public:
  CancelHandle() = default;
  CancelHandle(CancelHandle&&) noexcept = default;
  CancelHandle& operator=(CancelHandle&& other) noexcept;
  CancelHandle(const CancelHandle&) = delete;
  CancelHandle& operator=(const CancelHandle&) = delete;
  ~CancelHandle();
  void cancel() const;

 private:
  explicit CancelHandle(std::shared_ptr<Context::State> s) : s_(std::move(s)) {}
  std::shared_ptr<Context::State> s_;
  friend std::pair<Context, CancelHandle> deriveContext(const Context& parent,
                                                        std::optional<Clock::time_point> deadline);
};

// A child context that ends with its parent, or earlier at `deadline`.
std::pair<Context, CancelHandle> deriveContext(const Context& parent, std::optional<Clock::time_point> deadline);
std::pair<Context, CancelHandle> withCancel(const Context& parent);
std::pair<Context, CancelHandle> withDeadline(const Context& parent, Clock::time_point at);
std::pair<Context, CancelHandle> withTimeout(const Context& parent, Duration timeout);

// The time left before the context's deadline, or nullopt without one.
std::optional<Duration> timeLeft(const Context& ctx);

}  // namespace halvo
