#include "halvo/api_client.hpp"
#include "halvo/config.hpp"
#include "halvo/runtime.hpp"
#include "halvo/service/devices.hpp"

namespace halvo {

namespace {
constexpr const char* kNoToken = "no Halvo token available from env or local state";
}

StatusOutput Service::Status(const Context& ctx) const {
  auto [cfg, err] = resolveConfig();
  StatusOutput out;
  out.AppRunning = isAppRunning(cfg);
  out.AppExists = pathExists(cfg.AppPath);
  out.App = cfg.App;
  out.AppPath = cfg.AppPath;
  out.StateFile = cfg.StateFile;
  out.StateSource = cfg.StateSource;
  out.SelectedAppConfig = cfg.SelectedAppConfig;
  out.APIBaseURL = cfg.APIBaseURL;
  out.WSURL = cfg.WSURL;
  out.TokenAvailable = cfg.TokenAvailable;
  out.CurrentDeviceID = cfg.CurrentDeviceID;
  out.PreferredDeviceID = cfg.PreferredDeviceID;
  if (err) {
    out.Error = err->message();
    return out;
  }
  if (!cfg.TokenAvailable) {
    out.Error = kNoToken;
    return out;
  }
  APIClient client = NewAPIClient(cfg.APIBaseURL, cfg.Token, opts.HTTPTimeout);
  auto devices = client.ListDevices(ctx);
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
  auto [cfg, err] = resolveConfig();
  if (err) {
    out.Error = err->message();
    return out;
  }
  if (!cfg.TokenAvailable) {
    out.Error = kNoToken;
    return out;
  }
  APIClient client = NewAPIClient(cfg.APIBaseURL, cfg.Token, opts.HTTPTimeout);
  auto devices = client.ListDevices(ctx);
  if (!devices) {
    out.Error = devices.error().message();
    return out;
  }
  out.Devices = deviceSummaries(*devices);
  out.OK = true;
  return out;
}

}  // namespace halvo
