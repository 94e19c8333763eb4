#pragma once
// The desktop app's state file (user_info_v4.json): where to look for it, and
// how one file becomes a partial configuration. The file is only ever read;
// the tool never writes, locks or creates it.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/base/error.hpp"
#include "halvo/resolved_config.hpp"
#include "halvo/runtime.hpp"

namespace halvo {

// One state file that may be tried.
struct stateCandidate {
  std::string App;
  std::string AppPath;
  std::string StateFile;
  std::string Source;  // "env:HALVO_STATE_FILE" or "local:<app>"
  bool operator==(const stateCandidate&) const = default;
};

inline constexpr std::string_view kStateFileEnv = "HALVO_STATE_FILE";
inline constexpr std::string_view kAppEnv = "HALVO_APP";

// The records of the state file: only the keys the tool reads.

struct LocalDevice {
  std::string ID;    // "id": the device code the service knows this computer by
  std::string Name;  // "name": read, not used
};

struct FrontendConfig {
  std::string ViteTaskWebSocketURL;  // "vite_task_websocket_url"
};

struct BackendConfig {
  std::string BaseAPIBridgeURL;  // "base_api_bridge_url"
};

struct AppConfig {
  FrontendConfig Frontend;  // "frontend"
  BackendConfig Backend;    // "backend"
};

struct SettingData {
  std::optional<halvo::AppConfig> AppConfig;  // "app_config"; absent and null alike
  std::string SelectedAppConfig;              // "selected_app_config"
};

struct OIDCTokenResponse {
  std::string AccessToken;  // "access_token"
};

// Sign-in tokens by app-configuration name, names exactly as written. The
// map orders names by bytes (upper case before lower case).
using TokenMap = std::map<std::string, OIDCTokenResponse>;

struct HalvoState {
  SettingData LocalSettingData;  // "local_setting_data"
  TokenMap Tokens;               // "tokens"; absent and null give no tokens
};

struct UserInfoFile {
  LocalDevice Device;  // "device"
  HalvoState Halvo;    // "halvo"
};

// Reads a state file's text. Keys are matched exactly first and otherwise
// without regard to case; a key given more than once (in any casing) is
// applied again in document order onto the same field, so a repeated record
// keeps what the repeat leaves out and a repeated "tokens" adds its names. A
// null makes its field empty at that point of the document; the document null
// is an empty file. Malformed JSON, an empty text, a byte-order mark, text
// after the document and a wrong JSON type for any field read here fail the
// whole file. Unknown keys and everything under them are ignored.
[[nodiscard]] Result<UserInfoFile> parseUserInfoFile(std::string_view text);

// The first name, in byte order, whose trimmed access token is not blank;
// "" when there is none.
std::string firstTokenEnv(const TokenMap& tokens);
// Every name in byte order.
std::vector<std::string> sortedTokenKeys(const TokenMap& tokens);

// The state files to try, in order. With HALVO_STATE_FILE set (not blank)
// that file alone, whether it exists or not; otherwise the file of the app
// HALVO_APP names, or of the default app and then the development app, in
// the per-user data folder. Fails only when the home folder is needed and
// unknown: "resolve home directory failed: <reason>".
[[nodiscard]] Result<std::vector<stateCandidate>> stateCandidates(const Runtime& rt);

// One candidate's file as a partial configuration: its app, file and source,
// the selected configuration and its token, the endpoints (the defaults for
// any the file leaves blank) and the device id. A file that cannot be read
// gives the read error, one that does not parse "parse state file <path>
// failed: <cause>".
[[nodiscard]] Result<ResolvedConfig> loadConfigFromState(const Runtime& rt, const stateCandidate& candidate);

}  // namespace halvo
