// Arbitrary task-channel messages through the plan and stop handshakes,
// checked against a model of what each handshake does with a message. A
// loopback server (a thread of this process) completes the client's
// upgrade, sends each line of the input as one message (a text frame, or a
// binary one when the line is not UTF-8), then closes its side. The client
// connects and runs PlanTask or StopTask for "task-1", then closes.
//
// Input: the first byte picks StopTask when odd, PlanTask otherwise; the
// rest is the messages, one per line.
//
// The model takes the messages in order, each acknowledged first when it
// carries a message id, and decides as each handshake should: an ERROR ends
// either one with its text (the token in it masked); PlanTask reports and
// keeps each plan update for the task, confirms the first plan (or an empty
// one when "confirming" comes first) exactly once, and ends with the plan
// once the task's status moves past planning or the connection ends;
// StopTask ends on any ACK, on a terminal status of the task or on the end
// of the connection. Both report each new status of the task. A message
// that is not JSON, or JSON other than an object or null, ends the read like
// the connection's end. When the read ends, the message just before may or
// may not have been taken (both are ready at once then); and once the read
// has met the end of the connection, the client's writes fail (the stream
// is closed), which can only happen while the last two messages are handled
// since the read task is at most two messages ahead. The client must match
// the model under one of these orders: what it sent after its request, the
// progress events, and the outcome.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/base/redact.hpp"
#include "halvo/base/text.hpp"
#include "halvo/history.hpp"
#include "halvo/jsonio.hpp"
#include "halvo/ws_client.hpp"
#include "support.hpp"

namespace {

using halvo::fuzz::check;
using halvo::fuzz::kToken;
using halvo::fuzz::noProxies;
using halvo::json::Object;
using halvo::json::Value;
using halvo::json::Writer;

constexpr std::string_view kTask = "task-1";
constexpr std::string_view kReadFailed = "receive websocket message failed: ";
constexpr std::string_view kConfirmFailed = "send CONFIRM_PLAN failed: ";

// A value as it reads back after a trip through the writer: keys sorted,
// duplicates resolved.
Value canonical(const Value& v) {
  auto back = halvo::json::parse(halvo::json::toText(v, Writer::Style::Compact));
  check(back.has_value(), "a value does not read back");
  return *back;
}

std::string show(const Value& v) {
  return halvo::json::toText(v, Writer::Style::Compact);
}

// One received message as the client's read task delivers it.
struct Delivered {
  std::optional<Object> envelope;  // nullopt for the JSON null
};

// ------------------------------------------------------------ the model

struct Outcome {
  std::vector<std::string> sent;    // "ACK <id>" / "CONFIRM_PLAN <user_plan>"
  std::vector<std::string> events;  // "plan_update <payload>" / "ws_status <status> <payload>"
  std::string result;               // "ok <plan envelope>" / "ok" / "error <text>"
  bool causeLeftOut = false;        // a read or write failure, the cause after the prefix left out
  bool operator==(const Outcome&) const = default;
};

// A failure's text as the outcomes compare it: a read or write failure only
// by its prefix, since its cause is the system's text. An ERROR message can
// say anything, that prefix too, and is then compared the same way.
void setFailure(Outcome& out, const std::string& message) {
  out.result = "error " + message;
  for (std::string_view prefix : {kReadFailed, kConfirmFailed}) {
    if (message.starts_with(prefix)) {
      out.result = "error " + std::string(prefix);
      out.causeLeftOut = true;
    }
  }
}

bool blank(const std::string& text) {
  return text.empty() || text == "<nil>";
}

std::string text(const Object* o, std::string_view key) {
  return halvo::trimSpace(halvo::renderValue(o ? o->find(key) : nullptr));
}

const Object* payloadOf(const Object& envelope) {
  const Value* p = envelope.find("payload");
  return p ? p->asObject() : nullptr;
}

bool aboutTask(const Object* payload) {
  if (!payload) return false;
  std::string id = text(payload, "task_id");
  if (blank(id)) id = text(payload, "id");
  return id == kTask;
}

std::string errorText(const Object* payload) {
  if (payload) {
    if (std::string m = text(payload, "message"); !blank(m)) return m;
    if (std::string e = text(payload, "error"); !blank(e)) return e;
  }
  return "websocket server returned ERROR message";
}

Value planOf(const Object* payload) {
  if (payload) {
    if (const Value* p = payload->find("plan")) return *p;
    if (const Value* p = payload->find("user_plan")) return *p;
  }
  return Value(halvo::json::Array{});
}

std::string statusOf(const Object* payload) {
  std::string s = halvo::toLower(text(payload, "status"));
  return s == "<nil>" ? "" : s;
}

// Writes from a given one on fail, as they do once the read has met the
// end of the connection: the WebSocket stream is then closed for writing
// too. The first failing write may still have gone out whole (the stream
// closed while it was under way). `deadFrom` counts the client's attempts
// to write (acknowledgements and the confirmation), from 0; -1 for never.
struct Writes {
  int deadFrom = -1;
  bool firstDeadWentOut = false;
  int attempts = 0;
  std::vector<std::size_t> messageOf;  // the message each attempt answered
  struct Attempt {
    bool wentOut;
    bool ok;
  };
  Attempt attempt(std::size_t message) {
    messageOf.push_back(message);
    int n = attempts++;
    if (deadFrom < 0 || n < deadFrom) return {true, true};
    return {n == deadFrom && firstDeadWentOut, false};
  }
};

Outcome model(const std::vector<Delivered>& messages, bool stop, Writes& writes) {
  Outcome out;
  std::string last;
  auto report = [&](const std::string& status, const Object* payload) {
    if (status.empty() || status == last) return;
    last = status;
    out.events.push_back("ws_status " + status + " " + show(payload ? Value(*payload) : Value(Object{})));
  };
  enum class State { Waiting, ConfirmedEarly, PlanReceived } state = State::Waiting;
  Object planEnvelope;
  // Sends CONFIRM_PLAN; false when the write failed, which ends the call.
  auto confirm = [&](std::size_t message, const Value& plan) {
    Writes::Attempt a = writes.attempt(message);
    if (a.wentOut) out.sent.push_back("CONFIRM_PLAN " + show(canonical(plan)));
    if (!a.ok) {
      out.result = "error send CONFIRM_PLAN failed: ";
      out.causeLeftOut = true;
    }
    return a.ok;
  };
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const Delivered& m = messages[i];
    if (!m.envelope) continue;  // null: nothing to acknowledge or read
    const Object& env = *m.envelope;
    if (std::string id = text(&env, "message_id"); !blank(id) && writes.attempt(i).wentOut) {
      out.sent.push_back("ACK " + id);
    }
    const std::string type = text(&env, "type");
    const Object* payload = payloadOf(env);
    if (type == "ERROR") {
      // The service may quote the token back; it never leaves the client.
      setFailure(out, halvo::redactSecret(errorText(payload), kToken));
      return out;
    }
    if (stop) {
      if (type == "ACK") {
        out.result = "ok";
        return out;
      }
      if (type == "TASK_STATUS_UPDATE" && aboutTask(payload)) {
        std::string s = statusOf(payload);
        report(s, payload);
        if (halvo::isTerminalStatus(s)) {
          out.result = "ok";
          return out;
        }
      }
      continue;
    }
    if (!aboutTask(payload)) continue;
    if (type == "TASK_PLAN_UPDATE") {
      out.events.push_back("plan_update " + show(Value(*payload)));
      if (state == State::Waiting && !confirm(i, planOf(payload))) return out;
      planEnvelope = env;
      state = State::PlanReceived;
    } else if (type == "TASK_STATUS_UPDATE") {
      std::string s = statusOf(payload);
      report(s, payload);
      if (state == State::Waiting && s == "confirming") {
        if (!confirm(i, planOf(nullptr))) return out;
        state = State::ConfirmedEarly;
      } else if (state == State::PlanReceived && s != "" && s != "pending" && s != "planning") {
        out.result = "ok " + show(canonical(Value(planEnvelope)));
        return out;
      }
    }
  }
  // The read ended.
  if (stop) {
    out.result = "ok";
  } else if (state == State::PlanReceived) {
    out.result = "ok " + show(canonical(Value(planEnvelope)));
  } else {
    out.result = "error " + std::string(kReadFailed);
    out.causeLeftOut = true;
  }
  return out;
}

// Whether the client's outcome is one the model allows. The read task reads
// at most two messages ahead, so it can meet the end of the connection only
// once the last two messages are being handled: writes answering those may
// fail, from any one of them on. And the end, once read, may overtake the
// last message.
bool allowed(const Outcome& got, const std::vector<Delivered>& delivered, bool endedByClose, bool stop) {
  for (bool overtaken : {false, true}) {
    if (overtaken && delivered.empty()) continue;
    std::vector<Delivered> messages(delivered.begin(), delivered.end() - (overtaken ? 1 : 0));
    Writes all;
    if (got == model(messages, stop, all)) return true;
    if (!endedByClose) continue;
    for (int from = 0; from < static_cast<int>(all.messageOf.size()); ++from) {
      if (all.messageOf[static_cast<std::size_t>(from)] + 2 < delivered.size()) continue;
      for (bool wentOut : {false, true}) {
        Writes failing;
        failing.deadFrom = from;
        failing.firstDeadWentOut = wentOut;
        if (got == model(messages, stop, failing)) return true;
      }
    }
  }
  return false;
}

// ------------------------------------------------------------ the client

bool validUTF8(std::string_view s) {
  while (!s.empty()) {
    halvo::DecodedRune r = halvo::decodeRune(s);
    if (!r.valid) return false;
    s.remove_prefix(r.width);
  }
  return true;
}

Outcome observe(const std::vector<std::string>& lines, bool stop) {
  halvo::fuzz::LoopbackServer& server = halvo::fuzz::LoopbackServer::instance();
  halvo::fuzz::WebSocketScript script;
  for (const std::string& line : lines) script.frames += halvo::fuzz::serverFrame(validUTF8(line) ? 1 : 2, line);
  auto seen = halvo::fuzz::serveWebSocket(server, std::move(script));

  Outcome out;
  halvo::ProgressFunc progress = [&out](const halvo::StreamEvent& e) {
    check(e.TaskID == kTask, "an event's task id", e.TaskID);
    if (e.Type == "plan_update") {
      out.events.push_back("plan_update " + show(Value(e.Payload)));
    } else {
      check(e.Type == "ws_status", "an event's type", e.Type);
      out.events.push_back("ws_status " + e.Status + " " + show(Value(e.Payload)));
    }
  };
  {
    const auto ctx = halvo::Context::background();
    halvo::WSClient ws("ws://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/ws/global", kToken, noProxies());
    auto err = ws.Connect(ctx);
    check(!err.has_value(), "connecting fails", err ? err->message() : "");
    const auto limit = std::chrono::seconds(10);
    halvo::MaybeError failure;
    if (stop) {
      failure = ws.StopTask(ctx, " task-1 ", limit, progress);
      if (!failure) out.result = "ok";
    } else {
      auto plan = ws.PlanTask(ctx, " task-1 ", limit, progress);
      if (plan) {
        out.result = "ok " + show(canonical(Value(*plan)));
      } else {
        failure = plan.error();
      }
    }
    if (failure) {
      const std::string& message = failure->message();
      check(!halvo::fuzz::containsSecret(message, kToken), "the token is in an error text", message);
      setFailure(out, message);
    }
  }
  server.quiesce();
  server.setHandler({});

  std::lock_guard lock(seen->mu);
  auto messages = halvo::fuzz::clientMessages(seen->afterUpgrade);
  check(messages.has_value() && !messages->empty(), "the client's frames");
  for (std::size_t i = 0; i < messages->size(); ++i) {
    auto v = halvo::json::parse((*messages)[i]);
    check(v && v->isObject(), "a client message is no object", (*messages)[i]);
    const Object& env = *v->asObject();
    const std::string type = text(&env, "type");
    const Object* payload = payloadOf(env);
    check(text(&env, "message_id").starts_with("halvo-cua-"), "a client message id", (*messages)[i]);
    check(payload != nullptr, "a client message without payload", (*messages)[i]);
    if (i == 0) {
      check(type == (stop ? "STOP_TASK" : "PLAN_TASK") && show(Value(*payload)) == R"({"task_id":"task-1"})",
            "the client's request", (*messages)[i]);
    } else if (type == "ACK") {
      check(payload->size() == 1, "an acknowledgement's payload", (*messages)[i]);
      out.sent.push_back("ACK " + text(payload, "acked_message_id"));
    } else {
      check(type == "CONFIRM_PLAN" && text(payload, "task_id") == kTask && payload->size() == 2, "a confirmation",
            (*messages)[i]);
      out.sent.push_back("CONFIRM_PLAN " + show(*payload->find("user_plan")));
    }
  }
  return out;
}

std::string describe(const Outcome& o) {
  std::string s = "result: " + o.result + (o.causeLeftOut ? "..." : "") + "\n";
  for (const auto& x : o.sent) s += "  sent " + x + "\n";
  for (const auto& x : o.events) s += "  event " + x + "\n";
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool stop = (data[0] & 1) != 0;
  std::vector<std::string> lines;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    lines.emplace_back(rest.substr(0, nl));
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }

  // What the read task delivers: the messages up to the first that does not
  // decode, which ends the read as the connection's end does.
  std::vector<Delivered> delivered;
  for (const std::string& line : lines) {
    auto v = halvo::json::parseFirst(line);
    if (!v || !(v->isNull() || v->isObject())) break;
    delivered.push_back(Delivered{v->isNull() ? std::nullopt : std::optional<Object>(*v->asObject())});
  }

  halvo::fuzz::LoopbackServer& server = halvo::fuzz::LoopbackServer::instance();
  server.quiesce();
  const halvo::fuzz::Resources before = halvo::fuzz::countResources();

  const Outcome got = observe(lines, stop);
  if (!allowed(got, delivered, delivered.size() == lines.size(), stop)) {
    Writes all;
    check(false, "the handshake differs from the model",
          "\ngot:\n" + describe(got) + "want:\n" + describe(model(delivered, stop, all)));
  }

  const halvo::fuzz::Resources after = halvo::fuzz::countResources();
  check(after == before, "an input leaves a descriptor or a thread behind",
        std::to_string(before.descriptors) + "/" + std::to_string(before.threads) + " -> " +
            std::to_string(after.descriptors) + "/" + std::to_string(after.threads));
  return 0;
}
