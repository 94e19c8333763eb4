#pragma once
// The two eras of the protocol, and the answers that need no service: a
// request whose _meta names a protocol version is served statelessly at that
// revision; `initialize` starts a legacy session (2025-11-25 and older) whose
// state (initialized, log level, whether the client can ask its user) belongs
// to the origin it came from. Tools see neither era.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "halvo/mcp/message.hpp"
#include "halvo/mcp/outcome.hpp"
#include "halvo/mcp/rpc_text.hpp"
#include "halvo/types.hpp"

namespace halvo::mcp {

// The revision served statelessly, per request.
inline constexpr std::string_view kModernVersion = "2026-07-28";
// The revisions an `initialize` may choose, the latest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};
inline constexpr std::string_view kTasksExtension = "io.modelcontextprotocol/tasks";

inline constexpr int kLoggingOff = 99;

// The legacy session of one origin. Written by its requests, read by the
// calls it started (a log level set later counts for the events after it).
struct PeerState {
  explicit PeerState(bool sessionless) : sessionless(sessionless) {}
  const bool sessionless;  // an origin per request: there is no session to initialize
  std::atomic<bool> initialized{false};
  std::atomic<int> level{kLoggingOff};
  std::atomic<bool> elicits{false};  // the client can ask its user
};

// How one request is served: at the stateless revision or in its origin's
// legacy session, what it asked to be logged, and whether it can take a task.
struct Era {
  bool modern = false;
  int logLevel = kLoggingOff;  // modern only; the legacy level is the peer's
  bool tasks = false;
  bool elicitation = false;               // the request's client can ask its user with a form
  std::shared_ptr<const PeerState> peer;  // legacy only

  // Whether an event is logged to the client (notifications/message).
  bool logs(const StreamEvent& event) const;
};

// The era of a request, or the error its modern _meta earned.
std::variant<Era, Outcome> readEra(const Message& m, std::shared_ptr<const PeerState> peer);

// The answer of a request: its result's members in an object, with the
// modern revision's resultType and the server's identity.
std::string answerText(const RequestId& id, const Era& era, const WriteValue& members,
                       std::string_view resultType = "complete");
Outcome answer(const RequestId& id, const Era& era, const WriteValue& members);

// The requests that need no service.
Outcome initialize(const Message& m, PeerState& peer);
Outcome discover(const Message& m, const Era& era);
Outcome listTools(const Message& m, const Era& era);
Outcome setLevel(const Message& m, PeerState& peer);

}  // namespace halvo::mcp
