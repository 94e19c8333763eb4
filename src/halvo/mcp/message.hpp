#pragma once
// One JSON-RPC 2.0 message line as the server reads it: a request, a
// notification or a response, or the error answer a malformed line gets.

#include <optional>
#include <string>
#include <string_view>

#include "halvo/jsonio.hpp"

namespace halvo::mcp {

// The standard JSON-RPC error codes the server answers with.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// A request id as the client wrote it. A number keeps its JSON text, so that
// an id no double can hold (an integer past 2^53, 1e400) is echoed exactly.
struct RequestId {
  enum class Kind { Null, String, Number };
  Kind kind = Kind::Null;
  std::string text;  // the string's value, or the number's JSON text

  static RequestId null() { return {}; }
  // The same for every spelling of one id: a string and a number never
  // match, and 1, 1.0 and 1e0 are one number.
  std::string key() const;
  bool operator==(const RequestId&) const = default;
};

struct Message {
  enum class Kind { Request, Notification, Response };
  Kind kind = Kind::Request;
  RequestId id;        // requests and responses
  std::string method;  // requests and notifications
  json::Value params;  // null when absent
};

// Why a line is no message: the error answer to send and the id to send it
// with (null unless the line's id could be read).
struct Rejection {
  int code;
  std::string message;
  RequestId id;
};

struct ParsedLine {
  std::optional<Message> message;
  std::optional<Rejection> rejection;
};

// Reads one line. A number too large for a double is kept as its text (a
// string) everywhere but in the id, which keeps it as a number.
ParsedLine parseMessage(std::string_view line);

// The id of a value the client sent elsewhere (the requestId of a
// cancellation), in the form key() compares.
std::optional<RequestId> idFromValue(const json::Value& v);

}  // namespace halvo::mcp
