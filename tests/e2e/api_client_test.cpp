// The REST client against the local emulator over real sockets: headers and
// bodies as the service receives them, error texts, connection reuse,
// cancellation, time limits, proxies and TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "halvo/api_client.hpp"
#include "halvo/net/dial.hpp"
#include "halvo/net/http_client.hpp"
#include "support/emulator_process.hpp"
#include "support/proxy_process.hpp"
#include "support/raw_server.hpp"

// Runs APIClient calls against an emulator process, a scripted raw socket server or a proxy, then
// compares what the caller got with what the far end recorded. startEmulator and clientFor set up
// the two ends; requests, headerValue and connections read the emulator's log back. Scripted
// replies are taken in order, so the order of calls in a test decides which reply meets which
// call. Logs are read after the calls have returned, and request counts are asserted before
// entries are indexed. Plain tests that need an emulator start their own, while the TLS tests
// share one.
extern char** environ;

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::EmulatorOptions;
using testing::EmulatorProcess;

// A failed start is recorded without ending the test, since a function that returns a value cannot
// use the ASSERT macros. Callers must therefore check the pointer with ASSERT_TRUE before they
// dereference it.
std::unique_ptr<EmulatorProcess> startEmulator(EmulatorOptions options) {
  auto emu = EmulatorProcess::start(options);
  if (!emu) ADD_FAILURE() << emu.error();
  return emu ? std::move(*emu) : nullptr;
}

// The lookup owns its map, so it may outlive the call. The bool tells a variable that is unset
// from one set to an empty string; envOf({}) reports every name as unset, which keeps a proxy set
// on the developer's machine out of the answers.
net::EnvLookup envOf(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::pair<std::string, bool> {
    auto it = vars.find(name);
    if (it == vars.end()) return {"", false};
    return {it->second, true};
  };
}

APIClient clientFor(const EmulatorProcess& emu, Duration timeout = 15s, net::EnvLookup env = envOf({})) {
  return APIClient(emu.apiURL(), emu.token(), timeout, std::move(env));
}

// Headers are logged as an array of [name, value] pairs. Names are compared with their case, and
// the first match wins. A missing header gives "<absent>", so it cannot be mistaken for one sent
// with an empty value.
std::string headerValue(const boost::json::object& request, std::string_view name) {
  for (const auto& h : request.at("headers").as_array()) {
    const auto& pair = h.as_array();
    if (pair.at(0).as_string() == name) return std::string(pair.at(1).as_string());
  }
  return "<absent>";
}

// An unreadable log fails the test here but still returns an empty list; the size checks in the
// callers then stop them before they index into it.
std::vector<boost::json::object> requests(const EmulatorProcess& emu) {
  auto lines = emu.readLog("http_request");
  EXPECT_TRUE(lines) << lines.error();
  return lines ? *lines : std::vector<boost::json::object>{};
}

// Counts accepted connections, not requests: comparing the two figures is how the tests show
// reuse. An unreadable log counts as 0.
std::size_t connections(const EmulatorProcess& emu) {
  auto lines = emu.readLog("tcp_open");
  return lines ? lines->size() : 0;
}

TEST(ApiClientE2E, GetsCarryEveryHeaderAndPostsTheExactBody) {
  auto emu = startEmulator(EmulatorOptions{}.plain());
  ASSERT_TRUE(emu);
  APIClient client = clientFor(*emu);
  Context ctx = Context::background();
  auto devices = client.ListDevices(ctx);
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].Code, "emulator-device-1");
  EXPECT_TRUE((*devices)[0].IsOnline);
  auto task =
      client.CreateTask(ctx, CreateTaskRequest{"open <calc> & add", "emulator-device-1", false, "execute", "web"});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_FALSE(task->ID.empty());
  // The padding around the id must not reach the wire; the third logged target is compared with
  // the bare id.
  auto history = client.GetHistory(ctx, "  " + task->ChatHistoryID + " ");
  ASSERT_TRUE(history) << history.error().message();
  EXPECT_EQ(history->ID, task->ChatHistoryID);

  auto reqs = requests(*emu);
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(headerValue(r, "Accept"), "application/json");
    EXPECT_EQ(headerValue(r, "Content-Type"), "application/json");
    EXPECT_EQ(headerValue(r, "User-Agent"), "Halvo-Client");
    EXPECT_EQ(headerValue(r, "Authorization"), "Bearer emulator-token");
    EXPECT_TRUE(headerValue(r, "X-Request-Id").starts_with("halvo-cua-")) << headerValue(r, "X-Request-Id");
  }
  EXPECT_EQ(reqs[0].at("method").as_string(), "GET");
  EXPECT_EQ(reqs[0].at("target").as_string(), "/api/v1/devices");
  // A GET has no body and must not announce one, not even with a length of 0.
  EXPECT_EQ(headerValue(reqs[0], "Content-Length"), "<absent>");
  EXPECT_EQ(reqs[1].at("method").as_string(), "POST");
  EXPECT_EQ(reqs[1].at("body").as_string(),
            R"({"command":"open \u003ccalc\u003e \u0026 add","device_id":"emulator-device-1","enable_plan":false,)"
            R"("mode":"execute","source":"web"})");
  EXPECT_EQ(reqs[2].at("target").as_string(), "/api/v1/history/" + task->ChatHistoryID);
  EXPECT_EQ(connections(*emu), 1u) << "one kept connection serves every request";
}

// The scheme word is matched in any case and rewritten as "Bearer" with one space, so "bearer
// emulator-token" does not become a doubled prefix. "Bearer" with nothing after it is taken as the
// token itself, and a blank token sends no header at all.
TEST(ApiClientE2E, AuthorizationHeaderForms) {
  struct Case {
    std::string given;
    std::string sent;
  } cases[] = {{"emulator-token", "Bearer emulator-token"},
               {"bearer   emulator-token", "Bearer emulator-token"},
               {"BEARER emulator-token", "Bearer emulator-token"},
               {"Bearer", "Bearer Bearer"},
               {"   ", "<absent>"}};
  auto emu = startEmulator(EmulatorOptions{}.plain());
  ASSERT_TRUE(emu);
  for (const Case& c : cases) {
    // A new client per case, because the token is given at construction. The call's result is
    // dropped: the service may refuse some of these tokens, and the test is about what was sent.
    APIClient client(emu->apiURL(), c.given, 15s, envOf({}));
    (void)client.GetUsers(Context::background());
  }
  auto reqs = requests(*emu);
  ASSERT_EQ(reqs.size(), std::size(cases));
  // Each case made one request, so entry i of the log belongs to case i; the size check above
  // guards that pairing.
  for (std::size_t i = 0; i < reqs.size(); ++i)
    EXPECT_EQ(headerValue(reqs[i], "Authorization"), cases[i].sent) << cases[i].given;
}

TEST(ApiClientE2E, ErrorTexts) {
  // The ten replies answer the ten calls of the loop below in order, so got[i] is the text for the
  // i-th entry. Adding or moving an entry shifts the expectations after it.
  auto emu = startEmulator(EmulatorOptions{}.plain().withScenario(R"({"http":{"responses":{"devices":[
      {"status":404,"empty":true},
      {"status":500,"data":null,"message":"boom"},
      {"status":200,"empty":true},
      {"status":200,"body":"<html>gateway</html>"},
      {"status":200,"data":[{"code":"a","is_online":"yes"}]},
      {"status":200,"json":{"data":[]},"truncate":8},
      {"status":200,"json":null},
      {"status":201,"data":[{"code":"x","is_online":true}],"message":"partial failure"},
      {"status":401,"body":"  token emulator-token rejected  "},
      {"status":200,"large_bytes":8000000}
    ]}}})"));
  ASSERT_TRUE(emu);
  APIClient client = clientFor(*emu);
  std::vector<std::string> got;
  for (int i = 0; i < 10; ++i) {
    auto r = client.ListDevices(Context::background());
    got.push_back(r ? "ok:" + std::to_string(r->size()) : r.error().message());
  }
  // Status, read and decode errors name the path alone, while transport failures elsewhere in
  // these tests read "request GET" and then the path.
  const std::string p = "/api/v1/devices";
  // With an empty body the error falls back to the status code and its phrase; with a body, as in
  // the next case, the body is quoted.
  EXPECT_EQ(got[0], "request " + p + " failed: 404 Not Found");
  EXPECT_EQ(got[1], "request " + p + " failed: {\"message\":\"boom\",\"data\":null}");
  EXPECT_EQ(got[2], "decode response " + p + " failed: unexpected end of JSON input");
  EXPECT_TRUE(got[3].starts_with("decode response " + p + " failed: ")) << got[3];
  EXPECT_TRUE(got[4].starts_with("decode response " + p + " failed: ")) << got[4];
  EXPECT_NE(got[4].find("is_online"), std::string::npos) << got[4];
  // A body that ends early is reported as a read failure, before decoding gets a chance to
  // complain about broken JSON.
  EXPECT_EQ(got[5], "read response " + p + " failed: unexpected EOF");
  // A bare null decodes to an empty list, not to an error.
  EXPECT_EQ(got[6], "ok:0");
  // 201 counts as success, and a message beside the data does not turn it into a failure.
  EXPECT_EQ(got[7], "ok:1");
  // A credential quoted back by the service stays out of every text.
  EXPECT_EQ(got[8], "request " + p + " failed: token *** rejected");
  EXPECT_EQ(got[9], "ok:1") << "a large body is read whole";
}

TEST(ApiClientE2E, KeptConnectionClosedByTheServerIsReplaced) {
  auto emu = startEmulator(EmulatorOptions{}.plain().withScenario(
      R"({"http":{"idle_close_ms":600,"responses":{"users":[{"close":true}]}}})"));
  ASSERT_TRUE(emu);
  APIClient client = clientFor(*emu);
  Context ctx = Context::background();
  ASSERT_TRUE(client.GetUsers(ctx));  // answered with Connection: close
  // Needs a second connection, since the first was given up with its reply.
  ASSERT_TRUE(client.ListDevices(ctx));
  std::this_thread::sleep_for(1500ms);  // the server closes the idle connection
  auto again = client.ListDevices(ctx);
  ASSERT_TRUE(again) << again.error().message();
  // A POST on the third connection, which the previous read opened. The totals below are 3
  // connections for 4 requests: users on the first, devices on the second, then devices and this
  // task on the third. A repeated send would raise the 4.
  auto task = client.CreateTask(ctx, CreateTaskRequest{"x", "emulator-device-1", true, "ultra", "web"});
  ASSERT_TRUE(task) << task.error().message();
  EXPECT_EQ(connections(*emu), 3u);
  EXPECT_EQ(requests(*emu).size(), 4u) << "no request was sent twice";
}

TEST(ApiClientE2E, CancellationEndsARequestAtOnce) {
  auto emu = startEmulator(
      EmulatorOptions{}.plain().withScenario(R"({"http":{"responses":{"devices":[{"delay_ms":10000}]}}})"));
  ASSERT_TRUE(emu);
  APIClient client = clientFor(*emu);
  auto [ctx, cancel] = withCancel(Context::background());
  // The init-capture gives the structured binding a name the lambda can hold by reference; the
  // join in this same scope keeps that reference valid. The cancel comes at 200 ms, well before
  // the 10 s reply and the client's own 15 s limit.
  std::thread canceller([&cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel.cancel();
  });
  auto r = client.ListDevices(ctx);
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "request GET /api/v1/devices failed: context canceled");
  EXPECT_TRUE(isCanceled(r.error()));
  // The client stays usable after a failure.
  EXPECT_TRUE(client.GetUsers(Context::background()));
}

TEST(ApiClientE2E, TimeLimitsEndRequestsAsDeadlines) {
  auto emu = startEmulator(
      EmulatorOptions{}.plain().withScenario(R"({"http":{"responses":{"devices":[{"delay_ms":5000,"times":2}]}}})"));
  ASSERT_TRUE(emu);
  // Here the client's own limit expires, with no deadline on the context. The second half swaps
  // the roles, a patient client under a short context, and both must satisfy isDeadlineExceeded.
  // The scripted delay has "times":2 so that it covers both calls.
  APIClient client = clientFor(*emu, 200ms);
  auto slow = client.ListDevices(Context::background());
  ASSERT_FALSE(slow);
  EXPECT_TRUE(isDeadlineExceeded(slow.error())) << slow.error().message();
  EXPECT_TRUE(slow.error().message().starts_with("request GET /api/v1/devices failed: ")) << slow.error().message();

  APIClient patient = clientFor(*emu, 15s);
  auto [ctx, cancel] = withTimeout(Context::background(), 200ms);
  auto late = patient.ListDevices(ctx);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "request GET /api/v1/devices failed: context deadline exceeded");
  EXPECT_TRUE(isDeadlineExceeded(late.error()));

  // The context has already expired and no delay is scripted for this path, so the failure comes
  // from the context alone.
  auto already = patient.GetUsers(ctx);
  ASSERT_FALSE(already);
  EXPECT_EQ(already.error().message(), "request GET /api/v1/auth/users failed: context deadline exceeded");
}

// The texts are matched as prefixes because the last case leaves the parser's own detail open.
// That base URL has an unclosed bracket and fails while the request is being built, hence "create
// request failed"; the others fail later and name the method and path.
TEST(ApiClientE2E, TransportFailuresAndBadBaseURLs) {
  Context ctx = Context::background();
  struct Case {
    std::string base;
    std::string error;
  } cases[] = {
      {"", "request GET /api/v1/devices failed: unsupported protocol scheme \"\""},
      {"ftp://127.0.0.1", "request GET /api/v1/devices failed: unsupported protocol scheme \"ftp\""},
      {"http://127.0.0.1:1", "request GET /api/v1/devices failed: dial tcp 127.0.0.1:1: Connection refused"},
      {"http://[::1", "create request failed: "},
  };
  for (const Case& c : cases) {
    APIClient client(c.base, "t", 2s, envOf({}));
    auto r = client.ListDevices(ctx);
    ASSERT_FALSE(r) << c.base;
    EXPECT_TRUE(r.error().message().starts_with(c.error)) << c.base << " -> " << r.error().message();
  }
}

TEST(ApiClientE2E, HostNamesAreLookedUp) {
  auto emu = startEmulator(EmulatorOptions{}.plain());
  ASSERT_TRUE(emu);
  APIClient byName("http://localhost:" + std::to_string(emu->port()), emu->token(), 5s, envOf({}));
  auto r = byName.GetUsers(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->ID, "emulator-user");
  // The .invalid domain is reserved and does not resolve. The text is checked up to the host name,
  // as the resolver's wording differs between systems.
  APIClient nowhere("http://host.invalid:80", emu->token(), 5s, envOf({}));
  auto failed = nowhere.GetUsers(Context::background());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("request GET /api/v1/auth/users failed: lookup host.invalid: "))
      << failed.error().message();
}

TEST(ApiClientE2E, RedirectsAreFollowedUpToTen) {
  // "times":11 matches the limit exactly: the first request and the ten followed redirects make
  // eleven requests, and each is answered with another 302. The eleventh 302 is the one the client
  // refuses to follow.
  auto emu = startEmulator(EmulatorOptions{}.plain().withScenario(R"({"http":{"responses":{
      "tasks_meta":[{"status":303,"empty":true,"headers":{"Location":"/api/v1/devices"}}],
      "users":[{"status":302,"empty":true,"headers":{"Location":"/api/v1/auth/users"},"times":11}]}}})"));
  ASSERT_TRUE(emu);
  APIClient client = clientFor(*emu);
  // A POST answered 303 is sent again as a GET without a body.
  auto redirected =
      client.doJSON<std::vector<Device>>(Context::background(), "POST", "/api/v1/tasks/meta", std::string("{}"));
  ASSERT_TRUE(redirected) << redirected.error().message();
  EXPECT_EQ(redirected->Data.size(), 1u);
  // Read before the looping call below, which would add its own requests to the log and break the
  // count of 2.
  auto reqs = requests(*emu);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].at("method").as_string(), "GET");
  EXPECT_EQ(reqs[1].at("target").as_string(), "/api/v1/devices");
  EXPECT_EQ(reqs[1].at("body").as_string(), "");

  auto looping = client.GetUsers(Context::background());
  ASSERT_FALSE(looping);
  EXPECT_EQ(looping.error().message(), "request GET /api/v1/auth/users failed: stopped after 10 redirects");
}

// Reads of one history, as the wire carries them: the same bytes every time
// but for a fresh X-Request-Id, on the kept connection and on the one that
// replaces it after the server closed the first.
TEST(ApiClientE2E, RepeatedReadsSendTheSameBytesWithFreshRequestIds) {
  const std::string body = R"({"message":"success","data":{"id":"h-1","content":[{"a":1}]}})";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  // The first connection answers two reads and closes; the second answers the rest.
  testing::RawServer server([&](testing::RawConnection& c) {
    // Runs once per connection. The first serves two reads and closes; the third read therefore
    // arrives on a second connection, where the loop starts again from 0.
    for (int i = 0; i < 2 && c.readHead(); ++i) c.send(answer);
    c.close();
  });
  // The base URL ends in a slash and the ids below are padded, yet the expected request line has a
  // single slash and the bare h-1.
  APIClient client("http://" + server.address() + "/", "secret-token-1234", 5s, envOf({}));
  Context ctx = Context::background();
  for (int i = 0; i < 3; ++i) {
    auto h = client.GetHistory(ctx, " h-1 ");
    ASSERT_TRUE(h) << i << ": " << h.error().message();
    EXPECT_EQ(h->ID, "h-1");
    ASSERT_EQ(h->Content.size(), 1u);
  }
  auto received = server.received();
  ASSERT_EQ(received.size(), 2u) << "a closed kept connection is replaced once";
  std::vector<std::string> heads;
  for (const std::string& bytes : received) {
    // GETs carry no body, so the heads on one connection follow each other directly and a blank
    // line ends each. With "A\r\n\r\nB\r\n\r\n", end is 1, the first head is bytes 0 to 4 and at
    // becomes 5; the second ends at 10, the full size, and the loop stops.
    for (std::size_t at = 0; at < bytes.size();) {
      std::size_t end = bytes.find("\r\n\r\n", at);
      ASSERT_NE(end, std::string::npos) << bytes;
      heads.push_back(bytes.substr(at, end + 4 - at));
      at = end + 4;
    }
  }
  ASSERT_EQ(heads.size(), 3u);
  std::set<std::string> ids;
  for (const std::string& head : heads) {
    // The leading line break ties the match to the start of a header line.
    const std::string name = "\r\nX-Request-Id: ";
    std::size_t at = head.find(name);
    ASSERT_NE(at, std::string::npos) << head;
    std::size_t end = head.find("\r\n", at + name.size());
    std::string id = head.substr(at + name.size(), end - at - name.size());
    EXPECT_TRUE(id.starts_with("halvo-cua-")) << id;
    ids.insert(id);
    // The id is the one part that may differ, so it is replaced by "ID" and the rest of the head
    // is compared whole. That pins the order of the headers as well as their values.
    EXPECT_EQ(head.substr(0, at + name.size()) + "ID" + head.substr(end),
              "GET /api/v1/history/h-1 HTTP/1.1\r\nHost: " + server.address() +
                  "\r\nAccept: application/json\r\nContent-Type: application/json\r\nUser-Agent: Halvo-Client\r\n"
                  "X-Request-Id: ID\r\nAuthorization: Bearer secret-token-1234\r\n\r\n");
  }
  EXPECT_EQ(ids.size(), 3u) << "every read carries its own request id";
}

// Every answer a read can meet, given once to the first request on a new
// connection and once to the second request on a kept one, where a wait's
// repeated reads go: the two must end the same (but for a kept connection the
// server closed, which is replaced).
TEST(ApiClientE2E, AnswersOnAKeptConnectionEndAsOnANewOne) {
  const std::string body = R"({"data":[{"code":"raw-1","is_online":true}]})";
  auto whole = [](const std::string& b) {
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(b.size()) +
           "\r\n\r\n" + b;
  };
  // Chunk sizes are written in hexadecimal. The 44-byte body below goes out as chunks of 5 and 39
  // bytes, and hexOf(39) gives "27".
  auto hexOf = [](std::size_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%zx", n);
    return std::string(buf);
  };
  using Conn = testing::RawConnection;
  const std::string p = "/api/v1/devices";
  // One scripted answer with its expected end. In the case over the limit, 67108865 is 64 * 1024 *
  // 1024 + 1, one byte too many, and a single body byte is sent: the refusal must come from the
  // announced length.
  struct Case {
    std::string name;
    std::function<void(Conn&)> answer;  // once the request's head has arrived
    std::string want;                   // "ok:N" (devices read) or the error
    std::string wantKept{};             // where a kept connection ends otherwise
    // Zero, the default here and for deadline, means the case uses none; run tests for more than
    // zero.
    Duration cancelAfter{};             // cancelled after this long
    Duration deadline{};                // the context's own limit
  } cases[] = {
      {"whole", [&](Conn& c) { c.send(whole(body)); }, "ok:1"},
      {"the head and the body in pieces, pauses between",
       [&](Conn& c) {
         std::string a = whole(body);
         // The first 17 bytes are exactly the status line with its line break; later cuts fall
         // inside headers and the body. substr shortens the last piece by itself.
         for (std::size_t at = 0; at < a.size(); at += 17) {
           c.send(a.substr(at, 17));
           std::this_thread::sleep_for(2ms);
         }
       },
       "ok:1"},
      {"chunked",
       [&](Conn& c) {
         c.send("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n" + body.substr(0, 5) + "\r\n");
         c.send(hexOf(body.size() - 5) + "\r\n" + body.substr(5) + "\r\n0\r\n\r\n");
       },
       "ok:1"},
      {"a body up to the end of the stream",
       [&](Conn& c) {
         // No length is announced, so the close is what ends the body; without it the client would
         // keep waiting.
         c.send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
         c.close();
       },
       "ok:1"},
      {"interim answers first",
       [&](Conn& c) { c.send("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\n\r\n" + whole(body)); }, "ok:1"},
      {"a redirect, followed on the same connection",
       [&](Conn& c) {
         c.send("HTTP/1.1 302 Found\r\nLocation: /api/v1/devices?again\r\nContent-Length: 0\r\n\r\n");
         // The empty list proves the connection was kept: had the client dialled again, the
         // replacement branch in run would have answered with one device, giving "ok:1".
         if (c.readHead()) c.send(whole(R"({"data":[]})"));
       },
       "ok:0"},
      {"an error status",
       [&](Conn& c) { c.send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 6\r\n\r\n busy "); },
       "request " + p + " failed: busy"},
      {"a body the decoder refuses", [&](Conn& c) { c.send(whole(R"({"data":{}})")); },
       "decode response " + p + " failed: cannot decode object into \"data\" of type array"},
      {"a malformed status line", [&](Conn& c) { c.send("HTTP/1.1 2x0 OK\r\n\r\n"); },
       "request GET " + p + " failed: bad status"},
      {"a body cut short",
       [&](Conn& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":[");
         c.close();
       },
       "read response " + p + " failed: unexpected EOF"},
      {"a length over the limit", [&](Conn& c) { c.send("HTTP/1.1 200 OK\r\nContent-Length: 67108865\r\n\r\n{"); },
       "read response " + p + " failed: body larger than the limit of 64 MiB"},
      {"closed before answering", [&](Conn& c) { c.close(); }, "request GET " + p + " failed: end of stream", "ok:1"},
      {"a stall before the head", [&](Conn& c) { c.stall(5s); },
       "request GET " + p + " failed: client timeout of 1s exceeded"},
      {"a stall inside the body",
       [&](Conn& c) {
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":[");
         // Longer than the client's limit of 1 s, so the client must give up first. The head has
         // arrived by then, which makes this a read error and not a request error.
         c.stall(5s);
       },
       "read response " + p + " failed: client timeout of 1s exceeded"},
      {"a stall, cancelled", [&](Conn& c) { c.stall(5s); }, "request GET " + p + " failed: context canceled", "",
       200ms},
      {"a stall inside the body, past the context's limit",
       [&](Conn& c) {
         // The same stall under a context limit of 300 ms, which expires before the client's 1 s
         // and so gives its own text.
         c.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"data\":[");
         c.stall(5s);
       },
       "read response " + p + " failed: context deadline exceeded",
       "",
       {},
       300ms},
  };
  // Plays one case against a fresh server and returns the outcome as text. With kept set, a plain
  // read comes first, so that the scripted answer meets the second request on that connection.
  // Failures come back in the string, where the comparison in the loop below shows them.
  auto run = [&](const Case& c, bool kept) -> std::string {
    auto accepted = std::make_shared<std::atomic<int>>(0);
    testing::RawServer server([&, kept, accepted](Conn& conn) {
      // fetch_add returns the count before the addition: 0 for the first connection, which plays
      // the script, and 1 or more for later ones. This is why "closed before answering" gives
      // "ok:1" when kept: the retry lands here.
      if (accepted->fetch_add(1) > 0) {
        // A connection that replaces the first answers plainly.
        while (conn.readHead()) conn.send(whole(body));
        return;
      }
      if (kept && (!conn.readHead() || !conn.send(whole(body)))) return;
      if (conn.readHead()) c.answer(conn);
    });
    APIClient client(server.url(), "token-for-kept-reads", 1s, envOf({}));
    if (kept) {
      auto warm = client.ListDevices(Context::background());
      if (!warm) return "the first read failed: " + warm.error().message();
    }
    // Either call gives a context with its cancel handle, so the code after this line is the same
    // for both kinds of case.
    auto [ctx, cancel] = c.deadline > Duration::zero() ? withTimeout(Context::background(), c.deadline)
                                                       : withCancel(Context::background());
    std::thread canceller;
    if (c.cancelAfter > Duration::zero()) {
      canceller = std::thread([&cancel = cancel, after = c.cancelAfter] {
        std::this_thread::sleep_for(after);
        cancel.cancel();
      });
    }
    auto r = client.ListDevices(ctx);
    // A case without cancelAfter leaves the thread empty and not joinable, and joining it would
    // throw.
    if (canceller.joinable()) canceller.join();
    std::string got = r ? "ok:" + std::to_string(r->size()) : r.error().message();
    // The client stays usable after whatever happened.
    auto after = client.ListDevices(Context::background());
    // Uses a background context because ctx may be cancelled or expired by now. A failure is
    // appended to got, so it breaks the comparison even when the first outcome was right.
    if (!after) got += " / then: " + after.error().message();
    return got;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c, false), c.want);
    EXPECT_EQ(run(c, true), c.wantKept.empty() ? c.want : c.wantKept);
  }
}

// A proxy no one here wrote, on a free loopback port, logging what it relays.

TEST(ApiClientTlsE2E, OneVerifiedConnectionServesManyRequestsAndIsReplacedWhenClosed) {
  EmulatorProcess& emu = testing::sharedTlsEmulator();
  // The emulator is shared and its log may already hold connections from other tests, so the
  // counts below are differences from this figure.
  std::size_t before = connections(emu);
  APIClient client = clientFor(emu);
  Context ctx = Context::background();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client.ListDevices(ctx)) << i;
  EXPECT_EQ(connections(emu) - before, 1u);
  std::this_thread::sleep_for(1500ms);  // past the emulator's idle limit
  auto after = client.GetUsers(ctx);
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_EQ(connections(emu) - before, 2u);
}

// Each thread has a TLS context of its own, and every context uses the one
// trust store of the process, loaded from SSL_CERT_FILE on its first use: a
// dial on a second thread verifies the server with the store the first one
// loaded, and parses nothing again.
TEST(ApiClientTlsE2E, EveryThreadsContextSharesTheProcessTrustStore) {
  EmulatorProcess& emu = testing::sharedTlsEmulator();
  struct Seen {
    bool ok = false;
    SSL_CTX* context = nullptr;
    X509_STORE* store = nullptr;
  };
  auto dialOnANewThread = [&] {
    Seen seen;
    std::thread([&] {
      seen.ok = clientFor(emu).ListDevices(Context::background()).has_value();
      // Asked on the thread that dialled, since another thread would be given a context of its
      // own. The store pointer is borrowed from the context and is merely compared.
      seen.context = net::tlsContext().native_handle();
      seen.store = SSL_CTX_get_cert_store(seen.context);
    }).join();
    return seen;
  };
  Seen first = dialOnANewThread();
  Seen second = dialOnANewThread();
  EXPECT_TRUE(first.ok && second.ok);
  EXPECT_NE(first.context, second.context);
  // Without this check the two comparisons below could pass on null pointers.
  ASSERT_NE(net::trustStore(), nullptr);
  EXPECT_EQ(first.store, net::trustStore());
  EXPECT_EQ(second.store, net::trustStore());
}

// Many threads build their contexts and verify the server at the same moment
// with the shared store (ThreadSanitizer watches the rest).
TEST(ApiClientTlsE2E, ManyThreadsDialAtOnce) {
  EmulatorProcess& emu = testing::sharedTlsEmulator();
  constexpr int kThreads = 12;
  // A start gate: each thread builds its client, counts itself off and spins until the count
  // reaches 0, so the twelve dials begin close together.
  std::atomic<int> waiting{kThreads};
  // Sized in advance, with one element per thread: nothing is reallocated and no element is
  // shared, so no lock is needed. The main thread reads them after the joins.
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      APIClient client = clientFor(emu);
      --waiting;
      while (waiting.load() > 0) std::this_thread::yield();
      if (auto devices = client.ListDevices(Context::background()); !devices) errors[t] += devices.error().message();
      if (auto users = client.GetUsers(Context::background()); !users) errors[t] += users.error().message();
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
}

TEST(ApiClientTlsE2E, ThroughAnHttpProxyAndAroundItWithNoProxy) {
  if (!testing::findProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps)";
  EmulatorProcess& emu = testing::sharedTlsEmulator();
  testing::Tinyproxy proxy(emu.dir());
  ASSERT_TRUE(proxy.running());
  std::string authority = emu.address();

  APIClient viaProxy = clientFor(emu, 15s, envOf({{"HTTPS_PROXY", proxy.url()}}));
  auto r = viaProxy.ListDevices(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  // HTTPS goes through a CONNECT tunnel, so the proxy's log shows the emulator's host and port.
  EXPECT_NE(proxy.log().find("CONNECT " + authority), std::string::npos) << proxy.log();

  std::string logBefore = proxy.log();
  // The lower-case variable name is used this time. A proxy is still configured, so an unchanged
  // log shows that NO_PROXY made the difference.
  APIClient bypass = clientFor(emu, 15s, envOf({{"https_proxy", proxy.url()}, {"NO_PROXY", "localhost,127.0.0.1"}}));
  ASSERT_TRUE(bypass.ListDevices(Context::background()));
  EXPECT_EQ(proxy.log(), logBefore) << "NO_PROXY must bypass the proxy";

  // The error must name the proxy's address, marked "proxyconnect", so that a dead proxy is not
  // mistaken for a dead service.
  APIClient deadProxy = clientFor(emu, 15s, envOf({{"HTTPS_PROXY", "http://127.0.0.1:1"}}));
  auto dead = deadProxy.ListDevices(Context::background());
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().message(),
            "request GET /api/v1/devices failed: proxyconnect tcp: dial tcp 127.0.0.1:1: Connection refused");
}

TEST(ApiClientE2E, PlainHttpThroughAProxyUsesTheAbsoluteForm) {
  if (!testing::findProgram("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps)";
  auto emu = startEmulator(EmulatorOptions{}.plain());
  ASSERT_TRUE(emu);
  testing::Tinyproxy proxy(emu->dir());
  ASSERT_TRUE(proxy.running());
  APIClient client = clientFor(*emu, 15s, envOf({{"http_proxy", proxy.url()}}));
  auto r = client.GetUsers(Context::background());
  ASSERT_TRUE(r) << r.error().message();
  // Without TLS there is no tunnel: the request line given to the proxy holds the full URL, not
  // just the path.
  EXPECT_NE(proxy.log().find("GET " + emu->apiURL() + "/api/v1/auth/users"), std::string::npos) << proxy.log();
  auto reqs = requests(*emu);
  ASSERT_EQ(reqs.size(), 1u);
  // The credential must still reach the service after passing through the proxy.
  EXPECT_EQ(headerValue(reqs[0], "Authorization"), "Bearer emulator-token");
}

// ---------------------------------------------------------------- connections shared by every client

// Sharing, once turned on, lasts for the process: each of these tests runs in
// a process of its own, as every test here does.

// Many calls on threads of their own, each with a client of its own, as the
// MCP server runs them: between them they hold no more connections than the
// bound, and every request is answered.
TEST(SharedConnectionsE2E, ClientsOnManyThreadsShareTheBoundedConnections) {
  net::shareConnections(2);
  // An emulator of its own, which never closes an idle connection: every
  // connection counted was one the clients dialed.
  auto own = startEmulator(EmulatorOptions{});
  ASSERT_TRUE(own);
  EmulatorProcess& emu = *own;
  ::setenv("SSL_CERT_FILE", emu.caFile().c_str(), 1);
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      APIClient client = clientFor(emu);
      Context ctx = Context::background();
      for (int i = 0; i < 5; ++i) {
        if (auto devices = client.ListDevices(ctx); !devices) {
          ADD_FAILURE() << devices.error().message();
          ++failed;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(requests(emu).size(), 40u);
  const std::size_t opened = connections(emu);
  EXPECT_GE(opened, 1u);
  EXPECT_LE(opened, 2u) << "eight clients share at most two connections";
}

// An exchange that waits for a place while every connection is in use ends
// with its context or its limit, never reaching the server; the one in use
// is not disturbed.
TEST(SharedConnectionsE2E, AWaitForAFreeConnectionEndsWithItsContextOrLimit) {
  net::shareConnections(1);
  testing::RawServer server([](testing::RawConnection& c) {
    if (c.readHead()) (void)c.stall(20s);  // never answers
  });
  auto [holderCtx, holderCancel] = withCancel(Context::background());
  std::thread holder([&, ctx = holderCtx] {
    APIClient client("http://" + server.address() + "/", "secret-token-1234", 30s, envOf({}));
    auto users = client.GetUsers(ctx);
    ASSERT_FALSE(users);
    EXPECT_NE(users.error().message().find("context canceled"), std::string::npos) << users.error().message();
  });
  for (int i = 0; i < 500 && server.received().empty(); ++i) std::this_thread::sleep_for(10ms);
  for (int i = 0; i < 500 && server.received().front().find("\r\n\r\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(10ms);
  }

  struct Case {
    const char* name;
    Duration clientTimeout;
    std::function<std::pair<Context, CancelHandle>()> context;
    const char* want;
  } cases[] = {
      {"cancelled while it waits", 30s,
       [] {
         auto made = withCancel(Context::background());
         std::thread([cancel = std::make_shared<CancelHandle>(std::move(made.second))]() mutable {
           std::this_thread::sleep_for(200ms);
           cancel->cancel();
         }).detach();
         return std::pair<Context, CancelHandle>(made.first, CancelHandle());
       },
       "context canceled"},
      {"its context's deadline passes", 30s, [] { return withDeadline(Context::background(), Clock::now() + 300ms); },
       "context deadline exceeded"},
      {"its client's timeout passes", 300ms, [] { return withCancel(Context::background()); },
       "client timeout of 300ms exceeded"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    APIClient waiter("http://" + server.address() + "/", "secret-token-1234", c.clientTimeout, envOf({}));
    auto [ctx, cancel] = c.context();
    auto devices = waiter.ListDevices(ctx);
    ASSERT_FALSE(devices);
    EXPECT_NE(devices.error().message().find(c.want), std::string::npos) << devices.error().message();
  }
  EXPECT_EQ(server.connections(), 1u) << "no waiter reached the server";
  holderCancel.cancel();
  holder.join();
}

// With every place taken by an idle connection to another server, an
// exchange closes that one and dials its own rather than wait.
TEST(SharedConnectionsE2E, AnIdleConnectionToAnotherTargetMakesRoom) {
  net::shareConnections(1);
  const std::string body = R"({"message":"success","data":[]})";
  const std::string answer =
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\n\r\n" + body;
  std::atomic<int> closedByClient{0};
  auto script = [&](testing::RawConnection& c) {
    while (c.readHead()) c.send(answer);
    if (!c.stopping()) ++closedByClient;
  };
  testing::RawServer first(script);
  testing::RawServer second(script);
  Context ctx = Context::background();
  APIClient a("http://" + first.address() + "/", "secret-token-1234", 5s, envOf({}));
  APIClient b("http://" + second.address() + "/", "secret-token-1234", 5s, envOf({}));
  ASSERT_TRUE(a.ListDevices(ctx));
  ASSERT_TRUE(a.ListDevices(ctx));
  EXPECT_EQ(first.connections(), 1u) << "the idle connection is taken again";
  auto fromSecond = b.ListDevices(ctx);
  ASSERT_TRUE(fromSecond) << fromSecond.error().message();
  auto again = a.ListDevices(ctx);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(first.connections(), 2u);
  EXPECT_EQ(second.connections(), 1u);
  for (int i = 0; i < 200 && closedByClient.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(closedByClient.load(), 2) << "each idle connection was closed to make room for the other server's";
}

}  // namespace
}  // namespace halvo
