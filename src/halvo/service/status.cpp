#include "halvo/api_client.hpp"
#include "halvo/base/redact.hpp"
#include "halvo/config.hpp"
#include "halvo/paths.hpp"
#include "halvo/service.hpp"
#include "halvo/service/devices.hpp"

namespace halvo {

namespace {

constexpr const char* kNoToken = "no Halvo token available from env or local state";

// The account's devices for a resolved configuration; the failure is the
// resolution's, the missing token's or the listing's.
[[nodiscard]] Result<std::vector<Device>> accountDevices(const Context& ctx, const ResolvedConfig& cfg,
                                                         const MaybeError& resolveErr, Duration httpTimeout) {
  // Tested before the token, so a failed resolution is reported as itself and not as a missing
  // token.
  if (resolveErr) return std::unexpected(*resolveErr);
  if (!cfg.TokenAvailable) return std::unexpected(Error(kNoToken));
  APIClient client = NewAPIClient(cfg.APIBaseURL, cfg.Token, httpTimeout);
  return client.ListDevices(ctx);
}

}  // namespace

StatusOutput Service::Status(const Context& ctx) const {
  auto [cfg, err] = configuration();
  StatusOutput out;
  out.AppRunning = isAppRunning(*this, cfg);
  out.AppExists = pathExists(rt, cfg.AppPath);
  out.App = cfg.App;
  out.AppPath = cfg.AppPath;
  out.StateFile = cfg.StateFile;
  out.StateSource = cfg.StateSource;
  out.SelectedAppConfig = cfg.SelectedAppConfig;
  // Shown without the secrets they may carry; requests use them unchanged.
  out.APIBaseURL = redactURLSecrets(cfg.APIBaseURL);
  out.WSURL = redactURLSecrets(cfg.WSURL);
  out.TokenAvailable = cfg.TokenAvailable;
  out.CurrentDeviceID = cfg.CurrentDeviceID;
  out.PreferredDeviceID = cfg.PreferredDeviceID;
  auto devices = accountDevices(ctx, cfg, err, opts.HTTPTimeout);
  if (!devices) {
    out.Error = devices.error().message();
    return out;
  }
  out.OnlineDevices = onlineDeviceSummaries(*devices);
  out.OK = true;
  return out;
}

DevicesOutput Service::Devices(const Context& ctx) const {
  DevicesOutput out;
  auto [cfg, err] = configuration();
  auto devices = accountDevices(ctx, cfg, err, opts.HTTPTimeout);
  if (!devices) {
    out.Error = devices.error().message();
    return out;
  }
  out.Devices = deviceSummaries(*devices);
  out.OK = true;
  return out;
}

}  // namespace halvo
