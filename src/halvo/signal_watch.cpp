#include "halvo/signal_watch.hpp"

#include <csignal>
#include <memory>
#include <new>

#include <pthread.h>

namespace halvo {

namespace {

sigset_t watchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

void* watchLoop(void* arg) {
  std::unique_ptr<std::function<void()>> onSignal(static_cast<std::function<void()>*>(arg));
  const sigset_t set = watchedSignals();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    // Nothing may end the process from here: a failing callback loses this
    // signal, the next one is delivered again.
    try {
      (*onSignal)();
    } catch (...) {
    }
  }
  return nullptr;
}

}  // namespace

bool startSignalWatch(std::function<void()> onSignal, std::size_t stackSize) {
  const sigset_t set = watchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);

  auto* arg = new (std::nothrow) std::function<void()>(std::move(onSignal));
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
