#pragma once
// The configuration of one operation: which desktop app is meant, which state
// file was read, the REST and WebSocket endpoints, the access token and the
// local device. Its built-in defaults and the field-wise merge live here, below
// both the state file (which fills one from a file) and configuration
// resolution (which chooses among files and applies the environment).

#include <string>

namespace halvo {

struct ResolvedConfig {
  std::string App;
  std::string AppPath;
  std::string StateFile;          // empty when no state file was used
  std::string StateSource;        // "env:HALVO_STATE_FILE" or "local:<app>"
  std::string SelectedAppConfig;  // the app configuration whose settings and token were used
  std::string APIBaseURL;         // scheme and host (and any path), no trailing slash
  std::string WSURL;              // full URL of the task channel
  std::string Token;              // never written to any output
  bool TokenAvailable = false;    // the trimmed Token is not empty
  std::string CurrentDeviceID;
  std::string PreferredDeviceID;
};

// The built-in endpoints, both derived from the API host fixed at build time
// (the CMake cache variable HALVO_DEFAULT_API_HOST).
std::string defaultAPIBaseURL();  // "https://" + host
std::string defaultWSURL();       // "wss://" + host + "/api/v1/ws/global"

// The starting point of every resolution: the default app and its bundle, the
// default endpoints, nothing else.
ResolvedConfig defaultResolvedConfig();

// Field-wise merge: every non-empty text of overrides replaces base's;
// TokenAvailable is recomputed from the merged token.
ResolvedConfig mergeResolvedConfig(const ResolvedConfig& base, const ResolvedConfig& overrides);

}  // namespace halvo
