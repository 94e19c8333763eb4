/*
 * Runs each job on a thread of its own and tracks which calls are unanswered. start enters the
 * call in calls_ and spawns the thread; run executes the job and passes its outcome to answer,
 * which frees the key; ended then lists the thread's serial as finished, for reap or shutdown to
 * join. One mutex guards the maps and counts, while sinks and joins are used outside it. When an
 * answer and a cancel race, whichever takes the mutex first decides whether an outcome goes out.
 */
#include "halvo/mcp/calls.hpp"

#include <exception>
#include <new>

namespace halvo::mcp {

CallTable::CallTable(const Context& root, std::size_t maxCalls) : maxCalls_(maxCalls), scope_(withCancel(root)) {
  // ended runs outside run's try blocks, where an exception from growing this vector would leave
  // the thread function and terminate the process.
  finished_.reserve(maxCalls_ + kMaxFollowers);
}

// The calls are cancelled and end soon after; an edge that gave up on a call
// stuck past its grace never destroys the table (it ends the process).
CallTable::~CallTable() {
  // Destroying a std::thread that is still joinable terminates the process, so a timed-out
  // shutdown is simply tried again.
  while (!shutdown(std::chrono::steady_clock::now() + std::chrono::hours(1))) {
  }
}

Outcome CallTable::start(const Origin& origin, const RequestId& id, std::shared_ptr<Sink> sink, bool follower, Job job,
                         Outcome busy) {
  std::unique_lock lock(mu_);
  const Key key = keyOf(origin, id);
  // Checked before the bound, so a repeated id gets this error even when the table is full.
  if (calls_.contains(key)) {
    return Outcome::failed(id, kInvalidRequest, "Invalid Request: a call with this id is still running");
  }
  // With maxCalls_ at 16, 16 unanswered calls refuse the next one. An answered call has left
  // calls_ and no longer counts, but a follower keeps its place until its thread ends.
  if (calls_.size() >= maxCalls_ || (follower && followers_ >= kMaxFollowers)) return busy;
  auto call = std::make_shared<Call>();
  call->origin = origin;
  call->id = id;
  call->sink = std::move(sink);
  auto [ctx, cancel] = withCancel(scope_.first);
  call->cancel = std::move(cancel);
  const std::uint64_t serial = ++serial_;
  // The lock is held until start returns, so even a job that finishes at once waits in ended until
  // threads_ holds its entry. Otherwise a serial could be listed as finished with no thread to
  // join.
  calls_.emplace(key, call);
  if (follower) ++followers_;
  try {
    threads_.emplace(serial, std::thread([this, call, job = std::move(job), ctx = std::move(ctx), serial, follower] {
                       run(call, job, ctx);
                       ended(call, serial, follower);
                     }));
  } catch (const std::exception& e) {
    calls_.erase(key);
    if (follower) --followers_;
    return Outcome::failed(id, kInternalError, std::string("Internal error: cannot start the call: ") + e.what());
  }
  return Outcome::running();
}

// Whatever the job throws becomes the call's error; whatever fails on the way
// out (out of memory even for that) leaves the call unanswered, never the
// process ended.
void CallTable::run(const std::shared_ptr<Call>& call, const Job& job, const Context& ctx) {
  try {
    std::optional<Outcome> outcome;
    try {
      outcome = job(call, ctx);
    } catch (const std::bad_alloc&) {
      outcome = Outcome::failed(call->id, kInternalError, "Internal error: out of memory");
    } catch (const std::exception& e) {
      outcome = Outcome::failed(call->id, kInternalError, std::string("Internal error: ") + e.what());
    } catch (...) {
      outcome = Outcome::failed(call->id, kInternalError, "Internal error: unknown exception");
    }
    if (outcome) answer(call, std::move(*outcome));
  } catch (...) {
  }
}

void CallTable::ended(const std::shared_ptr<Call>& call, std::uint64_t serial, bool follower) {
  std::lock_guard lock(mu_);
  // A job that ended unanswered still holds its key. After an answer the key may already belong to
  // a newer call with the same id, which must not be erased.
  if (!call->answered) calls_.erase(keyOf(call->origin, call->id));
  if (follower) --followers_;
  finished_.push_back(serial);
  ended_.notify_all();
}

void CallTable::answer(const std::shared_ptr<Call>& call, Outcome outcome) {
  {
    std::lock_guard lock(mu_);
    if (call->answered) return;
    call->answered = true;
    calls_.erase(keyOf(call->origin, call->id));
    // A cancelled call has given up its slot by now as well; only the sending is skipped.
    if (call->abandoned.load()) return;
  }
  // Written after every line the call handed its sink before.
  (void)call->sink->finish(std::move(outcome));
}

void CallTable::notify(const std::shared_ptr<Call>& call, std::string message) {
  if (call->abandoned.load()) return;
  if (call->sink->notify(std::move(message)) == Delivery::Gone) cancel(call->origin, call->id);
}

bool CallTable::ask(const std::shared_ptr<Call>& call, std::string message) {
  if (call->abandoned.load()) return false;
  const Delivery d = call->sink->ask(std::move(message));
  if (d == Delivery::Gone) cancel(call->origin, call->id);
  return d == Delivery::Sent;
}

void CallTable::abandon(Call& call) {
  call.sink->abandon();
  call.cancel.cancel();
}

void CallTable::cancel(const Origin& origin, const RequestId& id) {
  std::shared_ptr<Call> call;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(keyOf(origin, id));
    if (it == calls_.end()) return;  // unknown or answered: nothing to do
    // The entry stays in calls_, so a cancelled call keeps its id and slot until its job returns.
    // The copied pointer keeps the Call alive once the lock is released.
    call = it->second;
    // Under the lock: an answer that has not been handed over yet never is.
    call->abandoned = true;
  }
  abandon(*call);
}

void CallTable::cancelOrigin(const Origin& origin) {
  std::vector<std::shared_ptr<Call>> theirs;
  {
    std::lock_guard lock(mu_);
    // Keys sort by origin serial first and an empty id sorts before any other, so for serial 3 the
    // walk starts at that origin's first call and stops at the first key of a higher serial.
    for (auto it = calls_.lower_bound(Key{origin.serial, {}}); it != calls_.end() && it->first.first == origin.serial;
         ++it) {
      it->second->abandoned = true;
      theirs.push_back(it->second);
    }
  }
  for (const auto& call : theirs) abandon(*call);
}

void CallTable::reap() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (std::uint64_t s : finished_) {
      if (auto it = threads_.find(s); it != threads_.end()) {
        // Moved out under the lock and joined after it, so other users of the table do not wait
        // for the joins.
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    finished_.clear();
  }
  for (std::thread& t : done) t.join();
}

bool CallTable::shutdown(std::chrono::steady_clock::time_point deadline) {
  scope_.second.cancel();
  std::map<std::uint64_t, std::thread> all;
  {
    std::unique_lock lock(mu_);
    // Equal sizes mean every thread still held has passed ended: with 5 threads and 3 finished
    // serials, two are awaited. On a timeout nothing is joined or cleared, so shutdown can be
    // called again.
    if (!ended_.wait_until(lock, deadline, [this] { return threads_.size() == finished_.size(); })) return false;
    all = std::move(threads_);
    threads_.clear();
    finished_.clear();
  }
  for (auto& [serial, t] : all) t.join();
  return true;
}

}  // namespace halvo::mcp
