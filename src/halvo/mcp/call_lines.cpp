/*
 * Builds the JSON a tool call sends back: the members of its result, its progress and log
 * notifications, and the input request of a plan. The notification functions return whole texts,
 * passing notificationText a lambda that writes the params object; the other two write into an
 * object the caller has open, so they add members and leave its braces alone.
 */
#include "halvo/mcp/call_lines.hpp"

#include "halvo/mcp/approval.hpp"
#include "halvo/mcp/progress_text.hpp"
#include "halvo/mcp/rpc_text.hpp"
#include "halvo/output.hpp"

namespace halvo::mcp {

void writeCallResultMembers(json::Writer& w, const ToolResult& result) {
  // The record is written twice: compactly into a writer of its own, to go out as a string inside
  // the text block, and later straight into w as JSON.
  json::Writer text(json::Writer::Style::Compact);
  result.write(text);
  w.key("content");
  w.beginArray();
  w.beginObject();
  w.key("type");
  w.string("text");
  w.key("text");
  w.string(text.text());
  w.endObject();
  w.endArray();
  w.key("structuredContent");
  result.write(w);
  w.key("isError");
  w.boolean(!result.ok());
}

std::string progressNotification(const RequestId& token, std::uint64_t n, const StreamEvent& event) {
  return notificationText("notifications/progress", [&](json::Writer& w) {
    w.beginObject();
    w.key("progressToken");
    // Verbatim, so a string token keeps its quotes and a number stays a number.
    w.verbatim(token.json());
    w.key("progress");
    w.number(static_cast<double>(n));
    w.key("message");
    w.string(progressMessage(event));
    w.endObject();
  });
}

std::string_view eventLevel(const StreamEvent& event) {
  return event.Type == "warning" ? "warning" : "info";
}

std::string eventLogNotification(const StreamEvent& event) {
  return notificationText("notifications/message", [&](json::Writer& w) {
    w.beginObject();
    w.key("level");
    w.string(eventLevel(event));
    w.key("logger");
    w.string("halvo-cua");
    w.key("data");
    toJSON(w, event);
    w.endObject();
  });
}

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

}  // namespace halvo::mcp
