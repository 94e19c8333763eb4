// `devices` against servers whose answers no well-behaved service sends:
// huge header fields, lying Content-Length values, bodies past the 64 MiB
// limit, interim 1xx answers, redirects that quote the token back. Whatever comes, the program prints
// one JSON result, writes nothing to stderr and exits 0 or 1.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <memory>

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

const std::string kToken = "hostile-test-token-5c7e";
const std::string kDevicesBody =
    R"({"message":"success","data":[{"code":"raw-1","device_name":"Raw","is_online":true}]})";
const std::string kRawDevicesOutput =
    "{\n  \"ok\": true,\n  \"devices\": [\n    {\n      \"deviceId\": \"raw-1\",\n      \"deviceName\": \"Raw\",\n"
    "      \"isOnline\": true\n    }\n  ]\n}\n";
const std::string kEmulatorDevicesOutput =
    "{\n  \"ok\": true,\n  \"devices\": [\n    {\n      \"deviceId\": \"emulator-device-1\",\n"
    "      \"deviceName\": \"Emulator\",\n      \"isOnline\": true,\n      \"executionStatus\": \"idle\"\n    }\n  "
    "]\n}\n";

// A whole 200 answer with `body`, extra header lines (each ending in CRLF) first.
std::string okAnswer(const std::string& body, const std::string& extraHeaders = "") {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + extraHeaders +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string hex(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// Answers the n-th request the server receives, on whichever connection,
// with answers[n]; closes the connection when they are used up, or after an
// answer marked to close.
struct Answer {
  std::string bytes;
  bool closeAfter = false;
};
RawServer::Script answerInTurn(std::vector<Answer> answers) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  return [answers = std::move(answers), next](RawConnection& c) {
    while (c.readHead()) {
      std::size_t i = next->fetch_add(1);
      if (i >= answers.size() || !c.send(answers[i].bytes) || answers[i].closeAfter) return;
    }
  };
}

ProgramResult devicesAgainst(const std::string& home, const std::string& apiHost,
                             const std::vector<std::string>& extraEnv = {},
                             const std::string& program = HALVO_CUA_PATH) {
  return testing::runCli({"devices"}, testing::userEnvironment(home, apiHost, kToken, extraEnv), {}, program);
}

// ---- header fields of any size up to the limit of the whole header section

TEST(HostileAnswersE2E, HugeHeaderFieldInAnEmulatorAnswerIsRead) {
  std::string evil(100000, 'a');
  auto emu = EmulatorProcess::start(EmulatorOptions{}.withScenario(
      R"({"http":{"responses":{"devices":[{"headers":{"X-Evil":")" + evil + R"("}}]}}})"));
  ASSERT_TRUE(emu) << emu.error();
  TempDir home;
  ProgramResult r = devicesAgainst(home.path(), (*emu)->apiURL(),
                                   {"SSL_CERT_FILE=" + (*emu)->caFile(), "HALVO_TOKEN=" + (*emu)->token()});
  EXPECT_TRUE(testing::isOneResult(r, 0, (*emu)->token()));
  EXPECT_EQ(r.out, kEmulatorDevicesOutput);
}

TEST(HostileAnswersE2E, HeaderFieldsUpToTheLimitAndPastIt) {
  const std::string field(100000, 'a');
  std::string chunkedWithTrailer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\nTrailer: X-Evil\r\n\r\n";
  chunkedWithTrailer += hex(kDevicesBody.size()) + "\r\n" + kDevicesBody + "\r\n0\r\nX-Evil: " + field + "\r\n\r\n";
  std::string overLimit = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  for (int i = 0; i < 11; ++i) overLimit += "X-Evil-" + std::to_string(i) + ": " + field + "\r\n";
  overLimit += "Content-Length: " + std::to_string(kDevicesBody.size()) + "\r\n\r\n" + kDevicesBody;
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    int exit;
    std::string out;
  } cases[] = {
      {"a 100,000-byte field in the head",
       {{okAnswer(kDevicesBody, "X-Evil: " + field + "\r\n")}},
       0,
       kRawDevicesOutput},
      {"a 100,000-byte field in a chunked trailer", {{chunkedWithTrailer}}, 0, kRawDevicesOutput},
      {"a 100,000-byte Location that is followed",
       {{"HTTP/1.1 302 Found\r\nLocation: /" + field + "\r\nContent-Length: 0\r\n\r\n"}, {okAnswer(kDevicesBody)}},
       0,
       kRawDevicesOutput},
      {"a header section over 1 MiB",
       {{overLimit, true}},
       1,
       testing::devicesFailure("request GET /api/v1/devices failed: header limit exceeded")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(answerInTurn(c.answers));
    TempDir home;
    ProgramResult r = devicesAgainst(home.path(), server.url());
    EXPECT_TRUE(testing::isOneResult(r, c.exit, kToken));
    EXPECT_EQ(r.out, c.out);
  }
}

// ---- a declared length is never reserved up front, and no body over 64 MiB is read

TEST(HostileAnswersE2E, DeclaredLengthsAreNeverReservedAndThoseOverTheLimitAreRefused) {
  const std::string tooLarge = "read response /api/v1/devices failed: body larger than the limit of 64 MiB";
  struct Case {
    std::string length;
    std::string error;
  } cases[] = {
      {"60000000", "read response /api/v1/devices failed: unexpected EOF"},  // under the limit: read, then cut short
      {"67108864", "read response /api/v1/devices failed: unexpected EOF"},  // exactly the limit
      {"67108865", tooLarge},
      {"99999999999", tooLarge},
      {"9223372036854775807", tooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Content-Length " + c.length);
    RawServer server(answerInTurn(
        {{"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + c.length + "\r\n\r\n{\"data\":[",
          true}}));
    TempDir home;
    ProgramResult r = devicesAgainst(home.path(), server.url());
    EXPECT_TRUE(testing::isOneResult(r, 1, kToken));
    EXPECT_EQ(r.out, testing::devicesFailure(c.error));
  }
}

// Reading 64 MiB through the JSON decoder under ThreadSanitizer can take
// longer than the client's 15 s limit on a busy machine. What is checked is
// the size limit, which one reader shows; there the build without sanitizers
// reads it (the AddressSanitizer run reads it with its own build).
std::string limitReader() {
#if defined(__SANITIZE_THREAD__)
  if (auto program = testing::unsanitizedProgram()) return *program;
#endif
  return HALVO_CUA_PATH;
}

// A body that declares no length is counted as it arrives: chunked, or up to
// the end of the stream. Its bytes go into a device name the program keeps,
// so without the count it would grow without bound.
TEST(HostileAnswersE2E, BodiesWithoutALengthAreCutAtTheLimit) {
  const std::string start = R"({"data":[{"code":"raw-1","name":")";
  const std::string piece(1 << 20, 'a');
  struct Case {
    std::string name;
    std::string head;
    std::string first;  // the body's start, framed
    std::string each;   // one more MiB of the name, framed
  } cases[] = {
      {"chunked", "Transfer-Encoding: chunked\r\n", hex(start.size()) + "\r\n" + start + "\r\n",
       "100000\r\n" + piece + "\r\n"},
      {"up to the end of the stream", "Connection: close\r\n", start, piece},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server([&c](RawConnection& conn) {
      if (!conn.readHead() ||
          !conn.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + c.head + "\r\n" + c.first))
        return;
      // Up to twice the limit: the client must have stopped reading long before.
      for (int sent = 0; sent < 128; ++sent)
        if (!conn.send(c.each)) return;
    });
    TempDir home;
    ProgramResult r = devicesAgainst(home.path(), server.url(), {}, limitReader());
    EXPECT_TRUE(testing::isOneResult(r, 1, kToken));
    EXPECT_EQ(r.out,
              testing::devicesFailure("read response /api/v1/devices failed: body larger than the limit of 64 MiB"));
  }
}

// ---- interim answers before the real one

TEST(HostileAnswersE2E, InterimAnswersBeforeTheRealOneAreSkipped) {
  RawServer server(answerInTurn(
      {{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </x>\r\n\r\n" + okAnswer(kDevicesBody)}}));
  TempDir home;
  ProgramResult r = devicesAgainst(home.path(), server.url());
  EXPECT_TRUE(testing::isOneResult(r, 0, kToken));
  EXPECT_EQ(r.out, kRawDevicesOutput);
}

TEST(HostileAnswersE2E, ProxyThatSendsAnInterimAnswerBeforeOpeningTheTunnel) {
  auto emu = EmulatorProcess::start(EmulatorOptions{});
  ASSERT_TRUE(emu) << emu.error();
  const int target = (*emu)->port();
  RawServer proxy([target](RawConnection& c) {
    if (!c.readHead()) return;
    if (c.send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 Connection established\r\n\r\n")) c.relayTo(target);
  });
  TempDir home;
  ProgramResult r = devicesAgainst(
      home.path(), (*emu)->apiURL(),
      {"SSL_CERT_FILE=" + (*emu)->caFile(), "HALVO_TOKEN=" + (*emu)->token(), "HTTPS_PROXY=" + proxy.url()});
  EXPECT_TRUE(testing::isOneResult(r, 0, (*emu)->token()));
  EXPECT_EQ(r.out, kEmulatorDevicesOutput);
  auto received = proxy.received();
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(received[0].starts_with("CONNECT " + (*emu)->address() + " HTTP/1.1\r\n")) << received[0].substr(0, 200);
}

// ---- the token stays out of error texts that quote a redirect

TEST(HostileAnswersE2E, RedirectsThatCarryTheTokenNeverShowIt) {
  struct Case {
    std::string token;
    std::string location;  // {} stands for the token, {port} for the server's port
  } cases[] = {
      {"SecretToken12345", "http://127.0.0.1:{port}/%zz?t={}"},
      {"SecretToken12345", "{}://x"},
      {"MiXeDcAsEsEcReT987", "http://127.0.0.1:{port}/%zz?t={}"},
      {"MiXeDcAsEsEcReT987", "{}://x"},
  };
  for (const Case& c : cases) {
    auto port = std::make_shared<std::atomic<int>>(0);
    RawServer server([&c, port](RawConnection& conn) {
      if (!conn.readHead()) return;
      std::string location = c.location;
      for (std::size_t at; (at = location.find("{port}")) != std::string::npos;)
        location.replace(at, 6, std::to_string(port->load()));
      for (std::size_t at; (at = location.find("{}")) != std::string::npos;) location.replace(at, 2, c.token);
      conn.send("HTTP/1.1 302 Found\r\nLocation: " + location + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    });
    *port = server.port();
    SCOPED_TRACE(c.token + " in " + c.location);
    TempDir home;
    ProgramResult r = testing::runCli({"devices"}, testing::userEnvironment(home.path(), server.url(), c.token));
    EXPECT_TRUE(testing::isOneResult(r, 1, c.token));
    std::string error = testing::errorOf(r);
    EXPECT_TRUE(error.starts_with("request GET /api/v1/devices failed: ")) << error;
    EXPECT_NE(error.find("***"), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace halvo
