// Entry point: the interrupt and terminate signals cancel the root context and
// never end the process by themselves; the running operation notices, returns
// its result, and that result is printed as usual.

#include <csignal>
#include <cstdlib>
#include <exception>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "halvo/base/context.hpp"
#include "halvo/cli.hpp"
#include "halvo/signal_watch.hpp"

int main(int argc, char** argv) {
  // A reader that went away must not kill us: failed writes are ignored.
  std::signal(SIGPIPE, SIG_IGN);
  halvo::FdOutput out(STDOUT_FILENO);
  const std::span<const char* const> rawArgs(argv + 1, static_cast<std::size_t>(argc > 0 ? argc - 1 : 0));

  // Lives until the process ends: the signal watcher holds on to it.
  std::optional<std::pair<halvo::Context, halvo::CancelHandle>> root;
  int code = 1;
  try {
    root.emplace(halvo::withCancel(halvo::Context::background()));
    // Before any other thread exists (Asio's resolver starts one), so every
    // thread inherits the blocked signals and only the watcher receives them.
    // Should the watcher fail to start, the program runs on and the signals
    // end it the default way.
    halvo::startSignalWatch([&cancel = root->second] { cancel.cancel(); });
    std::vector<std::string> args(rawArgs.begin(), rawArgs.end());
    code = halvo::RunCLI(root->first, args, out);
  } catch (const std::bad_alloc&) {
    code = halvo::writeUnexpectedFailure(out, rawArgs, "out of memory");
  } catch (const std::exception& e) {
    code = halvo::writeUnexpectedFailure(out, rawArgs, e.what());
  } catch (...) {
    code = halvo::writeUnexpectedFailure(out, rawArgs, "unknown exception");
  }
  // Leave without running static destructors while the watcher may still hold
  // a reference to the context.
  std::_Exit(code);
}
