#pragma once
// Where the desktop app lives and keeps its state, for the three layouts the
// tool knows: "linux" (XDG data folder), "windows" (local application data)
// and, for every other system name, macOS (Application Support).
//
// The rules are textual and independent of the host: paths are rewritten to
// forward slashes, joined and cleaned with forward slashes, and turned into
// backslashes at the very end only for "windows". So all three layouts can be
// computed (and tested) on any host. bundlePath alone follows the host's own
// separator, because it names a file on the machine the tool runs on.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/runtime.hpp"

namespace halvo {

inline constexpr std::string_view kDefaultAppName = "Halvo";
inline constexpr std::string_view kDevAppName = "HalvoDev";
inline constexpr std::string_view kStateFileName = "user_info_v4.json";
inline constexpr std::string_view kApplicationsDir = "/Applications";
inline constexpr std::string_view kBundleSuffix = ".app";
inline constexpr std::string_view kExeSuffix = ".exe";

// Lexical cleaning of a slash-separated path: runs of slashes become one,
// "." elements go, ".." removes the element before it (and vanishes right
// after the root), no trailing slash except in "/", and "" becomes ".".
std::string cleanSlashPath(std::string_view path);
// The text after the last slash once trailing slashes are gone; "" gives "."
// and a path of slashes only gives "/".
std::string lastSlashElement(std::string_view path);
// Everything up to the last slash, cleaned; "." when there is no slash.
std::string parentSlashPath(std::string_view path);

// The trimmed value with every backslash turned into a slash.
std::string normalizePathSeparators(std::string_view value);
// The last element of the normalised value, whatever the host.
std::string pathBaseForAnyOS(std::string_view value);

// Joins path elements with slashes and cleans the result; blank elements are
// skipped, the first element keeps its leading slashes and every other loses
// them (even when the first was blank, which makes the result relative).
// Under "windows" (any case) the slashes become backslashes. No elements, or
// blank ones only, give "".
std::string joinPathForOS(std::string_view goos, const std::vector<std::string_view>& elements);

// The trimmed value of a variable that is set and not blank. An absent lookup
// function finds nothing.
std::optional<std::string> lookupNonEmptyEnv(const LookupEnvFunc& lookupEnv, const std::string& key);

// The app's per-user data folder, and the state file inside it.
std::string userDataRootPath(std::string_view goos, std::string_view homeDir, std::string_view appName,
                             const LookupEnvFunc& lookupEnv);
std::string defaultStateFilePath(std::string_view goos, std::string_view homeDir, std::string_view appName,
                                 const LookupEnvFunc& lookupEnv);

// The app's bundle: a name ending in .app/.exe or containing a separator is
// already a path; otherwise /Applications/<name>.app with the host's separator.
std::string bundlePath(std::string_view appName);

struct AppChoice {
  std::string name;
  std::string path;
};
// An app named either by name ("HalvoDev") or by path ("/Applications/Foo.app",
// "C:\...\Foo.exe"); blank means the default app.
AppChoice appFromChoice(std::string_view choice);

// The app a state file belongs to: the name of the folder holding it, or the
// default app when the file has no folder of its own.
std::string appFromStateFile(std::string_view stateFile);

// The host's system name through the runtime, trimmed and lower-cased.
std::string runtimeGOOS(const Runtime& rt);
// Whether the runtime's Stat finds the path (as given); a blank path never exists.
bool pathExists(const Runtime& rt, const std::string& path);

}  // namespace halvo
