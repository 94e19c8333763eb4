// The task channel's envelopes, the client's three requests and the two
// handshakes. The WebSocket itself lives in net/ws_stream.cpp.

#include "halvo/ws_client.hpp"

#include <map>
#include <vector>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "halvo/api_client.hpp"
#include "halvo/base/redact.hpp"
#include "halvo/base/text.hpp"
#include "halvo/history.hpp"
#include "halvo/net/http_client.hpp"
#include "halvo/net/url.hpp"

namespace halvo {

namespace {

// A query key or value as a form writes it: "+" is a space. Nullopt for a
// broken escape.
std::optional<std::string> formDecode(std::string_view s) {
  // Decodes left to right into a string of its own, so the result doesn't depend on the input's
  // storage. An empty input gives an empty string, not nullopt.
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Two characters must follow the percent sign: in "a%4" i is 1 and the size 3, so 1 + 2 >= 3
      // refuses it. "%41" passes, gives 4 * 16 + 1 = 65, the letter A, and the extra step of 2
      // skips the digits.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hexDigitValue(s[i + 1]);
      int lo = hexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The payload of a received envelope, when it is an object.
const json::Object* payloadOf(const json::Object& envelope) {
  // The result points into the envelope, so it is good only while the envelope stays where it is.
  const json::Value* p = envelope.find("payload");
  return p != nullptr ? p->asObject() : nullptr;
}

// "<nil>" stands for a missing value in field text, so it must not pass for a real id or message.
bool blankText(const std::string& text) {
  return text.empty() || text == "<nil>";
}

// The text an "ERROR" message carries.
std::string errorMessageText(const json::Object* payload) {
  // "message" wins over "error": an empty message with the error "busy" gives "busy". With neither
  // usable, or no object payload, the fixed text keeps the error from being blank.
  if (payload != nullptr) {
    if (std::string m = fieldText(payload, "message"); !blankText(m)) return m;
    if (std::string e = fieldText(payload, "error"); !blankText(e)) return e;
  }
  return "websocket server returned ERROR message";
}

// The status of a status update, lower-cased; absent or null counts as empty.
std::string statusText(const json::Object* payload) {
  std::string status = toLower(fieldText(payload, "status"));
  return status == "<nil>" ? "" : status;
}

// Calling an empty std::function throws, so the check lets callers report progress without testing
// for a listener themselves.
void emit(const ProgressFunc& progress, StreamEvent event) {
  if (progress) progress(event);
}

// A message taken from the queue, already acknowledged: its type and its
// payload when that is an object.
struct Taken {
  // Both the reference and the payload pointer lead into the event's envelope. Moving that
  // envelope away ends their use.
  const json::Object& envelope;
  std::string type;
  const json::Object* payload;
};

// Every message is acknowledged when it is taken, before it is looked at; an
// absent envelope gives nothing to look at.
std::optional<Taken> acknowledgeAndRead(WSClient& ws, const Envelope& envelope) {
  // This runs ahead of the null check because tryAck itself passes over an absent envelope.
  ws.tryAck(envelope);
  if (!envelope) return std::nullopt;
  return Taken{*envelope, fieldText(&*envelope, "type"), payloadOf(*envelope)};
}

// Reports a status once each time it changes.
struct StatusReporter {
  const ProgressFunc& progress;
  const std::string& taskID;
  std::string last;
  void report(const std::string& status, const json::Object* payload) {
    // Only the previous status is compared: planning, planning, running, planning gives three
    // events. An empty status is skipped and leaves the remembered one in place.
    if (status.empty() || status == last) return;
    last = status;
    StreamEvent e;
    e.Type = "ws_status";
    e.TaskID = taskID;
    e.Status = status;
    if (payload != nullptr) e.Payload = *payload;
    emit(progress, std::move(e));
  }
};

}  // namespace

// Decodes the old query into a sorted map, sets the two parameters of its own, and encodes the map
// again. For the token "t", the query "b=2&a=1&token=old" becomes
// "a=1&b=2&clientType=web&token=t".
Result<std::string> taskChannelURL(std::string_view baseURL, std::string_view token) {
  // The URL may already carry a token of its own: it never appears in an error.
  auto redactToken = [&](const Error& err) {
    std::string bare = trimSpace(token);
    return bare.empty() ? err : Error::withCause(redactSecret(err.message(), bare), err);
  };
  auto parsed = net::parseURL(baseURL);
  if (!parsed) return std::unexpected(Error::wrap("parse ws url failed: ", redactToken(parsed.error())));
  auto u = boost::urls::parse_uri_reference(baseURL);
  // The parse result is only a view of baseURL; this owning copy is what can be edited.
  boost::urls::url url(*u);
  std::map<std::string, std::vector<std::string>> params;
  // This view lies in the buffer of url, so the pairs are copied into params before the query is
  // replaced below.
  std::string_view query = url.encoded_query();
  while (url.has_query() && !query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty pairs and pairs with a broken escape are dropped, and a key without "=" gets an empty
    // value: "a=1&&b&c=%zz" leaves a with "1" and b with "". Only the first "=" splits, so "k=a=b"
    // gives k the value "a=b".
    if (pair.empty()) continue;
    std::size_t eq = pair.find('=');
    auto key = formDecode(pair.substr(0, eq));
    auto value = formDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value) params[*key].push_back(*value);
  }
  // Assignment, unlike the push_back above, discards whatever values the URL had for these two
  // keys, so each appears once.
  params["clientType"] = {"web"};
  params["token"] = {std::string(token)};
  std::string encoded;
  // The map sorts the keys, while repeated values of one key keep their order from the URL.
  for (const auto& [key, values] : params) {
    for (const std::string& value : values) {
      if (!encoded.empty()) encoded += '&';
      encoded += percentEncode(key, true) + "=" + percentEncode(value, true);
    }
  }
  url.set_encoded_query(encoded);
  // A WebSocket URL may not carry a fragment.
  url.remove_fragment();
  return std::string(url.buffer());
}

std::string encodeEnvelope(std::string_view msgType, std::string_view messageID, const json::Object& payload) {
  json::Writer w(json::Writer::Style::Wire);
  w.beginObject();
  // The ascending key order comes from the order of these calls, so a new key has to be inserted
  // at its sorted place.
  w.key("message_id");
  w.string(messageID);
  w.key("payload");
  w.value(json::Value(payload));
  w.key("type");
  w.string(msgType);
  w.endObject();
  w.lineEnd();
  return w.take();
}

bool isSameTask(const json::Object* payload, std::string_view taskID) {
  if (payload == nullptr) return false;
  std::string id = fieldText(payload, "task_id");
  // "id" is consulted only when "task_id" is blank: a task_id of "7" beside an id of "9" does not
  // match task "9".
  if (blankText(id)) id = fieldText(payload, "id");
  return id == trimView(taskID);
}

json::Value extractUserPlan(const json::Object* planPayload) {
  if (planPayload != nullptr) {
    if (const json::Value* plan = planPayload->find("plan")) return *plan;
    if (const json::Value* plan = planPayload->find("user_plan")) return *plan;
  }
  // This is also the result for a null pointer, which is how a confirmation is built before any
  // plan has arrived.
  return json::Value(json::Array{});
}

// Only stores the settings; no connection is made until Connect. The bare token goes into the
// query as it is, and Connect adds the bearer prefix for the header.
WSClient::WSClient(std::string_view baseURL, std::string_view token, net::EnvLookup env)
    : baseURL_(trimSpace(baseURL)), token_(stripBearerToken(token)), env_(std::move(env)) {}
// A client that was moved from holds no stream, so Close returns at once for it.
WSClient::~WSClient() {
  Close();
}
WSClient::WSClient(WSClient&&) noexcept = default;
WSClient& WSClient::operator=(WSClient&&) noexcept = default;

bool WSClient::connected() const {
  return stream_ != nullptr;
}

// The URL, header value and proxy are settled before the old connection is closed. A failure in
// those steps therefore leaves an existing connection in place, whereas a failure to open leaves
// the client unconnected.
MaybeError WSClient::Connect(const Context& ctx) {
  auto fail = [](const Error& cause) { return Error::wrap("connect websocket failed: ", cause); };
  if (baseURL_.empty()) return Error("ws base url is empty");
  auto url = taskChannelURL(baseURL_, token_);
  if (!url) return url.error();
  auto target = net::parseURL(*url);
  if (!target || (target->scheme != "ws" && target->scheme != "wss") || target->host.empty()) {
    return fail(Error("malformed ws or wss URL"));
  }
  // A blank token gives an empty value instead of a prefix with nothing behind it.
  std::string authorization = trimView(token_).empty() ? "" : ensureBearerToken(token_);
  if (auto err = net::checkHeaderValues({{"Authorization", authorization}})) return fail(*err);
  auto proxy = net::proxyFor(*target, env_);
  if (!proxy) return fail(proxy.error());

  Close();
  auto limit = saturatingAdd(Clock::now(), kWSHandshakeTimeout);
  auto ctxDeadline = ctx.deadline();
  // The earlier limit applies, and ctxFirst records whose it was. A context ending in 10 s gives a
  // 10 s limit and true; one ending in 60 s leaves the 45 s limit and false. A tie counts as the
  // context's.
  bool ctxFirst = ctxDeadline && *ctxDeadline <= limit;
  if (ctxFirst) limit = *ctxDeadline;
  auto stream = net::WSStream::open(ctx, *target, *proxy, authorization, limit, ctxFirst,
                                    "opening handshake took longer than 45s");
  if (!stream) return fail(stream.error());
  stream_ = std::move(*stream);
  return std::nullopt;
}

MaybeError WSClient::Close() {
  if (!stream_) return std::nullopt;
  // Taking the stream out of the member first makes connected() false before the close begins; the
  // local then destroys the stream on return.
  std::unique_ptr<net::WSStream> stream = std::move(stream_);
  stream->close();
  return std::nullopt;
}

MaybeError WSClient::writeText(std::string text) {
  if (!stream_) return Error("websocket is not connected");
  return stream_->writeText(std::move(text));
}

void WSClient::boundWrites(const Context& ctx, Clock::time_point until) {
  if (stream_) stream_->bound(ctx, until);
}

void WSClient::unboundWrites() {
  if (stream_) stream_->unbound();
}

void WSClient::readLoop(const Context& readCtx) {
  if (stream_) stream_->startReading(readCtx);
}

WSClient::Event WSClient::next(const Context& ctx, std::optional<Clock::time_point> until) {
  // Reported as a read failure, so a handshake loop handles a missing stream as it handles a lost
  // connection.
  if (!stream_) return Event{Event::Kind::ReadFailure, Error("websocket is not connected"), std::nullopt};
  return stream_->next(ctx, until);
}

MaybeError WSClient::sendEnvelope(std::string_view msgType, json::Object payload) {
  if (!connected()) return Error("websocket is not connected");
  // Each envelope gets a new message id, acknowledgements included.
  return writeText(encodeEnvelope(trimView(msgType), newRequestID(), payload));
}

MaybeError WSClient::TriggerPlanTask(std::string_view taskID) {
  if (!connected()) return Error("websocket is not connected");
  return sendEnvelope("PLAN_TASK", json::Object{{"task_id", json::Value(trimSpace(taskID))}});
}

MaybeError WSClient::ConfirmPlan(std::string_view taskID, const json::Value& userPlan) {
  if (!connected()) return Error("websocket is not connected");
  std::string id = trimSpace(taskID);
  if (id.empty()) return Error("task id is empty");
  return sendEnvelope("CONFIRM_PLAN", json::Object{{"task_id", json::Value(id)}, {"user_plan", userPlan}});
}

// The received id travels in the payload as acked_message_id, apart from the acknowledgement's own
// message_id. Without an id there is nothing to refer to, so nothing is sent.
void WSClient::tryAck(const Envelope& envelope) {
  if (!connected() || !envelope) return;
  std::string id = fieldText(&*envelope, "message_id");
  if (blankText(id)) return;
  (void)sendEnvelope("ACK", json::Object{{"acked_message_id", json::Value(id)}});
}

namespace {

// The handshake's writes end with its wait, until it returns.
struct WriteBounds {
  WSClient& ws;
  WriteBounds(WSClient& client, const Context& ctx, Clock::time_point until) : ws(client) {
    ws.boundWrites(ctx, until);
  }
  ~WriteBounds() { ws.unboundWrites(); }
  // A copy would lift the bounds when destroyed, while the original's handshake was still running.
  WriteBounds(const WriteBounds&) = delete;
  WriteBounds& operator=(const WriteBounds&) = delete;
};

// A write that failed because the connection is gone, rather than because
// the call's context or its wait ended.
bool connectionLost(const Error& err) {
  return !isCanceled(err) && !isDeadlineExceeded(err);
}

// Starts in Waiting. A plan update there sends the confirmation and leads to PlanReceived; a
// "confirming" status that comes first sends it with an empty list and leads to ConfirmedEarly,
// from which only a plan update moves on. The result is the whole envelope of the latest plan
// update, not just its payload.
Result<json::Object> planHandshake(WSClient& ws, const Context& ctx, std::string_view taskID, Duration timeout,
                                   const ProgressFunc& progress) {
  if (!ws.connected()) return std::unexpected(Error("websocket is not connected"));
  const std::string id = trimSpace(taskID);
  if (id.empty()) return std::unexpected(Error("task id is empty"));
  if (auto err = ws.TriggerPlanTask(id)) return std::unexpected(*err);

  // Zero or a negative timeout means the default of 30 s here, whereas stopHandshake takes it as
  // not waiting at all. The time starts after PLAN_TASK has been written.
  Duration wait = timeout > Duration::zero() ? timeout : kDefaultPlanTimeout;
  Clock::time_point until = saturatingAdd(Clock::now(), wait);
  auto [readCtx, stopReading] = withCancel(ctx);  // cancelled on every way out
  ws.readLoop(readCtx);
  // Declared after stopReading, so on return the write bounds are lifted before the read context
  // is cancelled.
  WriteBounds bounds(ws, ctx, until);

  enum class State { Waiting, ConfirmedEarly, PlanReceived };
  State state = State::Waiting;
  std::optional<json::Object> planPayload;
  json::Object planEnvelope;
  bool confirmSent = false;
  StatusReporter status{progress, id, ""};
  auto sendConfirm = [&]() -> MaybeError {
    if (confirmSent) return std::nullopt;
    if (auto err = ws.ConfirmPlan(id, extractUserPlan(planPayload ? &*planPayload : nullptr))) {
      return Error::wrap("send CONFIRM_PLAN failed: ", *err);
    }
    // Set only after a successful write, so a failed attempt does not count as a confirmation.
    confirmSent = true;
    return std::nullopt;
  };

  for (;;) {
    WSClient::Event ev = ws.next(ctx, until);
    switch (ev.kind) {
      case WSClient::Event::Kind::ContextDone:
        // The end of the caller's context is an error even with a plan in hand, unlike the timer
        // and a read failure below.
        return std::unexpected(ev.error);
      case WSClient::Event::Kind::Timer:
        if (state == State::PlanReceived) return planEnvelope;
        return std::unexpected(Error("wait websocket message timeout"));
      case WSClient::Event::Kind::ReadFailure:
        if (state == State::PlanReceived) return planEnvelope;
        return std::unexpected(Error::wrap("receive websocket message failed: ", ev.error));
      case WSClient::Event::Kind::Message:
        break;
    }
    auto taken = acknowledgeAndRead(ws, ev.envelope);
    if (!taken) continue;
    const auto& [envelope, type, payload] = *taken;
    // Tested before the task filter, so an ERROR ends the handshake whichever task it names, even
    // after a plan has arrived.
    if (type == "ERROR") return std::unexpected(Error(errorMessageText(payload)));
    if (!isSameTask(payload, id)) continue;
    if (type == "TASK_PLAN_UPDATE") {
      // Large parts of the plan are held once, as shared text: these copies
      // share them.
      planPayload = *payload;
      StreamEvent e;
      e.Type = "plan_update";
      e.TaskID = id;
      e.Payload = *payload;
      emit(progress, std::move(e));
      // In ConfirmedEarly the confirmation has already gone out, so the plan is only recorded. In
      // PlanReceived a further update just replaces the envelope to return.
      if (state == State::Waiting) {
        if (auto err = sendConfirm()) {
          // The service sent the plan and ended the connection right
          // behind it: like any other end of the connection after a plan
          // update, the handshake has its plan, and the history's
          // confirm fallback sends the confirmation again.
          if (!connectionLost(*err)) return std::unexpected(*err);
          return std::move(*ev.envelope);
        }
      }
      // The move comes last because payload points into this envelope and was needed for the
      // copies above.
      planEnvelope = std::move(*ev.envelope);
      state = State::PlanReceived;
    } else if (type == "TASK_STATUS_UPDATE") {
      std::string s = statusText(payload);
      // Reported before the state is examined, so the listener also sees the status that ends the
      // handshake.
      status.report(s, payload);
      if (state == State::Waiting && s == "confirming") {
        // No plan is held yet, so a lost connection is an error here, unlike after a plan update.
        if (auto err = sendConfirm()) return std::unexpected(*err);
        state = State::ConfirmedEarly;
      } else if (state == State::PlanReceived && !(s.empty() || s == "pending" || s == "planning")) {
        // Empty, "pending" and "planning" keep the wait going. After a plan update, the statuses
        // "planning" and then "confirming" return at "confirming".
        return planEnvelope;
      }
    }
  }
}

// Once STOP_TASK is written, only an ERROR message or the end of the context is a failure. Success
// therefore does not prove that the task has stopped.
MaybeError stopHandshake(WSClient& ws, const Context& ctx, std::string_view taskID, Duration timeout,
                         const ProgressFunc& progress) {
  if (!ws.connected()) return Error("websocket is not connected");
  const std::string id = trimSpace(taskID);
  if (id.empty()) return Error("task id is empty");
  if (auto err = ws.sendEnvelope("STOP_TASK", json::Object{{"task_id", json::Value(id)}})) {
    return Error::wrap("send STOP_TASK failed: ", *err);
  }
  // With no time to wait, the request is sent and no reading is started.
  if (timeout <= Duration::zero()) return std::nullopt;

  Clock::time_point until = saturatingAdd(Clock::now(), timeout);
  auto [readCtx, stopReading] = withCancel(ctx);
  ws.readLoop(readCtx);
  WriteBounds bounds(ws, ctx, until);
  StatusReporter status{progress, id, ""};
  for (;;) {
    WSClient::Event ev = ws.next(ctx, until);
    switch (ev.kind) {
      case WSClient::Event::Kind::ContextDone:
        return ev.error;
      case WSClient::Event::Kind::Timer:
      case WSClient::Event::Kind::ReadFailure:
        // Silence until the limit and a dropped connection both count as success, because the
        // request itself was written.
        return std::nullopt;
      case WSClient::Event::Kind::Message:
        break;
    }
    auto taken = acknowledgeAndRead(ws, ev.envelope);
    if (!taken) continue;
    const auto& [envelope, type, payload] = *taken;
    // An ACK is accepted whatever its payload holds. A status update must name this task and be
    // terminal to end the wait.
    if (type == "ACK") return std::nullopt;
    if (type == "ERROR") return Error(errorMessageText(payload));
    if (type == "TASK_STATUS_UPDATE" && isSameTask(payload, id)) {
      std::string s = statusText(payload);
      status.report(s, payload);
      if (isTerminalStatus(s)) return std::nullopt;
    }
  }
}

// The service may quote the token back (in an ERROR message, a close
// reason); as with the REST client, no error text leaves a handshake with it.
Error withoutToken(const Error& err, const std::string& token) {
  // Short tokens would garble ordinary text; the service's are far longer.
  if (token.size() < 8) return err;
  std::string text = redactSecret(err.message(), token);
  // An error that does not contain the token is handed back as it was, without another layer
  // around it.
  if (text == err.message()) return err;
  return Error::withCause(std::move(text), err);
}

}  // namespace

Result<json::Object> WSClient::PlanTask(const Context& ctx, std::string_view taskID, Duration timeout,
                                        const ProgressFunc& progress) {
  // The handshake has many ways to fail; running it as a separate function brings all its errors
  // through this one redaction.
  auto plan = planHandshake(*this, ctx, taskID, timeout, progress);
  if (!plan) return std::unexpected(withoutToken(plan.error(), token_));
  return plan;
}

MaybeError WSClient::StopTask(const Context& ctx, std::string_view taskID, Duration timeout,
                              const ProgressFunc& progress) {
  MaybeError err = stopHandshake(*this, ctx, taskID, timeout, progress);
  if (err) return withoutToken(*err, token_);
  return err;
}

}  // namespace halvo
