#pragma once
// The server's one way out: whole JSON-RPC lines on standard output, written
// under one lock so that the lines of concurrent calls never interleave.
// Every line is built with json::Writer in its compact style and leaves
// through an Output, like every other output of the program.

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "halvo/jsonio.hpp"
#include "halvo/mcp/message.hpp"
#include "halvo/output.hpp"

namespace halvo::mcp {

// Writes one JSON value at the writer's current position.
using WriteValue = std::function<void(json::Writer&)>;

// A response line: {"jsonrpc":"2.0","id":<id>,"result":<value>}.
std::string resultLine(const RequestId& id, const WriteValue& result);
// A response line whose result is JSON text a json::Writer made earlier (a
// constant answer built once).
std::string resultLineWithText(const RequestId& id, std::string_view resultJson);
// An error response line with the code and message.
std::string errorLine(const RequestId& id, int code, std::string_view message);
// A notification line: {"jsonrpc":"2.0","method":<method>,"params":<value>}.
std::string notificationLine(std::string_view method, const WriteValue& params);

class Channel {
 public:
  explicit Channel(Output& out) : out_(out) {}
  // Writes one line (newline included) whole.
  void send(std::string_view line);

 private:
  Output& out_;
  std::mutex mu_;
};

}  // namespace halvo::mcp
