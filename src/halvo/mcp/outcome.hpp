#pragma once
// What the core makes of one message, as a value the edge frames: a reply
// (the whole response), a JSON-RPC error (code, message, data), accepted (a
// notification, an answer to a request of ours), or running (a call whose
// answer comes later through its sink). Errors stay values up to the edge so
// that an HTTP edge can give them their status codes.

#include <string>
#include <string_view>

#include "halvo/mcp/message.hpp"

namespace halvo::mcp {

struct RpcError {
  int code = 0;
  std::string message;
  std::string data;  // JSON text; empty when there is none
};

struct Outcome {
  enum class Kind { Reply, Error, Accepted, Running };
  Kind kind = Kind::Accepted;
  RequestId id;       // Reply and Error
  std::string reply;  // Reply: the response message, JSON text
  RpcError error;     // Error

  static Outcome replied(RequestId id, std::string message);
  static Outcome failed(RequestId id, int code, std::string message, std::string data = {});
  static Outcome accepted() { return {}; }
  static Outcome running();
};

// The JSON-RPC message of a Reply or an Error (the reply is moved out);
// empty for the other kinds.
std::string takeMessage(Outcome& outcome);

}  // namespace halvo::mcp
