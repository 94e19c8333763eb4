// The program at the edge of its resources and under interruption: memory
// or file descriptors running out, a name lookup that never answers while
// the user presses Ctrl+C, cancellations that land at any moment of a
// request, a limit too large for the clock.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <atomic>
#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include "halvo/api_client.hpp"
#include "support/cli_outcome.hpp"
#include "support/emulator_process.hpp"
#include "support/mcp_process.hpp"

#include "support/raw_server.hpp"
#include "support/signalled_program.hpp"

namespace halvo {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using testing::EmulatorOptions;
using testing::EmulatorProcess;
using testing::ProgramResult;
using testing::RawConnection;
using testing::RawServer;
using testing::TempDir;

const std::string kToken = "limits-test-token-8a21";
// A plan of this size, and a limit under which the program reads it but
// cannot carry it along: found by trying (the program alone needs ~50 MB, and
// the plan update and its copies run out at ~120 MB).
constexpr std::size_t kPlanBytes = 40'000'000;
const std::string kPlanLimit = "--as=150000000";
const std::string kDevicesBody = R"({"message":"success","data":[{"code":"raw-1","is_online":true}]})";

std::string okAnswer(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

std::string hexSize(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

// Answers every request on every connection with `answer`.
RawServer::Script always(std::string answer) {
  return [answer = std::move(answer)](RawConnection& c) {
    while (c.readHead())
      if (!c.send(answer)) return;
  };
}

// A chunked body that never ends, inside a device name the program keeps:
// 1 MiB chunks until the client goes away, 8 GiB have gone out or a minute
// has passed. (Bytes in a key that nothing reads are not kept at all.)
void endlessChunkedBody(RawConnection& c) {
  if (!c.readHead()) return;
  const std::string start = R"({"data":[{"code":"raw-1","name":")";
  if (!c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
              hexSize(start.size()) + "\r\n" + start + "\r\n"))
    return;
  const std::string chunk = "100000\r\n" + std::string(1 << 20, 'a') + "\r\n";
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (int sent = 0; sent < 8192 && std::chrono::steady_clock::now() < until; ++sent)
    if (!c.send(chunk)) return;
}

// ---- memory and descriptors running out

// Out of memory or descriptors the program must still fail as a value. A
// sanitizer build cannot show that: it cannot start under an address-space
// limit, dies on a failed allocation instead of reporting it, and needs
// descriptors of its own for its checks. So these run a build without.
TEST(HostileLimitsE2E, UnderResourceLimits) {
  auto program = testing::unsanitizedProgram();
  if (!program) GTEST_SKIP() << "needs halvo-cua built without sanitizers: set HALVO_CUA_UNSANITIZED to one";
  struct Case {
    std::string name;
    std::string limit;  // prlimit's option
    RawServer::Script script;
    std::string error;  // empty: success; "~text": an error containing text; else the whole error
  } cases[] = {
      {"a normal answer leaves room under the address-space limit", "--as=100000000", always(okAnswer(kDevicesBody)),
       ""},
      {"Content-Length 60000000, a few bytes, then close", "--as=100000000",
       [](RawConnection& c) {
         if (c.readHead())
           c.send("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 60000000\r\n\r\n{\"data\"");
       },
       "read response /api/v1/devices failed: unexpected EOF"},
      {"a chunked body that never ends", "--as=60000000", endlessChunkedBody, "~out of memory"},
      {"four descriptors", "--nofile=4", always(okAnswer(kDevicesBody)), "~"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(std::move(c.script));
    TempDir home;
    ProgramResult r = testing::runCli({"devices"}, testing::userEnvironment(home.path(), server.url(), kToken),
                                      {"prlimit", c.limit}, *program, 120s);
    EXPECT_TRUE(testing::isOneResult(r, c.error.empty() ? 0 : 1, kToken));
    if (c.error.empty()) {
      EXPECT_NE(r.out.find("\"deviceId\": \"raw-1\""), std::string::npos) << r.out;
    } else if (c.error.starts_with("~")) {
      EXPECT_NE(r.out.find("\"ok\": false"), std::string::npos) << r.out;
      EXPECT_NE(testing::errorOf(r).find(c.error.substr(1)), std::string::npos) << testing::errorOf(r);
    } else {
      EXPECT_EQ(r.out, testing::devicesFailure(c.error));
    }
  }
}

// Memory runs out while the run waits for its plan, after the task was
// created: the result still names the task, so that the caller can watch or
// stop it. The plan is one large string, and the address-space limit leaves
// room for the program and the message, but not for the copies that the plan
// update goes through on its way to the stream, the result and CONFIRM_PLAN.
// An emulator whose task's plan is one string of kPlanBytes.
std::unique_ptr<EmulatorProcess> startWithALargePlan() {
  auto started = EmulatorProcess::start(EmulatorOptions{}.plain().withScenario(
      R"({"task":{"step_ms":1000,"plan":")" + std::string(kPlanBytes, 'p') + R"("}})"));
  if (!started) {
    ADD_FAILURE() << started.error();
    return nullptr;
  }
  return std::move(*started);
}

// A run whose plan is one string of kPlanBytes, under an address-space limit.
ProgramResult runWithALargePlan(const std::string& limit, std::unique_ptr<EmulatorProcess>& emu) {
  emu = startWithALargePlan();
  if (!emu) return {};
  TempDir home;
  return testing::runCli(
      {"run", "--goal", "g", "--timeout", "100s", "--plan-timeout", "30s"},
      testing::userEnvironment(home.path(), emu->apiURL(), emu->token(), {"HALVO_WS_URL=" + emu->wsURL()}),
      {"prlimit", limit}, *testing::unsanitizedProgram(), 120s);
}

// A run's record that failed for memory and still names the task. Where
// exactly the memory runs out (the plan update, or the history that carries
// the plan too) decides the text; the ids are there either way.
void expectOutOfMemoryWithTheIds(json::object record, const std::string& shown) {
  const json::value* error = record.if_contains("error");
  EXPECT_TRUE(error != nullptr && error->is_string() &&
              std::string(error->as_string()).find("out of memory") != std::string::npos)
      << shown;
  record.erase("error");
  record.erase("warning");
  EXPECT_EQ(record, (json::object{{"ok", false},
                                  {"goal", "g"},
                                  {"taskId", "task-1"},
                                  {"historyId", "history-1"},
                                  {"deviceId", "emulator-device-1"}}))
      << shown;
}

TEST(HostileLimitsE2E, RunOutOfMemoryInThePlanWaitKeepsTheTaskIds) {
  auto program = testing::unsanitizedProgram();
  if (!program) GTEST_SKIP() << "needs halvo-cua built without sanitizers: set HALVO_CUA_UNSANITIZED to one";
  std::unique_ptr<EmulatorProcess> emu;
  ProgramResult r = runWithALargePlan(kPlanLimit, emu);
  ASSERT_TRUE(emu);
  EXPECT_TRUE(testing::isOneResult(r, 1, emu->token()));
  auto doc = testing::oneJsonObject(r.out);
  ASSERT_TRUE(doc) << r.out;
  expectOutOfMemoryWithTheIds(*doc, r.out);
  EXPECT_FALSE(emu->receivedMessages("PLAN_TASK", 1).empty()) << "the plan wait was never reached";
}

// Memory runs out inside one tool call of the server, on the same large plan:
// that call answers its own error with the task's ids, and the server goes
// on answering and ends in order when its input ends.
TEST(HostileLimitsE2E, ServerCallOutOfMemoryIsThatCallsOwnError) {
  auto server = testing::unsanitizedServer();
  if (!server) GTEST_SKIP() << "needs halvo-cua-mcp built without sanitizers: set HALVO_CUA_UNSANITIZED to one";
  auto prlimit = testing::findProgram("prlimit");
  ASSERT_TRUE(prlimit) << "prlimit is not installed";
  auto emu = startWithALargePlan();
  ASSERT_TRUE(emu);
  TempDir home;
  auto started = testing::McpProcess::start(
      testing::userEnvironment(home.path(), emu->apiURL(), emu->token(), {"HALVO_WS_URL=" + emu->wsURL()}),
      {*prlimit, kPlanLimit, *server});
  ASSERT_TRUE(started) << started.error();
  testing::McpProcess& p = **started;
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  auto answer = p.request(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task","arguments":{"goal":"g","timeout":"100s"},)" +
          meta + "}}\n",
      "1", 120s);
  ASSERT_TRUE(answer) << p.stdoutSoFar();
  json::value v = json::parse(*answer);
  ASSERT_TRUE(v.as_object().contains("result")) << *answer;
  const json::object& result = v.at("result").as_object();
  EXPECT_EQ(result.at("isError"), json::value(true)) << *answer;
  expectOutOfMemoryWithTheIds(result.at("structuredContent").as_object(), *answer);
  EXPECT_FALSE(emu->receivedMessages("PLAN_TASK", 1).empty()) << "the plan wait was never reached";
  // The server lives on: the next request is answered, and the end of its
  // input ends it in order.
  auto listed = p.request(R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{)" + meta + "}}\n", "2");
  ASSERT_TRUE(listed) << p.stdoutSoFar();
  EXPECT_TRUE(json::parse(*listed).as_object().contains("result")) << *listed;
  p.closeInput();
  EXPECT_EQ(p.wait(), testing::ExitStatus::exitedWith(0));
  EXPECT_EQ(p.stderrText(), "");
  EXPECT_EQ(p.stdoutSoFar().find(emu->token()), std::string::npos);
}

// Under a tighter limit the plan update itself cannot be read: the failed
// allocation inside the read task is its read failure, at once, not a plan
// wait that runs to its limit with the failure lost.
TEST(HostileLimitsE2E, MemoryRunningOutInTheReadTaskIsItsReadFailure) {
  auto program = testing::unsanitizedProgram();
  if (!program) GTEST_SKIP() << "needs halvo-cua built without sanitizers: set HALVO_CUA_UNSANITIZED to one";
  std::unique_ptr<EmulatorProcess> emu;
  ProgramResult r = runWithALargePlan("--as=100000000", emu);
  ASSERT_TRUE(emu);
  EXPECT_TRUE(testing::isOneResult(r, 1, emu->token()));
  auto doc = testing::oneJsonObject(r.out);
  ASSERT_TRUE(doc) << r.out;
  ASSERT_TRUE(doc->contains("warning")) << r.out;
  EXPECT_EQ(doc->at("warning").as_string(), "receive websocket message failed: out of memory") << r.out;
  EXPECT_EQ(doc->at("taskId").as_string(), "task-1") << r.out;
}

// ---- Ctrl+C during a name lookup that never answers

// A UDP socket on loopback port 53 that reads queries and never answers.
class SilentNameServer {
 public:
  SilentNameServer() {
    for (const char* address : {"127.0.0.1", "127.0.0.53", "127.0.0.54", "127.0.0.99"}) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(53);
      ::inet_pton(AF_INET, address, &a.sin_addr);
      if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        fd_ = fd;
        address_ = address;
        return;
      }
      if (fd >= 0) ::close(fd);
    }
  }
  ~SilentNameServer() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return fd_ >= 0; }
  const std::string& address() const { return address_; }
  // Queries received so far (each read once).
  int queries() {
    char buf[1500];
    while (::recv(fd_, buf, sizeof buf, 0) > 0) ++queries_;
    return queries_;
  }

 private:
  int fd_ = -1;
  int queries_ = 0;
  std::string address_;
};

TEST(HostileLimitsE2E, InterruptDuringAStalledNameLookupEndsPromptly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the program a resolver configuration of its own";
  auto unshare = testing::findProgram("unshare");
  if (!unshare) GTEST_SKIP() << "unshare is not installed";
  auto probe = testing::runProgram({*unshare, "-m", "true"});
  if (!probe || probe->status != testing::ExitStatus::exitedWith(0))
    GTEST_SKIP() << "unshare -m does not work here: " << (probe ? probe->err : probe.error());
  SilentNameServer dns;
  if (!dns.listening()) GTEST_SKIP() << "no loopback address has port 53 free";

  TempDir home;
  const std::string resolv = home.path() + "/resolv.conf";
  std::ofstream(resolv) << "nameserver " << dns.address() << "\noptions timeout:30 attempts:1\n";
  // The program runs in a mount namespace of its own in which that file is
  // /etc/resolv.conf; exec keeps its process id, so the signal reaches it.
  std::vector<std::string> argv = {
      *unshare,       "-m",  "sh", "-c", "mount --bind \"$1\" /etc/resolv.conf && exec \"$0\" devices",
      HALVO_CUA_PATH, resolv};
  // The signal waits for the first query, so that it lands in the lookup.
  auto run =
      testing::runProgramWithSignal(argv, testing::userEnvironment(home.path(), "https://stalled.example.test", kToken),
                                    100ms, SIGINT, 60s, [&] { return dns.queries() > 0; });
  ASSERT_TRUE(run) << run.error();
  ASSERT_TRUE(run->signalSent) << "the program ended before the signal: " << run->result.out << run->result.err;
  EXPECT_GT(dns.queries(), 0) << "the lookup never reached the silent name server";
  EXPECT_LT(run->exitAfterSignal, 10s) << "the lookup itself takes 30 s";
  EXPECT_TRUE(testing::isOneResult(run->result, 1, kToken));
  EXPECT_EQ(run->result.out, testing::devicesFailure("request GET /api/v1/devices failed: context canceled"));
}

// ---- cancellation at any moment, in process

TEST(HostileLimitsE2E, CancellationAtAnyMomentEndsTheCall) {
  // The slow server reads the request and answers only after 20 s, long
  // after every call here must have ended; the redirecting one sends the
  // client to it.
  RawServer slow([](RawConnection& c) {
    if (c.readHead() && !c.stall(20s)) c.send(okAnswer(kDevicesBody));
  });
  RawServer redirecting(always("HTTP/1.1 307 Temporary Redirect\r\nLocation: " + slow.url() +
                               "/api/v1/devices\r\nContent-Length: 0\r\n\r\n"));
  const std::string bases[] = {slow.url(), redirecting.url()};
  for (int i = 0; i < 300; ++i) {
    // Delays from 0 to 5 ms, half of them in the first 300 µs where the
    // request is still being set up.
    auto delay = std::chrono::microseconds(i % 2 == 0 ? (i * 37) % 300 : (i * 53) % 5000);
    APIClient client(bases[(i / 2) % 2], kToken, 12s, [](const std::string&) {
      return std::pair{std::string(), false};
    });
    auto [ctx, cancel] = withCancel(Context::background());
    std::thread canceller([delay, &cancel = cancel] {
      auto until = std::chrono::steady_clock::now() + delay;
      while (std::chrono::steady_clock::now() < until) {
      }
      cancel.cancel();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = client.ListDevices(ctx);
    auto took = std::chrono::steady_clock::now() - start;
    canceller.join();
    ASSERT_LT(took, 5s) << "iteration " << i << " (cancelled after " << delay.count() << " us, base "
                        << client.baseURL() << ") ended only after "
                        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms with "
                        << (r ? std::string("a result") : r.error().message());
    ASSERT_FALSE(r) << "iteration " << i << ": the slow server never answers in time";
    EXPECT_EQ(r.error().message(), "request GET /api/v1/devices failed: context canceled") << "iteration " << i;
  }
}

TEST(HostileLimitsE2E, LimitTooLargeForTheClockStillAllowsARequest) {
  auto emu = EmulatorProcess::start(EmulatorOptions{}.plain());
  ASSERT_TRUE(emu) << emu.error();
  // A proxy set for this machine must not stand between the test and the emulator.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) ::unsetenv(name);
  APIClient client = NewAPIClient((*emu)->apiURL(), (*emu)->token(), Duration::max());
  auto devices = client.ListDevices(Context::background());
  ASSERT_TRUE(devices) << devices.error().message();
  ASSERT_EQ(devices->size(), 1u);
  EXPECT_EQ((*devices)[0].Code, "emulator-device-1");
}

}  // namespace
}  // namespace halvo
