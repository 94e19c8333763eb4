/*
 * Contexts form a tree of shared State objects, each with its own mutex. A child registers a
 * callback with its parent: cancelling the parent runs it and so cancels the child, while
 * cancelling the child first takes the callback out of the parent again. Deadlines trigger nothing
 * by themselves and are noticed when the clock is compared. No State's mutex is held while
 * another's is taken or a callback runs.
 */
#include "halvo/base/context.hpp"

#include <mutex>
#include <utility>
#include <vector>

namespace halvo {

struct Context::State {
  std::mutex mu;
  bool cancelled = false;    // a cancellation was delivered (callbacks ran)
  std::optional<Error> err;  // fixed by the first cancellation or look past the deadline
  std::optional<Clock::time_point> deadline;
  std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks;
  std::uint64_t nextId = 1;
  std::shared_ptr<State> parent;
  std::uint64_t parentCallback = 0;

  // Caller holds mu.
  bool deadlinePassedLocked() const { return deadline && Clock::now() >= *deadline; }

  std::optional<Error> currentErr() {
    std::lock_guard lock(mu);
    if (!err && deadlinePassedLocked()) err = deadlineExceededError();
    return err;
  }

  // The first of cancellation and deadline decides the error text: a context
  // whose deadline had already passed when the cancellation came reports it.
  void cancel(const Error& why) {
    std::vector<std::pair<std::uint64_t, std::function<void()>>> run;
    std::shared_ptr<State> p;
    std::uint64_t pid = 0;
    {
      std::lock_guard lock(mu);
      // Tests cancelled rather than err: currentErr() may already have set err for a passed
      // deadline, and the callbacks still have to run.
      if (cancelled) return;
      cancelled = true;
      if (!err) err = deadlinePassedLocked() ? deadlineExceededError() : why;
      // The callbacks are taken out under the lock but run after it, because they may call back
      // into this context and mu is not recursive.
      run.swap(callbacks);
      p = std::move(parent);
      pid = parentCallback;
    }
    // Finds nothing when the parent started the cancellation, as its list is already emptied, or
    // when pid is 0, as ids start at 1.
    if (p) p->remove(pid);
    for (auto& entry : run) entry.second();
  }

  void remove(std::uint64_t id) {
    std::lock_guard lock(mu);
    std::erase_if(callbacks, [id](const auto& c) { return c.first == id; });
  }
};

Context Context::background() {
  return Context(std::make_shared<State>());
}

MaybeError Context::err() const {
  return s_->currentErr();
}

std::optional<Clock::time_point> Context::deadline() const {
  std::lock_guard lock(s_->mu);
  return s_->deadline;
}

std::uint64_t Context::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->cancelled) {
      std::uint64_t id = s_->nextId++;
      s_->callbacks.emplace_back(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::removeCallback(std::uint64_t id) const {
  if (id != 0) s_->remove(id);
}

CancelHandle& CancelHandle::operator=(CancelHandle&& other) noexcept {
  if (this != &other) {
    cancel();
    s_ = std::move(other.s_);
  }
  return *this;
}

CancelHandle::~CancelHandle() {
  cancel();
}

void CancelHandle::cancel() const {
  if (s_) s_->cancel(canceledError());
}

std::pair<Context, CancelHandle> deriveContext(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<Context::State>();
  auto pd = parent.deadline();
  // The earlier deadline wins: asking for 10 s under a parent with 5 s left gives 5 s.
  if (pd && (!deadline || *pd < *deadline)) deadline = pd;
  s->deadline = deadline;
  s->parent = parent.s_;
  // The parent's cancellation cancels the child with the parent's reason.
  std::weak_ptr<Context::State> weak = s;
  // Both captures are weak. The child owns its parent, so a strong reference in the parent's
  // callback list would form a cycle and keep both alive.
  std::weak_ptr<Context::State> weakParent = parent.s_;
  std::uint64_t id = parent.onCancel([weak, weakParent] {
    auto child = weak.lock();
    auto p = weakParent.lock();
    if (child) child->cancel(p ? p->currentErr().value_or(canceledError()) : canceledError());
  });
  {
    std::lock_guard lock(s->mu);
    // Stays 0 if the parent was already cancelled; the callback has then run inside onCancel().
    s->parentCallback = id;
  }
  return {Context(s), CancelHandle(s)};
}

std::pair<Context, CancelHandle> withDeadline(const Context& parent, Clock::time_point at) {
  return deriveContext(parent, at);
}

std::pair<Context, CancelHandle> withCancel(const Context& parent) {
  return deriveContext(parent, std::nullopt);
}

std::pair<Context, CancelHandle> withTimeout(const Context& parent, Duration timeout) {
  // Saturating, so a huge timeout does not wrap into the past and end the context at once.
  return withDeadline(parent, saturatingAdd(Clock::now(), timeout));
}

std::optional<Duration> timeLeft(const Context& ctx) {
  auto d = ctx.deadline();
  if (!d) return std::nullopt;
  // Negative once the deadline has passed.
  return std::chrono::duration_cast<Duration>(*d - Clock::now());
}

}  // namespace halvo
