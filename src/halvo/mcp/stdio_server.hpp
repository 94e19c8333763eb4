#pragma once
// The MCP server over stdio: a thin edge on the protocol core. It reads
// messages as bounded lines from one descriptor, hands each to the core as
// coming from the one stdio peer, and writes every answer and notification as
// one line through the one writer behind its bounded queue. The server ends
// when the input ends or the root context is cancelled (a signal).

#include <chrono>
#include <cstddef>

#include "halvo/base/context.hpp"
#include "halvo/mcp/core.hpp"
#include "halvo/mcp/line_reader.hpp"
#include "halvo/output.hpp"

namespace halvo::mcp {

// How long the shutdown waits for the cancelled calls to end and their last
// lines to be written. Past this the server leaves without them.
inline constexpr std::chrono::seconds kShutdownGrace{3};

struct StdioOptions {
  std::size_t maxLineBytes = kMaxLineBytes;
  CoreOptions core;
};

// Serves the client on `inFd` (messages) and `out` (answers) until the input
// ends or `ctx` is cancelled; then cancels every running call, waits for all
// of them to end and their lines to be written (at most kShutdownGrace) and
// returns 0. What is still stuck then is left running: the caller ends the
// process.
int serve(const Context& ctx, int inFd, Output& out, StdioOptions options = {});

}  // namespace halvo::mcp
