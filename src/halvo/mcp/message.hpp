#pragma once
// One JSON-RPC 2.0 message line as the server reads it: a request, a
// notification or a response, or the error answer a malformed line gets.

#include <optional>
#include <string>
#include <string_view>

#include "halvo/jsonio.hpp"

namespace halvo::mcp {

// The standard JSON-RPC error codes the server answers with, and the
// protocol's own.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;
inline constexpr int kMissingRequiredClientCapability = -32021;
inline constexpr int kUnsupportedProtocolVersion = -32022;

// A request id or a progress token as the client wrote it. A number keeps its
// JSON text, so that one no double can hold (an integer past 2^53, 1e400) is
// echoed and matched exactly.
struct RequestId {
  enum class Kind { Null, String, Number };
  Kind kind = Kind::Null;
  std::string text;  // the string's value, or the number's JSON text

  static RequestId null() { return {}; }
  // The same for the same id and different for different ones: a string and
  // a number never match, and numbers match by their text.
  std::string key() const;
  // The id as JSON text, to be written as it is: the number's own text, or
  // the string escaped (never masked: the client's own id comes back to it).
  std::string json() const;
  bool operator==(const RequestId&) const = default;
};

struct Message {
  enum class Kind { Request, Notification, Response };
  Kind kind = Kind::Request;
  RequestId id;          // requests and responses
  std::string method;    // requests and notifications
  json::Value params;    // null when absent; a response's result
  bool isError = false;  // a response with an error instead of a result
  // params.requestId and params._meta.progressToken when they are a string
  // or a number, kept exactly as the id is.
  std::optional<RequestId> requestId;
  std::optional<RequestId> progressToken;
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
// string value) everywhere but in the id, the request id and the progress
// token, which keep it as the number it was.
ParsedLine parseMessage(std::string_view line);

}  // namespace halvo::mcp
