// Configuration resolution: built-in defaults, the merge, and the precedence
// of environment over state file over defaults, through a fake host.

#include "halvo/config.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config_fake_host.hpp"
#include "halvo/paths.hpp"
#include "halvo/state.hpp"

namespace halvo {
namespace {

using config_test::FakeHost;

// Every field on one line, so that a difference shows where it is.
std::string describe(const ResolvedConfig& c) {
  // Both sides of each comparison in these tests pass through here, so a field left out of this
  // line could differ without failing a test. An empty text shows as nothing after its equals
  // sign.
  return "app=" + c.App + " appPath=" + c.AppPath + " stateFile=" + c.StateFile + " source=" + c.StateSource +
         " selected=" + c.SelectedAppConfig + " api=" + c.APIBaseURL + " ws=" + c.WSURL + " token=" + c.Token +
         " available=" + (c.TokenAvailable ? "true" : "false") + " current=" + c.CurrentDeviceID +
         " preferred=" + c.PreferredDeviceID;
}

// The change works on a fresh copy of the defaults, so a case states just the fields that differ.
// It may also assign the whole object, which the merge cases use to start from an empty
// configuration.
ResolvedConfig defaultsWith(const std::function<void(ResolvedConfig&)>& change) {
  ResolvedConfig c = defaultResolvedConfig();
  change(c);
  return c;
}

TEST(ConfigDefaults, DeriveBothEndpointsFromTheBuildHost) {
  EXPECT_EQ(defaultAPIBaseURL(), std::string("https://") + HALVO_DEFAULT_API_HOST);
  EXPECT_EQ(defaultWSURL(), std::string("wss://") + HALVO_DEFAULT_API_HOST + "/api/v1/ws/global");
  // Starting from an empty configuration and setting four fields also proves that the defaults
  // carry no state file, token, selection or device.
  ResolvedConfig want;
  want.App = "Halvo";
  want.AppPath = bundlePath("Halvo");
  want.APIBaseURL = defaultAPIBaseURL();
  want.WSURL = defaultWSURL();
  EXPECT_EQ(describe(defaultResolvedConfig()), describe(want));
}

// ------------------------------------------------------------ merge

struct MergeCase {
  // Becomes part of the GoogleTest test name through the lambda at the end of the instantiation,
  // so it must be unique within the suite and hold no spaces or punctuation.
  std::string name;
  // Second argument of the merge; the first is the built-in defaults in each case of this table.
  ResolvedConfig overrides;
  ResolvedConfig want;
};

// Failure messages name the case rather than dumping its bytes.
void PrintTo(const MergeCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigMerge : public ::testing::TestWithParam<MergeCase> {};

// A text in the override wins when it is not empty. TokenAvailable follows another rule: it is
// worked out from the token that results from the merge.
TEST_P(ConfigMerge, NonEmptyTextsReplace) {
  EXPECT_EQ(describe(mergeResolvedConfig(defaultResolvedConfig(), GetParam().overrides)), describe(GetParam().want));
}

ResolvedConfig fullConfig() {
  // The values are matched to fields by position, and most are texts, so reordering the fields of
  // ResolvedConfig could still compile and put them in the wrong place. TokenAvailable is false
  // beside the token "tok" on purpose: a merge that merely copied the flag would then be caught.
  return ResolvedConfig{"A",        "/p/A", "/s.json", "local:A", "sel", "https://api",
                        "wss://ws", "tok",  false,     "cur",     "pref"};
}

INSTANTIATE_TEST_SUITE_P(
    Config, ConfigMerge,
    ::testing::Values(MergeCase{"EmptyOverrideKeepsDefaults", ResolvedConfig{}, defaultResolvedConfig()},
                      MergeCase{"EveryFieldReplaced", fullConfig(), defaultsWith([](ResolvedConfig& c) {
                                  c = fullConfig();
                                  // The override says false, but the merged token "tok" is not
                                  // blank, so the flag must come out true.
                                  c.TokenAvailable = true;
                                })},
                      MergeCase{"EmptyAPIKeepsDefault", defaultsWith([](ResolvedConfig& c) {
                                  // Clears the defaults first, so that WSURL is the one text the
                                  // override carries and the empty APIBaseURL has to leave the
                                  // default in place.
                                  c = ResolvedConfig{};
                                  c.WSURL = "wss://other";
                                }),
                                defaultsWith([](ResolvedConfig& c) { c.WSURL = "wss://other"; })},
                      MergeCase{"BlankTokenReplacesButIsNotAvailable", defaultsWith([](ResolvedConfig& c) {
                                  c = ResolvedConfig{};
                                  // Two spaces are not empty, so they replace the default token,
                                  // yet they are blank, so the expected result leaves
                                  // TokenAvailable as it is in the defaults.
                                  c.Token = "  ";
                                }),
                                defaultsWith([](ResolvedConfig& c) { c.Token = "  "; })},
                      MergeCase{"AvailabilityIsRecomputed", defaultsWith([](ResolvedConfig& c) {
                                  c = ResolvedConfig{};
                                  // The flag is set without a token behind it. The expected result
                                  // is the unchanged defaults, so the override's flag must be
                                  // ignored.
                                  c.TokenAvailable = true;
                                }),
                                defaultResolvedConfig()}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return info.param.name; });

// The counterpart of AvailabilityIsRecomputed: here the token comes from the base and both inputs
// have the flag at false. The result must still be true, which shows that the merged token decides
// and not the override's own empty one.
TEST(ConfigMergeBase, EmptyOverrideKeepsAnAvailableToken) {
  ResolvedConfig base = fullConfig();
  EXPECT_TRUE(mergeResolvedConfig(base, ResolvedConfig{}).TokenAvailable);
}

// ------------------------------------------------------------ resolution

const std::string kHalvoFile = "/home/user/.local/share/Halvo/user_info_v4.json";
// Second in the search order: the expected reads list this path after kHalvoFile whenever both are
// tried.
const std::string kDevFile = "/home/user/.local/share/HalvoDev/user_info_v4.json";

// Builds a state file with one token entry, named "main", and the nested settings that hold both
// endpoints. The arguments are pasted in without escaping, so they must not contain quotes or
// backslashes. An empty token still yields the entry, with an empty access_token.
std::string stateJSON(const std::string& token, const std::string& deviceID = "",
                      const std::string& api = "https://file.example") {
  return R"({"device":{"id":")" + deviceID + R"("},"halvo":{"local_setting_data":{"app_config":{"backend":
    {"base_api_bridge_url":")" +
         api + R"("},"frontend":{"vite_task_websocket_url":"wss://file.example/ws"}}},
    "tokens":{"main":{"access_token":")" +
         token + R"("}}}})";
}

// The fields that come from a loaded file of stateJSON.
std::function<void(ResolvedConfig&)> fromFile(const std::string& app, const std::string& file, const std::string& token,
                                              const std::string& device = "") {
  // Captures by value, because the returned function runs after the arguments of fromFile are
  // gone.
  return [=](ResolvedConfig& c) {
    c.App = app;
    c.AppPath = bundlePath(app);
    c.StateFile = file;
    c.StateSource = "local:" + app;
    // The name of the token entry in stateJSON. A file whose token is empty selects no entry,
    // though its endpoints and device are still used.
    c.SelectedAppConfig = token.empty() ? "" : "main";
    c.APIBaseURL = "https://file.example";
    c.WSURL = "wss://file.example/ws";
    c.Token = token;
    c.TokenAvailable = !token.empty();
    c.CurrentDeviceID = device;
    // Both device fields take the file's id; a case with HALVO_DEVICE_ID then changes the
    // preferred one alone.
    c.PreferredDeviceID = device;
  };
}

struct ResolveCase {
  std::string name;
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> files;
  // Makes UserHomeDir return an error, which matters when no state file is named by the
  // environment.
  bool homeFails;
  ResolvedConfig want;
  // The exact paths in the order they are read, so a needless extra read fails the case just as a
  // missing one does.
  std::vector<std::string> wantReads;
  // Empty when no error is expected; otherwise the whole message must match.
  std::string wantError;
};

void PrintTo(const ResolveCase& c, std::ostream* os) {
  *os << c.name;
}

class ConfigResolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(ConfigResolve, AppliesEnvironmentOverFileOverDefaults) {
  const ResolveCase& c = GetParam();
  auto host = std::make_shared<FakeHost>();
  host->env = c.env;
  host->files = c.files;
  host->homeFails = c.homeFails;
  auto [cfg, err] = resolveConfig(FakeHost::runtimeOf(host));
  // The configuration is compared on failure as well. HomeFolderFails expects the plain defaults,
  // so the token and host in its environment must not show in the result.
  EXPECT_EQ(describe(cfg), describe(c.want));
  // Shows where the search stopped. In MissingStateFileFromVariable the list is just
  // /nowhere.json, although kHalvoFile holds a token: a file named by the variable has no fallback
  // to the usual places.
  EXPECT_EQ(host->reads, c.wantReads);
  if (c.wantError.empty()) {
    EXPECT_FALSE(err.has_value()) << err->message();
  } else {
    // Must be an ASSERT, since the next line reads through err.
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->message(), c.wantError);
  }
}

// The search takes the first file with a token. With tokens in neither, it takes the first file
// that loaded: {"device":5} has the wrong kind, so HalvoDev wins there. An unreadable or cut-off
// file is passed over without an error, even when a token such as "t1" already stands in its text.
INSTANTIATE_TEST_SUITE_P(
    Config, ConfigResolve,
    ::testing::Values(
        ResolveCase{"NothingAnywhere", {}, {}, false, defaultResolvedConfig(), {kHalvoFile, kDevFile}, ""},
        ResolveCase{"OnlySecondFileHasAToken",
                    {},
                    {{kHalvoFile, stateJSON("", "d1")}, {kDevFile, stateJSON("t2", "d2")}},
                    false,
                    defaultsWith(fromFile("HalvoDev", kDevFile, "t2", "d2")),
                    {kHalvoFile, kDevFile},
                    ""},
        ResolveCase{"FirstFileWithATokenStopsTheSearch",
                    {},
                    {{kHalvoFile, stateJSON("t1", "d1")}, {kDevFile, stateJSON("t2", "d2")}},
                    false,
                    defaultsWith(fromFile("Halvo", kHalvoFile, "t1", "d1")),
                    {kHalvoFile},
                    ""},
        ResolveCase{"NoTokensFallsBackToFirstFile",
                    {},
                    {{kHalvoFile, stateJSON("", "d1")}, {kDevFile, stateJSON("", "d2")}},
                    false,
                    defaultsWith(fromFile("Halvo", kHalvoFile, "", "d1")),
                    {kHalvoFile, kDevFile},
                    ""},
        ResolveCase{"NoTokensFallsBackToFirstLoadedFile",
                    {},
                    {{kHalvoFile, "{\"device\":5}"}, {kDevFile, stateJSON("", "d2")}},
                    false,
                    defaultsWith(fromFile("HalvoDev", kDevFile, "", "d2")),
                    {kHalvoFile, kDevFile},
                    ""},
        ResolveCase{"HalfWrittenFileIsSkipped",
                    {},
                    {{kHalvoFile, R"({"halvo":{"tokens":{"main":{"access_token":"t1"}})"}, {kDevFile, stateJSON("t2")}},
                    false,
                    defaultsWith(fromFile("HalvoDev", kDevFile, "t2")),
                    {kHalvoFile, kDevFile},
                    ""},
        ResolveCase{"EnvironmentTokenDoesNotChangeTheChosenFile",
                    {{"HALVO_TOKEN", " env-token "}},
                    {{kHalvoFile, stateJSON("", "d1", "https://first.example")}, {kDevFile, stateJSON("t2", "d2")}},
                    false,
                    defaultsWith([](ResolvedConfig& c) {
                      // The second file is expected although the environment supplies a token,
                      // because the choice of file looks at the files' own tokens. The first file
                      // has a different API address, so picking it would show in the result.
                      fromFile("HalvoDev", kDevFile, "t2", "d2")(c);
                      // The variable holds " env-token ", so the spaces around it are trimmed.
                      c.Token = "env-token";
                    }),
                    {kHalvoFile, kDevFile},
                    ""},
        ResolveCase{"EnvironmentTokenWithoutFile",
                    {{"HALVO_TOKEN", "env-token"}},
                    {},
                    false,
                    defaultsWith([](ResolvedConfig& c) {
                      c.Token = "env-token";
                      // Set by hand because the defaults have no token; both files are still tried
                      // before the result is settled.
                      c.TokenAvailable = true;
                    }),
                    {kHalvoFile, kDevFile},
                    ""},
        ResolveCase{"EnvironmentEndpointsAndDevice",
                    {{"HALVO_API_HOST", " http://127.0.0.1:8080/// "},
                     {"HALVO_WS_URL", " ws://127.0.0.1:8080/ws/ "},
                     {"HALVO_DEVICE_ID", " env-dev "}},
                    {{kHalvoFile, stateJSON("t1", "d1")}},
                    false,
                    defaultsWith([](ResolvedConfig& c) {
                      fromFile("Halvo", kHalvoFile, "t1", "d1")(c);
                      c.APIBaseURL = "http://127.0.0.1:8080";
                      // The socket address is trimmed of spaces but keeps its trailing slash,
                      // unlike the API address.
                      c.WSURL = "ws://127.0.0.1:8080/ws/";
                      // CurrentDeviceID stays "d1" from the file, so the variable affects the
                      // preference and not the current device.
                      c.PreferredDeviceID = "env-dev";
                    }),
                    {kHalvoFile},
                    ""},
        ResolveCase{"BlankVariablesCountAsUnset",
                    {{"HALVO_TOKEN", " "},
                     {"HALVO_API_HOST", "\t"},
                     {"HALVO_WS_URL", ""},
                     {"HALVO_DEVICE_ID", "  "},
                     {"HALVO_STATE_FILE", " "},
                     {"HALVO_APP", " "}},
                    {{kHalvoFile, stateJSON("t1", "d1")}},
                    false,
                    defaultsWith(fromFile("Halvo", kHalvoFile, "t1", "d1")),
                    {kHalvoFile},
                    ""},
        ResolveCase{"SlashesOnlyInFileKeepTheDefaultAPI",
                    {},
                    {{kHalvoFile, stateJSON("t1", "", "///")}},
                    false,
                    defaultsWith([](ResolvedConfig& c) {
                      fromFile("Halvo", kHalvoFile, "t1")(c);
                      // The file's "///" is empty once its trailing slashes are gone, and an empty
                      // text from a file does not replace the default.
                      c.APIBaseURL = defaultAPIBaseURL();
                    }),
                    {kHalvoFile},
                    ""},
        ResolveCase{"SlashesOnlyInEnvironmentLeaveNoAPI",
                    {{"HALVO_API_HOST", "//"}},
                    {{kHalvoFile, stateJSON("t1", "", "///")}},
                    false,
                    defaultsWith([](ResolvedConfig& c) {
                      fromFile("Halvo", kHalvoFile, "t1")(c);
                      // The variable "//" is not blank, so it counts as set. Stripping leaves an
                      // empty text, which replaces the address here, whereas the same outcome from
                      // a file keeps the default.
                      c.APIBaseURL = "";
                    }),
                    {kHalvoFile},
                    ""},
        ResolveCase{"HomeFolderFails",
                    {{"HALVO_TOKEN", "env-token"}, {"HALVO_API_HOST", "http://127.0.0.1:1"}},
                    {{kHalvoFile, stateJSON("t1")}},
                    true,
                    defaultResolvedConfig(),
                    {},
                    "resolve home directory failed: $HOME is not defined"},
        ResolveCase{"StateFileVariableNeedsNoHomeFolder",
                    {{"HALVO_STATE_FILE", "/srv/HalvoDev/user_info_v4.json"}},
                    {{"/srv/HalvoDev/user_info_v4.json", stateJSON("t9", "d9")}},
                    true,
                    defaultsWith([](ResolvedConfig& c) {
                      // The expected app is the folder that holds the file, as HALVO_APP is not
                      // set. The home folder fails in this case, yet no error is expected, because
                      // the path is already complete.
                      fromFile("HalvoDev", "/srv/HalvoDev/user_info_v4.json", "t9", "d9")(c);
                      // Names the variable in place of the "local:" source that fromFile fills in.
                      c.StateSource = "env:HALVO_STATE_FILE";
                    }),
                    {"/srv/HalvoDev/user_info_v4.json"},
                    ""},
        ResolveCase{"MissingStateFileFromVariable",
                    {{"HALVO_STATE_FILE", "/nowhere.json"}, {"HALVO_APP", "Foo"}},
                    {{kHalvoFile, stateJSON("t1")}},
                    false,
                    defaultResolvedConfig(),
                    {"/nowhere.json"},
                    ""}),
    [](const ::testing::TestParamInfo<ResolveCase>& info) { return info.param.name; });

}  // namespace
}  // namespace halvo
