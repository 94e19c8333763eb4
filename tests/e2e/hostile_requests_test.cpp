// Requests the program must refuse to send: a token that would smuggle
// header lines or control bytes onto the wire, a port that is no port, a
// proxy setting that is no address. The refusal is one JSON result, and
// nothing reaches any server. And an id the user gives, which reaches the
// server only inside its own path segment.

#include <gtest/gtest.h>

#include <fstream>

#include "support/cli_outcome.hpp"
#include "support/emulator_process.hpp"
#include "support/raw_server.hpp"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::EmulatorOptions;
using testing::EmulatorProcess;
using testing::ProgramResult;
using testing::RawConnection;
using testing::RawServer;
using testing::TempDir;

// What the emulator saw: every request, and every request it could not parse.
std::size_t requestsSeen(const EmulatorProcess& emu) {
  auto requests = emu.readLog("http_request");
  auto bad = emu.readLog("http_bad_request");
  EXPECT_TRUE(requests && bad);
  return (requests ? requests->size() : 0) + (bad ? bad->size() : 0);
}

// A desktop state file that points at `api` and holds `tokenJson` (a JSON
// string literal, escapes and all) as the access token.
std::string writeStateFile(const std::string& dir, const std::string& api, const std::string& tokenJson) {
  std::string path = dir + "/user_info_v4.json";
  std::ofstream(path) << R"({"device":{"id":"d1","name":"D"},"halvo":{"local_setting_data":{"app_config":)"
                      << R"({"frontend":{"vite_task_websocket_url":"wss://127.0.0.1:1/ws"},)"
                      << R"("backend":{"base_api_bridge_url":")" << api << R"("}},"selected_app_config":"t"},)"
                      << R"("tokens":{"t":{"access_token":)" << tokenJson << "}}}}";
  return path;
}

TEST(HostileRequestsE2E, TokensThatWouldBreakTheHeaderAreNeverSent) {
  auto emu = EmulatorProcess::start(EmulatorOptions{});
  ASSERT_TRUE(emu) << emu.error();
  struct Case {
    std::string name;
    std::string envToken;   // HALVO_TOKEN, when set
    std::string stateJson;  // else the state file's token, as a JSON literal
    std::string bare;       // the token as the program sees it
  } cases[] = {
      {"CR LF from the environment", "abc\r\nX-Injected: yes", "", "abc\r\nX-Injected: yes"},
      {"U+0001 from the state file", "", R"("abc\u0001def")",
       "abc\x01"
       "def"},
      {"DEL from the state file", "", R"("abc\u007fdef")",
       "abc\x7f"
       "def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::vector<std::string> extra = {"SSL_CERT_FILE=" + (*emu)->caFile()};
    if (c.envToken.empty()) {
      extra.push_back("HALVO_API_HOST=");
      extra.push_back("HALVO_STATE_FILE=" + writeStateFile(home.path(), (*emu)->apiURL(), c.stateJson));
    }
    ProgramResult r =
        testing::runCli({"devices"}, testing::userEnvironment(home.path(), (*emu)->apiURL(), c.envToken, extra));
    EXPECT_TRUE(testing::isOneResult(r, 1, c.bare));
    EXPECT_EQ(r.out, testing::devicesFailure(
                         "request GET /api/v1/devices failed: invalid header field value for \"Authorization\""));
    EXPECT_EQ(requestsSeen(**emu), 0u) << "nothing reaches the service";
  }
}

// A history id is one path segment on the wire, whatever it holds: it can
// neither cut the path short with a query or a fragment nor climb to another
// endpoint. The emulator logs the request target as it arrived, undecoded.
TEST(HostileRequestsE2E, HistoryIdsStayInTheirPathSegment) {
  auto emu = EmulatorProcess::start(EmulatorOptions{});
  ASSERT_TRUE(emu) << emu.error();
  const struct {
    std::string id;
    std::string target;
  } cases[] = {
      {"x?y=1#z", "/api/v1/history/x%3Fy%3D1%23z"},
      {"../auth/users", "/api/v1/history/..%2Fauth%2Fusers"},
      {"..", "/api/v1/history/%2E%2E"},
  };
  const std::string notFound = R"({"message":"history not found","data":null,"error":"history not found"})";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::size_t before = requestsSeen(**emu);
    TempDir home;
    ProgramResult r = testing::runCli({"watch", "--history-id", c.id},
                                      testing::userEnvironment(home.path(), (*emu)->apiURL(), (*emu)->token(),
                                                               {"SSL_CERT_FILE=" + (*emu)->caFile()}));
    EXPECT_TRUE(testing::isOneResult(r, 1, (*emu)->token()));
    EXPECT_EQ(testing::errorOf(r), "get halvo history failed: request " + c.target + " failed: " + notFound);
    auto requests = (*emu)->readLog("http_request");
    auto responses = (*emu)->readLog("http_response");
    ASSERT_TRUE(requests && responses);
    ASSERT_EQ(requests->size(), before + 1);
    EXPECT_EQ(requests->back().at("target").as_string(), c.target);
    ASSERT_EQ(responses->size(), before + 1);
    EXPECT_EQ(responses->back().at("endpoint").as_string(), "history");
  }
}

TEST(HostileRequestsE2E, PortsThatAreNoPortsFailBeforeAnyConnection) {
  RawServer server([](RawConnection& c) { c.stall(5s); });
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string apiHost;
    std::string error;
  } cases[] = {
      {"http://127.0.0.1:99999",
       "create request failed: parse \"http://127.0.0.1:99999/api/v1/devices\": invalid port \":99999\" after host"},
      {"http://127.0.0.1:" + port + "x/ok", "create request failed: parse \"http://127.0.0.1:" + port +
                                                "x/ok/api/v1/devices\": invalid port \":" + port + "x\" after host"},
  };
  const std::string token = "port-test-token-31d9";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.apiHost);
    TempDir home;
    ProgramResult r = testing::runCli({"devices"}, testing::userEnvironment(home.path(), c.apiHost, token));
    EXPECT_TRUE(testing::isOneResult(r, 1, token));
    EXPECT_EQ(r.out, testing::devicesFailure(c.error));
  }
  EXPECT_EQ(server.connections(), 0u) << "the port's digits alone must not be dialled";
}

TEST(HostileRequestsE2E, ProxySettingWithoutAPortConnectsNowhere) {
  auto emu = EmulatorProcess::start(EmulatorOptions{});
  ASSERT_TRUE(emu) << emu.error();
  TempDir home;
  ProgramResult r = testing::runCli(
      {"devices"},
      testing::userEnvironment(home.path(), (*emu)->apiURL(), (*emu)->token(),
                               {"SSL_CERT_FILE=" + (*emu)->caFile(), "HTTPS_PROXY=http://u:p@127.0.0.1:notaport"}));
  EXPECT_TRUE(testing::isOneResult(r, 1, (*emu)->token()));
  EXPECT_EQ(r.out,
            testing::devicesFailure("request GET /api/v1/devices failed: invalid proxy address in the environment"));
  EXPECT_EQ(requestsSeen(**emu), 0u);
  auto opened = (*emu)->readLog("tcp_open");
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened->empty()) << "no connection around the broken proxy either";
}

}  // namespace
}  // namespace halvo
