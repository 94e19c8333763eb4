#pragma once
// The WebSocket under the task channel: the opening handshake over a
// dialled connection, a read task that decodes each message as its pieces
// arrive, writes, and the wait for the first of several events. Everything
// runs on the connection's own io_context, driven by the caller's thread, so
// nothing here takes a lock around the stream and no thread outlives a call.
// Boost.Beast stays inside ws_stream.cpp.

#include <memory>
#include <optional>
#include <string>

#include "halvo/base/context.hpp"
#include "halvo/base/error.hpp"
#include "halvo/jsonio.hpp"
#include "halvo/net/limits.hpp"
#include "halvo/net/url.hpp"

namespace halvo::net {

class WSStream {
 public:
  // What the wait for the next event gives.
  struct Event {
    enum class Kind { ContextDone, Timer, ReadFailure, Message };
    Kind kind;
    Error error;                           // ContextDone: the context's error; ReadFailure: the failure
    std::optional<json::Object> envelope;  // Message: nullopt for a message whose JSON value was null
  };

  ~WSStream();
  WSStream(const WSStream&) = delete;
  WSStream& operator=(const WSStream&) = delete;

  // Dials target (through proxy when given) and upgrades, bounded by ctx and
  // by `limit`. The request carries the Authorization value when it is not
  // empty, and offers no subprotocol and no extension; an answer that
  // chooses either is a bad handshake. A timeout of the limit reads
  // `limitText`, one of ctx's deadline "context deadline exceeded".
  [[nodiscard]] static Result<std::unique_ptr<WSStream>> open(const Context& ctx, const URLParts& target,
                                                              const std::optional<URLParts>& proxy,
                                                              const std::string& authorization, Clock::time_point limit,
                                                              bool limitIsCtx, const std::string& limitText);

  // Writes one text message, bounded by the context given to open and by the
  // bounds set with bound().
  [[nodiscard]] MaybeError writeText(std::string text);
  // The writes of a handshake end with its wait, at `until` or with ctx: a
  // peer that stops taking them cannot keep the handshake past its limit.
  void bound(const Context& ctx, Clock::time_point until);
  void unbound();

  // Starts the read task, once. It reads a message only while next() waits
  // for one, so a failure it meets never stands in the way of a write the
  // waiting side makes in between; a close frame or a frame the client
  // refuses ends it at once, without waiting for the peer to close. It gives
  // up when readCtx ends.
  void startReading(const Context& readCtx);
  // Waits for the first of: the end of ctx, the time `until`, a message, a
  // read failure (a message already read comes before a failure).
  [[nodiscard]] Event next(const Context& ctx, std::optional<Clock::time_point> until);

  // Closes the network connection at once, without a closing handshake, and
  // lets whatever was pending end.
  void close();

  struct Impl;

 private:
  explicit WSStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::net
