#pragma once
// The bookkeeping of the requests that run on threads of their own: each is
// keyed by its origin and id (two peers may both send id 1), has a slot among
// a bounded number, a context of its own under the table's, and a sink. The
// table answers a call once, cancels one by its key or all of an origin's,
// and ends them all at shutdown. Its lock is never held across a wait or
// anything handed to a sink.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "halvo/base/context.hpp"
#include "halvo/mcp/origin.hpp"

namespace halvo::mcp {

// How many requests may run at once (tool calls and task requests).
inline constexpr std::size_t kMaxConcurrentCalls = 16;
// How many runs may still be handing their plan over after their task was
// answered; one more run as a task is refused like a call past the bound.
inline constexpr std::size_t kMaxFollowers = 64;

struct Call {
  Origin origin;
  RequestId id;
  std::shared_ptr<Sink> sink;
  CancelHandle cancel;
  // Set when the call was cancelled (by its client, or its peer went):
  // nothing of it reaches the sink any more.
  std::atomic<bool> abandoned{false};
  bool answered = false;  // under the table's lock
};

// A call's work: its outcome, or nullopt when it answered on its own way
// (CallTable::answer) already.
using Job = std::function<std::optional<Outcome>(const std::shared_ptr<Call>& call, const Context& ctx)>;

class CallTable {
 public:
  CallTable(const Context& root, std::size_t maxCalls);
  ~CallTable();
  CallTable(const CallTable&) = delete;
  CallTable& operator=(const CallTable&) = delete;

  std::size_t maxCalls() const { return maxCalls_; }

  // Runs `job` on a thread of its own: Running, or the error of a duplicate
  // key or of a failed start, or `busy` past the bound. A follower (a run
  // that becomes a task) also needs a follower's place.
  Outcome start(const Origin& origin, const RequestId& id, std::shared_ptr<Sink> sink, bool follower, Job job,
                Outcome busy);

  // Frees the call's slot and hands its outcome to its sink, unless it was
  // answered or cancelled already.
  void answer(const std::shared_ptr<Call>& call, Outcome outcome);
  // A notification of the call; a sink that says its peer is gone cancels it.
  void notify(const std::shared_ptr<Call>& call, std::string message);
  // A request of the server's own; false when it did not reach the peer.
  bool ask(const std::shared_ptr<Call>& call, std::string message);

  // Cancels the call, when it still runs; its sink drops what it holds of it.
  void cancel(const Origin& origin, const RequestId& id);
  // Cancels every call of the origin.
  void cancelOrigin(const Origin& origin);

  // Joins the threads of the calls that have ended.
  void reap();
  // Cancels every call and waits until `deadline` for all to end; true when
  // all ended (their threads are joined then).
  bool shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  using Key = std::pair<std::uint64_t, std::string>;
  static Key keyOf(const Origin& origin, const RequestId& id) { return {origin.serial, id.key()}; }
  void run(const std::shared_ptr<Call>& call, const Job& job, const Context& ctx);
  void ended(const std::shared_ptr<Call>& call, std::uint64_t serial, bool follower);
  static void abandon(Call& call);

  std::size_t maxCalls_;
  std::pair<Context, CancelHandle> scope_;  // every call's parent; cancelled at shutdown
  std::mutex mu_;
  std::condition_variable ended_;
  std::map<Key, std::shared_ptr<Call>> calls_;  // unanswered calls
  std::size_t followers_ = 0;
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;  // room reserved: a thread that ends notes itself without allocating
  std::uint64_t serial_ = 0;
};

}  // namespace halvo::mcp
