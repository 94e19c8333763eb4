// Arbitrary bytes as one line from an MCP client, through the message
// parser, and where it takes the line, through what the server reads of it
// without a service: the tool and its arguments of a call, the task handle
// of a task request, the request state of a call's next round, the verdict
// of an answer.
//
// - A line is a message or a rejection, never both or neither. JSON that
//   reads is never a parse error; text that is no JSON (leaving aside
//   numbers too large for a double) always is, with a null id. Other
//   rejections are Invalid Request, and keep the line's id when it is a
//   string or a number.
// - A message agrees with the JSON it was read from: jsonrpc "2.0", its
//   method, an id on requests and answers and none on notifications, a
//   string id as its text, a number id as text that reads as that number.
// - Every id goes back as it came: the error answer of a rejection, the
//   answer to a request (with the message's params as its result) and the
//   cancellation of its request id read again to the same id, which keys
//   the same; the progress notification of its token holds it as written.
// - An answer approves a plan only when it says accept with approve true.
// - A handle or a request state in the line never reads as the other, and
//   one that verifies (the seeds hold a few made with the key) decodes to
//   fields that encode and decode the same.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "halvo/jsonio.hpp"
#include "halvo/mcp/approval.hpp"
#include "halvo/mcp/call_lines.hpp"
#include "halvo/mcp/channel.hpp"
#include "halvo/mcp/message.hpp"
#include "halvo/mcp/task_handle.hpp"
#include "halvo/mcp/tools.hpp"
#include "support.hpp"

namespace {

using halvo::fuzz::check;
using namespace halvo::mcp;
namespace json = halvo::json;

const json::Object* objectOf(const json::Value* v) {
  return v != nullptr ? v->asObject() : nullptr;
}
const std::string* stringOf(const json::Value* v) {
  return v != nullptr ? v->asString() : nullptr;
}

// The id as it is read back from a line the server writes.
void echoes(const RequestId& id, const ParsedLine& again, const char* what) {
  check(again.message.has_value(), what, "the line written does not read");
  check(again.message->id == id && again.message->id.key() == id.key(), what, id.json());
}

void checkRejection(const Rejection& r, bool isJson) {
  if (r.code == kParseError) {
    check(!isJson, "JSON that reads is a parse error", r.message);
    check(r.message.starts_with("Parse error: "), "the parse error's text", r.message);
    check(r.id == RequestId::null(), "a parse error has an id");
  } else {
    check(r.code == kInvalidRequest, "a rejection's code", std::to_string(r.code));
    check(r.message.starts_with("Invalid Request: "), "the invalid request's text", r.message);
  }
  const std::string line = errorLine(r.id, r.code, r.message);
  check(line.find('\n') == line.size() - 1, "the error answer is one line", line);
  const ParsedLine again = parseMessage(line.substr(0, line.size() - 1));
  echoes(r.id, again, "the error answer's id");
  check(again.message->kind == Message::Kind::Response && again.message->isError, "the error answer's kind");
}

// The message against the JSON of the same line.
void checkAgainstJson(const Message& m, const json::Object& o) {
  check(stringOf(o.find("jsonrpc")) != nullptr && *stringOf(o.find("jsonrpc")) == "2.0", "jsonrpc is not 2.0");
  const json::Value* id = o.find("id");
  const std::string* method = stringOf(o.find("method"));
  switch (m.kind) {
    case Message::Kind::Request:
      check(method != nullptr && *method == m.method, "the request's method", m.method);
      check(id != nullptr && !id->isNull(), "a request without an id");
      break;
    case Message::Kind::Notification:
      check(method != nullptr && *method == m.method, "the notification's method", m.method);
      check(id == nullptr && m.id == RequestId::null(), "a notification with an id");
      return;
    case Message::Kind::Response:
      check(o.find("method") == nullptr && id != nullptr, "an answer with a method or without an id");
      check(m.isError == !o.contains("result"), "an answer's error");
      check(o.contains("result") || o.contains("error"), "an answer without result or error");
      if (const json::Value* result = o.find("result")) check(*result == m.params, "the answer's result");
      break;
  }
  if (const std::string* s = id->asString()) {
    check(m.id.kind == RequestId::Kind::String && m.id.text == *s, "a string id", m.id.json());
  } else if (const double* d = std::get_if<double>(&id->v)) {
    auto read = json::readNumber(m.id.text);
    check(m.id.kind == RequestId::Kind::Number && read && *read == *d, "a number id", m.id.json());
  } else {
    check(id->isNull() && m.id == RequestId::null(), "an id of another kind");
  }
}

// What the server reads of a request's params without a service.
void readParams(const Message& m) {
  const json::Object* params = m.params.asObject();
  if (params == nullptr) return;
  if (const std::string* name = stringOf(params->find("name"))) {
    if (const Tool* tool = findTool(*name)) {
      const json::Object* args = objectOf(params->find("arguments"));
      const ToolRequest req = toolRequest(*tool, args != nullptr ? *args : json::Object{});
      const bool fits = std::holds_alternative<std::string>(req) ||
                        (tool->name == "run_task" && std::holds_alternative<RunToolRequest>(req)) ||
                        (tool->name == "watch_task" && std::holds_alternative<halvo::WatchRequest>(req)) ||
                        (tool->name == "stop_task" && std::holds_alternative<halvo::StopRequest>(req)) ||
                        (tool->args.empty() && std::holds_alternative<std::monostate>(req));
      check(fits, "a tool's request is another tool's", tool->name);
    }
  }
  if (const std::string* task = stringOf(params->find("taskId"))) {
    if (auto h = decodeTaskHandle(*task, halvo::fuzz::kHandleKey)) {
      const auto again = decodeTaskHandle(encodeTaskHandle(*h, halvo::fuzz::kHandleKey), halvo::fuzz::kHandleKey);
      check(again && again->historyID == h->historyID && again->taskID == h->taskID, "a handle decodes otherwise");
    }
    check(!decodeApprovalState(*task, halvo::fuzz::kHandleKey) || !decodeTaskHandle(*task, halvo::fuzz::kHandleKey),
          "a text reads as a task handle and as a request state", *task);
  }
  if (const std::string* state = stringOf(params->find("requestState"))) {
    if (auto s = decodeApprovalState(*state, halvo::fuzz::kHandleKey)) {
      const auto again = decodeApprovalState(encodeApprovalState(*s, halvo::fuzz::kHandleKey), halvo::fuzz::kHandleKey);
      check(again && again->historyID == s->historyID && again->planKey == s->planKey, "a state decodes otherwise");
    }
    check(!decodeApprovalState(*state, halvo::fuzz::kHandleKey) || !decodeTaskHandle(*state, halvo::fuzz::kHandleKey),
          "a text reads as a task handle and as a request state", *state);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  const ParsedLine p = parseMessage(line);
  check(p.message.has_value() != p.rejection.has_value(), "a line is both or neither message and rejection");

  const auto plain = json::parse(line);
  const bool tooLarge = !plain && plain.error().message().find("does not fit a double") != std::string::npos;
  if (p.rejection) {
    checkRejection(*p.rejection, plain.has_value());
    if (!plain && !tooLarge) check(p.rejection->code == kParseError, "text that is no JSON is no parse error");
    if (plain && plain->isArray()) check(p.rejection->message.ends_with("batches are not supported"), "a batch");
    return 0;
  }
  check(plain || tooLarge, "text that is no JSON is a message");
  const Message& m = *p.message;
  if (plain) {
    check(plain->asObject() != nullptr, "a message that is no object");
    checkAgainstJson(m, *plain->asObject());
  }

  if (m.kind == Message::Kind::Response) {
    // Only an explicit approval approves.
    const json::Object* result = m.params.asObject();
    const json::Object* content = result != nullptr ? objectOf(result->find("content")) : nullptr;
    const json::Value* approve = content != nullptr ? content->find("approve") : nullptr;
    const bool approved = result != nullptr && stringOf(result->find("action")) != nullptr &&
                          *stringOf(result->find("action")) == "accept" && approve != nullptr &&
                          *approve == json::Value(true);
    check((verdictOf(m.params).kind == halvo::PlanVerdict::Kind::Approve) == approved, "the verdict of an answer");
  } else {
    readParams(m);
  }
  if (m.kind != Message::Kind::Notification) {
    const std::string answer = resultLine(m.id, [&](json::Writer& w) { w.value(m.params); });
    const ParsedLine again = parseMessage(answer);
    echoes(m.id, again, "the answer's id");
    check(again.message->kind == Message::Kind::Response && !again.message->isError, "the answer's kind");
    // Keys come out sorted: compare as written.
    check(json::toText(again.message->params, json::Writer::Style::Wire) ==
              json::toText(m.params, json::Writer::Style::Wire),
          "the answer's result reads otherwise", answer);
  }
  if (m.progressToken) {
    halvo::StreamEvent event;
    event.Type = "history_status";
    event.Status = "running";
    const std::string progress = progressNotification(*m.progressToken, 1, event);
    check(progress.find("{\"progressToken\":" + m.progressToken->json() + ",") != std::string::npos,
          "the progress token is not echoed as written", progress);
    check(parseMessage(progress).message.has_value(), "the progress line does not read", progress);
  }
  if (m.requestId) {
    const ParsedLine again = parseMessage(notificationLine("notifications/cancelled", [&](json::Writer& w) {
      w.beginObject();
      w.key("requestId");
      w.verbatim(m.requestId->json());
      w.endObject();
    }));
    check(again.message && again.message->requestId && *again.message->requestId == *m.requestId,
          "the request id reads otherwise", m.requestId->json());
  }
  return 0;
}
