#pragma once
// The texts of JSON-RPC messages, unframed: one compact JSON object each, for
// any edge to frame (a line on stdio, a body or an event over HTTP). Every
// text is built with json::Writer in its compact style.

#include <functional>
#include <string>
#include <string_view>

#include "halvo/jsonio.hpp"
#include "halvo/mcp/message.hpp"

namespace halvo::mcp {

// Writes one JSON value at the writer's current position.
using WriteValue = std::function<void(json::Writer&)>;

// {"jsonrpc":"2.0","id":<id>,"result":<value>}
std::string resultText(const RequestId& id, const WriteValue& result);

// A result response cut where its id goes, for an answer that only the id
// changes from one request to the next: it is written once, and each answer
// costs one copy of it, the id in its place.
struct ResultFrame {
  std::string beforeId;  // {"jsonrpc":"2.0","id":
  std::string afterId;   // ,"result":<value>}
  // The same text as resultText(id, result), in a string of its exact size.
  std::string around(const RequestId& id) const;
};
ResultFrame resultFrame(const WriteValue& result);
// An error response with the code and message, and `data` (JSON text) unless empty.
std::string errorText(const RequestId& id, int code, std::string_view message, std::string_view data = {});
// {"jsonrpc":"2.0","error":{...}}: an error that belongs to no request (the
// transport's refusals before a message is read).
std::string errorTextWithoutId(int code, std::string_view message);
// {"jsonrpc":"2.0","method":<method>,"params":<value>}
std::string notificationText(std::string_view method, const WriteValue& params);
// A request of the server's own: {"jsonrpc":"2.0","id":<id>,"method":<method>,"params":<value>}
std::string requestText(const RequestId& id, std::string_view method, const WriteValue& params);

// The value `write` writes, as compact JSON text.
std::string valueText(const WriteValue& write);

}  // namespace halvo::mcp
