#include "halvo/config.hpp"

#include <optional>
#include <string_view>
#include <vector>

#include "halvo/base/text.hpp"
#include "halvo/paths.hpp"
#include "halvo/runtime.hpp"
#include "halvo/state.hpp"

#ifndef HALVO_DEFAULT_API_HOST
#define HALVO_DEFAULT_API_HOST "api.halvo.invalid"
#endif

namespace halvo {

namespace {

constexpr std::string_view kDefaultAPIHost = HALVO_DEFAULT_API_HOST;

// The host is glued between a scheme and a path, so anything but a bare host
// (with an optional port) would give broken endpoints: refuse it at build time.
constexpr bool isBareHost(std::string_view host) {
  if (host.empty()) return false;
  for (char c : host) {
    if (c == '/' || c == ' ' || c == '\t' || c == '?' || c == '#' || c == '@') return false;
  }
  return true;
}
static_assert(isBareHost(kDefaultAPIHost),
              "HALVO_DEFAULT_API_HOST must be a bare host name with an optional port, e.g. api.example.com");

void replaceIfSet(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
}

// The environment's overrides, each only when set and not blank.
void applyEnvironment(ResolvedConfig& cfg, const LookupEnvFunc& lookupEnv) {
  if (auto token = lookupNonEmptyEnv(lookupEnv, "HALVO_TOKEN")) cfg.Token = *token;
  // A value of slashes only leaves an empty base URL, so requests fail
  // visibly instead of quietly going to the built-in host.
  if (auto api = lookupNonEmptyEnv(lookupEnv, "HALVO_API_HOST")) {
    cfg.APIBaseURL = std::string(stripTrailingSlashes(*api));
  }
  if (auto ws = lookupNonEmptyEnv(lookupEnv, "HALVO_WS_URL")) cfg.WSURL = *ws;
  if (auto device = lookupNonEmptyEnv(lookupEnv, "HALVO_DEVICE_ID")) cfg.PreferredDeviceID = *device;
}

}  // namespace

std::string defaultAPIBaseURL() {
  return "https://" + std::string(kDefaultAPIHost);
}

std::string defaultWSURL() {
  return "wss://" + std::string(kDefaultAPIHost) + "/api/v1/ws/global";
}

ResolvedConfig defaultResolvedConfig() {
  ResolvedConfig cfg;
  cfg.App = kDefaultAppName;
  cfg.AppPath = bundlePath(kDefaultAppName);
  cfg.APIBaseURL = defaultAPIBaseURL();
  cfg.WSURL = defaultWSURL();
  return cfg;
}

ResolvedConfig mergeResolvedConfig(const ResolvedConfig& base, const ResolvedConfig& overrides) {
  ResolvedConfig out = base;
  replaceIfSet(out.App, overrides.App);
  replaceIfSet(out.AppPath, overrides.AppPath);
  replaceIfSet(out.StateFile, overrides.StateFile);
  replaceIfSet(out.StateSource, overrides.StateSource);
  replaceIfSet(out.SelectedAppConfig, overrides.SelectedAppConfig);
  replaceIfSet(out.APIBaseURL, overrides.APIBaseURL);
  replaceIfSet(out.WSURL, overrides.WSURL);
  replaceIfSet(out.Token, overrides.Token);
  replaceIfSet(out.CurrentDeviceID, overrides.CurrentDeviceID);
  replaceIfSet(out.PreferredDeviceID, overrides.PreferredDeviceID);
  out.TokenAvailable = !trimView(out.Token).empty();
  return out;
}

std::pair<ResolvedConfig, MaybeError> Service::resolveConfig() const {
  ResolvedConfig cfg = defaultResolvedConfig();
  Result<std::vector<stateCandidate>> candidates = stateCandidates();
  if (!candidates) return {std::move(cfg), candidates.error()};

  // The first file that loads is the fallback; the first with a token of its
  // own wins, and later files are not read at all.
  std::optional<ResolvedConfig> chosen;
  for (const stateCandidate& candidate : *candidates) {
    Result<ResolvedConfig> loaded = loadConfigFromState(candidate);
    if (!loaded) continue;  // missing, unreadable or unparseable: try the next
    const bool hasToken = loaded->TokenAvailable;
    if (!chosen || hasToken) chosen = std::move(*loaded);
    if (hasToken) break;
  }
  if (chosen) cfg = mergeResolvedConfig(cfg, *chosen);

  applyEnvironment(cfg, rt.LookupEnv);
  cfg.TokenAvailable = !trimView(cfg.Token).empty();
  if (cfg.PreferredDeviceID.empty()) cfg.PreferredDeviceID = cfg.CurrentDeviceID;
  return {std::move(cfg), std::nullopt};
}

}  // namespace halvo
