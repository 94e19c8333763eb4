#pragma once
// The requests the server sends its peer (a legacy elicitation/create) and
// the answers that come back, delivered by origin and id whichever way they
// arrive (the stdio reader; a later POST over HTTP). A caller waits for its
// answer without polling: the answer or the end of its context wakes it.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "halvo/base/context.hpp"
#include "halvo/jsonio.hpp"
#include "halvo/mcp/message.hpp"
#include "halvo/mcp/origin.hpp"

namespace halvo::mcp {

struct HostAnswer {
  bool error = false;  // the peer answered with an error
  json::Value result;
};

class HostRequests {
 public:
  struct Slot;
  struct Ticket {
    RequestId id;  // the id to send the request with
    std::shared_ptr<Slot> slot;
  };

  // A new id for a request to the peer of `origin`, waiting for its answer.
  Ticket open(const Origin& origin);
  // The answer of the peer of `origin` to the request `id`; false when no
  // such request waits (not ours, or too late).
  bool deliver(const Origin& origin, const RequestId& id, HostAnswer answer);
  // Waits for the answer until `ctx` ends (cancelled or past its deadline);
  // then forgets the request.
  std::optional<HostAnswer> wait(const Origin& origin, const Ticket& ticket, const Context& ctx);
  // Forgets every request of the origin (its peer is gone).
  void closeOrigin(const Origin& origin);

 private:
  using Key = std::pair<std::uint64_t, std::string>;
  std::mutex mu_;
  std::map<Key, std::shared_ptr<Slot>> open_;
  std::uint64_t serial_ = 0;
};

}  // namespace halvo::mcp
