#pragma once
// The MCP server over Streamable HTTP: a thin edge on the protocol core, as
// the stdio one is. Every POST on /mcp carries one message and gets its own
// origin (the server keeps no session: a legacy host's initialize is
// answered, and each later request is served on its own, so any process
// behind a load balancer can serve any request). The edge checks what the
// transport asks of a request (Host, Origin, bearer token, the MCP headers
// against the body, an Accept that admits an answer) before the core sees
// it, frames the core's answers as one JSON body or an event stream, as the
// client's Accept allows, and cancels a request whose connection closed
// before its answer.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvo/base/context.hpp"
#include "halvo/base/error.hpp"
#include "halvo/mcp/core.hpp"
#include "halvo/net/http_server.hpp"
#include "halvo/output.hpp"

namespace halvo::mcp {

struct HttpOptions {
  std::string host;    // as given, without brackets ("127.0.0.1", "::1", "localhost")
  std::string bindIp;  // the numeric address bound
  std::uint16_t port = 0;
  bool loopback = true;
  std::optional<std::string> token;  // the bearer every /mcp request needs
  std::vector<std::string> allowedOrigins;
  std::shared_ptr<net::ServerTls> tls;  // with --tls-cert and --tls-key: https
  // A call that has not answered by then gets an event stream (one with a
  // progress token gets one at once).
  std::chrono::milliseconds streamAfter{1000};
  net::ServerLimits limits;
  CoreOptions core;
};

// Reads the command line of `halvo-cua-mcp --listen ...` (without the program
// name): the flags, the token file's trimmed contents. The error is the
// message of the one line the program prints.
Result<HttpOptions> readHttpFlags(const std::vector<std::string>& args);

// Serves until `ctx` is cancelled (a signal): the first line on `out` is
// {"listening":"http://HOST:PORT/mcp"}, then one line per request served.
// Then stops accepting, cancels every running request (a tool call answers
// its record as an interrupted command does) and returns 0 within
// kShutdownGrace. A port that cannot be bound: one error line, 1.
int serveHttp(const Context& ctx, Output& out, HttpOptions options);

}  // namespace halvo::mcp
