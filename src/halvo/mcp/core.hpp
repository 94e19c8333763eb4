#pragma once
// The MCP protocol core, which any transport drives: it takes one parsed
// message with its origin and a sink for what goes back, and returns what
// became of it as a value. Both eras of the protocol, the Tasks extension,
// plan approvals and the bookkeeping of calls live behind it; it knows no
// descriptor, socket or framing. Each request that reaches the service runs
// on a thread of its own with its own context and a Service bound to the
// configuration read once for it; its answer goes through its sink.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "halvo/base/context.hpp"
#include "halvo/mcp/calls.hpp"
#include "halvo/mcp/eras.hpp"
#include "halvo/mcp/host_requests.hpp"
#include "halvo/mcp/message.hpp"
#include "halvo/mcp/origin.hpp"
#include "halvo/mcp/outcome.hpp"
#include "halvo/mcp/task_requests.hpp"
#include "halvo/mcp/task_state.hpp"
#include "halvo/mcp/work.hpp"
#include "halvo/service.hpp"

namespace halvo::mcp {

struct CoreOptions {
  // How many requests may run at once (tool calls and task requests); one
  // more tool call is refused with a tool error, one more task request with
  // an error.
  std::size_t maxCalls = kMaxConcurrentCalls;
  // The Service one call runs on, bound to that call's context (its sleeps
  // and the programs it starts end with the call). Default: the real host's,
  // as the command line uses it.
  std::function<Service(const Context& callCtx)> makeService;
};

class Core {
 public:
  // Every call's context derives from `root`.
  Core(const Context& root, CoreOptions options);
  // Cancels every call and waits for them to end.
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // A new origin of the given kind.
  Origin open(Origin::Kind kind);
  // Serves one message from `origin`. A call that runs on answers Running,
  // and later through `sink`, which also carries its notifications and the
  // requests of the server's own it causes; a request needs one, other
  // messages none. Any thread.
  Outcome handle(const Origin& origin, const Message& message, const std::shared_ptr<Sink>& sink);
  // The request `id` of `origin` is to end (its client cancelled it, or the
  // stream that was to carry its answer closed): its call is cancelled and
  // its sink drops what it holds of it. A task the service runs goes on.
  void cancel(const Origin& origin, const RequestId& id);
  // The peer of `origin` is gone: its unanswered calls are cancelled (a task
  // the service runs goes on), its requests and its legacy state forgotten.
  void close(const Origin& origin);

  // Reads the configuration once so that the secrets of every source it
  // reads are known before the first answer (a first call may quote the
  // token back at once).
  void learnSecrets();
  // Cancels every call and waits for them to end until `deadline`, then
  // stops the tasks whose plan approval is still open (nobody is left to
  // answer it); true once all calls have ended. May be called again.
  bool stop(std::chrono::steady_clock::time_point deadline);

 private:
  Outcome request(const Origin& origin, const Message& m, const std::shared_ptr<Sink>& sink);
  Outcome modernRequest(const Origin& origin, const Message& m, const Era& era, const std::shared_ptr<Sink>& sink);
  Outcome legacyRequest(const Origin& origin, const Message& m, const Era& era, PeerState& peer,
                        const std::shared_ptr<Sink>& sink);
  Outcome startCall(const Origin& origin, const Message& m, const Era& era, const std::shared_ptr<Sink>& sink);
  Outcome startTaskRequest(const Origin& origin, const Message& m, const TaskParams& params, const Era& era,
                           const std::shared_ptr<Sink>& sink);
  // Runs `body` with the Work of the call: its Service, read once.
  Job jobOf(const Era& era, std::function<std::optional<Outcome>(const Work&)> body);
  std::shared_ptr<PeerState> peerOf(const Origin& origin);

  Context root_;
  CoreOptions opts_;
  ApprovalNotes notes_;
  ConfirmResends resends_;
  HostRequests asked_;
  TaskTurns turns_;
  ApprovalLapses lapses_;
  CallTable calls_;  // after what its calls use: it ends them first
  Shared shared_{calls_, asked_, notes_, resends_, lapses_, turns_};
  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<PeerState>> peers_;
  std::uint64_t serial_ = 0;
};

}  // namespace halvo::mcp
