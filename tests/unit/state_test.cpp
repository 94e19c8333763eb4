// The desktop app's state file: the candidate search, the reading rules and
// the token choice, all through a fake host.

#include "halvo/state.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config_fake_host.hpp"
#include "halvo/resolved_config.hpp"

namespace halvo {
namespace {

using config_test::FakeHost;

#ifdef _WIN32
// A literal rather than a constant, so that adjacent strings join at compile time: APPS_DIR
// "Halvo.app" is one path. It follows the system the test is built for, not the goos of a case: on
// a Linux build the Windows-layout case still expects "/Applications/HalvoDev.app" as the app's
// path.
#define APPS_DIR "\\Applications\\"
#else
#define APPS_DIR "/Applications/"
#endif

// ------------------------------------------------------------ candidates

struct CandidateCase {
  std::string name;
  std::map<std::string, std::string> env;
  // Selects the data folder: ".local/share" for linux, "Library/Application Support" for darwin,
  // the LOCALAPPDATA folder for windows. One case passes " Windows ", so blanks around the name
  // and its casing must not matter.
  std::string goos;
  // Makes the home folder lookup fail. This is an error only where a path has to be built from the
  // home folder; with HALVO_STATE_FILE set the same failure must go unnoticed.
  bool homeFails;
  // Compared as a whole, so number and order count: "Halvo" has to come before "HalvoDev". It
  // stays empty in the cases that expect an error, where the test returns before comparing it.
  std::vector<stateCandidate> want;
  // The complete message, or "" when the search must succeed.
  std::string wantError;
};

// Failure messages name the case rather than dumping its bytes.
void PrintTo(const CandidateCase& c, std::ostream* os) {
  *os << c.name;
}

class StateCandidates : public ::testing::TestWithParam<CandidateCase> {};

TEST_P(StateCandidates, ListsTheFilesToTry) {
  const CandidateCase& c = GetParam();
  // The test keeps its own share of the host, because it looks at the recorded reads after the
  // call has finished.
  auto host = std::make_shared<FakeHost>();
  host->env = c.env;
  host->goos = c.goos;
  host->homeFails = c.homeFails;
  Result<std::vector<stateCandidate>> got = stateCandidates(FakeHost::runtimeOf(host));
  if (!c.wantError.empty()) {
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.wantError);
    // The text alone is not enough: the error of the home lookup must stay reachable as the cause
    // behind the "resolve home directory failed: " prefix.
    ASSERT_NE(got.error().cause(), nullptr);
    return;
  }
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, c.want);
  // Only reading the files shows whether they exist.
  EXPECT_TRUE(host->reads.empty());
}

// Marks a candidate whose path came from the variable. Candidates built from a data folder carry
// "local:" and the app name instead.
const std::string kEnvSource = "env:HALVO_STATE_FILE";

// With HALVO_STATE_FILE set there is exactly one candidate, and its app name comes from HALVO_APP,
// else from the file's folder, else it is "Halvo": "/srv/state/HalvoDev/user_info_v4.json" gives
// HalvoDev, "state.json" gives Halvo. Without that variable, HALVO_APP narrows the two default
// candidates to one. An app given as a path keeps that path, trimmed, while its last part without
// the extension becomes the name: " /Applications/Foo.app " gives Foo.
INSTANTIATE_TEST_SUITE_P(
    State, StateCandidates,
    ::testing::Values(
        CandidateCase{
            "Defaults",
            {},
            "linux",
            false,
            {{"Halvo", APPS_DIR "Halvo.app", "/home/user/.local/share/Halvo/user_info_v4.json", "local:Halvo"},
             {"HalvoDev", APPS_DIR "HalvoDev.app", "/home/user/.local/share/HalvoDev/user_info_v4.json",
              "local:HalvoDev"}},
            ""},
        CandidateCase{"BlankVariablesCountAsUnset",
                      {{"HALVO_STATE_FILE", "  "}, {"HALVO_APP", "\t"}},
                      "darwin",
                      false,
                      {{"Halvo", APPS_DIR "Halvo.app", "/home/user/Library/Application Support/Halvo/user_info_v4.json",
                        "local:Halvo"},
                       {"HalvoDev", APPS_DIR "HalvoDev.app",
                        "/home/user/Library/Application Support/HalvoDev/user_info_v4.json", "local:HalvoDev"}},
                      ""},
        CandidateCase{"AppGivenAsPathLooksInTheFolderOfItsName",
                      {{"HALVO_APP", " /Applications/Foo.app "}},
                      "linux",
                      false,
                      {{"Foo", "/Applications/Foo.app", "/home/user/.local/share/Foo/user_info_v4.json", "local:Foo"}},
                      ""},
        CandidateCase{
            "WindowsLayoutWithDataVariable",
            {{"LOCALAPPDATA", "D:\\Data"}, {"HALVO_APP", "HalvoDev"}},
            " Windows ",
            false,
            {{"HalvoDev", APPS_DIR "HalvoDev.app", "D:\\Data\\HalvoDev\\user_info_v4.json", "local:HalvoDev"}},
            ""},
        CandidateCase{"StateFileVariableAloneNamesTheAppAfterItsFolder",
                      {{"HALVO_STATE_FILE", " /srv/state/HalvoDev/user_info_v4.json "}},
                      "linux",
                      true,  // the home folder is never asked for
                      {{"HalvoDev", APPS_DIR "HalvoDev.app", "/srv/state/HalvoDev/user_info_v4.json", kEnvSource}},
                      ""},
        CandidateCase{"StateFileVariableWithoutFolderMeansTheDefaultApp",
                      {{"HALVO_STATE_FILE", "state.json"}},
                      "linux",
                      false,
                      {{"Halvo", APPS_DIR "Halvo.app", "state.json", kEnvSource}},
                      ""},
        CandidateCase{"StateFileVariableWithApp",
                      {{"HALVO_STATE_FILE", "/tmp/x/s.json"}, {"HALVO_APP", "C:\\Apps\\Foo.exe"}},
                      "windows",
                      false,
                      {{"Foo", "C:\\Apps\\Foo.exe", "/tmp/x/s.json", kEnvSource}},
                      ""},
        CandidateCase{"HomeFolderFails", {}, "linux", true, {}, "resolve home directory failed: $HOME is not defined"},
        CandidateCase{"HomeFolderFailsWithApp",
                      {{"HALVO_APP", "Foo"}},
                      "linux",
                      true,
                      {},
                      "resolve home directory failed: $HOME is not defined"}),
    [](const ::testing::TestParamInfo<CandidateCase>& info) { return info.param.name; });

// The table shows that a failing home lookup does no harm when the variable is set. This test is
// stricter: the lookup would work here, and the count proves that it is not even tried.
TEST(StateCandidatesEnv, StateFileVariableSkipsTheHomeFolder) {
  auto host = std::make_shared<FakeHost>();
  host->env = {{"HALVO_STATE_FILE", "/x/y.json"}};
  ASSERT_TRUE(stateCandidates(FakeHost::runtimeOf(host)).has_value());
  EXPECT_EQ(host->homeLookups, 0);
}

// ------------------------------------------------------------ reading rules

// A file reduced to one comparable line, token names and values included.
std::string describe(const UserInfoFile& f) {
  // Values go in unaltered, neither trimmed nor quoted, so a stray blank shows up in the
  // comparison: the token name "PROD " prints as "PROD :".
  std::string out = "device=" + f.Device.ID + " name=" + f.Device.Name;
  const auto& settings = f.Halvo.LocalSettingData;
  // A missing app_config and an empty one must stay distinguishable: null gives
  // "app_config=absent", while {} gives " ws= api=" with nothing after the signs.
  if (settings.AppConfig) {
    out += " ws=" + settings.AppConfig->Frontend.ViteTaskWebSocketURL +
           " api=" + settings.AppConfig->Backend.BaseAPIBridgeURL;
  } else {
    out += " app_config=absent";
  }
  out += " selected=" + settings.SelectedAppConfig + " tokens={";
  // Names appear in the order the map yields them, and the expected lines rely on that being byte
  // order ("PROD ", "Prod", "prod"). The comma ends each entry rather than separating two, so a
  // lone entry without a token reads "a:,".
  for (const auto& [name, entry] : f.Halvo.Tokens) out += name + ":" + entry.AccessToken + ",";
  return out + "}";
}

struct ReadCase {
  std::string name;
  std::string text;
  // The line describe() must give for the parsed text. A field that is added to the record goes
  // unchecked here until describe() prints it too.
  std::string want;
};

// The test library finds this overload through the namespace of its argument, so it has to stay in
// the namespace of ReadCase.
void PrintTo(const ReadCase& c, std::ostream* os) {
  *os << c.name;
}

class StateReads : public ::testing::TestWithParam<ReadCase> {};

// Repeated keys are applied in file order, and what a repeat does depends on the level. Records
// merge: {"id":"a","name":"n"} followed by {"id":"b"} leaves id b and name n. Repeated token maps
// add their names together. A single token entry is replaced whole, so "a" with access token "1"
// followed by "a" with only a scope ends as "a:" with no token.
TEST_P(StateReads, AppliesTheReadingRules) {
  Result<UserInfoFile> got = parseUserInfoFile(GetParam().text);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(describe(*got), GetParam().want);
}

// Shared by the inputs that must leave nothing behind: a null document, an empty object, and a
// file whose later nulls wipe out the earlier values.
const std::string kEmpty = "device= name= app_config=absent selected= tokens={}";

// A null empties what came before it but does not block what follows: "tokens":null and then
// "tokens":{"b":...} yields b. On a token entry it keeps the name with an empty token. Record keys
// match in any casing, whereas token names are data, so "Prod" and "prod" are two entries. Under
// unknown keys any well-formed value passes, even 1e400, which does not fit a double; a parser
// that converts each number eagerly would break these cases.
INSTANTIATE_TEST_SUITE_P(
    State, StateReads,
    ::testing::Values(
        ReadCase{"FullFile",
                 R"({"device":{"id":"d1","name":"Desk"},"halvo":{"local_setting_data":{"app_config":{
                   "frontend":{"vite_task_websocket_url":"wss://w"},"backend":{"base_api_bridge_url":"https://a"}},
                   "selected_app_config":"prod"},"tokens":{"prod":{"access_token":"t1","expires_in":3600}}}})",
                 "device=d1 name=Desk ws=wss://w api=https://a selected=prod tokens={prod:t1,}"},
        ReadCase{"KeysMatchWithoutRegardToCase",
                 R"({"DEVICE":{"Id":"d1"},"Halvo":{"Local_Setting_Data":{"APP_CONFIG":{"Backend":
                   {"Base_API_Bridge_URL":"https://a"}},"Selected_App_Config":"x"},"TOKENS":{"x":{"ACCESS_TOKEN":"t"}}}})",
                 "device=d1 name= ws= api=https://a selected=x tokens={x:t,}"},
        ReadCase{"RepeatedKeyInAnotherCasingIsAppliedLater", R"({"device":{"id":"a"},"Device":{"id":"b"}})",
                 "device=b name= app_config=absent selected= tokens={}"},
        ReadCase{"RepeatedRecordKeepsWhatTheRepeatLeavesOut", R"({"device":{"id":"a","name":"n"},"device":{"id":"b"}})",
                 "device=b name=n app_config=absent selected= tokens={}"},
        ReadCase{"RepeatedAppConfigMerges",
                 R"({"halvo":{"local_setting_data":{"app_config":{"frontend":{"vite_task_websocket_url":"wss://w"}},
                   "app_config":{"backend":{"base_api_bridge_url":"https://a"}}}}})",
                 "device= name= ws=wss://w api=https://a selected= tokens={}"},
        ReadCase{"RepeatedTokensAddNames",
                 R"({"halvo":{"tokens":{"a":{"access_token":"1"}},"Tokens":{"b":{"access_token":"2"}}}})",
                 "device= name= app_config=absent selected= tokens={a:1,b:2,}"},
        ReadCase{"RepeatedTokenNameReplacesTheEntryWhole",
                 R"({"halvo":{"tokens":{"a":{"access_token":"1"},"a":{"scope":"x"}},
                   "tokens":{"b":{"access_token":"2"}},"tokens":{"b":{"access_token":"3"}}}})",
                 "device= name= app_config=absent selected= tokens={a:,b:3,}"},
        ReadCase{"TokenNamesKeptExactly",
                 R"({"halvo":{"tokens":{"Prod":{"access_token":"1"},"prod":{"access_token":"2"},"PROD ":{}}}})",
                 "device= name= app_config=absent selected= tokens={PROD :,Prod:1,prod:2,}"},
        ReadCase{"NullLeavesFieldsEmpty",
                 R"({"device":{"id":null,"name":null},"halvo":{"local_setting_data":{"app_config":null,
                   "selected_app_config":null},"tokens":{"a":null}}})",
                 "device= name= app_config=absent selected= tokens={a:,}"},
        ReadCase{"NullAfterAValueEmptiesIt",
                 R"({"device":{"id":"a"},"device":null,"halvo":{"tokens":{"a":{"access_token":"1"}},"tokens":null,
                   "local_setting_data":{"app_config":{"backend":{}},"app_config":null}}})",
                 kEmpty},
        ReadCase{"NullStringAfterAValueEmptiesIt",
                 R"({"device":{"id":"a","ID":null,"name":"n"},
                   "halvo":{"local_setting_data":{"selected_app_config":"x","selected_app_config":null}}})",
                 "device= name=n app_config=absent selected= tokens={}"},
        ReadCase{"ValueAfterANullCounts",
                 R"({"device":null,"device":{"id":"a"},"halvo":{"tokens":null,"tokens":{"b":{"access_token":"2"}}}})",
                 "device=a name= app_config=absent selected= tokens={b:2,}"},
        ReadCase{"NullDocument", " null\n", kEmpty}, ReadCase{"EmptyObject", "{}", kEmpty},
        ReadCase{"EmptyAppConfigIsPresent", R"({"halvo":{"local_setting_data":{"app_config":{}}}})",
                 "device= name= ws= api= selected= tokens={}"},
        ReadCase{"UnknownKeysAndEverythingUnderThemIgnored",
                 R"({"extra":[1,{"device":5}],"device":{"id":"a","id2":true,"os":{"x":[null]}},
                   "halvo":{"tokens":{"a":{"access_token":"1","refresh_token":7}},"user":{"tokens":[]}}})",
                 "device=a name= app_config=absent selected= tokens={a:1,}"},
        ReadCase{"NumbersTooLargeForADoubleUnderUnknownKeys",
                 R"({"x":1e400,"device":{"id":"a","big":-1e999},"halvo":{"tokens":{"a":{"expires_in":1e400}}}})",
                 "device=a name= app_config=absent selected= tokens={a:,}"},
        ReadCase{"StringsAreDecoded", R"({"device":{"id":"d\u00e9\/\"x\""}})",
                 "device=d\u00e9/\"x\" name= app_config=absent selected= tokens={}"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return info.param.name; });

struct BadCase {
  std::string name;
  std::string text;
};

void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.name;
}

class StateRejects : public ::testing::TestWithParam<BadCase> {};

TEST_P(StateRejects, FailsTheWholeFile) {
  Result<UserInfoFile> got = parseUserInfoFile(GetParam().text);
  // The streamed text is evaluated only when the assertion fails, that is when a value exists, so
  // dereferencing the result there is valid.
  ASSERT_FALSE(got.has_value()) << describe(*got);
  // Only the presence of a message is required here; its form is checked where a file is loaded.
  EXPECT_FALSE(got.error().message().empty());
}

// One wrong type under a known key rejects the whole file, whatever the casing of the key and even
// when an earlier repeat held a good value: id "a" followed by id 1 fails. An id of 1e400 fails
// too, though the same number is ignored under an unknown key. Blank text is an error, unlike the
// document null, and so is anything but white space after the first document.
INSTANTIATE_TEST_SUITE_P(
    State, StateRejects,
    ::testing::Values(BadCase{"Empty", ""}, BadCase{"BlanksOnly", " \n\t"},
                      BadCase{"HalfWritten", R"({"device":{"id")"}, BadCase{"NotJSON", "device=abc"},
                      BadCase{"ByteOrderMark", "\xEF\xBB\xBF{}"}, BadCase{"TextAfterDocument", "{} x"},
                      BadCase{"SecondDocument", "{}{}"}, BadCase{"TopLevelArray", "[]"},
                      BadCase{"TopLevelString", R"("x")"}, BadCase{"TopLevelNumber", "1"},
                      BadCase{"DeviceNumber", R"({"device":5})"}, BadCase{"DeviceIdNumber", R"({"device":{"id":5}})"},
                      BadCase{"DeviceIdNumberTooLarge", R"({"device":{"id":1e400}})"},
                      BadCase{"DeviceNameBoolean", R"({"device":{"name":true}})"},
                      BadCase{"WrongTypeUnderOtherCasing", R"({"DEVICE":{"ID":[]}})"},
                      BadCase{"WrongTypeInRepeat", R"({"device":{"id":"a"},"device":{"id":1}})"},
                      BadCase{"HalvoArray", R"({"halvo":[]})"}, BadCase{"TokensArray", R"({"halvo":{"tokens":[]}})"},
                      BadCase{"TokenEntryString", R"({"halvo":{"tokens":{"a":"t"}}})"},
                      BadCase{"AccessTokenNumber", R"({"halvo":{"tokens":{"a":{"access_token":1}}}})"},
                      BadCase{"SettingsString", R"({"halvo":{"local_setting_data":"x"}})"},
                      BadCase{"AppConfigString", R"({"halvo":{"local_setting_data":{"app_config":"x"}}})"},
                      BadCase{"SelectedNumber", R"({"halvo":{"local_setting_data":{"selected_app_config":1}}})"},
                      BadCase{"FrontendArray", R"({"halvo":{"local_setting_data":{"app_config":{"frontend":[]}}}})"},
                      BadCase{"WebSocketURLObject",
                              R"({"halvo":{"local_setting_data":{"app_config":{"frontend":
                                {"vite_task_websocket_url":{}}}}}})"},
                      BadCase{"APIURLBoolean",
                              R"({"halvo":{"local_setting_data":{"app_config":{"backend":
                                {"base_api_bridge_url":false}}}}})"}),
    [](const ::testing::TestParamInfo<BadCase>& info) { return info.param.name; });

TEST(StateReadsLimits, DeepNestingFailsCleanlyAndLargeFilesRead) {
  // 100,000 nested arrays have to come back as an ordinary error. A parser that recursed without a
  // limit could exhaust the stack and take the whole test program down with it.
  const std::string deep = R"({"extra":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(parseUserInfoFile(deep).has_value());

  // The nesting limit must not be too low either: 1,500 levels under an ignored key still parse,
  // and the device that follows them is read. The limit may therefore lie anywhere between this
  // depth and the one above.
  const std::string nested =
      R"({"extra":)" + std::string(1500, '[') + std::string(1500, ']') + R"(,"device":{"id":"a"}})";
  Result<UserInfoFile> got = parseUserInfoFile(nested);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->Device.ID, "a");

  // 8 << 20 is 8,388,608 bytes. The text appears twice, once under an ignored key and once as a
  // token, so both skipping and storing are tried with a long string.
  const std::string big(8 << 20, 'x');
  got = parseUserInfoFile(R"({"blob":")" + big + R"(","halvo":{"tokens":{"a":{"access_token":")" + big + R"("}}}})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  // Comparing sizes keeps a failure from printing megabytes of text.
  EXPECT_EQ(got->Halvo.Tokens.at("a").AccessToken.size(), big.size());
}

TEST(StateTokenNames, SortByBytes) {
  // Listed out of order on purpose. By first byte the names sort as P (0x50), Z (0x5A), _ (0x5F),
  // d (0x64) and, in UTF-8, 0xC3 for the last one. Sorting without regard to case would put "dev"
  // first, and comparing bytes as signed values would move the non-ASCII name to the front.
  TokenMap tokens{{"dev", {"1"}}, {"Prod", {" "}}, {"_x", {""}}, {"Zed", {"2"}}, {"\u00e4", {"3"}}};
  EXPECT_THAT(sortedTokenKeys(tokens), ::testing::ElementsAre("Prod", "Zed", "_x", "dev", "\u00e4"));
  EXPECT_EQ(firstTokenEnv(tokens), "Zed");  // "Prod" has only a blank token
  // Having no usable token is not an error: the answer is an empty name.
  EXPECT_EQ(firstTokenEnv({}), "");
  EXPECT_TRUE(sortedTokenKeys({}).empty());
}

// ------------------------------------------------------------ loading

const stateCandidate kCandidate{"HalvoDev", "/Applications/HalvoDev.app", "/s/user_info_v4.json", "local:HalvoDev"};

// Stores the text under the candidate's own path and loads it from there, so each test passes
// through reading, parsing and choosing together. The test for a failed read cannot use this
// helper, since it needs a host without the file.
Result<ResolvedConfig> loadText(const std::string& text) {
  auto host = std::make_shared<FakeHost>();
  host->files[kCandidate.StateFile] = text;
  return loadConfigFromState(FakeHost::runtimeOf(host), kCandidate);
}

struct TokenCase {
  std::string name;
  std::string halvo;  // the "halvo" object
  // The name the file selects, trimmed, even when the token had to come from another entry. With a
  // blank selection it is the name of the first entry with a usable token, and "" when there is
  // none.
  std::string selected;
  // The trimmed token, or "" when no entry has one; the test derives the expected TokenAvailable
  // from it.
  std::string token;
};

void PrintTo(const TokenCase& c, std::ostream* os) {
  *os << c.name;
}

class StateTokenChoice : public ::testing::TestWithParam<TokenCase> {};

TEST_P(StateTokenChoice, PicksTheConfigurationAndToken) {
  const TokenCase& c = GetParam();
  Result<ResolvedConfig> got = loadText(R"({"halvo":)" + c.halvo + "}");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->SelectedAppConfig, c.selected);
  EXPECT_EQ(got->Token, c.token);
  EXPECT_EQ(got->TokenAvailable, !c.token.empty());
}

// The fallback walks the names in byte order and skips blank tokens. With "stage" selected but
// blank, the order is beta, stage, zeta, so the token is "b" while the selection stays "stage".
// Selecting "PROD" does not match "prod"; the walk then passes the empty "a" and stops at "b",
// giving "bb". A stored "Bearer abc" keeps its prefix, as only surrounding blanks are removed.
INSTANTIATE_TEST_SUITE_P(
    State, StateTokenChoice,
    ::testing::Values(
        TokenCase{"SelectedWithToken",
                  R"({"local_setting_data":{"selected_app_config":" prod "},
                      "tokens":{"dev":{"access_token":"d"},"prod":{"access_token":" p "}}})",
                  "prod", "p"},
        TokenCase{"SelectedWithBlankTokenFallsBackByBytes",
                  R"({"local_setting_data":{"selected_app_config":"stage"},
                      "tokens":{"stage":{"access_token":"  "},"zeta":{"access_token":"z"},"beta":{"access_token":"b"}}})",
                  "stage", "b"},
        TokenCase{"SelectedWithoutEntry",
                  R"({"local_setting_data":{"selected_app_config":"gone"},"tokens":{"x":{"access_token":"t"}}})",
                  "gone", "t"},
        TokenCase{"SelectedNameIsMatchedExactly",
                  R"({"local_setting_data":{"selected_app_config":"PROD"},
                      "tokens":{"prod":{"access_token":"p"},"a":{"access_token":""},"b":{"access_token":"bb"}}})",
                  "PROD", "bb"},
        TokenCase{"UpperCaseSortsFirst", R"({"tokens":{"dev":{"access_token":"d"},"Prod":{"access_token":"P"}}})",
                  "Prod", "P"},
        TokenCase{"NoSelectionSkipsBlankTokens",
                  R"({"local_setting_data":{"selected_app_config":" "},
                      "tokens":{"a":{"access_token":"\t"},"b":{"access_token":"t"}}})",
                  "b", "t"},
        TokenCase{"NoTokenAnywhere", R"({"local_setting_data":{"selected_app_config":""},"tokens":{"a":{}}})", "", ""},
        TokenCase{"TokenKeptAsStored", R"({"tokens":{"a":{"access_token":"Bearer abc"}}})", "a", "Bearer abc"}),
    [](const ::testing::TestParamInfo<TokenCase>& info) { return info.param.name; });

struct EndpointCase {
  std::string name;
  std::string appConfig;  // the "app_config" value, or "" for none
  // Expected without surrounding blanks and without trailing slashes.
  std::string api;
  // Expected without surrounding blanks only; a trailing slash belongs to the address and stays.
  std::string ws;
};

void PrintTo(const EndpointCase& c, std::ostream* os) {
  *os << c.name;
}

class StateEndpoints : public ::testing::TestWithParam<EndpointCase> {};

TEST_P(StateEndpoints, TrimsAndFallsBackToDefaults) {
  const EndpointCase& c = GetParam();
  // An empty appConfig leaves the key out of the file, while the text null writes it with a null
  // value. Both must lead to the defaults.
  std::string settings = c.appConfig.empty() ? "{}" : R"({"app_config":)" + c.appConfig + "}";
  Result<ResolvedConfig> got = loadText(R"({"halvo":{"local_setting_data":)" + settings + "}}");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->APIBaseURL, c.api);
  EXPECT_EQ(got->WSURL, c.ws);
}

INSTANTIATE_TEST_SUITE_P(
    State, StateEndpoints,
    ::testing::Values(
        EndpointCase{"Absent", "", defaultAPIBaseURL(), defaultWSURL()},
        EndpointCase{"Null", "null", defaultAPIBaseURL(), defaultWSURL()},
        EndpointCase{"Given",
                     R"({"backend":{"base_api_bridge_url":" https://a.example/base/// "},
                         "frontend":{"vite_task_websocket_url":" wss://w.example/ws/ "}})",
                     "https://a.example/base", "wss://w.example/ws/"},
        EndpointCase{"BlankKeepsDefaults",
                     R"({"backend":{"base_api_bridge_url":"  "},"frontend":{"vite_task_websocket_url":""}})",
                     defaultAPIBaseURL(), defaultWSURL()},
        EndpointCase{"SlashesOnlyLeaveNoAPIURL", R"({"backend":{"base_api_bridge_url":"///"}})", "", defaultWSURL()}),
    [](const ::testing::TestParamInfo<EndpointCase>& info) { return info.param.name; });

TEST(StateLoad, FillsTheCandidateAndDeviceFields) {
  // The raw string hands \n to the parser as a JSON escape, so the decoded id ends in a real line
  // break, which trimming must remove along with the blanks. The null "halvo" leaves no selection
  // and no tokens.
  Result<ResolvedConfig> got = loadText(R"({"device":{"id":"  dev-1 \n"},"halvo":null})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->App, kCandidate.App);
  EXPECT_EQ(got->AppPath, kCandidate.AppPath);
  EXPECT_EQ(got->StateFile, kCandidate.StateFile);
  EXPECT_EQ(got->StateSource, kCandidate.Source);
  EXPECT_EQ(got->CurrentDeviceID, "dev-1");
  // The file holds one device id, and it fills both the current and the preferred device.
  EXPECT_EQ(got->PreferredDeviceID, "dev-1");
  EXPECT_EQ(got->SelectedAppConfig, "");
  EXPECT_FALSE(got->TokenAvailable);
}

// Repeats the rule for unknown keys through the full load, so that a later step cannot bring the
// number back as a failure.
TEST(StateLoad, NumberTooLargeUnderAnUnknownKeyLoads) {
  Result<ResolvedConfig> got = loadText(R"({"x":1e400,"device":{"id":"dev-1"}})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->CurrentDeviceID, "dev-1");
}

TEST(StateLoad, NullDocumentLoadsWithDefaults) {
  // A null document is valid and empty, so loading it yields the defaults instead of a parse
  // error.
  Result<ResolvedConfig> got = loadText("null");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->APIBaseURL, defaultAPIBaseURL());
  EXPECT_EQ(got->WSURL, defaultWSURL());
  EXPECT_EQ(got->CurrentDeviceID, "");
  EXPECT_EQ(got->Token, "");
}

TEST(StateLoad, ReadErrorIsPassedOnUnwrapped) {
  // No file is registered with this host, so the read itself fails and parsing is never reached.
  auto host = std::make_shared<FakeHost>();
  Result<ResolvedConfig> got = loadConfigFromState(FakeHost::runtimeOf(host), kCandidate);
  ASSERT_FALSE(got.has_value());
  // The host's message arrives without the "parse state file" prefix, which keeps a file that
  // cannot be opened distinct from one with bad content.
  EXPECT_EQ(got.error().message(), "open /s/user_info_v4.json: no such file or directory");
  // Exactly one read, of the candidate's file: a failure is neither retried nor answered by trying
  // another path.
  EXPECT_THAT(host->reads, ::testing::ElementsAre(kCandidate.StateFile));
}

TEST(StateLoad, ParseErrorNamesTheFileAndKeepsTheCause) {
  Result<ResolvedConfig> got = loadText(R"({"device":{"id":5}})");
  ASSERT_FALSE(got.has_value());
  const Error& err = got.error();
  // This has to stop the test on failure, because the next checks dereference the cause.
  ASSERT_NE(err.cause(), nullptr);
  EXPECT_EQ(err.message(), "parse state file /s/user_info_v4.json failed: " + err.cause()->message());
  // The cause must say where in the document the wrong type sits, as a dotted path of keys; the
  // rest of its wording is left open.
  EXPECT_THAT(err.cause()->message(), ::testing::HasSubstr("device.id"));
}

}  // namespace
}  // namespace halvo
