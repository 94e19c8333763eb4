#include "halvo/signal_watch.hpp"

#include <csignal>
#include <memory>
#include <new>

#include <pthread.h>

namespace halvo {

namespace {

// True when the program was started with `sig` ignored.
bool startedIgnoring(int sig) {
  struct sigaction now {};
  return sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
}

// SIGHUP is a closed terminal or SSH session: it ends the program as SIGTERM
// does. A program started with it ignored (nohup) was asked to outlive the
// terminal; a blocked signal is queued even when ignored, so it is neither
// blocked nor waited for then, and stays ignored.
sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (!startedIgnoring(SIGHUP)) sigaddset(&set, SIGHUP);
  return set;
}

struct Watch {
  std::function<void()> onSignal;
  sigset_t signals;
};

void* watchLoop(void* arg) {
  std::unique_ptr<Watch> watch(static_cast<Watch*>(arg));
  for (;;) {
    int sig = 0;
    if (sigwait(&watch->signals, &sig) != 0) continue;
    // Nothing may end the process from here: a failing callback loses this
    // signal, the next one is delivered again.
    try {
      watch->onSignal();
    } catch (...) {
    }
  }
  return nullptr;
}

}  // namespace

bool startSignalWatch(std::function<void()> onSignal, std::size_t stackSize) {
  const sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto* arg = new (std::nothrow) Watch{std::move(onSignal), set};
  bool started = false;
  pthread_attr_t attr;
  if (arg != nullptr && pthread_attr_init(&attr) == 0) {
    pthread_t thread;
    started = pthread_attr_setstacksize(&attr, stackSize) == 0 &&
              pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
              pthread_create(&thread, &attr, watchLoop, arg) == 0;
    pthread_attr_destroy(&attr);
  }
  if (!started) {
    delete arg;
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  return started;
}

}  // namespace halvo
