/*
 * Routes each parsed message to what serves it and owns the state those parts share. Requests are
 * sorted by era, then answered directly or turned into a job that calls_ runs on its own thread;
 * cancellations go to calls_, and a peer's responses to asked_, where a waiting call can pick them
 * up. Origins carry a serial that keys both their calls and their PeerState. The mutex here guards
 * only the peer map and the serial counter.
 */
#include "halvo/mcp/core.hpp"

#include <utility>

#include "halvo/mcp/approval_rounds.hpp"
#include "halvo/mcp/task_fields.hpp"
#include "halvo/mcp/task_requests.hpp"
#include "halvo/mcp/tool_calls.hpp"

namespace halvo::mcp {

Core::Core(const Context& root, CoreOptions options)
    : root_(root),
      opts_(std::move(options)),
      lapses_([this](const Context& ctx, const LapsingTask& task) {
        stopLapsed(opts_.makeService(ctx).withConfigReadOnce(), ctx, task, notes_);
      }),
      calls_(root, opts_.maxCalls) {
  // The lambda given to lapses_ looks up opts_.makeService when it is called, so this default, set
  // after lapses_ is built, reaches it too.
  if (!opts_.makeService) {
    opts_.makeService = [](const Context& c) { return NewService(DefaultRuntime(c), Options{}); };
  }
}

Core::~Core() = default;

Origin Core::open(Origin::Kind kind) {
  std::lock_guard lock(mu_);
  // Counts up from 1 and never hands a serial out again, so a call left over from a closed origin
  // cannot share a key with a new one's.
  return Origin{kind, ++serial_};
}

Outcome Core::handle(const Origin& origin, const Message& m, const std::shared_ptr<Sink>& sink) {
  // Ended threads are joined when the next message of any kind comes in, from whichever origin.
  calls_.reap();
  switch (m.kind) {
    case Message::Kind::Request:
      return request(origin, m, sink);
    case Message::Kind::Notification:
      // notifications/initialized and any other notification need nothing.
      if (m.method == "notifications/cancelled" && m.requestId) cancel(origin, *m.requestId);
      return Outcome::accepted();
    case Message::Kind::Response:
      // To an elicitation of ours, or to nothing.
      (void)asked_.deliver(origin, m.id, HostAnswer{m.isError, m.params});
      return Outcome::accepted();
  }
  return Outcome::accepted();
}

void Core::cancel(const Origin& origin, const RequestId& id) {
  calls_.cancel(origin, id);
}

void Core::close(const Origin& origin) {
  calls_.cancelOrigin(origin);
  asked_.closeOrigin(origin);
  std::lock_guard lock(mu_);
  // A request still being handled holds its own shared_ptr, so its PeerState outlives this erase.
  // A later message from the same origin would start with a fresh state.
  peers_.erase(origin.serial);
}

void Core::learnSecrets() {
  try {
    (void)handleKey(opts_.makeService(root_));
  } catch (...) {
    // Each call reads the configuration again before it answers.
  }
}

bool Core::stop(std::chrono::steady_clock::time_point deadline) {
  const bool ended = calls_.shutdown(deadline);
  // Stopping is always safe: a plan nobody can approve any more must not
  // wait at "confirming" for a server that is gone. Within the same time:
  // the server's exit is bounded whatever the service does.
  auto [ctx, release] = withDeadline(Context::background(), deadline);
  // ctx derives from the background context, not from root_, so a root_ that is already cancelled
  // does not cut these stops short. They run even when some calls missed the deadline; the return
  // value speaks of the calls alone.
  lapses_.stopAll(ctx);
  return ended;
}

std::shared_ptr<PeerState> Core::peerOf(const Origin& origin) {
  std::lock_guard lock(mu_);
  std::shared_ptr<PeerState>& peer = peers_[origin.serial];
  // operator[] leaves a null pointer for an origin not seen before, so the state is made on its
  // first request.
  if (!peer) peer = std::make_shared<PeerState>(origin.kind == Origin::Kind::Request);
  return peer;
}

Outcome Core::request(const Origin& origin, const Message& m, const std::shared_ptr<Sink>& sink) {
  std::shared_ptr<PeerState> peer = peerOf(origin);
  // Handled before the era is read, so readEra never sees an initialize request.
  if (m.method == "initialize") return initialize(m, *peer);
  std::variant<Era, Outcome> era = readEra(m, peer);
  if (Outcome* refused = std::get_if<Outcome>(&era)) return std::move(*refused);
  const Era& e = std::get<Era>(era);
  if (e.modern) return modernRequest(origin, m, e, sink);
  return legacyRequest(origin, m, e, *peer, sink);
}

Outcome Core::modernRequest(const Origin& origin, const Message& m, const Era& era, const std::shared_ptr<Sink>& sink) {
  if (m.method == "server/discover") return discover(m, era);
  if (m.method == "tools/list") return listTools(m, era);
  if (m.method == "tools/call") return startCall(origin, m, era, sink);
  // Three results: empty when the method is no task request, which falls through to the error
  // below; an Outcome when the request is refused; otherwise the parameters to start with.
  if (auto task = readTaskParams(m, era)) {
    if (Outcome* refused = std::get_if<Outcome>(&*task)) return std::move(*refused);
    return startTaskRequest(origin, m, std::get<TaskParams>(*task), era, sink);
  }
  // Client text is never echoed: a message must not carry what the client
  // may have pasted there (a token, say).
  return Outcome::failed(m.id, kMethodNotFound, "Method not found");
}

Outcome Core::legacyRequest(const Origin& origin, const Message& m, const Era& era, PeerState& peer,
                            const std::shared_ptr<Sink>& sink) {
  // Ahead of the session check, so a ping is answered even before the peer has initialized.
  if (m.method == "ping") return answer(m.id, era, nullptr);
  if (!peer.sessionless && !peer.initialized.load()) {
    return Outcome::failed(m.id, kInvalidRequest, "Invalid Request: the session is not initialized");
  }
  // Missing params pass as null, while an array or a number is refused. This comes before the
  // method is compared, so an unknown method with array params gets this error and not "Method not
  // found".
  if (!m.params.isNull() && m.params.asObject() == nullptr) {
    return Outcome::failed(m.id, kInvalidParams, "Invalid params: params must be an object");
  }
  if (m.method == "tools/list") return listTools(m, era);
  if (m.method == "tools/call") return startCall(origin, m, era, sink);
  if (m.method == "logging/setLevel") return setLevel(m, peer);
  return Outcome::failed(m.id, kMethodNotFound, "Method not found");
}

Job Core::jobOf(const Era& era, std::function<std::optional<Outcome>(const Work&)> body) {
  return [this, era, body = std::move(body)](const std::shared_ptr<Call>& call,
                                             const Context& ctx) -> std::optional<Outcome> {
    // Runs on the call's own thread, so a slow or failing configuration read holds up no other
    // message, and what it throws becomes this call's error in CallTable::run. The service and the
    // Work are gone once body returns.
    const Service service = opts_.makeService(ctx).withConfigReadOnce();
    return body(Work{call, ctx, service, era, shared_});
  };
}

Outcome Core::startCall(const Origin& origin, const Message& m, const Era& era, const std::shared_ptr<Sink>& sink) {
  std::variant<CallParams, Outcome> read = readCallParams(m, era);
  if (Outcome* refused = std::get_if<Outcome>(&read)) return std::move(*refused);
  CallParams& params = std::get<CallParams>(read);
  // All three must hold: a task-backed tool called by a legacy peer, or by a modern one without
  // tasks, runs as an ordinary call.
  const bool asTask = era.modern && era.tasks && params.tool->taskBacked;
  // Built before params is moved into the job, since it reads params.tool.
  Outcome busy = busyAnswer(m.id, era, *params.tool, calls_.maxCalls());
  Job job = jobOf(era, [params = std::move(params), asTask](const Work& work) -> std::optional<Outcome> {
    // The order matters: a call that runs as a task goes to runAsTask even when it has approval
    // set. A legacy call with approval set matches neither test and ends in plainCall.
    if (asTask) return runAsTask(work, params);
    if (params.approval && work.era.modern) return approvalRounds(work, params);
    return plainCall(work, params);
  });
  return calls_.start(origin, m.id, sink, asTask, std::move(job), std::move(busy));
}

Outcome Core::startTaskRequest(const Origin& origin, const Message& m, const TaskParams& params, const Era& era,
                               const std::shared_ptr<Sink>& sink) {
  // params is captured by copy, because the caller's object is gone by the time the job runs.
  Job job = jobOf(era, [params](const Work& work) -> std::optional<Outcome> { return taskRequest(work, params); });
  Outcome busy = Outcome::failed(
      m.id, kInternalError,
      "Internal error: too many requests at once: at most " + std::to_string(calls_.maxCalls()) + " run together");
  // A task request takes no follower's place, only one of the maxCalls slots it shares with tool
  // calls.
  return calls_.start(origin, m.id, sink, false, std::move(job), std::move(busy));
}

}  // namespace halvo::mcp
