#pragma once
// The service frame: the object behind the five commands, its timing options,
// the operations' request records and their progress callback. The internal
// operations each unit adds (configuration, device choice, ...) are free
// functions declared in that unit's own header.

#include <string>
#include <utility>

#include "halvo/base/context.hpp"
#include "halvo/base/duration.hpp"
#include "halvo/runtime.hpp"
#include "halvo/types.hpp"

namespace halvo {

struct Options {
  Duration HTTPTimeout{0};           // each REST request; default 15s
  Duration PollInterval{0};          // between history reads; default 3s
  Duration AppLaunchWait{0};         // waiting for a device after an app start; default 30s
  Duration ConfirmingRetryAfter{0};  // kept as given; 10s applied where read
};

inline constexpr Duration kDefaultHTTPTimeout = std::chrono::seconds(15);
inline constexpr Duration kDefaultPollInterval = std::chrono::seconds(3);
inline constexpr Duration kDefaultAppLaunchWait = std::chrono::seconds(30);
inline constexpr Duration kDefaultConfirmingRetryAfter = std::chrono::seconds(10);

struct RunRequest {
  std::string Goal;
  std::string DeviceID;
  std::string Mode;
  Duration Timeout{0};
  Duration PlanTimeout{0};
  ProgressFunc Progress;
};

struct WatchRequest {
  std::string HistoryID;
  Duration Timeout{0};
  ProgressFunc Progress;
};

struct StopRequest {
  std::string TaskID;
  std::string HistoryID;
  Duration Timeout{0};
  ProgressFunc Progress;
};

// The object behind the five commands. A plain value, never changed after
// NewService, so one Service may serve any number of operations at once.
class Service {
 public:
  StatusOutput Status(const Context& ctx) const;
  DevicesOutput Devices(const Context& ctx) const;
  RunOutput Run(const Context& ctx, RunRequest req) const;
  RunOutput Watch(const Context& ctx, WatchRequest req) const;
  RunOutput Stop(const Context& ctx, StopRequest req) const;

  const Runtime& runtime() const { return rt; }
  const Options& options() const { return opts; }
  // ConfirmingRetryAfter when positive, else 10 seconds.
  Duration confirmingRetryAfter() const;

 private:
  Service(Runtime r, Options o) : rt(std::move(r)), opts(o) {}
  friend Service NewService(Runtime rt, Options opts);

  Runtime rt;
  Options opts;
};

// Fills every absent host function with the default one and every option
// that is zero or negative with its default (ConfirmingRetryAfter is kept).
Service NewService(Runtime rt, Options opts);

// Calls progress with the event when it is present, else does nothing.
void emitProgress(const ProgressFunc& progress, const StreamEvent& event);

}  // namespace halvo
