#pragma once
// Runs a program as runProgram does and sends it a signal while it runs, to
// measure how it reacts: Ctrl+C during a stalled network step, for example.

#include <chrono>
#include <csignal>
#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "support/emulator_process.hpp"

namespace halvo::testing {

struct SignalledRun {
  ProgramResult result;
  bool signalSent = false;                      // false: the program ended before `after`
  std::chrono::milliseconds exitAfterSignal{};  // from the signal to the program's end
};

// Runs argv[0] without a shell (stdin from /dev/null, `env` entries replace
// inherited ones), sends `sig` once `after` has passed since the start and
// `ready` (when given; asked every 20 ms) says the program has reached the
// step the signal is meant for, and kills the program when `timeout` passes
// in all. On a busy machine a program may take longer than `after` to get
// there; `ready` keeps the signal from landing in an earlier step.
std::expected<SignalledRun, std::string> runProgramWithSignal(const std::vector<std::string>& argv,
                                                              const std::vector<std::string>& env,
                                                              std::chrono::milliseconds after, int sig = SIGINT,
                                                              std::chrono::milliseconds timeout = 60s,
                                                              const std::function<bool()>& ready = {});

}  // namespace halvo::testing
