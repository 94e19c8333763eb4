// Arbitrary bytes as the desktop app's state file (user_info_v4.json), read
// by loadConfigFromState through a host whose ReadFile returns them.
//
// - The file parses exactly when it is JSON, leaving aside numbers too large
//   for a double, which only fail where a field reads them (none does here).
// - What parsed, written out again, parses to the same records, also with
//   every key of the records written in upper case (keys match in any case).
// - The configuration follows the file: the token of the selected
//   configuration, else the first name in byte order with a token; the
//   endpoints, trimmed, the API one without trailing slashes, the defaults
//   where blank; the device id trimmed in both device fields; the app, file
//   and source from the candidate. A file that does not parse gives "parse
//   state file <path> failed: " and the parser's error.

#include <cstdint>
#include <string>
#include <string_view>

#include "halvo/base/text.hpp"
#include "halvo/jsonio.hpp"
#include "halvo/resolved_config.hpp"
#include "halvo/state.hpp"
#include "support.hpp"

namespace {

using halvo::fuzz::check;
using halvo::json::Writer;

constexpr std::string_view kPath = "/home/fuzz/.local/share/Halvo/user_info_v4.json";

std::string describe(const halvo::UserInfoFile& f) {
  std::string out;
  auto add = [&out](std::string_view s) { out += std::to_string(s.size()) + ":" + std::string(s) + ";"; };
  add(f.Device.ID);
  add(f.Device.Name);
  const halvo::SettingData& s = f.Halvo.LocalSettingData;
  add(s.SelectedAppConfig);
  if (s.AppConfig) {
    out += "app_config;";
    add(s.AppConfig->Frontend.ViteTaskWebSocketURL);
    add(s.AppConfig->Backend.BaseAPIBridgeURL);
  }
  for (const auto& [name, token] : f.Halvo.Tokens) {
    add(name);
    add(token.AccessToken);
  }
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The records as a state file, every key present; with shout, the keys of
// the records in upper case (configuration names are data and stay as they
// are).
std::string encode(const halvo::UserInfoFile& f, bool shout) {
  Writer w(Writer::Style::Compact);
  auto key = [&](std::string_view k) { w.key(shout ? upper(k) : std::string(k)); };
  auto text = [&](std::string_view k, const std::string& v) {
    key(k);
    w.string(v);
  };
  w.beginObject();
  key("device");
  w.beginObject();
  text("id", f.Device.ID);
  text("name", f.Device.Name);
  w.endObject();
  key("halvo");
  w.beginObject();
  key("local_setting_data");
  w.beginObject();
  key("app_config");
  if (const auto& app = f.Halvo.LocalSettingData.AppConfig) {
    w.beginObject();
    key("frontend");
    w.beginObject();
    text("vite_task_websocket_url", app->Frontend.ViteTaskWebSocketURL);
    w.endObject();
    key("backend");
    w.beginObject();
    text("base_api_bridge_url", app->Backend.BaseAPIBridgeURL);
    w.endObject();
    w.endObject();
  } else {
    w.null();
  }
  text("selected_app_config", f.Halvo.LocalSettingData.SelectedAppConfig);
  w.endObject();
  key("tokens");
  w.beginObject();
  for (const auto& [name, token] : f.Halvo.Tokens) {
    w.key(name);
    w.beginObject();
    text("access_token", token.AccessToken);
    w.endObject();
  }
  w.endObject();
  w.endObject();
  w.endObject();
  return w.take();
}

void checkConfig(const halvo::UserInfoFile& f, const halvo::ResolvedConfig& cfg, const halvo::stateCandidate& c) {
  using halvo::trimSpace;
  check(cfg.App == c.App && cfg.AppPath == c.AppPath && cfg.StateFile == c.StateFile && cfg.StateSource == c.Source,
        "the app, file and source come from the candidate");

  // The token: the selected configuration's, else the first by bytes.
  const halvo::TokenMap& tokens = f.Halvo.Tokens;
  auto tokenOf = [&](const std::string& name) {
    auto it = tokens.find(name);
    return it == tokens.end() ? std::string() : trimSpace(it->second.AccessToken);
  };
  std::string selected = trimSpace(f.Halvo.LocalSettingData.SelectedAppConfig);
  if (selected.empty()) {
    for (const auto& [name, token] : tokens) {
      if (!trimSpace(token.AccessToken).empty()) {
        selected = name;
        break;
      }
    }
  }
  std::string token = selected.empty() ? "" : tokenOf(selected);
  for (auto it = tokens.begin(); token.empty() && it != tokens.end(); ++it) token = trimSpace(it->second.AccessToken);
  check(cfg.SelectedAppConfig == selected, "the selected configuration", cfg.SelectedAppConfig);
  check(cfg.Token == token, "the token");
  check(cfg.TokenAvailable == !token.empty(), "a token is available exactly when there is one");

  // The endpoints.
  std::string api = halvo::defaultAPIBaseURL();
  std::string ws = halvo::defaultWSURL();
  if (const auto& app = f.Halvo.LocalSettingData.AppConfig) {
    if (std::string a = trimSpace(app->Backend.BaseAPIBridgeURL); !a.empty()) {
      api = std::string(halvo::stripTrailingSlashes(a));
    }
    if (std::string w = trimSpace(app->Frontend.ViteTaskWebSocketURL); !w.empty()) ws = w;
  }
  check(cfg.APIBaseURL == api, "the API base URL", cfg.APIBaseURL);
  check(cfg.APIBaseURL.empty() || cfg.APIBaseURL.back() != '/', "the API base URL ends in a slash", cfg.APIBaseURL);
  check(cfg.WSURL == ws, "the task-channel URL", cfg.WSURL);

  std::string device = trimSpace(f.Device.ID);
  check(cfg.CurrentDeviceID == device && cfg.PreferredDeviceID == device, "the device ids", cfg.CurrentDeviceID);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto parsed = halvo::parseUserInfoFile(text);
  auto json = halvo::json::parse(text);
  bool tooLarge = !json && json.error().message().find("does not fit a double") != std::string::npos;
  if (!json && !tooLarge) check(!parsed, "a file that is no JSON parses", json.error().message());
  if (json && json->isNull()) check(parsed && describe(*parsed) == describe(halvo::UserInfoFile{}), "null file");
  if (parsed) check(json || tooLarge, "a file that is no JSON parses");

  halvo::Runtime rt;
  rt.ReadFile = [&text](const std::string& path) -> halvo::Result<std::string> {
    check(path == kPath, "ReadFile is asked for the candidate's file", path);
    return text;
  };
  halvo::stateCandidate candidate{"Halvo", "/opt/Halvo/halvo", std::string(kPath), "env:HALVO_STATE_FILE"};
  auto cfg = halvo::loadConfigFromState(rt, candidate);

  if (!parsed) {
    check(!cfg.has_value(), "a state file that does not parse loads");
    check(cfg.error().message() == "parse state file " + std::string(kPath) + " failed: " + parsed.error().message(),
          "the load error", cfg.error().message());
    return 0;
  }
  check(cfg.has_value(), "a state file that parses does not load", cfg ? "" : cfg.error().message());
  checkConfig(*parsed, *cfg, candidate);

  // Round trip through the writer, with the keys as written and shouted.
  for (bool shout : {false, true}) {
    std::string again = encode(*parsed, shout);
    auto reparsed = halvo::parseUserInfoFile(again);
    check(reparsed.has_value(), "the file written again does not parse", reparsed ? again : reparsed.error().message());
    check(describe(*reparsed) == describe(*parsed), "the file written again reads differently", again);
  }
  return 0;
}
