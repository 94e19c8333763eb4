#include "halvo/config.hpp"

#include <optional>
#include <vector>

#include "halvo/base/redact.hpp"
#include "halvo/base/text.hpp"
#include "halvo/paths.hpp"
#include "halvo/state.hpp"

namespace halvo {

namespace {

// The environment's overrides, each only when set and not blank.
void applyEnvironment(ResolvedConfig& cfg, const LookupEnvFunc& lookupEnv) {
  if (auto token = lookupNonEmptyEnv(lookupEnv, "HALVO_TOKEN")) {
    cfg.Token = *token;
    registerSecret(stripBearerToken(cfg.Token));
  }
  // A value of slashes only leaves an empty base URL, so requests fail
  // visibly instead of quietly going to the built-in host.
  if (auto api = lookupNonEmptyEnv(lookupEnv, "HALVO_API_HOST")) {
    cfg.APIBaseURL = std::string(stripTrailingSlashes(*api));
  }
  if (auto ws = lookupNonEmptyEnv(lookupEnv, "HALVO_WS_URL")) cfg.WSURL = *ws;
  if (auto device = lookupNonEmptyEnv(lookupEnv, "HALVO_DEVICE_ID")) cfg.PreferredDeviceID = *device;
}

}  // namespace

std::pair<ResolvedConfig, MaybeError> resolveConfig(const Runtime& rt) {
  ResolvedConfig cfg = defaultResolvedConfig();
  Result<std::vector<stateCandidate>> candidates = stateCandidates(rt);
  if (!candidates) return {std::move(cfg), candidates.error()};

  // The first file that loads is the fallback; the first with a token of its
  // own wins, and later files are not read at all.
  std::optional<ResolvedConfig> chosen;
  for (const stateCandidate& candidate : *candidates) {
    Result<ResolvedConfig> loaded = loadConfigFromState(rt, candidate);
    if (!loaded) continue;  // missing, unreadable or unparseable: try the next
    const bool hasToken = loaded->TokenAvailable;
    if (!chosen || hasToken) chosen = std::move(*loaded);
    if (hasToken) break;
  }
  if (chosen) cfg = mergeResolvedConfig(cfg, *chosen);
  // Whatever the service echoes back, the token never reaches the output: the
  // writers mask every registered secret. The state file's token stays a
  // secret even when HALVO_TOKEN overrides it.
  registerSecret(stripBearerToken(cfg.Token));

  applyEnvironment(cfg, rt.LookupEnv);
  cfg.TokenAvailable = !trimView(cfg.Token).empty();
  if (cfg.PreferredDeviceID.empty()) cfg.PreferredDeviceID = cfg.CurrentDeviceID;
  return {std::move(cfg), std::nullopt};
}

}  // namespace halvo
