/*
 * Supplies the built-in configuration and lays one configuration over another. The defaults join
 * the host fixed at build time to a scheme and, for the task channel, a path. A merge returns a
 * new value and changes neither input, so merges can be chained, with the later one winning.
 */
#include "halvo/resolved_config.hpp"

#include <string_view>

#include "halvo/base/text.hpp"
#include "halvo/paths.hpp"

#ifndef HALVO_DEFAULT_API_HOST
// Names under .invalid are reserved and never resolve, so a build that sets no host reaches no
// real server.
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

// Empty means not given, so an override cannot clear a field.
void replaceIfSet(std::string& field, const std::string& value) {
  if (!value.empty()) field = value;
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

// Fields are merged independently: overriding App alone keeps the base's AppPath, so a caller
// switching apps has to give both.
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
  // The flag in overrides is ignored. A token of spaces replaces the base's token, since it is not
  // empty, and then gives false.
  out.TokenAvailable = !trimView(out.Token).empty();
  return out;
}

}  // namespace halvo
