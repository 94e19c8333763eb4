/*
 * Builds paths and takes them apart as plain text; only pathExists asks about a real file, through
 * the runtime. Most functions first pass their input through normalizePathSeparators, so the
 * helpers below them need to know forward slashes only. joinPathForOS is the meeting point for the
 * per-system folders: it joins, lets cleanSlashPath tidy the result, then applies the target's
 * separator. appFromStateFile goes the opposite way to defaultStateFilePath, reading the app's
 * name back from the folder.
 */
#include "halvo/paths.hpp"

#include <algorithm>

#include "halvo/base/text.hpp"

namespace halvo {

namespace {

bool isWindows(std::string_view goos) {
  return toLower(trimView(goos)) == "windows";
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  return stripTrailingSlashes(s);
}

// A network-share path ("\\server\share"): two separators, then a name.
bool isUNC(std::string_view normalized) {
  // Only forward slashes are looked for, so the value must be normalised already. "//server"
  // counts, "///server" does not.
  return normalized.size() > 2 && normalized[0] == '/' && normalized[1] == '/' && normalized[2] != '/';
}

// Only s is folded, so the suffix must be given in lower case.
bool endsWithFold(std::string_view s, std::string_view lowerSuffix) {
  return endsWith(toLower(s), lowerSuffix);
}

}  // namespace

// For example "a/./b//../c" collects a and b, drops b at the "..", adds c and gives "a/c". "/../x"
// gives "/x", while "../../x" stays as it is.
std::string cleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The bound includes path.size(), where substr still gives an empty piece, as after a trailing
  // slash. The last piece sets pos to size + 1, which ends the loop.
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string_view::npos) next = path.size();
    std::string_view part = path.substr(pos, next - pos);
    pos = next + 1;
    if (part.empty() || part == ".") continue;
    if (part != "..") {
      parts.push_back(part);
    } else if (!parts.empty() && parts.back() != "..") {
      parts.pop_back();
    } else if (!rooted) {
      parts.push_back(part);  // a relative path keeps its leading ".."
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  // Only a relative path whose elements cancel out, such as "a/..", gets here empty; a rooted one
  // holds at least its slash.
  return out.empty() ? "." : out;
}

std::string lastSlashElement(std::string_view path) {
  if (path.empty()) return ".";
  std::string_view s = stripTrailingSlashes(path);
  if (s.empty()) return "/";
  std::size_t slash = s.rfind('/');
  return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

// Trailing slashes are not stripped first, so "/a/b" gives "/a" but "/a/b/" gives "/a/b". The
// slash itself stays in the cut, which makes the parent of "/a" the root and not ".".
std::string parentSlashPath(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanSlashPath(path.substr(0, slash + 1));
}

std::string normalizePathSeparators(std::string_view value) {
  std::string out = trimSpace(value);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string pathBaseForAnyOS(std::string_view value) {
  return lastSlashElement(normalizePathSeparators(value));
}

// For "windows", the elements "\\server\share\" and "Halvo" become "//server/share" and "Halvo",
// are cleaned to "/server/share/Halvo", get the lost slash back and end as "\\server\share\Halvo".
std::string joinPathForOS(std::string_view goos, const std::vector<std::string_view>& elements) {
  std::vector<std::string> kept;
  bool unc = false;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    std::string e = normalizePathSeparators(elements[i]);
    if (e.empty()) continue;
    // The index counts the given elements, not the kept ones, so after a blank first element "/a"
    // still becomes "a".
    if (i == 0) {
      unc = isUNC(e);
      kept.emplace_back(stripTrailingSlashes(e));
    } else {
      kept.emplace_back(trimSlashes(e));
    }
  }
  std::string joined;
  for (const std::string& e : kept) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  // This must come before the cleaning, which would turn an empty text into ".".
  if (joined.empty()) return "";
  joined = cleanSlashPath(joined);
  if (!isWindows(goos)) return joined;
  // Cleaning collapses the doubled separator of a network share; put it back
  // so that "\\server\share" keeps naming the share, not a folder on the
  // current drive.
  if (unc && startsWith(joined, "/") && !startsWith(joined, "//") && joined.size() > 1) joined.insert(0, "/");
  std::replace(joined.begin(), joined.end(), '/', '\\');
  return joined;
}

std::optional<std::string> lookupNonEmptyEnv(const LookupEnvFunc& lookupEnv, const std::string& key) {
  if (!lookupEnv) return std::nullopt;
  auto [value, found] = lookupEnv(key);
  if (!found) return std::nullopt;
  std::string trimmed = trimSpace(value);
  // A blank variable counts as unset, so userDataRootPath falls back to the home folder instead of
  // joining onto an empty root.
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

// The environment value stands in for the whole prefix, not just the home folder: on "linux" a
// data folder of "/data" gives "/data/Halvo", and without one the home "/home/u" gives
// "/home/u/.local/share/Halvo".
std::string userDataRootPath(std::string_view goos, std::string_view homeDir, std::string_view appName,
                             const LookupEnvFunc& lookupEnv) {
  const std::string os = toLower(trimView(goos));
  if (os == "linux") {
    if (auto xdg = lookupNonEmptyEnv(lookupEnv, "XDG_DATA_HOME")) return joinPathForOS(goos, {*xdg, appName});
    return joinPathForOS(goos, {homeDir, ".local", "share", appName});
  }
  if (os == "windows") {
    if (auto local = lookupNonEmptyEnv(lookupEnv, "LOCALAPPDATA")) return joinPathForOS(goos, {*local, appName});
    return joinPathForOS(goos, {homeDir, "AppData", "Local", appName});
  }
  return joinPathForOS(goos, {homeDir, "Library", "Application Support", appName});
}

// Under "windows" the root arrives with backslashes; the second join normalises it again and
// repeats the network-share check, so a share survives both passes.
std::string defaultStateFilePath(std::string_view goos, std::string_view homeDir, std::string_view appName,
                                 const LookupEnvFunc& lookupEnv) {
  return joinPathForOS(goos, {userDataRootPath(goos, homeDir, appName, lookupEnv), kStateFileName});
}

std::string bundlePath(std::string_view appName) {
  std::string name = trimSpace(appName);
  if (name.empty()) name = kDefaultAppName;
  // Case is ignored here, so "Foo.APP" is taken as a path and returned unchanged.
  if (endsWithFold(name, kBundleSuffix) || endsWithFold(name, kExeSuffix)) return name;
  if (name.find_first_of("/\\") != std::string::npos) return name;
    // The name holds no separator, so joining needs no cleaning: only the
    // host's separator differs.
#ifdef _WIN32
  return "\\Applications\\" + name + std::string(kBundleSuffix);
#else
  return std::string(kApplicationsDir) + "/" + name + std::string(kBundleSuffix);
#endif
}

// A path-like choice such as "C:\Apps\Foo.exe" gives the name "Foo" and keeps the trimmed text,
// with its own separators, as the path.
AppChoice appFromChoice(std::string_view choice) {
  std::string trimmed = trimSpace(choice);
  if (trimmed.empty()) return {std::string(kDefaultAppName), bundlePath(kDefaultAppName)};
  const bool pathLike = trimmed.find_first_of("/\\") != std::string::npos || endsWithFold(trimmed, kBundleSuffix) ||
                        endsWithFold(trimmed, kExeSuffix);
  if (!pathLike) return {trimmed, bundlePath(trimmed)};
  // Only the exact lower-case suffixes are removed: "Foo.APP" keeps its name.
  std::string name = pathBaseForAnyOS(trimmed);
  // The order matters for doubled suffixes: "Foo.exe.app" loses both and gives "Foo", while
  // "Foo.app.exe" loses only the last and gives "Foo.app".
  if (endsWith(name, kBundleSuffix)) name.resize(name.size() - kBundleSuffix.size());
  if (endsWith(name, kExeSuffix)) name.resize(name.size() - kExeSuffix.size());
  // A choice of just ".app" has no name left; it takes the default name but keeps ".app" as its
  // path.
  if (name.empty()) name = kDefaultAppName;
  return {std::move(name), std::move(trimmed)};
}

std::string appFromStateFile(std::string_view stateFile) {
  std::string name = lastSlashElement(parentSlashPath(normalizePathSeparators(stateFile)));
  // A bare file name has the parent "." and a file in the root has "/", and neither names an app.
  if (name.empty() || name == "." || name == "/") return std::string(kDefaultAppName);
  return name;
}

// Without a GOOS function the result is empty, which userDataRootPath treats like other unknown
// names, with the macOS layout.
std::string runtimeGOOS(const Runtime& rt) {
  if (!rt.GOOS) return "";
  return toLower(trimView(rt.GOOS()));
}

// A failure of Stat for whatever reason counts as not existing. Trimming serves only the blank
// test.
bool pathExists(const Runtime& rt, const std::string& path) {
  if (!rt.Stat || trimView(path).empty()) return false;
  return rt.Stat(path).has_value();
}

}  // namespace halvo
