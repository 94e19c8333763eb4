#pragma once
// One MCP server over stdio, in both eras of the protocol: a request whose
// _meta names a protocol version is served statelessly at that revision;
// `initialize` starts a legacy session (2025-11-25 and older) for the
// process. Each request that reaches the service runs on a thread of its own
// with its own context; a call can be cancelled by its request id; a run can
// become a durable task the client follows by its handle. The server ends
// when the input ends or the root context is cancelled.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "halvo/base/context.hpp"
#include "halvo/mcp/line_reader.hpp"
#include "halvo/output.hpp"
#include "halvo/service.hpp"

namespace halvo::mcp {

// The revision served statelessly, per request.
inline constexpr std::string_view kModernVersion = "2026-07-28";
// The revisions an `initialize` may choose, the latest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// How many requests may run at once (tool calls and task requests); one more
// tool call is refused with a tool error, one more task request with an error.
inline constexpr std::size_t kMaxConcurrentCalls = 16;

// How long the shutdown waits for the cancelled calls to end and their last
// lines to be written. Past this the server leaves without them.
inline constexpr std::chrono::seconds kShutdownGrace{3};

struct SessionOptions {
  std::size_t maxLineBytes = kMaxLineBytes;
  std::size_t maxCalls = kMaxConcurrentCalls;
  // The Service one call runs on, bound to that call's context (its sleeps
  // and the programs it starts end with the call). Default: the real host's,
  // as the command line uses it.
  std::function<Service(const Context& callCtx)> makeService;
};

// Serves the client on `inFd` (messages) and `out` (answers) until the input
// ends or `ctx` is cancelled; then cancels every running call, waits for all
// of them to end and their lines to be written (at most kShutdownGrace) and
// returns 0. What is still stuck then is left running: the caller ends the
// process.
int serve(const Context& ctx, int inFd, Output& out, SessionOptions options = {});

}  // namespace halvo::mcp
