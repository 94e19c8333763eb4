#pragma once
// The client side of the service's task channel: a WebSocket connection on
// which the program and the service exchange JSON envelopes
// {"type", "message_id", "payload"} about tasks. Every use is short: connect,
// one step (send PLAN_TASK, run a handshake, send one CONFIRM_PLAN), close.
//
// The WebSocket itself, its read task and its writes are the transport's
// (net/ws_stream.hpp), driven on the caller's thread: nothing here takes a
// lock, and no thread outlives a call.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "halvo/base/context.hpp"
#include "halvo/base/error.hpp"
#include "halvo/jsonio.hpp"
#include "halvo/net/proxy.hpp"
#include "halvo/net/ws_stream.hpp"
#include "halvo/types.hpp"

namespace halvo {

// The opening handshake's own limit, besides the caller's context.
inline constexpr Duration kWSHandshakeTimeout = std::chrono::seconds(45);
// How long PlanTask waits when given no limit.
inline constexpr Duration kDefaultPlanTimeout = std::chrono::seconds(30);

// A received envelope, or nullopt for a message whose JSON value was null.
using Envelope = std::optional<json::Object>;

class WSClient {
 public:
  // NewWSClient: the trimmed URL and the bare token.
  WSClient(std::string_view baseURL, std::string_view token, net::EnvLookup env = net::processEnv());
  ~WSClient();
  WSClient(WSClient&&) noexcept;
  WSClient& operator=(WSClient&&) noexcept;

  [[nodiscard]] MaybeError Connect(const Context& ctx);
  // Closes the network connection at once, without a closing handshake.
  // Harmless when not connected, and twice.
  MaybeError Close();
  bool connected() const;

  [[nodiscard]] MaybeError TriggerPlanTask(std::string_view taskID);
  [[nodiscard]] MaybeError ConfirmPlan(std::string_view taskID, const json::Value& userPlan);
  [[nodiscard]] MaybeError sendEnvelope(std::string_view msgType, json::Object payload);
  // Acknowledges a received envelope that carries a message id; a write
  // failure is ignored.
  void tryAck(const Envelope& envelope);

  // The plan handshake: PLAN_TASK, then CONFIRM_PLAN with the first plan
  // update's plan, until a status past planning, the limit or an error.
  [[nodiscard]] Result<json::Object> PlanTask(const Context& ctx, std::string_view taskID, Duration timeout,
                                              const ProgressFunc& progress);
  // The stop handshake: STOP_TASK, then wait up to timeout for a sign that
  // it arrived or the task ended.
  [[nodiscard]] MaybeError StopTask(const Context& ctx, std::string_view taskID, Duration timeout,
                                    const ProgressFunc& progress);

  // The read task and its two one-slot queues. readLoop starts it; next
  // waits for the first of: the end of ctx, the time `until`, a read failure,
  // a message, and takes that one.
  using Event = net::WSStream::Event;
  void readLoop(const Context& readCtx);
  [[nodiscard]] Event next(const Context& ctx, std::optional<Clock::time_point> until);
  // The writes of a handshake (acknowledgements, the confirmation) end with
  // its wait, at `until` or with ctx, besides the context given to Connect:
  // a peer that stops taking them, or a stream that holds them back while it
  // waits for the peer to close, cannot keep the handshake past its limit.
  void boundWrites(const Context& ctx, Clock::time_point until);
  void unboundWrites();

  const std::string& baseURL() const { return baseURL_; }
  const std::string& token() const { return token_; }

 private:
  // Writes one text message, bounded by the context given to Connect.
  [[nodiscard]] MaybeError writeText(std::string text);

  std::string baseURL_;
  std::string token_;  // bare, without a bearer prefix
  net::EnvLookup env_;
  std::unique_ptr<net::WSStream> stream_;  // present while connected
};

inline WSClient NewWSClient(std::string_view baseURL, std::string_view token) {
  return WSClient(baseURL, token);
}

// Whether a payload is about the task: its "task_id" read as text, or when
// that is empty or "<nil>" its "id", equals the trimmed task id.
bool isSameTask(const json::Object* payload, std::string_view taskID);

// The plan to confirm: the payload's "plan", else its "user_plan", else an
// empty list.
json::Value extractUserPlan(const json::Object* planPayload);

// The envelope as it goes on the wire: keys in ascending order, <, >, &,
// U+2028 and U+2029 escaped, one line feed after the object.
std::string encodeEnvelope(std::string_view msgType, std::string_view messageID, const json::Object& payload);

// The task-channel URL with its query rewritten: the parameters already
// there, "clientType" = "web" and "token" = token, keys in ascending order,
// encoded as a form.
[[nodiscard]] Result<std::string> taskChannelURL(std::string_view baseURL, std::string_view token);

}  // namespace halvo
