#pragma once
// One MCP session over stdio: the lifecycle (initialize, ping, tools,
// logging), each tools/call on a thread of its own with its own context, the
// cancellation of a call by its request id, and the shutdown when the input
// ends or the root context is cancelled.

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include "halvo/base/context.hpp"
#include "halvo/mcp/line_reader.hpp"
#include "halvo/output.hpp"
#include "halvo/service.hpp"

namespace halvo::mcp {

// The protocol revisions the server speaks, the latest first.
inline constexpr std::string_view kProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

// How many tool calls may run at once; one more is refused with a tool error.
inline constexpr std::size_t kMaxConcurrentCalls = 16;

// How long the shutdown waits for the cancelled calls to end. A cancelled
// call ends within milliseconds, unless it is stuck writing to a client that
// stopped reading its output: past this the server leaves without it.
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
// of them to end (at most kShutdownGrace) and returns 0. Calls still stuck
// then are left running: the caller ends the process.
int serve(const Context& ctx, int inFd, Output& out, SessionOptions options = {});

}  // namespace halvo::mcp
