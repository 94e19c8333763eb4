#pragma once
// The lines a tool call puts on the wire: its answer, and the progress and
// log notifications of its events.

#include <cstdint>
#include <string>

#include "halvo/jsonio.hpp"
#include "halvo/mcp/message.hpp"
#include "halvo/mcp/tools.hpp"
#include "halvo/types.hpp"

namespace halvo::mcp {

// The answer of a finished call: the record as structuredContent and as the
// one text block, isError exactly when the record's ok is false.
std::string callResultLine(const RequestId& id, const ToolResult& result);

// notifications/progress for the n-th event of a call, with its short text.
std::string progressLine(const json::Value& token, std::uint64_t n, const StreamEvent& event);

// notifications/message with the whole event, at level info, from the
// logger "halvo-cua".
std::string eventLogLine(const StreamEvent& event);

}  // namespace halvo::mcp
