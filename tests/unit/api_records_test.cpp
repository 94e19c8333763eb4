// Bearer handling, request ids, the CreateTask body and response decoding.

#include <gtest/gtest.h>

#include "halvo/api_client.hpp"

namespace halvo {
namespace {

// Both expectations start from the same `in`: stripBearerToken gets the raw input too, not the
// text that ensureBearerToken made.
struct BearerCase {
  std::string name;
  std::string in;
  std::string ensured;
  std::string stripped;
};

// Failure messages name the case rather than dumping its bytes.
void PrintTo(const BearerCase& c, std::ostream* os) {
  *os << c.name;
}

class ApiBearerTest : public ::testing::TestWithParam<BearerCase> {};

TEST_P(ApiBearerTest, NormalisesPrefix) {
  const BearerCase& c = GetParam();
  EXPECT_EQ(ensureBearerToken(c.in), c.ensured);
  EXPECT_EQ(stripBearerToken(c.in), c.stripped);
}

// Blanks around the token go first, Unicode ones included, and a token that is empty after that
// stays empty in both forms instead of becoming a lone prefix. The prefix counts in any letter
// case but needs a space after it: "Bearer\tabc" is taken as a bare token, so ensuring adds a
// second "Bearer " and stripping changes nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, ApiBearerTest,
    ::testing::Values(BearerCase{"Bare", "abc", "Bearer abc", "abc"},
                      BearerCase{"Padded", "  abc\t", "Bearer abc", "abc"},
                      BearerCase{"LowerCasePrefixManySpaces", "bearer   abc ", "Bearer abc", "abc"},
                      BearerCase{"UpperCasePrefix", "BEARER abc", "Bearer abc", "abc"},
                      BearerCase{"PrefixAloneIsTheToken", "Bearer", "Bearer Bearer", "Bearer"},
                      BearerCase{"PrefixAndTabIsNoPrefix", "Bearer\tabc", "Bearer Bearer\tabc", "Bearer\tabc"},
                      BearerCase{"Empty", "", "", ""}, BearerCase{"UnicodeBlank", " \u00a0 ", "", ""},
                      // The prefix test is on the lower-cased text: a
                      // multi-byte letter before it does not shift it.
                      BearerCase{"MultiByteToken", "bearer \u00e9t\u00e9", "Bearer \u00e9t\u00e9", "\u00e9t\u00e9"}),
    [](const auto& info) { return info.param.name; });

TEST(ApiRequestIdTest, PrefixAndClock) {
  auto before =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  std::string id = newRequestID();
  ASSERT_TRUE(id.starts_with("halvo-cua-")) << id;
  // The prefix has ten characters, so the number starts at index 10. stoll stops at the first
  // character that is not a digit, so the round trip below is also what catches text after the
  // number.
  long long ns = std::stoll(id.substr(10));
  EXPECT_GE(ns, before);
  EXPECT_EQ(std::to_string(ns), id.substr(10));  // no leading zeros or separators
}

TEST(ApiBodyTest, CreateTaskHasEveryKeyInOrderAndEscapesHtmlCharacters) {
  CreateTaskRequest req{"open <mail> & \u2028 reply", "dev-1", false, "execute", "web"};
  EXPECT_EQ(encodeCreateTaskRequest(req),
            R"({"command":"open \u003cmail\u003e \u0026 \u2028 reply","device_id":"dev-1","enable_plan":false,)"
            R"("mode":"execute","source":"web"})");
  // Empty fields are written too: a default request still has its five keys.
  EXPECT_EQ(encodeCreateTaskRequest(CreateTaskRequest{}),
            R"({"command":"","device_id":"","enable_plan":false,"mode":"","source":""})");
}

TEST(ApiDecodeTest, DevicesWithCaseInsensitiveKeysNullsAndUnknownKeys) {
  // Three kinds of null meet here. A null field keeps its default, so `status` is "". A null entry
  // in the array becomes a default Device and keeps its place, so the size is 3 and "d3" stays at
  // index 2. Strings are kept as sent, blanks included, as " d1 " shows.
  auto r = decodeDevicesResponse(R"({"message":"ok","data":[
      {"code":" d1 ","Name":"n","DEVICE_NAME":"dn","is_online":true,"status":null,"extra":{"x":[1]},
       "settings":{"plan_confirmation":"auto","Use_Plan":"yes"}},
      null,
      {"code":"d3","Code":"ignored-later?","is_online":false}]})");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Message, "ok");
  ASSERT_EQ(r->Data.size(), 3u);
  EXPECT_EQ(r->Data[0].Code, " d1 ");
  EXPECT_EQ(r->Data[0].Name, "n");
  EXPECT_EQ(r->Data[0].DeviceName, "dn");
  EXPECT_TRUE(r->Data[0].IsOnline);
  EXPECT_EQ(r->Data[0].Status, "");
  EXPECT_EQ(r->Data[0].Settings, (DeviceSettings{"auto", "yes"}));
  EXPECT_EQ(r->Data[1], Device{});
  // Keys apply in document order: the later case-insensitive "Code" wins.
  EXPECT_EQ(r->Data[2].Code, "ignored-later?");
}

TEST(ApiDecodeTest, EmptyEnvelopesAndNullData) {
  // A null body, a missing key and a null value count as success with empty data, for both
  // decoders.
  for (const char* body : {"null", "{}", R"({"data":null})", " {\"message\":null} \n"}) {
    auto devices = decodeDevicesResponse(body);
    ASSERT_TRUE(devices) << body << ": " << devices.error().message();
    EXPECT_TRUE(devices->Data.empty());
    auto task = decodeCreateTaskResponse(body);
    ASSERT_TRUE(task) << body;
    EXPECT_EQ(task->Data.ID, "");
  }
}

// The path in an error names keys without an array index: a bad flag in the first device is
// "data.is_online". The number 1e400 is past the largest double, about 1.8e308, and the expected
// text is about that range, though `code` takes a string.
TEST(ApiDecodeTest, FailuresFailTheWholeBody) {
  struct Case {
    const char* body;
    const char* fragment;  // part of the error text
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"data":[]} x)", "after top-level value"},
      {R"({"data":[{"is_online":"yes"}]})", "\"data.is_online\" of type boolean"},
      {R"({"data":{"code":"a"}})", "\"data\" of type array"},
      {R"({"data":[{"settings":[]}]})", "\"data.settings\" of type object"},
      {R"({"message":5})", "\"message\" of type string"},
      {R"([1])", "of type object"},
      {R"({"data":[{"code":1e400}]})", "does not fit"},
      {"<html>oops</html>", "offset 0"},
  };
  for (const Case& c : cases) {
    auto r = decodeDevicesResponse(c.body);
    ASSERT_FALSE(r) << c.body;
    EXPECT_NE(r.error().message().find(c.fragment), std::string::npos) << c.body << " -> " << r.error().message();
  }
}

// Only the last entry is kept (an object or a null); every entry before it
// must still be an object or null.
TEST(ApiDecodeTest, HistoryKeepsTheLastEntryAndRejectsOtherEntries) {
  // The null is last, so it is what remains, and the running entry before it is gone.
  auto ok = decodeHistoryResponse(R"({"data":{"id":"h1","content":[{"status":"running","n":3},null]}})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->Data.ID, "h1");
  ASSERT_EQ(ok->Data.Content.size(), 1u);
  EXPECT_TRUE(ok->Data.Content[0].isNull());

  ok = decodeHistoryResponse(R"({"data":{"content":[null,{"n":1},{"status":"running","n":3}]}})");
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->Data.Content.size(), 1u);
  EXPECT_EQ(ok->Data.Content[0], json::Value(json::Object{{"status", "running"}, {"n", 3}}));

  ok = decodeHistoryResponse(R"({"data":{"content":[]}})");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_TRUE(ok->Data.Content.empty());

  // The second body ends in a valid object, so its "x" would be dropped anyway. It must still fail
  // the decode, which shows that entries are checked before they are discarded.
  for (const char* body : {R"({"data":{"content":["x"]}})", R"({"data":{"content":["x",{}]}})"}) {
    auto bad = decodeHistoryResponse(body);
    ASSERT_FALSE(bad) << body;
    EXPECT_NE(bad.error().message().find("\"data.content\" of type object"), std::string::npos) << body;
  }
}

TEST(ApiClientTest, ConstructionTrimsBaseAndNormalisesToken) {
  // Blanks and both trailing slashes leave the base URL. A timeout of zero stands for the default
  // of 15 seconds.
  APIClient c = NewAPIClient("  https://h.example//  ", "bearer  t0k", Duration{0});
  EXPECT_EQ(c.baseURL(), "https://h.example");
  EXPECT_EQ(c.authorization(), "Bearer t0k");
  EXPECT_EQ(c.timeout(), std::chrono::seconds(15));
  // A negative timeout gets the default as well, while a positive one is kept even when it is far
  // shorter: 250 ms is not raised to 15 seconds.
  EXPECT_EQ(NewAPIClient("x", "", std::chrono::seconds(-3)).timeout(), std::chrono::seconds(15));
  EXPECT_EQ(NewAPIClient("x", "", std::chrono::milliseconds(250)).timeout(), std::chrono::milliseconds(250));
}

TEST(ApiClientTest, RequestsCarryTheServiceHeaders) {
  APIClient c = NewAPIClient("https://h.example/base/", "t0k", Duration{0});
  auto req = c.newRequest("GET", "/api/v1/devices", std::nullopt);
  ASSERT_TRUE(req);
  // The base loses its trailing slash and the path brings its own, so they join with one slash and
  // "/base" is kept.
  EXPECT_EQ(req->url, "https://h.example/base/api/v1/devices");
  ASSERT_EQ(req->headers.size(), 5u);
  EXPECT_EQ(req->headers[0], (std::pair<std::string, std::string>{"Accept", "application/json"}));
  EXPECT_EQ(req->headers[1], (std::pair<std::string, std::string>{"Content-Type", "application/json"}));
  EXPECT_EQ(req->headers[2], (std::pair<std::string, std::string>{"User-Agent", "Halvo-Client"}));
  EXPECT_TRUE(req->headers[3].second.starts_with("halvo-cua-"));
  EXPECT_EQ(req->headers[4], (std::pair<std::string, std::string>{"Authorization", "Bearer t0k"}));

  // A token of blanks normalises to the empty string, and then the header is left out rather than
  // sent without a value.
  APIClient anonymous = NewAPIClient("https://h.example", "  ", Duration{0});
  auto plain = anonymous.newRequest("GET", "/x", std::nullopt);
  ASSERT_TRUE(plain);
  for (const auto& h : plain->headers) EXPECT_NE(h.first, "Authorization");

  // An HTTP method cannot contain a space, so building the request fails and the error comes back
  // as a result.
  auto badMethod = c.newRequest("BAD METHOD", "/x", std::nullopt);
  ASSERT_FALSE(badMethod);
  EXPECT_TRUE(badMethod.error().message().starts_with("create request failed: ")) << badMethod.error().message();
}

}  // namespace
}  // namespace halvo
