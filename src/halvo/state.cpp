#include "halvo/state.hpp"

#include <tuple>

#include "halvo/base/text.hpp"
#include "halvo/decode.hpp"
#include "halvo/jsonio.hpp"
#include "halvo/paths.hpp"

namespace halvo {

namespace {

// ------------------------------------------------------------ decoding
//
// The file is decoded by the field tables below as the reader walks it: each
// record applies its object's members in document order to the fields their
// keys name, so a key given twice is simply applied twice and a record given
// twice merges. A null empties its field at that point of the document.
// Unknown keys, and whatever sits under them, are skipped unread.

using decode::Field;
using decode::Slot;

Error typeError(std::string_view path, std::string_view want, std::string_view got) {
  return Error("cannot read \"" + std::string(path.empty() ? "(document)" : path) + "\": expected " +
               std::string(want) + ", got " + std::string(got));
}

constexpr decode::Options kStateOptions{decode::Nulls::Empty, typeError};

constexpr Field<LocalDevice> kDeviceFields[] = {
    {"id", [](LocalDevice& d) { return Slot::text(d.ID); }},
    {"name", [](LocalDevice& d) { return Slot::text(d.Name); }},
};

constexpr Field<FrontendConfig> kFrontendFields[] = {
    {"vite_task_websocket_url", [](FrontendConfig& f) { return Slot::text(f.ViteTaskWebSocketURL); }},
};

constexpr Field<BackendConfig> kBackendFields[] = {
    {"base_api_bridge_url", [](BackendConfig& b) { return Slot::text(b.BaseAPIBridgeURL); }},
};

constexpr Field<AppConfig> kAppConfigFields[] = {
    {"frontend", [](AppConfig& c) { return Slot::record<kFrontendFields>(c.Frontend); }},
    {"backend", [](AppConfig& c) { return Slot::record<kBackendFields>(c.Backend); }},
};

// A repeated "app_config" merges into the one before it.
constexpr Field<SettingData> kSettingsFields[] = {
    {"app_config", [](SettingData& s) { return Slot::optionalRecord<kAppConfigFields>(s.AppConfig); }},
    {"selected_app_config", [](SettingData& s) { return Slot::text(s.SelectedAppConfig); }},
};

constexpr Field<OIDCTokenResponse> kTokenFields[] = {
    {"access_token", [](OIDCTokenResponse& t) { return Slot::text(t.AccessToken); }},
};

Slot tokenSlot(OIDCTokenResponse& entry) {
  return Slot::record<kTokenFields>(entry);
}

// A repeated "tokens" adds its names to the earlier ones; a name given again
// replaces its entry whole. Names are kept exactly as written.
constexpr Field<HalvoState> kHalvoFields[] = {
    {"local_setting_data", [](HalvoState& h) { return Slot::record<kSettingsFields>(h.LocalSettingData); }},
    {"tokens", [](HalvoState& h) { return Slot::map<tokenSlot>(h.Tokens); }},
};

constexpr Field<UserInfoFile> kUserInfoFields[] = {
    {"device", [](UserInfoFile& f) { return Slot::record<kDeviceFields>(f.Device); }},
    {"halvo", [](UserInfoFile& f) { return Slot::record<kHalvoFields>(f.Halvo); }},
};

// ------------------------------------------------------------ loading

std::string trimmedToken(const TokenMap& tokens, const std::string& name) {
  auto it = tokens.find(name);
  return it == tokens.end() ? std::string() : trimSpace(it->second.AccessToken);
}

// The configuration name in use and its token. A selected name without a
// token of its own stays reported while the token comes from the first name
// (by bytes) that has one.
std::pair<std::string, std::string> chooseToken(const HalvoState& halvo) {
  std::string selected = trimSpace(halvo.LocalSettingData.SelectedAppConfig);
  if (selected.empty()) selected = firstTokenEnv(halvo.Tokens);
  std::string token = selected.empty() ? std::string() : trimmedToken(halvo.Tokens, selected);
  if (token.empty()) {
    for (const std::string& name : sortedTokenKeys(halvo.Tokens)) {
      token = trimmedToken(halvo.Tokens, name);
      if (!token.empty()) break;
    }
  }
  return {std::move(selected), std::move(token)};
}

}  // namespace

Result<UserInfoFile> parseUserInfoFile(std::string_view text) {
  UserInfoFile file;
  if (MaybeError err = decode::decodeText(text, Slot::record<kUserInfoFields>(file), kStateOptions)) {
    return std::unexpected(std::move(*err));
  }
  return file;
}

std::string firstTokenEnv(const TokenMap& tokens) {
  for (const auto& [name, entry] : tokens) {
    if (!trimView(entry.AccessToken).empty()) return name;
  }
  return "";
}

std::vector<std::string> sortedTokenKeys(const TokenMap& tokens) {
  // std::map compares std::string by unsigned bytes already.
  std::vector<std::string> names;
  names.reserve(tokens.size());
  for (const auto& entry : tokens) names.push_back(entry.first);
  return names;
}

Result<std::vector<stateCandidate>> stateCandidates(const Runtime& rt) {
  const std::optional<std::string> stateFile = lookupNonEmptyEnv(rt.LookupEnv, std::string(kStateFileEnv));
  const std::optional<std::string> app = lookupNonEmptyEnv(rt.LookupEnv, std::string(kAppEnv));
  const std::string goos = runtimeGOOS(rt);

  if (stateFile) {
    // Without HALVO_APP the app is named after the folder holding the file,
    // so that a file of the development build finds the development app.
    AppChoice choice;
    if (app) {
      choice = appFromChoice(*app);
    } else {
      choice.name = appFromStateFile(*stateFile);
      choice.path = bundlePath(choice.name);
    }
    return std::vector<stateCandidate>{
        {std::move(choice.name), std::move(choice.path), *stateFile, "env:" + std::string(kStateFileEnv)}};
  }

  Result<std::string> home = rt.UserHomeDir();
  if (!home) return std::unexpected(wrap("resolve home directory failed: ", home.error()));

  std::vector<std::string> choices;
  if (app) {
    choices.push_back(*app);
  } else {
    choices = {std::string(kDefaultAppName), std::string(kDevAppName)};
  }
  std::vector<stateCandidate> out;
  for (const std::string& c : choices) {
    AppChoice choice = appFromChoice(c);
    std::string file = defaultStateFilePath(goos, *home, choice.name, rt.LookupEnv);
    std::string source = "local:" + choice.name;
    out.push_back({std::move(choice.name), std::move(choice.path), std::move(file), std::move(source)});
  }
  return out;
}

Result<ResolvedConfig> loadConfigFromState(const Runtime& rt, const stateCandidate& candidate) {
  Result<std::string> text = rt.ReadFile(candidate.StateFile);
  if (!text) return std::unexpected(text.error());
  Result<UserInfoFile> file = parseUserInfoFile(*text);
  if (!file) return std::unexpected(wrap("parse state file " + candidate.StateFile + " failed: ", file.error()));

  ResolvedConfig cfg;
  cfg.App = candidate.App;
  cfg.AppPath = candidate.AppPath;
  cfg.StateFile = candidate.StateFile;
  cfg.StateSource = candidate.Source;
  std::tie(cfg.SelectedAppConfig, cfg.Token) = chooseToken(file->Halvo);
  cfg.TokenAvailable = !cfg.Token.empty();

  // The endpoints do not depend on the selected configuration. An API URL of
  // slashes only ends up empty here, and resolution keeps the default then.
  cfg.APIBaseURL = defaultAPIBaseURL();
  cfg.WSURL = defaultWSURL();
  if (const std::optional<AppConfig>& app = file->Halvo.LocalSettingData.AppConfig) {
    std::string api = trimSpace(app->Backend.BaseAPIBridgeURL);
    if (!api.empty()) cfg.APIBaseURL = std::string(stripTrailingSlashes(api));
    std::string ws = trimSpace(app->Frontend.ViteTaskWebSocketURL);
    if (!ws.empty()) cfg.WSURL = std::move(ws);
  }

  cfg.CurrentDeviceID = trimSpace(file->Device.ID);
  cfg.PreferredDeviceID = cfg.CurrentDeviceID;
  return cfg;
}

}  // namespace halvo
