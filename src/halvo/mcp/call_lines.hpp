#pragma once
// What a tool call puts on the wire: its result's members, the progress and
// log notifications of its events, and the input request of a plan.

#include <cstdint>
#include <string>
#include <string_view>

#include "halvo/jsonio.hpp"
#include "halvo/mcp/message.hpp"
#include "halvo/mcp/tools.hpp"
#include "halvo/service.hpp"
#include "halvo/types.hpp"

namespace halvo::mcp {

// The members of a finished call's result, inside an open object: the record
// as structuredContent and as the one text block, isError exactly when the
// record's ok is false.
void writeCallResultMembers(json::Writer& w, const ToolResult& result);

// notifications/progress for the n-th event of a call, with its short text;
// the token is echoed as the client wrote it.
std::string progressNotification(const RequestId& token, std::uint64_t n, const StreamEvent& event);

// The logging level of an event: "warning" for warnings, else "info".
std::string_view eventLevel(const StreamEvent& event);

// notifications/message with the whole event, at its level, from the logger
// "halvo-cua".
std::string eventLogNotification(const StreamEvent& event);

// The input request of a plan, keyed by the plan: "inputRequests": {...}.
void writeInputRequests(json::Writer& w, const PlanToApprove& plan);

}  // namespace halvo::mcp
