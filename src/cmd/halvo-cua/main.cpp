// Entry point: the interrupt and terminate signals cancel the root context and
// never end the process by themselves; the running operation notices, returns
// its result, and that result is printed as usual.

#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <unistd.h>

#include "halvo/base/context.hpp"
#include "halvo/cli.hpp"

int main(int argc, char** argv) {
  // Block the two signals before any other thread exists, so every thread
  // (Asio's resolver starts one) inherits the mask and only the watcher below
  // receives them.
  sigset_t watched;
  sigemptyset(&watched);
  sigaddset(&watched, SIGINT);
  sigaddset(&watched, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &watched, nullptr);
  // A reader that went away must not kill us: failed writes are ignored.
  std::signal(SIGPIPE, SIG_IGN);

  auto [root, cancel] = halvo::withCancel(halvo::Context::background());
  std::thread([&cancel = cancel, watched] {
    for (;;) {
      int sig = 0;
      if (sigwait(&watched, &sig) == 0) cancel.cancel();
    }
  }).detach();

  std::vector<std::string> args(argv + 1, argv + argc);
  halvo::FdOutput out(STDOUT_FILENO);
  int code = halvo::RunCLI(root, args, out);
  // Leave without running static destructors while the watcher may still hold
  // a reference to the context.
  std::_Exit(code);
}
