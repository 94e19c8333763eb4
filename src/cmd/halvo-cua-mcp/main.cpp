// Entry point of the MCP server: over stdio without arguments, over HTTP with
// --listen. The interrupt, terminate and hang-up signals cancel the root
// context (and with it every running call) and never end the process by
// themselves; the server then waits for its calls to end and exits 0.

#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <unistd.h>

#include "halvo/base/context.hpp"
#include "halvo/mcp/http_edge.hpp"
#include "halvo/mcp/stdio_server.hpp"
#include "halvo/net/http_client.hpp"
#include "halvo/output.hpp"
#include "halvo/signal_watch.hpp"

namespace {

// The connections to the service all calls share, in use or idle.
constexpr std::size_t kServiceConnections = 32;

}  // namespace

int main(int argc, char** argv) {
  // A client that went away must not kill us: failed writes are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  halvo::FdOutput out(STDOUT_FILENO);
  // Lives until the process ends: the signal watcher holds on to it.
  std::optional<std::pair<halvo::Context, halvo::CancelHandle>> root;
  int code = 1;
  try {
    const std::vector<std::string> args(argv + 1, argv + argc);
    std::optional<halvo::mcp::HttpOptions> http;
    if (!args.empty()) {
      halvo::Result<halvo::mcp::HttpOptions> read = halvo::mcp::readHttpFlags(args);
      if (!read) {
        halvo::json::Writer w(halvo::json::Writer::Style::Compact);
        w.beginObject();
        w.key("ok");
        w.boolean(false);
        w.key("error");
        w.string(read.error().message());
        w.endObject();
        w.lineEnd();
        out.write(w.take());
        std::_Exit(1);
      }
      http = std::move(*read);
    }
    // Calls run on threads of their own, and each that follows a task reads
    // its history again and again: between them they keep a few connections
    // to the service rather than one each.
    halvo::net::shareConnections(kServiceConnections);
    root.emplace(halvo::withCancel(halvo::Context::background()));
    // Before any other thread exists (each call runs on one, Asio's resolver
    // starts more), so that only the watcher receives the two signals.
    // A signal ends the server even when it cannot read its input or finish
    // a write, as when the client stopped reading its output: the server's
    // own shutdown gets its grace, then the process ends.
    halvo::startSignalWatch([&cancel = root->second] {
      cancel.cancel();
      std::thread([] {
        std::this_thread::sleep_for(halvo::mcp::kShutdownGrace + std::chrono::seconds(1));
        std::_Exit(0);
      }).detach();
    });
    code = http ? halvo::mcp::serveHttp(root->first, out, std::move(*http))
                : halvo::mcp::serve(root->first, STDIN_FILENO, out);
  } catch (...) {
    // Nothing may reach standard error, and standard output carries only
    // protocol messages: the exit status is all that is left to tell.
    code = 1;
  }
  // Leave without running static destructors while the watcher may still hold
  // a reference to the context.
  std::_Exit(code);
}
