#pragma once
// The run operation's parts: which modes exist, the planning step on the task
// channel, and which history wait a mode uses.

#include <exception>
#include <new>
#include <string>
#include <string_view>

#include "halvo/api_client.hpp"
#include "halvo/base/context.hpp"
#include "halvo/base/error.hpp"
#include "halvo/jsonio.hpp"
#include "halvo/resolved_config.hpp"
#include "halvo/service.hpp"
#include "halvo/service/history_wait.hpp"

namespace halvo {

// The default limits of a run (and of watch and stop) and of its planning.
inline constexpr Duration kDefaultOperationTimeout = std::chrono::minutes(10);
inline constexpr Duration kDefaultRunPlanTimeout = std::chrono::seconds(30);

// Trimmed and lower-cased; empty becomes "ultra", "quick" becomes "execute";
// "ultra", "execute" and "process" stay; anything else is an error.
[[nodiscard]] Result<std::string> normalizeMode(std::string_view raw);

// What the planning step left: a warning (empty when none) and the plan
// update of the full handshake (empty when none).
struct PlanOutcome {
  std::string warning;
  json::Object planUpdate;
};

// Connects the task channel and, in mode "ultra", runs the plan handshake
// within `timeout` (and the run's deadline); in every other mode sends
// PLAN_TASK only. Every failure becomes the warning: planning never ends a run.
PlanOutcome triggerPlan(const Context& ctx, const ResolvedConfig& cfg, std::string_view mode, std::string_view taskID,
                        Duration timeout, const ProgressFunc& progress);

// The history wait of a mode: with the confirm fallback for "ultra", the
// plain loop otherwise.
HistoryWaitResult waitForRunHistory(const Service& svc, const Context& ctx, APIClient& client,
                                    const ResolvedConfig& cfg, std::string_view mode, std::string_view historyID,
                                    std::string_view taskID, std::string_view deviceID, const ProgressFunc& progress);

// A limit of zero or less means the default.
inline Duration orDefault(Duration given, Duration fallback) {
  return given > Duration::zero() ? given : fallback;
}

// Ends an operation whose `body` threw: not ok, the failure as the error, and
// every field filled so far kept (a caller needs the task's ids to watch or
// stop it).
void failWithEscape(RunOutput& out, const char* error) noexcept;

// Runs `body`, which fills `out` as the operation goes. Whatever escapes it,
// a failed allocation above all (a large message from the service), ends the
// operation in `out` instead of reaching the command's last line of defence,
// which knows nothing of the task.
template <class Body>
void keepingFieldsOnEscape(RunOutput& out, Body&& body) noexcept {
  try {
    body();
  } catch (const std::bad_alloc&) {
    failWithEscape(out, "out of memory");
  } catch (const std::exception& e) {
    failWithEscape(out, e.what());
  } catch (...) {
    failWithEscape(out, "unknown exception");
  }
}

// The result of a wait that ended with an error: a timeout when the error is
// or wraps a passed deadline, else the error's own text.
void reportWaitFailure(RunOutput& out, const Error& err);
// How run and watch end after their wait: the status seen, then the wait's
// failure, success for a success status, else the task's failure.
void reportWaitOutcome(RunOutput& out, const HistoryWaitResult& wait);

}  // namespace halvo
