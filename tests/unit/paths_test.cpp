// Path rules for the three layouts, computed on this host through fake system
// names, environments and home folders.

#include "halvo/paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "config_fake_host.hpp"

namespace halvo {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function holds its own copy of the map, so it stays valid after a temporary map
// passed in has gone, as in PathsLookupEnv. Names are matched exactly.
LookupEnvFunc lookupIn(const Env& env) {
  return [env](const std::string& name) -> std::pair<std::string, bool> {
    auto it = env.find(name);
    // The flag, not the text, tells unset from empty: an unset name gives "" with false, while a
    // name set to "" gives "" with true.
    if (it == env.end()) return {"", false};
    return {it->second, true};
  };
}

// ------------------------------------------------------------ state-file paths

struct StateFileCase {
  // Becomes the suffix of the generated test's name, so it has to be unique within the suite and
  // made of letters and digits only.
  std::string name;
  // Passed on untouched, so cases can hold a capitalised, empty or unfamiliar system name.
  std::string goos;
  std::string home;
  std::string app;
  Env env;
  // Compared as exact text, with the separators of the named system rather than those of the host
  // running the test.
  std::string want;
};

// Failure messages name the case rather than dumping its bytes.
void PrintTo(const StateFileCase& c, std::ostream* os) {
  *os << c.name;
}

class PathsDefaultStateFile : public ::testing::TestWithParam<StateFileCase> {};

// System name, home and environment all come in as arguments, so one host can check all three
// layouts and its own variables have no effect on the result.
TEST_P(PathsDefaultStateFile, FollowsTheLayoutOfTheSystemName) {
  const StateFileCase& c = GetParam();
  EXPECT_EQ(defaultStateFilePath(c.goos, c.home, c.app, lookupIn(c.env)), c.want);
}

// A usable variable replaces the home-based prefix: "/data/xdg/" with HalvoDev gives
// "/data/xdg/HalvoDev/user_info_v4.json", the trailing slash folded away. A value of only blanks
// falls back to the home folder. A home of "/" adds nothing to the join, which leaves the relative
// ".local/share/...", in line with the LoneSlashFirst join case.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathsDefaultStateFile,
    ::testing::Values(
        StateFileCase{
            "LinuxHome", "linux", "/home/user", "Halvo", {}, "/home/user/.local/share/Halvo/user_info_v4.json"},
        StateFileCase{"LinuxXdgDataHome",
                      "linux",
                      "/home/user",
                      "HalvoDev",
                      {{"XDG_DATA_HOME", "/data/xdg/"}},
                      "/data/xdg/HalvoDev/user_info_v4.json"},
        StateFileCase{"LinuxBlankXdgDataHome",
                      "linux",
                      "/home/user",
                      "Halvo",
                      {{"XDG_DATA_HOME", " \t "}},
                      "/home/user/.local/share/Halvo/user_info_v4.json"},
        // Linux ignores the Windows variable.
        StateFileCase{"LinuxIgnoresLocalAppData",
                      "linux",
                      "/home/user",
                      "Halvo",
                      {{"LOCALAPPDATA", "/x"}},
                      "/home/user/.local/share/Halvo/user_info_v4.json"},
        StateFileCase{"LinuxRootHome", "linux", "/", "Halvo", {}, ".local/share/Halvo/user_info_v4.json"},
        StateFileCase{
            "LinuxPaddedHome", "linux", " /home/user ", "Halvo", {}, "/home/user/.local/share/Halvo/user_info_v4.json"},
        StateFileCase{"WindowsHome",
                      "windows",
                      "C:\\Users\\user",
                      "Halvo",
                      {},
                      "C:\\Users\\user\\AppData\\Local\\Halvo\\user_info_v4.json"},
        StateFileCase{"WindowsLocalAppData",
                      "windows",
                      "C:\\Users\\user",
                      "HalvoDev",
                      {{"LOCALAPPDATA", "  D:\\Local\\  "}},
                      "D:\\Local\\HalvoDev\\user_info_v4.json"},
        StateFileCase{"WindowsEmptyHome", "windows", "", "Halvo", {}, "AppData\\Local\\Halvo\\user_info_v4.json"},
        StateFileCase{"WindowsCapitalisedWithSlashes",
                      "Windows",
                      "C:/Users/user",
                      "Halvo",
                      {},
                      "C:\\Users\\user\\AppData\\Local\\Halvo\\user_info_v4.json"},
        // A home folder on a network share keeps naming the share.
        StateFileCase{"WindowsHomeOnAShare",
                      "windows",
                      "\\\\server\\home\\user",
                      "Halvo",
                      {},
                      "\\\\server\\home\\user\\AppData\\Local\\Halvo\\user_info_v4.json"},
        StateFileCase{"WindowsLocalAppDataOnAShare",
                      "windows",
                      "C:\\Users\\user",
                      "Halvo",
                      {{"LOCALAPPDATA", "\\\\server\\profiles\\user"}},
                      "\\\\server\\profiles\\user\\Halvo\\user_info_v4.json"},
        StateFileCase{"DarwinIgnoresBothVariables",
                      "darwin",
                      "/Users/user",
                      "HalvoDev",
                      {{"XDG_DATA_HOME", "/x"}, {"LOCALAPPDATA", "/y"}},
                      "/Users/user/Library/Application Support/HalvoDev/user_info_v4.json"},
        StateFileCase{"EmptySystemNameIsTheMacLayout",
                      "",
                      "/Users/user/",
                      "Halvo",
                      {},
                      "/Users/user/Library/Application Support/Halvo/user_info_v4.json"},
        StateFileCase{"OtherSystemIsTheMacLayout",
                      "freebsd",
                      "/usr/home/u",
                      "Halvo",
                      {},
                      "/usr/home/u/Library/Application Support/Halvo/user_info_v4.json"}),
    [](const auto& info) { return info.param.name; });

// The expected values are the default state-file paths without their last element, so a change to
// one layout has to be made in both tests. The null lookup stands for an environment with nothing
// set, which gives the home-based folders.
TEST(PathsUserDataRoot, IsTheStateFilesFolder) {
  EXPECT_EQ(userDataRootPath("linux", "/home/user", "Halvo", nullptr), "/home/user/.local/share/Halvo");
  EXPECT_EQ(userDataRootPath("windows", "C:\\Users\\u", "Halvo", nullptr), "C:\\Users\\u\\AppData\\Local\\Halvo");
  EXPECT_EQ(userDataRootPath("darwin", "/Users/u", "Halvo", nullptr), "/Users/u/Library/Application Support/Halvo");
}

// ------------------------------------------------------------ app choices

struct ChoiceCase {
  std::string name;
  std::string choice;
  std::string wantName;
  // For a bare name this is a path built in the applications folder; for input that already looks
  // like a path it is that input unchanged, trailing slash included.
  std::string wantPath;
};

// GoogleTest finds this overload through the namespace of its argument, so it has to stay in the
// same namespace as the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) {
  *os << c.name;
}

class PathsAppChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(PathsAppChoice, GivesNameAndPath) {
  const ChoiceCase& c = GetParam();
  AppChoice got = appFromChoice(c.choice);
  EXPECT_EQ(got.name, c.wantName);
  EXPECT_EQ(got.path, c.wantPath);
}

#ifdef _WIN32
// A macro rather than a constant, because the cases rely on adjacent string literals merging:
// APPS_DIR "Halvo.app" becomes one literal. The separator follows the host here, since
// appFromChoice and bundlePath take no system name.
#define APPS_DIR "\\Applications\\"
#else
#define APPS_DIR "/Applications/"
#endif

// The two suffix cases fix the order of stripping: ".app" goes first, then ".exe", each once.
// "Foo.exe.app" therefore ends as "Foo", while "Foo.app.exe" loses only ".exe" and stays
// "Foo.app". Stripping is case-sensitive, yet "Halvo.APP" still counts as a path and is not placed
// in the applications folder. When nothing is left of the name, as with "tools/.app", the default
// name is used but the path is kept.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathsAppChoice,
    ::testing::Values(ChoiceCase{"Empty", "", "Halvo", APPS_DIR "Halvo.app"},
                      ChoiceCase{"Blank", " \t\u3000", "Halvo", APPS_DIR "Halvo.app"},
                      ChoiceCase{"PaddedName", "  HalvoDev \n", "HalvoDev", APPS_DIR "HalvoDev.app"},
                      ChoiceCase{"NameWithASpace", "My App", "My App", APPS_DIR "My App.app"},
                      ChoiceCase{"BundlePath", "/Applications/Halvo.app", "Halvo", "/Applications/Halvo.app"},
                      ChoiceCase{"BundlePathWithTrailingSlash", "/Applications/Halvo.app/", "Halvo",
                                 "/Applications/Halvo.app/"},
                      ChoiceCase{"BundleNameAlone", "Halvo.app", "Halvo", "Halvo.app"},
                      ChoiceCase{"UpperCaseSuffixIsAName", "Halvo.APP", "Halvo.APP", "Halvo.APP"},
                      ChoiceCase{"WindowsProgram", "C:\\Program Files\\Halvo\\Halvo.exe", "Halvo",
                                 "C:\\Program Files\\Halvo\\Halvo.exe"},
                      ChoiceCase{"ExeThenApp", "Foo.exe.app", "Foo", "Foo.exe.app"},
                      ChoiceCase{"AppThenExe", "Foo.app.exe", "Foo.app", "Foo.app.exe"},
                      ChoiceCase{"SuffixAlone", "tools/.app", "Halvo", "tools/.app"},
                      ChoiceCase{"RelativePath", "dir/Foo", "Foo", "dir/Foo"},
                      ChoiceCase{"RelativeBackslashPath", "dir\\Foo", "Foo", "dir\\Foo"}),
    [](const auto& info) { return info.param.name; });

struct BundleCase {
  std::string name;
  std::string app;
  std::string want;
};

void PrintTo(const BundleCase& c, std::ostream* os) {
  *os << c.name;
}

class PathsBundle : public ::testing::TestWithParam<BundleCase> {};

TEST_P(PathsBundle, NamesTheAppBundle) {
  EXPECT_EQ(bundlePath(GetParam().app), GetParam().want);
}

// A separator of either kind, or an app or exe suffix in any letter case, marks the value as a
// path, which comes back unchanged. Anything else is trimmed and becomes a bundle in the
// applications folder, so " Foo " ends in "Foo.app"; blank input takes the default name.
INSTANTIATE_TEST_SUITE_P(Paths, PathsBundle,
                         ::testing::Values(BundleCase{"Empty", "", APPS_DIR "Halvo.app"},
                                           BundleCase{"Blank", "   ", APPS_DIR "Halvo.app"},
                                           BundleCase{"PaddedName", " Foo ", APPS_DIR "Foo.app"},
                                           BundleCase{"AppSuffixInAnyCase", "X.App", "X.App"},
                                           BundleCase{"ExeSuffixInAnyCase", "X.EXE", "X.EXE"},
                                           BundleCase{"Path", "dir/X", "dir/X"},
                                           BundleCase{"BackslashPath", "dir\\X", "dir\\X"}),
                         [](const auto& info) { return info.param.name; });

struct StateAppCase {
  std::string name;
  // May use either kind of separator and may be padded with blanks; the expected folder is the
  // same on any host.
  std::string stateFile;
  std::string want;
};

void PrintTo(const StateAppCase& c, std::ostream* os) {
  *os << c.name;
}

class PathsAppFromStateFile : public ::testing::TestWithParam<StateAppCase> {};

TEST_P(PathsAppFromStateFile, IsTheFolderName) {
  EXPECT_EQ(appFromStateFile(GetParam().stateFile), GetParam().want);
}

// The app is the last element of the file's folder. "user_info_v4.json" has the folder "." and
// "/user_info_v4.json" has "/"; neither names an app, so both give the default, as empty input
// does.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathsAppFromStateFile,
    ::testing::Values(StateAppCase{"MacPath", "/Users/user/Library/Application Support/HalvoDev/user_info_v4.json",
                                   "HalvoDev"},
                      StateAppCase{"WindowsPath", "C:\\Users\\user\\AppData\\Local\\Halvo\\user_info_v4.json", "Halvo"},
                      StateAppCase{"FileAlone", "user_info_v4.json", "Halvo"},
                      StateAppCase{"FileAtTheRoot", "/user_info_v4.json", "Halvo"}, StateAppCase{"Empty", "", "Halvo"},
                      StateAppCase{"PaddedFolderWithASpace", "  /tmp/My App/state.json \t", "My App"},
                      StateAppCase{"DotDotCleanedFirst", "conf/Foo/../Bar/state.json", "Bar"}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ joins and cleaning

struct JoinCase {
  std::string name;
  std::string goos;
  // These views own no text. They stay valid for the whole run because the cases build them from
  // string literals; a view of a temporary string would dangle by the time the test body runs.
  std::vector<std::string_view> elements;
  std::string want;
};

void PrintTo(const JoinCase& c, std::ostream* os) {
  *os << c.name;
}

class PathsJoin : public ::testing::TestWithParam<JoinCase> {};

TEST_P(PathsJoin, JoinsAndCleansWithSlashes) {
  EXPECT_EQ(joinPathForOS(GetParam().goos, GetParam().elements), GetParam().want);
}

// Only the first element can make the result absolute, and a blank one still holds that place: {"
// ", "/b"} gives "b", not "/b". A lone "/" adds nothing wherever it stands. Dots are resolved
// after joining, so "a" with "../../b" becomes "a/../../b" and then "../b". With nothing left to
// join the result is "", unlike cleanSlashPath, which gives "." for empty input.
INSTANTIATE_TEST_SUITE_P(
    Paths, PathsJoin,
    ::testing::Values(
        JoinCase{"LinuxSlashesCollapse", "linux", {"/a/", "/b/", "c"}, "/a/b/c"},
        JoinCase{"WindowsBackslashes", "windows", {"C:\\x\\", "y"}, "C:\\x\\y"},
        JoinCase{"WindowsNameTrimmedAndFolded", " WINDOWS ", {"C:/x", "y"}, "C:\\x\\y"},
        JoinCase{"LinuxTurnsBackslashesIntoSlashes", "linux", {"C:\\x", "y"}, "C:/x/y"},
        JoinCase{"BlankFirstElement", "linux", {"  ", "/b"}, "b"}, JoinCase{"LoneSlashFirst", "linux", {"/", "a"}, "a"},
        JoinCase{"LoneSlashBetween", "linux", {"a", "/", "b"}, "a/b"},
        JoinCase{"DotDotCleaned", "linux", {"/a/../b", "c"}, "/b/c"},
        JoinCase{"DotDotAboveARelativeStart", "linux", {"a", "../../b"}, "../b"},
        JoinCase{"DoubleSlashesAndDot", "linux", {"//a//b", "./c"}, "/a/b/c"},
        JoinCase{"LinuxShareLosesItsDoubleSlash", "linux", {"//server/share", "x"}, "/server/share/x"},
        JoinCase{"WindowsShareKeepsItsDoubleBackslash", "windows", {"\\\\server\\share", "x"}, "\\\\server\\share\\x"},
        JoinCase{"NoElements", "linux", {}, ""}, JoinCase{"OnlyBlanks", "linux", {"", " ", "\t"}, ""},
        JoinCase{"WindowsLoneSlash", "windows", {"/"}, ""}),
    [](const auto& info) { return info.param.name; });

struct CleanCase {
  std::string name;
  std::string in;
  std::string clean;
  std::string last;
  // Taken from the uncleaned input by cutting at its last slash, so a trailing slash matters:
  // "a/b/" has the parent "a/b", not "a".
  std::string parent;
};

void PrintTo(const CleanCase& c, std::ostream* os) {
  *os << c.name;
}

class PathsSlashRules : public ::testing::TestWithParam<CleanCase> {};

// Each function gets the raw input, not the output of another, so the three answers need not fit
// together: "a/.." cleans to "." but has the last element ".." and the parent "a".
TEST_P(PathsSlashRules, CleanLastElementAndParent) {
  const CleanCase& c = GetParam();
  EXPECT_EQ(cleanSlashPath(c.in), c.clean);
  EXPECT_EQ(lastSlashElement(c.in), c.last);
  EXPECT_EQ(parentSlashPath(c.in), c.parent);
}

// Leading ".." elements survive in a relative path, where there is nothing to cancel them, but
// vanish at the root: "../../a/" cleans to "../../a" and "/../a" to "/a".
INSTANTIATE_TEST_SUITE_P(Paths, PathsSlashRules,
                         ::testing::Values(CleanCase{"Empty", "", ".", ".", "."}, CleanCase{"Root", "/", "/", "/", "/"},
                                           CleanCase{"OnlySlashes", "///", "/", "/", "/"},
                                           CleanCase{"OneElement", "a", "a", "a", "."},
                                           CleanCase{"TrailingSlash", "a/b/", "a/b", "b", "a/b"},
                                           CleanCase{"DotAndDotDot", "/a/./b/../c", "/a/c", "c", "/a"},
                                           CleanCase{"DotDotAtTheRoot", "/../a", "/a", "a", "/"},
                                           CleanCase{"LeadingDotDots", "../../a/", "../../a", "a", "../../a"},
                                           CleanCase{"DotDotBackToTheStart", "a/..", ".", "..", "a"}),
                         [](const auto& info) { return info.param.name; });

// Trimming covers the no-break space too. Normalizing alone keeps a trailing slash, while taking
// the base drops it: "a/b//" gives "b". Blank input trims to nothing, and its base is ".".
TEST(PathsNormalize, TrimsAndTurnsBackslashesIntoSlashes) {
  EXPECT_EQ(normalizePathSeparators("  C:\\a\\b\\ \u00a0"), "C:/a/b/");
  EXPECT_EQ(pathBaseForAnyOS(" C:\\a\\b.exe "), "b.exe");
  EXPECT_EQ(pathBaseForAnyOS("a/b//"), "b");
  EXPECT_EQ(pathBaseForAnyOS("   "), ".");
}

// A value that counts comes back trimmed. Set but empty, set but blank, unset and a null lookup
// all give the same nullopt, so callers can't tell them apart.
TEST(PathsLookupEnv, CountsOnlySetAndNonBlankValues) {
  const LookupEnvFunc env = lookupIn({{"SET", "  value \t"}, {"EMPTY", ""}, {"BLANK", " \u2003 "}});
  EXPECT_EQ(lookupNonEmptyEnv(env, "SET"), std::optional<std::string>("value"));
  EXPECT_EQ(lookupNonEmptyEnv(env, "EMPTY"), std::nullopt);
  EXPECT_EQ(lookupNonEmptyEnv(env, "BLANK"), std::nullopt);
  EXPECT_EQ(lookupNonEmptyEnv(env, "UNSET"), std::nullopt);
  EXPECT_EQ(lookupNonEmptyEnv(nullptr, "SET"), std::nullopt);
}

// ------------------------------------------------------------ through the runtime

TEST(PathsRuntime, RuntimeGOOSIsTrimmedAndLowerCased) {
  auto host = std::make_shared<config_test::FakeHost>();
  host->goos = " Windows\n";
  EXPECT_EQ(runtimeGOOS(config_test::FakeHost::runtimeOf(host)), "windows");
  // The runtime is built again after this change, so the second check holds whether or not a
  // runtime picks up later changes to its host.
  host->goos = "Darwin";
  EXPECT_EQ(runtimeGOOS(config_test::FakeHost::runtimeOf(host)), "darwin");
}

TEST(PathsRuntime, PathExistsAsksStatWithThePathAsGiven) {
  std::vector<std::string> asked;
  Runtime rt;
  // The callback captures the list by reference and so must not outlive it.
  rt.Stat = [&](const std::string& path) -> Result<FileInfo> {
    asked.push_back(path);
    if (path == " /with blanks " || path == "/there") return FileInfo{};
    // The error is deliberately not a missing file: a failed Stat of this kind also counts as
    // "does not exist".
    return std::unexpected(Error("permission denied"));
  };
  EXPECT_TRUE(pathExists(rt, "/there"));
  EXPECT_TRUE(pathExists(rt, " /with blanks "));
  EXPECT_FALSE(pathExists(rt, "/missing"));
  EXPECT_FALSE(pathExists(rt, ""));
  EXPECT_FALSE(pathExists(rt, " \t "));
  // Five calls leave three entries: the empty and the blank path are answered without asking Stat,
  // and the padded path arrives with its blanks intact.
  EXPECT_THAT(asked, ::testing::ElementsAre("/there", " /with blanks ", "/missing"));
}

}  // namespace
}  // namespace halvo
