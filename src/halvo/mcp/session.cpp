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
#include <variant>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "halvo/api_client.hpp"
#include "halvo/base/text.hpp"
#include "halvo/config.hpp"
#include "halvo/mcp/approval.hpp"
#include "halvo/mcp/call_lines.hpp"
#include "halvo/mcp/channel.hpp"
#include "halvo/mcp/message.hpp"
#include "halvo/mcp/task_handle.hpp"
#include "halvo/mcp/task_state.hpp"
#include "halvo/mcp/tools.hpp"
#include "halvo/output.hpp"
#include "halvo/service/approval.hpp"
#include "halvo/service/run.hpp"

namespace halvo::mcp {

namespace {

constexpr std::string_view kServerName = "halvo-cua-mcp";
constexpr std::string_view kTasksExtension = "io.modelcontextprotocol/tasks";
constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
constexpr std::string_view kMetaCapabilities = "io.modelcontextprotocol/clientCapabilities";
constexpr std::string_view kMetaLogLevel = "io.modelcontextprotocol/logLevel";

// How long a client may keep the tool list and the discovery answer: they
// change only with the program.
constexpr double kListTtlMillis = 3600000;

// How many runs may still be handing their plan over after their task was
// answered; one more run as a task is refused like a call past the bound.
constexpr std::size_t kMaxFollowers = 64;

constexpr std::string_view kInstructions =
    "These tools drive a cloud computer-use agent that carries out goals, written in plain language, on the "
    "user's registered desktop computers.\n"
    "- get_status shows whether the setup works (app, token, devices); list_devices lists the computers.\n"
    "- run_task starts a goal and follows it for at most 50 seconds by default. When its result has "
    "\"timedOut\": true the task is still running: call watch_task with its historyId, again and again, until "
    "the result no longer says timedOut. A client with the Tasks extension gets a task instead: poll tasks/get "
    "until it is completed; tasks/cancel stops the task on the computer.\n"
    "- stop_task ends a task. Cancelling a call never stops the task it follows.\n"
    "Every result is one JSON record with \"ok\"; when ok is false, \"error\" says why.";

// The logging levels, least severe first; a message is sent when its level
// is at least the one the client set.
constexpr std::string_view kLevels[] = {"debug", "info",     "notice", "warning",
                                        "error", "critical", "alert",  "emergency"};
constexpr int kLoggingOff = 99;

int levelIndex(std::string_view name) {
  for (int i = 0; i < static_cast<int>(std::size(kLevels)); ++i) {
    if (kLevels[i] == name) return i;
  }
  return -1;
}

// How one request is served: at the stateless revision or in the legacy
// session, what it asked to be logged, and whether it can take a task.
struct Era {
  bool modern = false;
  int logLevel = kLoggingOff;  // modern only; the legacy session's level is the session's
  bool tasks = false;
  bool elicitation = false;  // the request's client can ask its user
};

// A request running on a thread of its own.
struct Call {
  RequestId id;
  CancelHandle cancel;
  // Set when the client cancelled the request: none of its lines is written
  // any more, not even those already queued.
  Outbox::DropFlag abandoned = std::make_shared<std::atomic<bool>>(false);
  bool answered = false;  // under the session's lock
};

// The answer of a request: its result's members in an object, with the
// modern revision's resultType and the server's identity.
std::string answerLine(const RequestId& id, const Era& era, const WriteValue& members,
                       std::string_view resultType = "complete") {
  return resultLine(id, [&](json::Writer& w) {
    w.beginObject();
    if (era.modern) {
      w.key("resultType");
      w.string(resultType);
    }
    if (members) members(w);
    if (era.modern) {
      w.key("_meta");
      w.beginObject();
      w.key("io.modelcontextprotocol/serverInfo");
      w.beginObject();
      w.key("name");
      w.string(kServerName);
      w.key("version");
      w.string(HALVO_VERSION);
      w.endObject();
      w.endObject();
    }
    w.endObject();
  });
}

// Writes an answer that carries a tool's record; should that run out of
// memory (a large plan update in a run's record), writes it again with the
// record shed of its plan update, so the task's ids still reach the host.
template <class Write>
std::string shedOnMemory(ToolResult* result, const Write& write) {
  try {
    return write();
  } catch (const std::bad_alloc&) {
    RunOutput* run = result != nullptr ? std::get_if<RunOutput>(&result->record) : nullptr;
    if (run == nullptr || run->PlanUpdate.empty()) throw;
    shedPlanForMemory(*run);
  }
  return write();
}

// The answer of a tool call: the tool's record as its result.
std::string callAnswer(const RequestId& id, const Era& era, ToolResult& result) {
  return shedOnMemory(&result,
                      [&] { return answerLine(id, era, [&](json::Writer& w) { writeCallResultMembers(w, result); }); });
}

void writeSupportedVersions(json::Writer& w) {
  w.beginArray();
  w.string(kModernVersion);
  for (std::string_view v : kProtocolVersions) w.string(v);
  w.endArray();
}

void writeTaskFields(json::Writer& w, const std::string& taskId, std::string_view status, std::string_view message,
                     std::int64_t createdAt) {
  w.key("taskId");
  w.string(taskId);
  w.key("status");
  w.string(status);
  if (!message.empty()) {
    w.key("statusMessage");
    w.string(message);
  }
  w.key("createdAt");
  w.string(isoTime(createdAt));
  w.key("lastUpdatedAt");
  w.string(isoTime(nowMillis()));
  w.key("ttlMs");
  w.null();
  w.key("pollIntervalMs");
  w.number(static_cast<double>(kTaskPollIntervalMillis));
}

// The input request of a plan, keyed by the plan: "inputRequests": {...}.
void writeInputRequests(json::Writer& w, const PlanToApprove& plan) {
  w.key("inputRequests");
  w.beginObject();
  w.key(approvalKey(plan.Plan));
  w.beginObject();
  w.key("method");
  w.string("elicitation/create");
  w.key("params");
  writeApprovalParams(w, plan);
  w.endObject();
  w.endObject();
}

class Session {
 public:
  Session(const Context& root, Output& out, SessionOptions opts)
      : outbox_(out), opts_(std::move(opts)), scope_(withCancel(root)) {
    if (!opts_.makeService) {
      opts_.makeService = [](const Context& c) { return NewService(DefaultRuntime(c), Options{}); };
    }
    // A thread that ends notes itself here without allocating.
    finished_.reserve(opts_.maxCalls + kMaxFollowers);
  }

  int serve(int inFd);
  // Whether a thread or the writer was still busy when the shutdown gave up.
  bool stuck() const { return stuck_; }

 private:
  using Job = std::function<std::string(const std::shared_ptr<Call>&, const Context&, const Service&)>;

  void handle(std::string_view line);
  void request(Message& m);
  void modernRequest(Message& m, const Era& era);
  void legacyRequest(Message& m);
  std::optional<Era> readEra(const Message& m);
  void notification(const Message& m);
  void initialize(const Message& m);
  void discover(const Message& m, const Era& era);
  void listTools(const Message& m, const Era& era);
  void setLevel(const Message& m);
  void startCall(Message& m, const Era& era);
  void startTaskRequest(Message& m, const Era& era);
  struct Rounds {
    std::optional<std::string> state;
    std::optional<json::Object> responses;
  };
  std::string runInRounds(const std::shared_ptr<Call>& call, const Context& ctx, const Service& service,
                          const Tool& tool, const json::Object& args, const Era& era,
                          const std::optional<RequestId>& token, const Rounds& rounds);
  PlanVerdict askHost(const std::shared_ptr<Call>& call, const Context& ctx, const PlanToApprove& plan);
  void deliverAnswer(const Message& m);
  void stopUnapproved(const Context& ctx, const Service& service, const TaskHandle& h, std::string reason);
  std::string getTask(const std::shared_ptr<Call>& call, const Context& ctx, const Service& service,
                      const TaskHandle& handle, const std::string& taskId, const Era& era);
  std::string updateTask(const std::shared_ptr<Call>& call, const Context& ctx, const Service& service,
                         const TaskHandle& handle, const Era& era, const json::Object& responses);
  bool startJob(const RequestId& id, Job job, bool follower, const std::string& busyLine);
  void runJob(const std::shared_ptr<Call>& call, const Job& job, const Context& ctx);
  std::string runAsTask(const std::shared_ptr<Call>& call, const Context& ctx, const Service& service, const Tool& tool,
                        const json::Object& args, const Era& era, bool approval);
  void cancelCall(const Message& m);
  ProgressFunc progressFor(const std::shared_ptr<Call>& call, std::optional<RequestId> token, const Era& era);
  bool logs(const StreamEvent& e, const Era& era) const;
  // Frees the call's slot and queues its answer, unless the client cancelled
  // it; the answer is written after every line the call queued before it.
  void answer(const std::shared_ptr<Call>& call, std::string line);
  void reapFinished();
  void shutdown();

  // The reader's own lines never wait for room: a reader that waited could
  // not see the end of its input. Past four times the bound the client has
  // stopped reading, and they are dropped.
  void send(std::string line) { (void)outbox_.offer(std::move(line)); }
  void reply(const Message& m, const Era& era, const WriteValue& members) { send(answerLine(m.id, era, members)); }
  void fail(const RequestId& id, int code, std::string_view message, const WriteValue& data = nullptr) {
    send(errorLine(id, code, message, data));
  }

  Outbox outbox_;
  SessionOptions opts_;
  std::pair<Context, CancelHandle> scope_;  // every call's parent; cancelled at shutdown
  bool initialized_ = false;
  std::string toolsArray_;  // the tools of tools/list as JSON text, once built
  std::atomic<int> level_{kLoggingOff};
  ConfirmResends resends_;
  ApprovalNotes notes_;
  std::atomic<bool> clientElicits_{false};  // the legacy session's client can ask its user

  // Requests of our own to the client (the legacy elicitation), by id key.
  struct Asked {
    bool done = false;
    bool error = false;
    json::Value result;
  };
  std::map<std::string, std::shared_ptr<Asked>> asked_;
  std::condition_variable answered_;
  std::uint64_t askSerial_ = 0;

  std::mutex mu_;
  std::condition_variable ended_;
  bool stuck_ = false;
  std::map<std::string, std::shared_ptr<Call>> calls_;  // unanswered requests by id key
  std::size_t followers_ = 0;                           // runs answered as tasks, still handing over their plan
  std::map<std::uint64_t, std::thread> threads_;
  std::vector<std::uint64_t> finished_;
  std::uint64_t serial_ = 0;
};

int Session::serve(int inFd) {
  // The secrets of every source the configuration reads are known before
  // the first answer: a first call may quote the token back at once.
  try {
    (void)handleKey(opts_.makeService(scope_.first));
  } catch (...) {
    // Each call reads the configuration again before it answers.
  }
  // The signal watcher cancels the root context: the wake pipe ends the wait
  // for input at once. The pipe is closed by whoever lets go of it last, this
  // loop or the cancellation callback, so a late callback never writes to a
  // descriptor that was closed (and perhaps reused).
  struct WakePipe {
    int fds[2] = {-1, -1};
    WakePipe() {
      if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
    }
    ~WakePipe() {
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    }
  };
  auto wake = std::make_shared<WakePipe>();
  const std::uint64_t hook = scope_.first.onCancel([wake] {
    if (wake->fds[1] >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wake->fds[1], &b, 1);
    }
  });
  try {
    LineReader reader(inFd, wake->fds[0], opts_.maxLineBytes);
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
  } catch (const std::exception&) {
    // Out of memory (or threads) in the loop itself: leave in order, as at
    // the end of the input.
  }
  shutdown();
  scope_.first.removeCallback(hook);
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
      deliverAnswer(m);  // to an elicitation of ours, or to nothing
      return;
  }
}

// The era of a request, or nullopt when its modern _meta was refused (the
// error is sent).
std::optional<Era> Session::readEra(const Message& m) {
  const json::Object* params = m.params.asObject();
  const json::Value* metaValue = params != nullptr ? params->find("_meta") : nullptr;
  const json::Object* meta = metaValue != nullptr ? metaValue->asObject() : nullptr;
  const json::Value* version = meta != nullptr ? meta->find(kMetaVersion) : nullptr;
  if (version == nullptr) return Era{};
  Era era;
  era.modern = true;
  const std::string* v = version->asString();
  if (v == nullptr) {
    fail(m.id, kInvalidParams, "Invalid params: _meta.io.modelcontextprotocol/protocolVersion must be a string");
    return std::nullopt;
  }
  if (*v != kModernVersion) {
    fail(m.id, kUnsupportedProtocolVersion, "Unsupported protocol version", [&](json::Writer& w) {
      w.beginObject();
      w.key("supported");
      writeSupportedVersions(w);
      w.key("requested");
      w.string(*v);
      w.endObject();
    });
    return std::nullopt;
  }
  const json::Value* caps = meta->find(kMetaCapabilities);
  if (caps == nullptr || caps->asObject() == nullptr) {
    fail(m.id, kInvalidParams, "Invalid params: _meta.io.modelcontextprotocol/clientCapabilities must be an object");
    return std::nullopt;
  }
  if (const json::Value* e = caps->asObject()->find("elicitation")) era.elicitation = e->asObject() != nullptr;
  if (const json::Value* ext = caps->asObject()->find("extensions"); ext != nullptr && ext->asObject() != nullptr) {
    const json::Value* tasks = ext->asObject()->find(kTasksExtension);
    era.tasks = tasks != nullptr && tasks->asObject() != nullptr;
  }
  if (const json::Value* level = meta->find(kMetaLogLevel)) {
    const int index = level->isString() ? levelIndex(*level->asString()) : -1;
    if (index < 0) {
      fail(m.id, kInvalidParams,
           "Invalid params: _meta.io.modelcontextprotocol/logLevel must be one of debug, info, notice, warning, "
           "error, critical, alert, emergency");
      return std::nullopt;
    }
    era.logLevel = index;
  }
  return era;
}

void Session::request(Message& m) {
  if (m.method == "initialize") return initialize(m);
  std::optional<Era> era = readEra(m);
  if (!era) return;
  if (era->modern) return modernRequest(m, *era);
  legacyRequest(m);
}

void Session::modernRequest(Message& m, const Era& era) {
  if (m.method == "server/discover") return discover(m, era);
  if (m.method == "tools/list") return listTools(m, era);
  if (m.method == "tools/call") return startCall(m, era);
  if (m.method == "tasks/get" || m.method == "tasks/update" || m.method == "tasks/cancel") {
    return startTaskRequest(m, era);
  }
  // Client text is never echoed: a message must not carry what the client
  // may have pasted there (a token, say).
  fail(m.id, kMethodNotFound, "Method not found");
}

void Session::legacyRequest(Message& m) {
  if (m.method == "ping") return reply(m, Era{}, nullptr);
  if (!initialized_) return fail(m.id, kInvalidRequest, "Invalid Request: the session is not initialized");
  if (!m.params.isNull() && m.params.asObject() == nullptr) {
    return fail(m.id, kInvalidParams, "Invalid params: params must be an object");
  }
  if (m.method == "tools/list") return listTools(m, Era{});
  if (m.method == "tools/call") return startCall(m, Era{});
  if (m.method == "logging/setLevel") return setLevel(m);
  fail(m.id, kMethodNotFound, "Method not found");
}

void Session::notification(const Message& m) {
  if (m.method == "notifications/cancelled") cancelCall(m);
  // notifications/initialized and any other notification need nothing.
}

void Session::initialize(const Message& m) {
  if (initialized_) return fail(m.id, kInvalidRequest, "Invalid Request: the session is already initialized");
  const json::Object* params = m.params.asObject();
  const json::Value* version = params != nullptr ? params->find("protocolVersion") : nullptr;
  if (version == nullptr || !version->isString()) {
    return fail(m.id, kInvalidParams, "Invalid params: protocolVersion must be a string");
  }
  std::string_view answer = kProtocolVersions[0];
  for (std::string_view v : kProtocolVersions) {
    if (v == *version->asString()) answer = v;
  }
  initialized_ = true;
  if (const json::Value* caps = params->find("capabilities"); caps != nullptr && caps->asObject() != nullptr) {
    const json::Value* e = caps->asObject()->find("elicitation");
    clientElicits_ = e != nullptr && e->asObject() != nullptr;
  }
  reply(m, Era{}, [answer](json::Writer& w) {
    w.key("protocolVersion");
    w.string(answer);
    w.key("capabilities");
    w.value(json::Object{{"tools", json::Object{{"listChanged", false}}}, {"logging", json::Object{}}});
    w.key("serverInfo");
    w.value(json::Object{{"name", kServerName}, {"title", "halvo-cua"}, {"version", HALVO_VERSION}});
    w.key("instructions");
    w.string(kInstructions);
  });
}

void Session::discover(const Message& m, const Era& era) {
  reply(m, era, [](json::Writer& w) {
    w.key("supportedVersions");
    writeSupportedVersions(w);
    w.key("capabilities");
    w.value(json::Object{{"tools", json::Object{{"listChanged", false}}},
                         {"logging", json::Object{}},
                         {"extensions", json::Object{{std::string(kTasksExtension), json::Object{}}}}});
    w.key("instructions");
    w.string(kInstructions);
    w.key("ttlMs");
    w.number(kListTtlMillis);
    w.key("cacheScope");
    w.string("public");
  });
}

void Session::listTools(const Message& m, const Era& era) {
  // The list never changes, nor its order: built once, on the first request.
  if (toolsArray_.empty()) {
    for (const Tool& t : toolTable()) {
      if (const Result<json::Value>& schema = outputSchema(t.record); !schema) {
        return fail(m.id, kInternalError, "Internal error: " + schema.error().message());
      }
    }
    json::Writer w(json::Writer::Style::Compact);
    w.beginArray();
    for (const Tool& t : toolTable()) (void)writeToolEntry(w, t);
    w.endArray();
    toolsArray_ = w.take();
  }
  reply(m, era, [&](json::Writer& w) {
    w.key("tools");
    w.verbatim(toolsArray_);
    if (era.modern) {
      w.key("ttlMs");
      w.number(kListTtlMillis);
      w.key("cacheScope");
      w.string("public");
    }
  });
}

void Session::setLevel(const Message& m) {
  const json::Object* params = m.params.asObject();
  const json::Value* level = params != nullptr ? params->find("level") : nullptr;
  const int index = level != nullptr && level->isString() ? levelIndex(*level->asString()) : -1;
  if (index < 0) {
    return fail(m.id, kInvalidParams,
                "Invalid params: level must be one of debug, info, notice, warning, error, critical, alert, "
                "emergency");
  }
  level_ = index;
  reply(m, Era{}, nullptr);
}

void Session::startCall(Message& m, const Era& era) {
  const json::Object* params = m.params.asObject();
  const json::Value* name = params != nullptr ? params->find("name") : nullptr;
  if (name == nullptr || !name->isString()) return fail(m.id, kInvalidParams, "Invalid params: name must be a string");
  const Tool* tool = findTool(*name->asString());
  if (tool == nullptr) return fail(m.id, kInvalidParams, "Invalid params: unknown tool");
  json::Object args;
  if (const json::Value* a = params->find("arguments"); a != nullptr && !a->isNull()) {
    if (a->asObject() == nullptr) return fail(m.id, kInvalidParams, "Invalid params: arguments must be an object");
    args = *a->asObject();
  }
  // The second round of a call that asked for input: the state it was given
  // and the answers.
  Rounds rounds;
  if (era.modern) {
    if (const json::Value* state = params->find("requestState"); state != nullptr) {
      if (!state->isString()) return fail(m.id, kInvalidParams, "Invalid params: requestState must be a string");
      rounds.state = *state->asString();
    }
    if (const json::Value* responses = params->find("inputResponses"); responses != nullptr) {
      if (responses->asObject() == nullptr) {
        return fail(m.id, kInvalidParams, "Invalid params: inputResponses must be an object");
      }
      rounds.responses = *responses->asObject();
    }
  }
  const json::Value* approvalArg = args.find("require_approval");
  const bool approval = approvalArg != nullptr && std::get_if<bool>(&approvalArg->v) != nullptr &&
                        std::get<bool>(approvalArg->v) && tool->name == "run_task";
  const bool asTask = era.modern && era.tasks && tool->name == "run_task";
  const std::string busy = answerLine(m.id, era, [&](json::Writer& w) {
    writeCallResultMembers(
        w, failedResult(*tool, "too many tool calls at once: at most " + std::to_string(opts_.maxCalls) +
                                   " run together; wait for one to end and call again"));
  });
  Job job = [this, tool, args = std::move(args), token = m.progressToken, era, asTask, approval,
             rounds = std::move(rounds)](const std::shared_ptr<Call>& call, const Context& ctx,
                                         const Service& service) -> std::string {
    if (asTask) return runAsTask(call, ctx, service, *tool, args, era, approval);
    if (approval && era.modern) return runInRounds(call, ctx, service, *tool, args, era, token, rounds);
    ApprovePlanFunc approve;
    if (approval && clientElicits_.load()) {
      approve = [this, call](const Context& c, const PlanToApprove& plan) { return askHost(call, c, plan); };
    }
    ToolResult result = callTool(*tool, service, ctx, args, progressFor(call, token, era), approve);
    return callAnswer(call->id, era, result);
  };
  (void)startJob(m.id, std::move(job), asTask, busy);
}

// The task is answered once the service has taken the run's plan request
// (the first event after the task's creation): from then on the service plans
// on its own, and any process can follow the task by its handle. The run goes
// on here until the service has its plan (confirmed, in mode ultra) and the
// task shows its first status; a later CONFIRM_PLAN, where one is needed, is
// sent by whichever process reads the task at "confirming". A plan that needs
// a person's approval is asked for through tasks/get.
std::string Session::runAsTask(const std::shared_ptr<Call>& call, const Context& ctx, const Service& service,
                               const Tool& tool, const json::Object& args, const Era& era, bool approval) {
  auto [runCtx, stopFollowing] = withCancel(ctx);
  const Result<std::string> key = handleKeyFor(service);
  if (!key) return errorLine(call->id, kInternalError, "Internal error: " + key.error().message());
  const ToolRequest request = toolRequest(tool, args);
  const auto* run = std::get_if<RunToolRequest>(&request);
  std::optional<TaskHandle> handle;
  bool answered = false;
  ProgressFunc progress = [&](const StreamEvent& e) {
    if (e.Type == "task_created" && !handle && run != nullptr) {
      TaskHandle h;
      h.kind = TaskHandle::Kind::Run;
      h.taskID = e.TaskID;
      h.historyID = e.HistoryID;
      h.deviceID = e.DeviceID;
      Result<std::string> mode = normalizeMode(run->request.Mode);
      h.mode = mode ? *mode : "ultra";
      h.goal = e.Goal;
      if (h.goal.size() > kMaxHandleGoalBytes) {
        std::size_t cut = kMaxHandleGoalBytes;
        while (cut > 0 && (static_cast<unsigned char>(h.goal[cut]) & 0xC0) == 0x80) --cut;  // a whole character
        h.goal.resize(cut);
        h.goalCut = true;
      }
      h.createdAtMillis = nowMillis();
      h.approval = approval;
      h.expiresAtMillis =
          h.createdAtMillis + std::chrono::duration_cast<std::chrono::milliseconds>(run->request.Timeout).count();
      handle = std::move(h);
      return;
    }
    if (!handle) return;
    if (!answered) {
      answered = true;
      const std::string taskId = encodeTaskHandle(*handle, *key);
      if (taskId.empty()) {
        stopFollowing.cancel();
        return answer(call, errorLine(call->id, kInternalError, "Internal error: the task id could not be signed"));
      }
      const std::string status = e.Status.empty() ? "planning" : e.Status;
      answer(call, answerLine(
                       call->id, era,
                       [&](json::Writer& w) { writeTaskFields(w, taskId, "working", status, handle->createdAtMillis); },
                       "task"));
    }
    if (e.Type == "history_status") stopFollowing.cancel();
  };
  // The plan is asked for by tasks/get, from whichever process: here it only
  // ends the run.
  ApprovePlanFunc approve;
  if (approval && era.elicitation) approve = [](const Context&, const PlanToApprove&) { return PlanVerdict{}; };
  ToolResult result = callTool(tool, service, runCtx, args, progress, approve);
  if (answered) return {};
  // No task came of it (a bad argument, no device, the service refused), or
  // the run ended before the service took its plan request: the call's plain
  // result says so, with the task's ids where there is one.
  return callAnswer(call->id, era, result);
}

// A run whose plan needs approval, at the stateless revision: the first round
// creates the task and answers, once the plan is there, with the elicitation
// and a signed state; the next round brings the answer and the same state,
// and goes on from the task the state names. Nothing is kept between rounds.
std::string Session::runInRounds(const std::shared_ptr<Call>& call, const Context& ctx, const Service& service,
                                 const Tool& tool, const json::Object& args, const Era& era,
                                 const std::optional<RequestId>& token, const Rounds& rounds) {
  ProgressFunc progress = progressFor(call, token, era);
  if (!era.elicitation) {
    ToolResult refused = callTool(tool, service, ctx, args, progress, nullptr);
    return callAnswer(call->id, era, refused);
  }
  const Result<std::string> key = handleKeyFor(service);
  if (!key) return errorLine(call->id, kInternalError, "Internal error: " + key.error().message());
  const std::string request = requestDigest(tool.name, args);
  std::optional<PlanToApprove> shown;
  auto askAgain = [&](std::int64_t expiresAt) {
    ApprovalState state{shown->TaskID, shown->HistoryID, shown->DeviceID, approvalKey(shown->Plan), expiresAt, request};
    const std::string text = encodeApprovalState(state, *key);
    if (text.empty())
      return errorLine(call->id, kInternalError, "Internal error: the request state could not be signed");
    return answerLine(
        call->id, era,
        [&](json::Writer& w) {
          writeInputRequests(w, *shown);
          w.key("requestState");
          w.string(text);
        },
        "input_required");
  };

  if (!rounds.state) {
    const std::int64_t start = nowMillis();
    ApprovePlanFunc approve = [&](const Context&, const PlanToApprove& plan) {
      shown = plan;
      return PlanVerdict{};
    };
    ToolResult result = callTool(tool, service, ctx, args, progress, approve);
    const ToolRequest req = toolRequest(tool, args);
    const auto* run = std::get_if<RunToolRequest>(&req);
    if (!shown || run == nullptr) {
      return callAnswer(call->id, era, result);
    }
    return askAgain(start + std::chrono::duration_cast<std::chrono::milliseconds>(run->request.Timeout).count());
  }

  // Outside input until proven ours: a state this server did not sign for
  // this very call confirms nothing and reaches nothing.
  const std::optional<ApprovalState> state = decodeApprovalState(*rounds.state, *key);
  if (!state || state->request != request) {
    return errorLine(call->id, kInvalidParams, "Invalid params: requestState is not valid for this call");
  }
  const ToolRequest req = toolRequest(tool, args);
  const auto* run = std::get_if<RunToolRequest>(&req);
  if (run == nullptr)
    return errorLine(call->id, kInvalidParams, "Invalid params: requestState is not valid for this call");
  if (nowMillis() > state->expiresAtMillis) {
    StopRequest stop;
    stop.HistoryID = state->historyID;
    stop.TaskID = state->taskID;
    stop.Timeout = kDefaultWaitTimeout;
    (void)service.Stop(ctx, std::move(stop));
    return errorLine(
        call->id, kInvalidParams,
        "Invalid params: the plan approval has expired; the task was stopped (" + std::string(kPlanUnanswered) + ")");
  }
  PlanVerdict verdict;
  if (rounds.responses) {
    if (const json::Value* answer = rounds.responses->find(state->planKey)) verdict = verdictOf(*answer);
  }
  auto [cfg, cfgErr] = resolveConfig(service.runtime());
  if (cfgErr) return errorLine(call->id, kInternalError, "Internal error: " + cfgErr->message());
  APIClient client = NewAPIClient(cfg.APIBaseURL, cfg.Token, service.options().HTTPTimeout);
  RunOutput out;
  out.Goal = trimSpace(run->request.Goal);
  out.TaskID = state->taskID;
  out.HistoryID = state->historyID;
  out.DeviceID = state->deviceID;
  // The answer counts for the plan it was given for, once; a plan that
  // changed since is asked again.
  bool first = true;
  ApprovePlanFunc approve = [&](const Context&, const PlanToApprove& plan) {
    const bool answered = first && approvalKey(plan.Plan) == state->planKey;
    first = false;
    if (answered && verdict.kind != PlanVerdict::Kind::Pending) return verdict;
    shown = plan;
    shown->Goal = out.Goal;
    return PlanVerdict{};
  };
  auto [runCtx, release] = withTimeout(ctx, run->request.Timeout);
  bool pending = false;
  followPlanApproval(service, ctx, runCtx, client, cfg, out, approve, progress, pending);
  if (pending && shown) return askAgain(state->expiresAtMillis);
  ToolResult result{out};
  return callAnswer(call->id, era, result);
}

// Asks the person through a legacy host: an elicitation/create request of the
// server's own, answered on the same pipe while the call waits.
PlanVerdict Session::askHost(const std::shared_ptr<Call>& call, const Context& ctx, const PlanToApprove& plan) {
  auto slot = std::make_shared<Asked>();
  RequestId id;
  {
    std::lock_guard lock(mu_);
    id = RequestId{RequestId::Kind::String, "halvo-cua-approval-" + std::to_string(++askSerial_)};
    asked_[id.key()] = slot;
  }
  json::Writer w(json::Writer::Style::Compact);
  w.beginObject();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  w.verbatim(id.json());
  w.key("method");
  w.string("elicitation/create");
  w.key("params");
  writeApprovalParams(w, plan);
  w.endObject();
  w.lineEnd();
  (void)outbox_.send(w.take(), call->abandoned);
  std::unique_lock lock(mu_);
  while (!slot->done && !ctx.done()) answered_.wait_for(lock, std::chrono::milliseconds(100));
  asked_.erase(id.key());
  if (!slot->done) return {};  // the run's time or the call ended first
  if (slot->error) return {PlanVerdict::Kind::Decline, kPlanDismissedText};
  PlanVerdict verdict = verdictOf(slot->result);
  // A legacy host answers once: an answer that says nothing dismisses.
  if (verdict.kind == PlanVerdict::Kind::Pending) return {PlanVerdict::Kind::Decline, kPlanDismissedText};
  return verdict;
}

void Session::deliverAnswer(const Message& m) {
  std::lock_guard lock(mu_);
  auto it = asked_.find(m.id.key());
  if (it == asked_.end()) return;  // not ours, or too late
  it->second->done = true;
  it->second->error = m.isError;
  it->second->result = m.params;
  answered_.notify_all();
}

void Session::startTaskRequest(Message& m, const Era& era) {
  if (!era.tasks) {
    return fail(m.id, kMissingRequiredClientCapability, "Missing required client capability", [](json::Writer& w) {
      w.value(
          json::Object{{"requiredCapabilities",
                        json::Object{{"extensions", json::Object{{std::string(kTasksExtension), json::Object{}}}}}}});
    });
  }
  const json::Object* params = m.params.asObject();
  const json::Value* idValue = params != nullptr ? params->find("taskId") : nullptr;
  const std::string* taskId = idValue != nullptr ? idValue->asString() : nullptr;
  if (taskId == nullptr) return fail(m.id, kInvalidParams, "Invalid params: taskId must be a string");
  if (taskId->size() > kMaxTaskHandleBytes) return fail(m.id, kInvalidParams, "Invalid params: unknown task id");
  json::Object responses;
  if (m.method == "tasks/update") {
    const json::Value* r = params->find("inputResponses");
    if (r == nullptr || r->asObject() == nullptr) {
      return fail(m.id, kInvalidParams, "Invalid params: inputResponses must be an object");
    }
    responses = *r->asObject();
  }
  const std::string method = m.method;
  Job job = [this, method, taskId = *taskId, era, responses = std::move(responses)](
                const std::shared_ptr<Call>& call, const Context& ctx, const Service& service) -> std::string {
    const Result<std::string> key = handleKeyFor(service);
    if (!key) return errorLine(call->id, kInternalError, "Internal error: " + key.error().message());
    const std::optional<TaskHandle> handle = decodeTaskHandle(taskId, *key);
    if (!handle) return errorLine(call->id, kInvalidParams, "Invalid params: unknown task id");
    if (method == "tasks/update") return updateTask(call, ctx, service, *handle, era, responses);
    if (method == "tasks/cancel") {
      // A task the service does not show to the current token is unknown.
      if (auto err = findTask(service, ctx, *handle); err && isNotFound(*err)) {
        return errorLine(call->id, kInvalidParams, "Invalid params: unknown task id");
      }
      StopRequest req;
      req.HistoryID = handle->historyID;
      req.TaskID = handle->taskID;
      req.Timeout = kDefaultWaitTimeout;
      RunOutput stopped = service.Stop(ctx, std::move(req));
      if (!stopped.OK && !stopped.TimedOut) {
        return errorLine(call->id, kInternalError, "Internal error: the task could not be stopped: " + stopped.Error);
      }
      return answerLine(call->id, era, nullptr);
    }
    return getTask(call, ctx, service, *handle, taskId, era);
  };
  (void)startJob(m.id, std::move(job), false,
                 errorLine(m.id, kInternalError,
                           "Internal error: too many requests at once: at most " + std::to_string(opts_.maxCalls) +
                               " run together"));
}

// The plan of an approval task as the person sees it.
PlanToApprove planOf(const TaskHandle& h, const json::Value& plan) {
  return PlanToApprove{h.taskID, h.historyID, h.deviceID, h.goal + (h.goalCut ? "..." : ""), plan};
}

// Stops a task whose plan was not approved, noting why for the record.
void Session::stopUnapproved(const Context& ctx, const Service& service, const TaskHandle& h, std::string reason) {
  notes_.stopped(h.historyID, std::move(reason));
  StopRequest stop;
  stop.HistoryID = h.historyID;
  stop.TaskID = h.taskID;
  stop.Timeout = kDefaultWaitTimeout;
  (void)service.Stop(ctx, std::move(stop));
}

std::string Session::getTask(const std::shared_ptr<Call>& call, const Context& ctx, const Service& service,
                             const TaskHandle& handle, const std::string& taskId, const Era& era) {
  Result<TaskView> view = readTask(service, ctx, handle, resends_);
  if (!view && isNotFound(view.error())) return errorLine(call->id, kInvalidParams, "Invalid params: unknown task id");
  if (!view) return errorLine(call->id, kInternalError, "Internal error: " + view.error().message());
  std::optional<PlanToApprove> ask;
  if (handle.approval && view->status == TaskView::Status::Working && hasPlan(view->plan)) {
    const std::string planKey = approvalKey(view->plan);
    const auto approved = notes_.approvedPlan(handle.historyID);
    if (approved && approved->planKey == planKey) {
      // Approved here and still waiting: the same plan once more, at most as
      // often as a run sends it again.
      const Duration every = service.confirmingRetryAfter();
      if (Clock::now() - approved->at >= every && resends_.due(handle.historyID, every)) {
        auto [cfg, cfgErr] = resolveConfig(service.runtime());
        if (!cfgErr) (void)sendConfirmPlan(ctx, cfg, handle.taskID, view->plan);
      }
    } else if (nowMillis() > handle.expiresAtMillis) {
      stopUnapproved(ctx, service, handle, kPlanUnanswered);
      Result<TaskView> after = readTask(service, ctx, handle, resends_);
      if (after) view = std::move(after);
    } else if (era.elicitation) {
      ask = planOf(handle, view->plan);
    } else {
      view->statusMessage = "waiting for the plan approval";
    }
  }
  if (RunOutput* record = view->result ? std::get_if<RunOutput>(&view->result->record) : nullptr) {
    // The run's record as far as the handle knows it: its goal when whole.
    if (!handle.goalCut) record->Goal = handle.goal;
    if (handle.approval && record->Status == "stopped") {
      if (auto reason = notes_.stopReason(handle.historyID)) record->Error = *reason;
    }
  }
  // A completed run's record in the answer is shed of its plan update should
  // the whole answer not fit in memory.
  return shedOnMemory(view->result ? &*view->result : nullptr, [&] {
    return answerLine(call->id, era, [&](json::Writer& w) {
      const char* status = ask                                           ? "input_required"
                           : view->status == TaskView::Status::Working   ? "working"
                           : view->status == TaskView::Status::Completed ? "completed"
                                                                         : "cancelled";
      writeTaskFields(w, taskId, status, ask ? "waiting for the plan approval" : view->statusMessage,
                      handle.createdAtMillis);
      if (ask) {
        writeInputRequests(w, *ask);
      }
      if (view->result) {
        // The call's own result, as a plain call would have had it.
        w.key("result");
        w.beginObject();
        w.key("resultType");
        w.string("complete");
        writeCallResultMembers(w, *view->result);
        w.endObject();
      }
    });
  });
}

// An answer counts only for the plan the task waits with now; answers for
// keys never asked, or for a plan that has changed, are ignored.
std::string Session::updateTask(const std::shared_ptr<Call>& call, const Context& ctx, const Service& service,
                                const TaskHandle& handle, const Era& era, const json::Object& responses) {
  if (handle.approval) {
    Result<TaskView> view = readTask(service, ctx, handle, resends_);
    if (!view && isNotFound(view.error()))
      return errorLine(call->id, kInvalidParams, "Invalid params: unknown task id");
    if (view && view->status == TaskView::Status::Working && hasPlan(view->plan)) {
      const std::string planKey = approvalKey(view->plan);
      const json::Value* answer = responses.find(planKey);
      const PlanVerdict verdict = answer != nullptr ? verdictOf(*answer) : PlanVerdict{};
      const auto approved = notes_.approvedPlan(handle.historyID);
      const bool done = approved && approved->planKey == planKey;
      if (!done && verdict.kind == PlanVerdict::Kind::Approve) {
        auto [cfg, cfgErr] = resolveConfig(service.runtime());
        if (cfgErr) return errorLine(call->id, kInternalError, "Internal error: " + cfgErr->message());
        if (auto err = sendConfirmPlan(ctx, cfg, handle.taskID, view->plan)) {
          return errorLine(call->id, kInternalError, "Internal error: " + err->message());
        }
        notes_.approved(handle.historyID, planKey);
      } else if (!done && verdict.kind == PlanVerdict::Kind::Decline) {
        stopUnapproved(ctx, service, handle, verdict.Reason);
      }
    }
  }
  return answerLine(call->id, era, nullptr);
}

// Runs the job on a thread of its own with a slot among the calls; refuses
// it with `busyLine` past the bound. A follower (a run that becomes a task)
// also needs a follower's place.
bool Session::startJob(const RequestId& id, Job job, bool follower, const std::string& busyLine) {
  std::unique_lock lock(mu_);
  const std::string key = id.key();
  if (calls_.contains(key)) {
    lock.unlock();
    fail(id, kInvalidRequest, "Invalid Request: a call with this id is still running");
    return false;
  }
  if (calls_.size() >= opts_.maxCalls || (follower && followers_ >= kMaxFollowers)) {
    lock.unlock();
    send(busyLine);
    return false;
  }
  auto call = std::make_shared<Call>();
  call->id = id;
  auto [ctx, cancel] = withCancel(scope_.first);
  call->cancel = std::move(cancel);
  const std::uint64_t serial = ++serial_;
  calls_.emplace(key, call);
  if (follower) ++followers_;
  try {
    threads_.emplace(serial, std::thread([this, call, job = std::move(job), ctx = std::move(ctx), serial, follower] {
                       runJob(call, job, ctx);
                       std::lock_guard done(mu_);
                       if (!call->answered) calls_.erase(call->id.key());
                       if (follower) --followers_;
                       finished_.push_back(serial);  // room reserved: no allocation here
                       ended_.notify_all();
                     }));
  } catch (const std::exception& e) {
    calls_.erase(key);
    if (follower) --followers_;
    lock.unlock();
    fail(id, kInternalError, std::string("Internal error: cannot start the call: ") + e.what());
    return false;
  }
  return true;
}

// Whatever the job throws becomes the request's error answer; whatever fails
// on the way out (out of memory even for that) leaves the request unanswered,
// never the process ended.
void Session::runJob(const std::shared_ptr<Call>& call, const Job& job, const Context& ctx) {
  try {
    std::string line;
    try {
      const Service service = opts_.makeService(ctx);
      line = job(call, ctx, service);
    } catch (const std::bad_alloc&) {
      line = errorLine(call->id, kInternalError, "Internal error: out of memory");
    } catch (const std::exception& e) {
      line = errorLine(call->id, kInternalError, std::string("Internal error: ") + e.what());
    } catch (...) {
      line = errorLine(call->id, kInternalError, "Internal error: unknown exception");
    }
    if (!line.empty()) answer(call, std::move(line));
  } catch (...) {
  }
}

void Session::answer(const std::shared_ptr<Call>& call, std::string line) {
  {
    std::lock_guard lock(mu_);
    if (call->answered) return;
    call->answered = true;
    calls_.erase(call->id.key());
    if (call->abandoned->load()) return;
  }
  (void)outbox_.send(std::move(line), call->abandoned);
}

bool Session::logs(const StreamEvent& e, const Era& era) const {
  const int level = levelIndex(eventLevel(e));
  return level >= (era.modern ? era.logLevel : level_.load());
}

ProgressFunc Session::progressFor(const std::shared_ptr<Call>& call, std::optional<RequestId> token, const Era& era) {
  auto count = std::make_shared<std::atomic<std::uint64_t>>(0);
  return [this, call, token = std::move(token), count, era](const StreamEvent& event) {
    if (call->abandoned->load()) return;
    if (token) (void)outbox_.send(progressLine(*token, ++*count, event), call->abandoned);
    if (logs(event, era)) (void)outbox_.send(eventLogLine(event), call->abandoned);
  };
}

void Session::cancelCall(const Message& m) {
  if (!m.requestId) return;
  std::lock_guard lock(mu_);
  auto it = calls_.find(m.requestId->key());
  if (it == calls_.end()) return;  // unknown or answered: nothing to do
  outbox_.dropQueued(it->second->abandoned);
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
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  scope_.second.cancel();
  {
    std::unique_lock lock(mu_);
    (void)ended_.wait_until(lock, deadline, [this] { return threads_.size() == finished_.size(); });
  }
  (void)outbox_.drain(deadline);
  // Whatever is still queued now will not be read in time: dropped, and
  // every sender waiting for room is let go.
  outbox_.close();
  std::unique_lock lock(mu_);
  const bool ended =
      ended_.wait_for(lock, std::chrono::milliseconds(200), [this] { return threads_.size() == finished_.size(); });
  if (!ended || !outbox_.writerEnded(std::chrono::milliseconds(100))) {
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
  // A thread or the writer stuck past the grace still uses the session: it
  // stays, and the process ends with them.
  if (session->stuck()) (void)session.release();
  return code;
}

}  // namespace halvo::mcp
