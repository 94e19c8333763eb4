/*
 * Builds outcome values and turns an answered one into the text to send. A reply arrives as
 * finished text, while an error stays in parts until takeMessage serializes it.
 */
#include "halvo/mcp/outcome.hpp"

#include <utility>

#include "halvo/mcp/rpc_text.hpp"

namespace halvo::mcp {

Outcome Outcome::replied(RequestId id, std::string message) {
  Outcome o;
  o.kind = Kind::Reply;
  o.id = std::move(id);
  o.reply = std::move(message);
  return o;
}

Outcome Outcome::failed(RequestId id, int code, std::string message, std::string data) {
  Outcome o;
  o.kind = Kind::Error;
  o.id = std::move(id);
  o.error = RpcError{code, std::move(message), std::move(data)};
  return o;
}

Outcome Outcome::running() {
  Outcome o;
  o.kind = Kind::Running;
  return o;
}

std::string takeMessage(Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::Reply:
      // Leaves outcome.reply moved-from, so a reply can be taken once; the error branch below only
      // reads its parts.
      return std::move(outcome.reply);
    case Outcome::Kind::Error:
      return errorText(outcome.id, outcome.error.code, outcome.error.message, outcome.error.data);
    case Outcome::Kind::Accepted:
    case Outcome::Kind::Running:
      break;
  }
  return {};
}

}  // namespace halvo::mcp
