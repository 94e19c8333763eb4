#include "halvo/mcp/session.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "halvo/mcp/call_lines.hpp"
#include "halvo/mcp/channel.hpp"
#include "halvo/mcp/message.hpp"
#include "halvo/mcp/tools.hpp"

namespace halvo::mcp {

namespace {

constexpr std::string_view kServerName = "halvo-cua-mcp";

constexpr std::string_view kInstructions =
    "These tools drive a cloud computer-use agent that carries out goals, written in plain language, on the "
    "user's registered desktop computers.\n"
    "- get_status shows whether the setup works (app, token, devices); list_devices lists the computers.\n"
    "- run_task starts a goal and follows it for at most 50 seconds by default. When its result has "
    "\"timedOut\": true the task is still running: call watch_task with its historyId, again and again, until "
    "the result no longer says timedOut.\n"
    "- stop_task ends a task. Cancelling a call never stops the task it follows.\n"
    "Every result is one JSON record with \"ok\"; when ok is false, \"error\" says why.";

// The logging levels, least severe first; a message is sent when its level
// is at least the one the client set.
constexpr std::string_view kLevels[] = {"debug", "info",     "notice", "warning",
                                        "error", "critical", "alert",  "emergency"};
constexpr int kInfoLevel = 1;
constexpr int kLoggingOff = 99;

int levelIndex(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kLevels)); ++i) {
    if (kLevels[i] == name) return i;
  }
  return -1;
}

const json::Object* objectOrNull(const json::Value& v) {
  return v.asObject();
}

// One running tools/call.
struct Call {
  RequestId id;
  CancelHandle cancel;
  std::atomic<bool> abandoned{false};  // the client cancelled it: no answer any more
};

class Session {
 public:
  Session(const Context& root, Output& out, SessionOptions opts)
      : channel_(out), opts_(std::move(opts)), scope_(withCancel(root)) {
    if (!opts_.makeService) {
      opts_.makeService = [](const Context& c) { return NewService(DefaultRuntime(c), Options{}); };
    }
  }

  int serve(int inFd);
  bool stuck() const { return stuck_; }

 private:
  void handle(std::string_view line);
  void request(Message& m);
  void notification(const Message& m);
  void initialize(const Message& m);
  void listTools(const Message& m);
  void setLevel(const Message& m);
  void startCall(Message& m);
  void cancelCall(const json::Value& params);
  void runCall(std::shared_ptr<Call> call, const Tool* tool, Context ctx, json::Object args,
               std::optional<json::Value> progressToken);
  ProgressFunc progressFor(const std::shared_ptr<Call>& call, std::optional<json::Value> token);
  void reapFinished();
  void shutdown();

  void reply(const RequestId& id, const WriteValue& result) { channel_.send(resultLine(id, result)); }
  void fail(const RequestId& id, int code, std::string_view message) { channel_.send(errorLine(id, code, message)); }

  Channel channel_;
  SessionOptions opts_;
  std::pair<Context, CancelHandle> scope_;  // every call's parent; cancelled at shutdown
  bool initialized_ = false;
  std::string toolsList_;  // the tools/list result, once built
  std::atomic<int> level_{kLoggingOff};

  std::mutex mu_;
  std::condition_variable ended_;
  bool stuck_ = false;                                  // calls were still running when the shutdown gave up on them
  std::map<std::string, std::shared_ptr<Call>> calls_;  // running calls by id key
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t serial_ = 0;
};

int Session::serve(int inFd) {
  // The signal watcher cancels the root context: the wake pipe ends the wait
  // for input at once.
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  const int wakeWrite = wake[1];
  const std::uint64_t hook = scope_.first.onCancel([wakeWrite] {
    if (wakeWrite >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeWrite, &b, 1);
    }
  });
  LineReader reader(inFd, wake[0], opts_.maxLineBytes);
  for (;;) {
    LineReader::Item item = reader.next();
    if (item.status == LineReader::Status::End || item.status == LineReader::Status::Woken) break;
    if (item.status == LineReader::Status::TooLong) {
      fail(RequestId::null(), kInvalidRequest,
           "Invalid Request: message longer than " + std::to_string(opts_.maxLineBytes) + " bytes");
    } else {
      handle(item.line);
    }
    reapFinished();
  }
  shutdown();
  scope_.first.removeCallback(hook);
  for (int fd : wake) {
    if (fd >= 0) ::close(fd);
  }
  return 0;
}

void Session::handle(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines carry nothing
  ParsedLine parsed = parseMessage(line);
  if (parsed.rejection) {
    fail(parsed.rejection->id, parsed.rejection->code, parsed.rejection->message);
    return;
  }
  Message& m = *parsed.message;
  switch (m.kind) {
    case Message::Kind::Request:
      request(m);
      return;
    case Message::Kind::Notification:
      notification(m);
      return;
    case Message::Kind::Response:
      return;  // the server sends no requests, so no answer is awaited
  }
}

void Session::request(Message& m) {
  if (m.method == "ping") return reply(m.id, [](json::Writer& w) { w.value(json::Object{}); });
  if (m.method == "initialize") return initialize(m);
  if (!initialized_) return fail(m.id, kInvalidRequest, "Invalid Request: the session is not initialized");
  if (!m.params.isNull() && objectOrNull(m.params) == nullptr) {
    return fail(m.id, kInvalidParams, "Invalid params: params must be an object");
  }
  if (m.method == "tools/list") return listTools(m);
  if (m.method == "tools/call") return startCall(m);
  if (m.method == "logging/setLevel") return setLevel(m);
  // Client text is never echoed: a message must not carry what the client
  // may have pasted there (a token, say).
  fail(m.id, kMethodNotFound, "Method not found");
}

void Session::notification(const Message& m) {
  if (m.method == "notifications/cancelled") cancelCall(m.params);
  // notifications/initialized and any other notification need nothing.
}

void Session::initialize(const Message& m) {
  if (initialized_) return fail(m.id, kInvalidRequest, "Invalid Request: the session is already initialized");
  const json::Object* params = objectOrNull(m.params);
  const json::Value* version = params != nullptr ? params->find("protocolVersion") : nullptr;
  if (version == nullptr || !version->isString()) {
    return fail(m.id, kInvalidParams, "Invalid params: protocolVersion must be a string");
  }
  std::string_view answer = kProtocolVersions[0];
  for (std::string_view v : kProtocolVersions) {
    if (v == *version->asString()) answer = v;
  }
  initialized_ = true;
  reply(m.id, [answer](json::Writer& w) {
    w.beginObject();
    w.key("protocolVersion");
    w.string(answer);
    w.key("capabilities");
    w.value(json::Object{{"tools", json::Object{{"listChanged", false}}}, {"logging", json::Object{}}});
    w.key("serverInfo");
    w.value(json::Object{{"name", kServerName}, {"title", "halvo-cua"}, {"version", HALVO_VERSION}});
    w.key("instructions");
    w.string(kInstructions);
    w.endObject();
  });
}

void Session::listTools(const Message& m) {
  // The answer never changes: built once, on the first request.
  if (toolsList_.empty()) {
    for (const Tool& t : toolTable()) {
      if (const Result<json::Value>& schema = outputSchema(t.record); !schema) {
        return fail(m.id, kInternalError, "Internal error: " + schema.error().message());
      }
    }
    json::Writer w(json::Writer::Style::Compact);
    w.beginObject();
    w.key("tools");
    w.beginArray();
    for (const Tool& t : toolTable()) (void)writeToolEntry(w, t);
    w.endArray();
    w.endObject();
    toolsList_ = w.take();
  }
  channel_.send(resultLineWithText(m.id, toolsList_));
}

void Session::setLevel(const Message& m) {
  const json::Object* params = objectOrNull(m.params);
  const json::Value* level = params != nullptr ? params->find("level") : nullptr;
  const int index = level != nullptr && level->isString() ? levelIndex(*level->asString()) : -1;
  if (index < 0) {
    return fail(m.id, kInvalidParams,
                "Invalid params: level must be one of debug, info, notice, warning, error, critical, alert, "
                "emergency");
  }
  level_ = index;
  reply(m.id, [](json::Writer& w) { w.value(json::Object{}); });
}

void Session::startCall(Message& m) {
  const json::Object* params = objectOrNull(m.params);
  const json::Value* name = params != nullptr ? params->find("name") : nullptr;
  if (name == nullptr || !name->isString()) return fail(m.id, kInvalidParams, "Invalid params: name must be a string");
  const Tool* tool = findTool(*name->asString());
  if (tool == nullptr) return fail(m.id, kInvalidParams, "Invalid params: unknown tool");
  json::Object args;
  if (const json::Value* a = params->find("arguments"); a != nullptr && !a->isNull()) {
    if (a->asObject() == nullptr) return fail(m.id, kInvalidParams, "Invalid params: arguments must be an object");
    args = *a->asObject();
  }
  std::optional<json::Value> token;
  if (const json::Value* meta = params->find("_meta"); meta != nullptr && meta->asObject() != nullptr) {
    if (const json::Value* t = meta->asObject()->find("progressToken");
        t != nullptr && (t->isString() || t->isNumber())) {
      token = *t;
    }
  }

  std::unique_lock lock(mu_);
  const std::string key = m.id.key();
  if (calls_.contains(key)) {
    lock.unlock();
    return fail(m.id, kInvalidRequest, "Invalid Request: a call with this id is still running");
  }
  if (calls_.size() >= opts_.maxCalls) {
    lock.unlock();
    ToolResult busy = failedResult(*tool, "too many tool calls at once: at most " + std::to_string(opts_.maxCalls) +
                                              " run together; wait for one to end and call again");
    return channel_.send(callResultLine(m.id, busy));
  }
  auto call = std::make_shared<Call>();
  call->id = m.id;
  auto [ctx, cancel] = withCancel(scope_.first);
  call->cancel = std::move(cancel);
  const std::uint64_t serial = ++serial_;
  calls_.emplace(key, call);
  try {
    threads_.emplace(serial, std::thread([this, call, tool, ctx = std::move(ctx), args = std::move(args),
                                          token = std::move(token), serial]() mutable {
                       runCall(call, tool, std::move(ctx), std::move(args), std::move(token));
                       std::lock_guard done(mu_);
                       calls_.erase(call->id.key());
                       finished_.push_back(serial);
                       ended_.notify_all();
                     }));
  } catch (const std::exception& e) {
    calls_.erase(key);
    lock.unlock();
    fail(m.id, kInternalError, std::string("Internal error: cannot start the call: ") + e.what());
  }
}

ProgressFunc Session::progressFor(const std::shared_ptr<Call>& call, std::optional<json::Value> token) {
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [this, call, token = std::move(token), count](const StreamEvent& event) {
    if (call->abandoned) return;
    if (token) channel_.send(progressLine(*token, ++*count, event));
    if (level_.load() <= kInfoLevel) channel_.send(eventLogLine(event));
  };
}

void Session::runCall(std::shared_ptr<Call> call, const Tool* tool, Context ctx, json::Object args,
                      std::optional<json::Value> progressToken) {
  std::string line;
  try {
    const Service service = opts_.makeService(ctx);
    ToolResult result = callTool(*tool, service, ctx, args, progressFor(call, std::move(progressToken)));
    line = callResultLine(call->id, result);
  } catch (const std::bad_alloc&) {
    line = errorLine(call->id, kInternalError, "Internal error: out of memory");
  } catch (const std::exception& e) {
    line = callResultLine(call->id, failedResult(*tool, e.what()));
  } catch (...) {
    line = callResultLine(call->id, failedResult(*tool, "unknown exception"));
  }
  // Checked and sent under the lock a cancellation takes: once the client
  // has cancelled the call, it gets no answer.
  std::lock_guard lock(mu_);
  if (!call->abandoned) channel_.send(line);
}

void Session::cancelCall(const json::Value& params) {
  const json::Object* p = objectOrNull(params);
  const json::Value* requestId = p != nullptr ? p->find("requestId") : nullptr;
  if (requestId == nullptr) return;
  std::optional<RequestId> id = idFromValue(*requestId);
  if (!id) return;
  std::lock_guard lock(mu_);
  auto it = calls_.find(id->key());
  if (it == calls_.end()) return;  // unknown or finished: nothing to do
  it->second->abandoned = true;
  it->second->cancel.cancel();
}

void Session::reapFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    for (std::uint64_t s : finished_) {
      if (auto it = threads_.find(s); it != threads_.end()) {
        done.push_back(std::move(it->second));
        threads_.erase(it);
      }
    }
    finished_.clear();
  }
  for (std::thread& t : done) t.join();
}

void Session::shutdown() {
  scope_.second.cancel();
  std::unique_lock lock(mu_);
  if (!ended_.wait_for(lock, kShutdownGrace, [this] { return calls_.empty(); })) {
    stuck_ = true;
    return;
  }
  std::map<std::uint64_t, std::thread> rest = std::move(threads_);
  threads_.clear();
  finished_.clear();
  lock.unlock();
  for (auto& [serial, t] : rest) t.join();
}

}  // namespace

int serve(const Context& ctx, int inFd, Output& out, SessionOptions options) {
  auto session = std::make_unique<Session>(ctx, out, std::move(options));
  int code = session->serve(inFd);
  // Calls stuck past the grace still use the session: it stays, and the
  // process ends with them.
  if (session->stuck()) (void)session.release();
  return code;
}

}  // namespace halvo::mcp
