// Arbitrary bytes as the frames a task-channel server sends. A loopback
// server (a thread of this process) completes the client's upgrade, writes
// the bytes as they are, then closes its side, or keeps it open so that the
// handshake ends on its time limit. The client connects and runs PlanTask or
// StopTask for "task-1", then closes.
//
// Input: the first byte holds flags: 1 StopTask instead of PlanTask, 2 keep
// the server's side open, 4 the input begins with the server's whole answer
// to the upgrade request (up to its blank line; "{accept}" in it stands for
// the accept value of the client's key) instead of the proper 101, and the
// server's side then closes after the frames whatever flag 2 says (a partial
// answer would otherwise hold the client for its whole handshake limit). The
// rest is the frame bytes.
//
// Whatever the frames hold: the client sends only whole masked frames; its
// data messages are JSON envelopes, one line each, starting with PLAN_TASK
// or STOP_TASK for the task, then only acknowledgements of non-blank message
// ids and, in PlanTask, at most one CONFIRM_PLAN for the task. Progress
// events concern the task; a "ws_status" carries a normalised status that
// differs from the one before; only PlanTask reports plan updates. A
// PlanTask that succeeds returns a plan update for the task, after sending
// CONFIRM_PLAN and reporting the update. No error text holds the token, and
// an input leaves no descriptor and no thread behind.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/base/text.hpp"
#include "halvo/history.hpp"
#include "halvo/jsonio.hpp"
#include "halvo/ws_client.hpp"
#include "support.hpp"

namespace {

using halvo::fuzz::check;
using halvo::fuzz::kToken;
using halvo::fuzz::LoopbackServer;
using halvo::fuzz::noProxies;
using halvo::json::Value;

constexpr std::string_view kTask = "task-1";

// The client's data messages as envelopes, checked one by one.
struct Sent {
  int confirms = 0;
};

Sent checkClientMessages(const std::vector<std::string>& messages, bool stop) {
  Sent sent;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const std::string& m = messages[i];
    check(m.ends_with("\n") && m.find('\n') == m.size() - 1, "a client message is one line", m);
    auto v = halvo::json::parse(m);
    check(v.has_value() && v->isObject(), "a client message is a JSON object", m);
    const halvo::json::Object& env = *v->asObject();
    check(env.size() == 3, "an envelope has three keys", m);
    const Value* type = env.find("type");
    const Value* id = env.find("message_id");
    const Value* payload = env.find("payload");
    check(type && type->isString() && id && id->isString() && payload && payload->isObject(), "the envelope's keys", m);
    check(id->asString()->starts_with("halvo-cua-"), "the message id", m);
    const std::string& t = *type->asString();
    const halvo::json::Object& p = *payload->asObject();
    if (i == 0) {
      check(t == (stop ? "STOP_TASK" : "PLAN_TASK"), "the first message", m);
      check(p.size() == 1 && p.find("task_id") && *p.find("task_id") == Value(kTask), "the first payload", m);
    } else if (t == "ACK") {
      const Value* acked = p.find("acked_message_id");
      check(p.size() == 1 && acked && acked->isString(), "an acknowledgement's payload", m);
      const std::string& a = *acked->asString();
      check(!a.empty() && a != "<nil>" && a == halvo::trimSpace(a), "an acknowledged id", m);
    } else {
      check(!stop && t == "CONFIRM_PLAN", "a message other than ACK and CONFIRM_PLAN", m);
      check(p.size() == 2 && p.find("task_id") && *p.find("task_id") == Value(kTask) && p.find("user_plan"),
            "the confirmation's payload", m);
      ++sent.confirms;
    }
  }
  return sent;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  LoopbackServer& server = LoopbackServer::instance();
  server.quiesce();
  const halvo::fuzz::Resources before = halvo::fuzz::countResources();

  const bool stop = (data[0] & 1) != 0;
  halvo::fuzz::WebSocketScript script;
  const bool rawUpgrade = (data[0] & 4) != 0;
  script.holdOpen = (data[0] & 2) != 0 && !rawUpgrade;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (rawUpgrade) {
    std::size_t end = rest.find("\r\n\r\n");
    std::size_t cut = end == std::string_view::npos ? rest.size() : end + 4;
    script.upgradeAnswer = rest.substr(0, cut);
    if (script.upgradeAnswer.empty()) script.upgradeAnswer = "\r\n";  // no answer at all
    rest.remove_prefix(cut);
  }
  script.frames = rest;
  // Held open, the handshake ends on its limit; otherwise on the end of the
  // frames long before this one.
  const halvo::Duration limit =
      script.holdOpen ? halvo::Duration(std::chrono::milliseconds(5)) : halvo::Duration(std::chrono::seconds(10));
  auto seen = halvo::fuzz::serveWebSocket(server, std::move(script));
  std::vector<halvo::StreamEvent> events;
  halvo::ProgressFunc progress = [&events](const halvo::StreamEvent& e) { events.push_back(e); };
  bool connected = false;
  std::optional<halvo::Result<halvo::json::Object>> plan;
  halvo::MaybeError failure;
  {
    const auto ctx = halvo::Context::background();
    halvo::WSClient ws("ws://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/ws/global?x=1", kToken,
                       noProxies());
    if (auto err = ws.Connect(ctx)) {
      failure = *err;
    } else {
      connected = true;
      if (stop) {
        failure = ws.StopTask(ctx, " task-1 ", limit, progress);
      } else {
        plan = ws.PlanTask(ctx, " task-1 ", limit, progress);
        if (!*plan) failure = plan->error();
      }
    }
    check(!ws.Close().has_value(), "closing fails");
  }
  server.quiesce();
  server.setHandler({});

  if (failure)
    check(!halvo::fuzz::containsSecret(failure->message(), kToken), "the token is in an error text",
          failure->message());

  Sent sent;
  {
    std::lock_guard lock(seen->mu);
    check(seen->connections == 1, "one connection");
    if (connected) {
      auto messages = halvo::fuzz::clientMessages(seen->afterUpgrade);
      check(messages.has_value(), "the client sent something other than whole masked frames");
      check(!messages->empty(), "the client sent no request");
      sent = checkClientMessages(*messages, stop);
    }
  }
  check(sent.confirms <= 1, "CONFIRM_PLAN sent more than once");

  std::string last;
  int planUpdates = 0;
  for (const halvo::StreamEvent& e : events) {
    check(e.TaskID == kTask, "an event's task id", e.TaskID);
    if (e.Type == "ws_status") {
      check(!e.Status.empty() && halvo::normalizeStatus(e.Status) == e.Status, "a reported status", e.Status);
      check(e.Status != last, "a status reported twice in a row", e.Status);
      last = e.Status;
    } else {
      check(!stop && e.Type == "plan_update", "an event type", e.Type);
      ++planUpdates;
    }
  }
  if (plan && *plan) {
    const halvo::json::Object& envelope = **plan;
    check(halvo::fieldText(&envelope, "type") == "TASK_PLAN_UPDATE", "the plan is a plan update");
    const Value* payload = envelope.find("payload");
    check(payload && payload->isObject() && halvo::isSameTask(payload->asObject(), kTask),
          "the plan is about the task");
    check(sent.confirms == 1 && planUpdates >= 1, "a plan returned without confirming or reporting it");
  }

  const halvo::fuzz::Resources after = halvo::fuzz::countResources();
  check(after.descriptors == before.descriptors, "an input leaves a descriptor open",
        std::to_string(before.descriptors) + " -> " + std::to_string(after.descriptors));
  check(after.threads == before.threads, "an input leaves a thread running",
        std::to_string(before.threads) + " -> " + std::to_string(after.threads));
  return 0;
}
