#include "halvo/state.hpp"

#include <array>
#include <span>
#include <tuple>

#include "halvo/base/text.hpp"
#include "halvo/jsonio.hpp"
#include "halvo/paths.hpp"

namespace halvo {

namespace {

// ------------------------------------------------------------ decoding
//
// The file is read into a free-form value first (json::parse keeps every
// member in document order, duplicates included), then walked record by
// record. Each record walks its object's members in order and applies each
// one to the field its key names, so a key given twice is simply applied
// twice. Only the records' own keys are looked at: whatever sits under an
// unknown key is never visited.

Error typeError(std::string_view path, std::string_view want, const json::Value& got) {
  return Error("cannot read \"" + std::string(path) + "\": expected " + std::string(want) + ", got " +
               std::string(json::kindName(got)));
}

std::string childPath(std::string_view path, std::string_view key) {
  return path.empty() ? std::string(key) : std::string(path) + "." + std::string(key);
}

// The field a key names: the exactly spelled key first, otherwise the first
// whose lower-cased spelling matches; -1 for a key the record does not read.
int matchField(std::string_view key, std::span<const std::string_view> fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (key == fields[i]) return static_cast<int>(i);
  }
  const std::string lower = toLower(key);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (lower == toLower(fields[i])) return static_cast<int>(i);
  }
  return -1;
}

MaybeError readString(const json::Value& v, std::string& out, std::string_view path) {
  if (v.isNull()) {
    out.clear();
    return std::nullopt;
  }
  const std::string* s = v.asString();
  if (s == nullptr) return typeError(path, "string", v);
  out = *s;
  return std::nullopt;
}

// Applies an object's members to a record. A null resets the record; every
// member whose key names a field is handed to apply(field index, value, path).
template <class Record, class Apply>
MaybeError readRecord(const json::Value& v, Record& out, std::string_view path,
                      std::span<const std::string_view> fields, Apply apply) {
  if (v.isNull()) {
    out = Record{};
    return std::nullopt;
  }
  const json::Object* obj = v.asObject();
  if (obj == nullptr) return typeError(path.empty() ? "(document)" : path, "object", v);
  for (const auto& [key, value] : obj->members()) {
    int field = matchField(key, fields);
    if (field < 0) continue;
    if (MaybeError err = apply(field, value, childPath(path, fields[static_cast<std::size_t>(field)]))) return err;
  }
  return std::nullopt;
}

MaybeError readDevice(const json::Value& v, LocalDevice& out, std::string_view path) {
  static constexpr std::array<std::string_view, 2> kFields{"id", "name"};
  return readRecord(v, out, path, kFields, [&](int f, const json::Value& value, const std::string& p) {
    return readString(value, f == 0 ? out.ID : out.Name, p);
  });
}

MaybeError readAppConfig(const json::Value& v, std::optional<AppConfig>& out, std::string_view path) {
  static constexpr std::array<std::string_view, 2> kFields{"frontend", "backend"};
  static constexpr std::array<std::string_view, 1> kFrontend{"vite_task_websocket_url"};
  static constexpr std::array<std::string_view, 1> kBackend{"base_api_bridge_url"};
  if (v.isNull()) {
    out.reset();
    return std::nullopt;
  }
  // A repeated "app_config" merges into the one before it.
  AppConfig cfg = out.value_or(AppConfig{});
  MaybeError err = readRecord(v, cfg, path, kFields, [&](int f, const json::Value& value, const std::string& p) {
    if (f == 0) {
      return readRecord(value, cfg.Frontend, p, kFrontend, [&](int, const json::Value& s, const std::string& sp) {
        return readString(s, cfg.Frontend.ViteTaskWebSocketURL, sp);
      });
    }
    return readRecord(value, cfg.Backend, p, kBackend, [&](int, const json::Value& s, const std::string& sp) {
      return readString(s, cfg.Backend.BaseAPIBridgeURL, sp);
    });
  });
  if (err) return err;
  out = std::move(cfg);
  return std::nullopt;
}

MaybeError readSettings(const json::Value& v, SettingData& out, std::string_view path) {
  static constexpr std::array<std::string_view, 2> kFields{"app_config", "selected_app_config"};
  return readRecord(v, out, path, kFields, [&](int f, const json::Value& value, const std::string& p) {
    return f == 0 ? readAppConfig(value, out.AppConfig, p) : readString(value, out.SelectedAppConfig, p);
  });
}

// A repeated "tokens" adds its names to the earlier ones; a name given again
// replaces its entry whole. Names are kept exactly as written.
MaybeError readTokens(const json::Value& v, TokenMap& out, std::string_view path) {
  static constexpr std::array<std::string_view, 1> kFields{"access_token"};
  if (v.isNull()) {
    out.clear();
    return std::nullopt;
  }
  const json::Object* obj = v.asObject();
  if (obj == nullptr) return typeError(path, "object", v);
  for (const auto& [name, value] : obj->members()) {
    OIDCTokenResponse entry;
    const std::string p = childPath(path, name);
    MaybeError err = readRecord(value, entry, p, kFields, [&](int, const json::Value& s, const std::string& sp) {
      return readString(s, entry.AccessToken, sp);
    });
    if (err) return err;
    out.insert_or_assign(name, std::move(entry));
  }
  return std::nullopt;
}

MaybeError readHalvo(const json::Value& v, HalvoState& out, std::string_view path) {
  static constexpr std::array<std::string_view, 2> kFields{"local_setting_data", "tokens"};
  return readRecord(v, out, path, kFields, [&](int f, const json::Value& value, const std::string& p) {
    return f == 0 ? readSettings(value, out.LocalSettingData, p) : readTokens(value, out.Tokens, p);
  });
}

MaybeError readUserInfo(const json::Value& v, UserInfoFile& out) {
  static constexpr std::array<std::string_view, 2> kFields{"device", "halvo"};
  return readRecord(v, out, "", kFields, [&](int f, const json::Value& value, const std::string& p) {
    return f == 0 ? readDevice(value, out.Device, p) : readHalvo(value, out.Halvo, p);
  });
}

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
  Result<json::Value> doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error());
  UserInfoFile file;
  if (MaybeError err = readUserInfo(*doc, file)) return std::unexpected(*err);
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
