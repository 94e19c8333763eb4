// The program as a whole: its start-up line, the state file it writes, its
// arguments, bad input from clients, and how it stops.

#include "test_clients.hpp"

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace halvo::emulator::test {
namespace {

using namespace std::chrono_literals;

// Returns the whole file as text. A file that cannot be opened gives an empty string and no error,
// so in the tests below a missing file shows up as a failed parse or comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(Process, StartupLineAndStateFileForBothSchemes) {
  for (bool tls : {true, false}) {
    SCOPED_TRACE(tls ? "tls" : "plain");
    // The token and the device id are fixed here because both end up in the state file, which is
    // compared as a whole further down.
    auto emu = startEmulator(EmulatorOptions{}.withTls(tls).withToken("tok-7").withDeviceId("dev-7").withStateFile());
    ASSERT_TRUE(emu);
    const std::string port = std::to_string(emu->port());
    const std::string scheme = tls ? "https" : "http";
    const json::object& line = emu->startupLine();
    EXPECT_EQ(str(line.at("address")), "127.0.0.1:" + port);
    EXPECT_EQ(str(line.at("api")), scheme + "://127.0.0.1:" + port);
    EXPECT_EQ(str(line.at("ws")), std::string(tls ? "wss" : "ws") + "://127.0.0.1:" + port + "/api/v1/ws/global");
    // The key is expected exactly when TLS is on; a plain emulator has no certificate for clients
    // to trust.
    EXPECT_EQ(line.contains("ca"), tls);
    EXPECT_EQ(str(line.at("state")), emu->dir() + "/user_info_v4.json");
    EXPECT_EQ(str(line.at("log")), emu->logPath());
    if (tls) {
      EXPECT_NE(readFile(emu->caFile()).find("-----BEGIN CERTIFICATE-----"), std::string::npos);
    }

    json::value state = parseJson(readFile(emu->stateFile()));
    // The two URLs are spliced in between raw string pieces. Comparing parsed values ignores white
    // space and key order, but one key too many or too few still fails.
    const json::value expected = parseJson(R"({"device":{"id":"dev-7","name":"Emulator"},"halvo":{"local_setting_data":
        {"app_config":{"frontend":{"vite_task_websocket_url":")" +
                                           emu->wsURL() + R"("},
        "backend":{"base_api_bridge_url":")" +
                                           emu->apiURL() + R"("}},"selected_app_config":"emulator"},
        "tokens":{"emulator":{"access_token":"tok-7"}}}})");
    EXPECT_EQ(state, expected);
    // The device the state file names is the one the service lists.
    if (curlPath()) {
      // Only this cross-check needs curl, so without curl it is passed over and the rest of the
      // test still runs.
      auto r = curl(*emu, {"-H", "Authorization: Bearer tok-7", emu->apiURL() + "/api/v1/devices"});
      EXPECT_EQ(parseJson(bodyOf(r)).at("data").at(0).at("code"), "dev-7");
    }
    // The process has to end before laterStdout() is read; while it still ran, a second line could
    // yet be printed.
    auto st = emu->stop();
    ASSERT_TRUE(st) << st.error();
    EXPECT_EQ(*st, testing::ExitStatus::exitedWith(0));
    EXPECT_EQ(emu->laterStdout(), "");  // exactly one line on stdout
  }
}

TEST(Process, AddressFileHoldsTheStartupLine) {
  // mkdtemp replaces the six X characters in place, so it needs a writable array and not a pointer
  // to a string literal.
  char templ[] = "/tmp/halvo-emu-addr-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string file = std::string(templ) + "/address.json";
  {
    // The inner scope lets go of the emulator before the folder that holds its address file is
    // deleted.
    auto emu = startEmulator(EmulatorOptions{}.plain().withArgs({"--address-file", file}));
    ASSERT_TRUE(emu);
    EXPECT_EQ(parseJson(readFile(file)), json::value(emu->startupLine()));
  }
  std::filesystem::remove_all(templ);
}

// A fresh home has no app folder yet: the emulator makes the folders of the
// files it writes, for the owner only.
TEST(Process, WritesItsFilesIntoFoldersItMakes) {
  char templ[] = "/tmp/halvo-emu-home-XXXXXX";
  ASSERT_NE(::mkdtemp(templ), nullptr);
  const std::string home(templ);
  const std::string state = home + "/.local/share/Halvo/user_info_v4.json";
  const std::string address = home + "/run/emu/address.json";
  {
    auto emu = startEmulator(
        EmulatorOptions{}.plain().withToken("tok-9").withArgs({"--write-state", state, "--address-file", address}));
    ASSERT_TRUE(emu);
    EXPECT_EQ(str(emu->startupLine().at("state")), state);
    EXPECT_EQ(str(parseJson(readFile(state)).at("halvo").at("tokens").at("emulator").at("access_token")), "tok-9");
    EXPECT_EQ(parseJson(readFile(address)), json::value(emu->startupLine()));
    // The mask keeps the nine read, write and execute bits and drops set-id and sticky bits. What
    // remains must be 0700: a folder made with 0755 gives 0755 after the mask and fails.
    for (const std::string& dir : {home + "/.local", home + "/.local/share/Halvo", home + "/run/emu"}) {
      SCOPED_TRACE(dir);
      EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all,
                std::filesystem::perms::owner_all);
    }
  }
  // A folder that cannot be made is reported, and the emulator does not start.
  const std::string blocker = home + "/file";
  // The temporary stream is closed at the end of the statement, so the file exists before the
  // emulator is started.
  std::ofstream(blocker) << "x";
  // The program is run directly and not through startEmulator, because here it should exit by
  // itself with an error and never reach a startup line.
  auto r = testing::runProgram(
      {HALVO_EMULATOR_PATH, "--port", "0", "--write-state", blocker + "/sub/user_info_v4.json"}, {}, 10s);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status.code, 2);
  // Standard output must stay empty on failure, since whoever starts the emulator reads its
  // startup line from there. The message goes to standard error.
  EXPECT_EQ(r->out, "");
  EXPECT_NE(r->err.find("cannot create " + blocker + "/sub: Not a directory"), std::string::npos) << r->err;
  std::filesystem::remove_all(templ);
}

TEST(Process, StopsWithStatusZeroOnSigintAndSigterm) {
  // Each signal ends the process it is sent to, so each gets an emulator of its own.
  for (int sig : {SIGINT, SIGTERM}) {
    auto emu = startEmulator(EmulatorOptions{}.plain());
    ASSERT_TRUE(emu);
    ASSERT_EQ(::kill(emu->pid(), sig), 0);
    auto st = emu->stop();  // the second signal finds it already ending
    ASSERT_TRUE(st) << st.error();
    // This also tells a handled signal from an unhandled one: by default both signals kill the
    // process, which is not an exit with status 0.
    EXPECT_EQ(*st, testing::ExitStatus::exitedWith(0)) << "signal " << sig;
  }
}

// Three kinds of unfinished work are set up at once: a task step due in a minute, an HTTP answer
// held back for a minute, and a TLS handshake that never completes. Stopping must wait for none of
// them.
TEST(Process, StopsWhileAnswersAndTaskStepsArePending) {
  HALVO_REQUIRE_CURL();
  auto emu = startEmulator(EmulatorOptions{}.withScenario(
      R"({"task":{"auto_start_ms":60000},"http":{"responses":{"users":[{"delay_ms":60000}]}}})"));
  ASSERT_TRUE(emu);
  // This comes before the client thread starts, so its POST is the first logged request and the
  // delayed GET the second.
  createTask(*emu);  // leaves a task step waiting a minute
  // The thread writes this and the test reads it only after join(), so no lock is needed.
  ProgramResult waiting;
  std::thread client([&] {
    waiting = curl(*emu, {"-H", "Authorization: Bearer emulator-token", emu->apiURL() + "/api/v1/auth/users"});
  });
  // Two requests means the POST from createTask and the delayed GET. Without this wait the
  // emulator could be stopped before curl had connected, and no answer would be pending.
  emu->waitForLog([](const auto& l) { return events(l, "http_request").size() >= 2; });
  // Three bytes are fewer than the five of a TLS record header, so the server has to go on reading
  // and cannot reject the input yet.
  auto raw = rawExchange(emu->port(), "\x16\x03\x01", 100);  // half a TLS hello, then silence
  EXPECT_FALSE(raw.peer_closed);
  auto st = emu->stop();
  // The join stands before the first assertion that can return early, because destroying a thread
  // that is still joinable ends the whole test program. It comes after stop(), as otherwise it
  // would last until the delayed answer arrives.
  client.join();
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(*st, testing::ExitStatus::exitedWith(0));
  EXPECT_NE(waiting.status.code, 0);  // its answer never came
}

TEST(Process, BadArgumentsAndScenariosAreReported) {
  // An empty scenario means that no scenario file is written and the arguments are passed as they
  // are. The expected text is only a part of what standard error must hold.
  struct Case {
    std::vector<std::string> args;
    std::string scenario;
    const char* expected;
  } cases[] = {
      {{"--nope"}, "", "unknown argument: --nope"},
      {{"--port"}, "", "missing value for --port"},
      {{"--port", "70000"}, "", "invalid port"},
      {{"--scenario", "/nonexistent/s.json"}, "", "cannot read /nonexistent/s.json"},
      {{}, R"({"task":{"stepms":1}})", "unknown key \"stepms\""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{HALVO_EMULATOR_PATH};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::string dir;
    // For the row with the misspelt "stepms" this writes s.json into a new folder and adds
    // --scenario with its path, so the mistake is found while the file is read.
    if (!c.scenario.empty()) {
      char templ[] = "/tmp/halvo-emu-arg-XXXXXX";
      ASSERT_NE(::mkdtemp(templ), nullptr);
      dir = templ;
      std::ofstream(dir + "/s.json") << c.scenario;
      argv.insert(argv.end(), {"--scenario", dir + "/s.json"});
    }
    auto r = testing::runProgram(argv, {}, 10s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status.code, 2) << c.expected;
    EXPECT_EQ(r->out, "") << c.expected;
    EXPECT_NE(r->err.find(c.expected), std::string::npos) << r->err;
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
}

TEST(Process, MalformedHttpGetsAnErrorAndTheServerCarriesOn) {
  auto emu = startEmulator(EmulatorOptions{}.plain());
  ASSERT_TRUE(emu);
  // The status lines end in a space after the code, so the prefix check compares the complete code
  // and leaves the reason phrase open.
  struct Case {
    std::string bytes;
    const char* status_line;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/9.9\r\n\r\n", "HTTP/1.1 400 "},
      {"GET /api/v1/devices HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /api/v1/tasks/meta HTTP/1.1\r\nHost: x\r\nContent-Length: 999999999999\r\n\r\n", "HTTP/1.1 413 "},
      {"GET /api/v1/ws/global?token=emulator-token HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\n"
       "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n\r\n",  // no key: the upgrade cannot complete
       "HTTP/1.1 400 "},
  };
  // Every row uses a connection of its own and expects it to be closed after the error: once a
  // request is malformed, the start of the next one on the same stream is no longer certain.
  for (const auto& c : cases) {
    auto raw = rawExchange(emu->port(), c.bytes);
    EXPECT_TRUE(raw.received.starts_with(c.status_line)) << raw.received.substr(0, 200);
    EXPECT_TRUE(raw.peer_closed) << c.bytes.substr(0, 40);
  }
  // The same process has to serve a valid request after the five bad ones, so none of them may
  // have ended it or blocked its port.
  auto ok = rawExchange(emu->port(),
                        "GET /api/v1/auth/users HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer emulator-token\r\n"
                        "Connection: close\r\n\r\n");
  EXPECT_TRUE(ok.received.starts_with("HTTP/1.1 200 OK\r\n")) << ok.received;
  // Five rows were sent but only four entries are expected, so one of the refusals is not logged
  // under this event.
  EXPECT_EQ(logOf(*emu, "http_bad_request").size(), 4u);
  auto st = emu->stop();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 0);
}

TEST(Process, PlainTextOnTheTlsPortFailsTheHandshakeOnly) {
  HALVO_REQUIRE_CURL();
  auto emu = startEmulator(EmulatorOptions{});
  ASSERT_TRUE(emu);
  auto raw = rawExchange(emu->port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(raw.peer_closed);
  // The log is read before curl connects, because curl adds a successful handshake and the count
  // would then be two.
  auto handshakes = logOf(*emu, "tls_handshake");
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].at("ok"), false);
  auto r = curl(*emu, {"-H", "Authorization: Bearer emulator-token", emu->apiURL() + "/api/v1/auth/users"});
  EXPECT_EQ(httpStatus(r), 200);
}

TEST(Process, LogLinesCarryTimeEventAndConnection) {
  HALVO_REQUIRE_CURL();
  // Readings from two processes can be compared because the steady clock on Linux counts from a
  // point shared by the whole system and not from the start of each process.
  auto monoNs = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  // Taken before the emulator starts, and matched by a second reading after the wait, so the
  // logged start must lie between the two.
  const std::int64_t before = monoNs();
  auto emu = startEmulator();
  ASSERT_TRUE(emu);
  curl(*emu, {"-H", "Authorization: Bearer emulator-token", emu->apiURL() + "/api/v1/auth/users"});
  // The close is the last event of the single connection, so once it is logged all six expected
  // lines are there.
  auto log = emu->waitForLog([](const auto& l) { return !events(l, "tcp_close").empty(); });
  const std::int64_t after = monoNs();
  ASSERT_GE(log.size(), 6u);
  // The start on the system-wide monotonic clock, which this process reads too.
  ASSERT_TRUE(log[0].contains("mono_start_ns")) << json::serialize(log[0]);
  const std::int64_t start = log[0].at("mono_start_ns").to_number<std::int64_t>();
  EXPECT_GE(start, before);
  EXPECT_LE(start, after);
  // Times may repeat but not go back: 0.4, 0.4, 1.2 passes, while 1.2 followed by 1.1 fails.
  // Starting at 0 also rules out a negative first time.
  double last = 0;
  for (const auto& l : log) {
    ASSERT_TRUE(l.at("t_ms").is_number()) << json::serialize(l);
    EXPECT_GE(l.at("t_ms").to_number<double>(), last);
    last = l.at("t_ms").to_number<double>();
    EXPECT_TRUE(l.at("event").is_string());
    // This holds for the "listening" line too, which belongs to no connection, so a reader of the
    // log can rely on the field being there.
    EXPECT_TRUE(l.at("conn").is_number());
  }
  std::vector<std::string> names;
  for (const auto& l : log) names.emplace_back(l.at("event").as_string());
  // The complete log of one request on one connection, in order. An additional event anywhere,
  // even a harmless one, makes this comparison fail.
  const std::vector<std::string> expected{"listening",    "tcp_open",      "tls_handshake",
                                          "http_request", "http_response", "tcp_close"};
  EXPECT_EQ(names, expected);
}

}  // namespace
}  // namespace halvo::emulator::test
