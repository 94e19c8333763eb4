#include "halvo/service.hpp"

#include "halvo/config.hpp"

namespace halvo {

Service NewService(Runtime rt, Options opts) {
  Runtime d = DefaultRuntime();
  if (!rt.LookupEnv) rt.LookupEnv = d.LookupEnv;
  if (!rt.ReadFile) rt.ReadFile = d.ReadFile;
  if (!rt.UserHomeDir) rt.UserHomeDir = d.UserHomeDir;
  if (!rt.GOOS) rt.GOOS = d.GOOS;
  if (!rt.Stat) rt.Stat = d.Stat;
  if (!rt.RunCommand) rt.RunCommand = d.RunCommand;
  if (!rt.Sleep) rt.Sleep = d.Sleep;
  // Zero means unset, so a caller cannot ask for no timeout or no pause: an HTTPTimeout of 0
  // becomes 15s, while 2s stays.
  if (opts.HTTPTimeout <= Duration::zero()) opts.HTTPTimeout = kDefaultHTTPTimeout;
  if (opts.PollInterval <= Duration::zero()) opts.PollInterval = kDefaultPollInterval;
  if (opts.AppLaunchWait <= Duration::zero()) opts.AppLaunchWait = kDefaultAppLaunchWait;
  return Service(std::move(rt), opts);
}

// NewService leaves this option raw, so options() may still show 0; code that needs the effective
// wait must read it here.
Duration Service::confirmingRetryAfter() const {
  return opts.ConfirmingRetryAfter > Duration::zero() ? opts.ConfirmingRetryAfter : kDefaultConfirmingRetryAfter;
}

Service Service::withConfigReadOnce() const {
  Service copy = *this;
  auto [cfg, err] = resolveConfig(rt);
  copy.fixedConfig = std::make_shared<const ConfigRead>(ConfigRead{std::move(cfg), std::move(err)});
  return copy;
}

ConfigRead Service::configuration() const {
  if (fixedConfig) return *fixedConfig;
  auto [cfg, err] = resolveConfig(rt);
  return ConfigRead{std::move(cfg), std::move(err)};
}

void emitProgress(const ProgressFunc& progress, const StreamEvent& event) {
  if (progress) progress(event);
}

}  // namespace halvo
