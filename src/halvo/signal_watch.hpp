#pragma once
// The interrupt, terminate and hang-up signals as a callback, for the entry
// point.

#include <cstddef>
#include <functional>

namespace halvo {

// The watcher's stack: it only waits and calls onSignal, and a thread with
// the default stack (often 8 MB) cannot even start under a tight address
// space limit.
inline constexpr std::size_t kSignalWatchStackSize = 64 * 1024;

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, so every thread it
// starts later inherits the mask, and starts a thread that calls onSignal
// each time one of them arrives; a signal then never ends the process by
// itself. SIGHUP is left alone when the process started with it ignored (as
// under nohup). Call it before any other thread exists. When the watcher
// cannot start, the signals are unblocked again and false is returned: the
// program still runs, and the signals end it the default way.
bool startSignalWatch(std::function<void()> onSignal, std::size_t stackSize = kSignalWatchStackSize);

}  // namespace halvo
