#pragma once
// Where a message came from and where what it causes goes back: the two
// things an edge (stdio; an HTTP request or an HTTP session) hands the core
// with every message. The core keys calls by origin and id, keeps the legacy
// session's state per origin, and never touches a descriptor or a socket:
// whatever leaves goes through a Sink.

#include <cstdint>
#include <string>

#include "halvo/mcp/outcome.hpp"

namespace halvo::mcp {

struct Origin {
  enum class Kind {
    // A peer that keeps talking: the stdio client, an HTTP session. A legacy
    // peer initializes once and keeps its log level and capabilities here.
    Peer,
    // One HTTP request of a sessionless peer: legacy requests need no
    // initialize of their own (the peer has none to keep), and the origin
    // ends with its answer.
    Request,
  };
  Kind kind = Kind::Peer;
  std::uint64_t serial = 0;  // given by Core::open, unique in the process
};

// What became of something handed to a sink.
enum class Delivery {
  Sent,     // taken (queued or written)
  Dropped,  // let go, the peer not keeping up (progress only) or the request abandoned
  Gone,     // the peer is gone: the core cancels the request
};

// The way back to the peer for one request: its notifications, the requests
// of the server's own that it causes, and its final outcome. Any thread; one
// sink may be used by the call's worker and the core at once.
class Sink {
 public:
  virtual ~Sink() = default;
  // A notification of the request (progress, a log message). Never waits: a
  // peer that does not keep up loses it.
  virtual Delivery notify(std::string message) = 0;
  // A request of the server's own (elicitation/create). May wait for room.
  virtual Delivery ask(std::string message) = 0;
  // The request's reply or error, once. May wait for room.
  virtual Delivery finish(Outcome outcome) = 0;
  // The request was cancelled: what the sink still holds of it is dropped,
  // and nothing more of it is sent.
  virtual void abandon() = 0;
};

}  // namespace halvo::mcp
