// status and devices as a user runs them: the built program, a state file
// written by the emulator, the emulator over TLS trusted through
// SSL_CERT_FILE. Standard output is compared in full.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>

#include "support/emulator_process.hpp"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::EmulatorOptions;
using testing::EmulatorProcess;
using testing::ProgramResult;

// Starts the emulator with a state file and, for a non-empty token, with that token in its
// options. A failed start is recorded here and null is returned, so callers check the pointer with
// ASSERT_TRUE before they use it.
std::unique_ptr<EmulatorProcess> start(std::string scenario, std::string token = "") {
  EmulatorOptions options = EmulatorOptions{}.withStateFile().withScenario(std::move(scenario));
  if (!token.empty()) options.withToken(token);
  auto emu = EmulatorProcess::start(options);
  if (!emu) ADD_FAILURE() << emu.error();
  return emu ? std::move(*emu) : nullptr;
}

// The program with a home folder of its own, so no real state file is read.
ProgramResult cli(const EmulatorProcess& emu, std::vector<std::string> args, std::vector<std::string> env = {}) {
  // runProgram takes the program as the first argument, so callers list only what follows it, such
  // as {"status"}.
  args.insert(args.begin(), HALVO_CUA_PATH);
  // The list is built from weakest to strongest: the emulator's settings, then HOME and the blank
  // proxies, then the caller's own entries.
  std::vector<std::string> fullEnv = emu.clientEnvironment();
  fullEnv.push_back("HOME=" + emu.dir());
  // A proxy set for the machine must not stand between the test and the emulator.
  for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    fullEnv.push_back(std::string(proxy) + "=");
  }
  for (auto& e : env) {  // a later entry replaces an earlier one of the same name
    // "SSL_CERT_FILE=/dev/zero" gives the name SSL_CERT_FILE. An entry without '=' would be taken
    // whole as the name, because find returns npos.
    std::string name = e.substr(0, e.find('='));
    // The '=' is part of the match, so replacing HALVO_APP cannot remove a variable whose name
    // merely begins that way. Erasing before adding leaves one entry for the name, so nothing
    // depends on how duplicates would be resolved.
    std::erase_if(fullEnv, [&](const std::string& f) { return f.starts_with(name + "="); });
    fullEnv.push_back(std::move(e));
  }
  // The limit of 30 s bounds a program that hangs. If the run itself fails, the failure is
  // recorded and a default result goes back, so the caller's comparisons still run and report.
  auto r = testing::runProgram(args, fullEnv, 30s);
  if (!r) ADD_FAILURE() << r.error();
  return r ? *r : ProgramResult{};
}

// The app name comes from the state file's folder when HALVO_APP is unset.
std::string appName(const EmulatorProcess& emu) {
  // For a state file /a/b/state.json this gives "b": the last folder, not the file name.
  return std::filesystem::path(emu.stateFile()).parent_path().filename().string();
}

// The fields exercise the fallbacks. laptop has a blank device_name, so its name comes from
// "name", and an empty status, so "sleeping" comes from execution_status. desk has both status
// fields, and status wins. bare has neither a name nor a status. The padding around "laptop" and
// "busy" is expected to be trimmed.
const char* kDevices = R"({"devices":[
    {"code":" laptop ","device_name":"  ","name":" Laptop ","online":false,"status":"","execution_status":"sleeping"},
    {"code":"desk","device_name":"Desk","online":true,"status":" busy ","execution_status":"ignored"},
    {"code":"bare","online":true}]})";

// laptop is offline, so it is missing from onlineDevices, yet it is still reported as the current
// and the preferred device. desk and bare follow in the scenario's order.
TEST(StatusDevicesE2E, StatusReportsSetupAndOnlineDevicesInOrder) {
  auto emu = start(kDevices);
  ASSERT_TRUE(emu);
  ProgramResult r = cli(*emu, {"status"});
  std::string app = appName(*emu);
  // Comparing the whole text also pins key order, indentation and the final newline. The app name,
  // the state file and the two URLs are spliced in because they differ between runs.
  EXPECT_EQ(r.out,
            "{\n"
            "  \"ok\": true,\n"
            "  \"app\": \"" +
                app +
                "\",\n"
                "  \"appPath\": \"/Applications/" +
                app +
                ".app\",\n"
                "  \"appRunning\": false,\n"
                "  \"appExists\": false,\n"
                "  \"stateFile\": \"" +
                emu->stateFile() +
                "\",\n"
                "  \"stateSource\": \"env:HALVO_STATE_FILE\",\n"
                "  \"selectedAppConfig\": \"emulator\",\n"
                "  \"apiBaseURL\": \"" +
                emu->apiURL() +
                "\",\n"
                "  \"wsURL\": \"" +
                emu->wsURL() +
                "\",\n"
                "  \"tokenAvailable\": true,\n"
                "  \"currentDeviceId\": \"laptop\",\n"
                "  \"preferredDeviceId\": \"laptop\",\n"
                "  \"onlineDevices\": [\n"
                "    {\n"
                "      \"deviceId\": \"desk\",\n"
                "      \"deviceName\": \"Desk\",\n"
                "      \"isOnline\": true,\n"
                "      \"executionStatus\": \"busy\"\n"
                "    },\n"
                "    {\n"
                "      \"deviceId\": \"bare\",\n"
                "      \"isOnline\": true\n"
                "    }\n"
                "  ]\n"
                "}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, testing::ExitStatus::exitedWith(0));
}

TEST(StatusDevicesE2E, DevicesListsEveryDevice) {
  auto emu = start(kDevices);
  ASSERT_TRUE(emu);
  ProgramResult r = cli(*emu, {"devices"});
  // Unlike status, this command keeps the offline laptop. A missing name or status drops its key:
  // bare has neither deviceName nor executionStatus, rather than empty strings.
  EXPECT_EQ(r.out,
            "{\n  \"ok\": true,\n  \"devices\": [\n"
            "    {\n      \"deviceId\": \"laptop\",\n      \"deviceName\": \"Laptop\",\n      \"isOnline\": false,\n"
            "      \"executionStatus\": \"sleeping\"\n    },\n"
            "    {\n      \"deviceId\": \"desk\",\n      \"deviceName\": \"Desk\",\n      \"isOnline\": true,\n"
            "      \"executionStatus\": \"busy\"\n    },\n"
            "    {\n      \"deviceId\": \"bare\",\n      \"isOnline\": true\n    }\n  ]\n}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, testing::ExitStatus::exitedWith(0));
}

TEST(StatusDevicesE2E, AccountWithoutDevices) {
  auto emu = start(R"({"devices":[]})");
  ASSERT_TRUE(emu);
  ProgramResult devices = cli(*emu, {"devices"});
  // An empty list drops the "devices" key altogether instead of printing [], and it is still a
  // success.
  EXPECT_EQ(devices.out, "{\n  \"ok\": true\n}\n");
  EXPECT_EQ(devices.status, testing::ExitStatus::exitedWith(0));
  ProgramResult status = cli(*emu, {"status"});
  // status follows the same rule: without devices the onlineDevices key is absent. A search is
  // enough here, since the full layout is compared in the first test.
  EXPECT_EQ(status.out.find("onlineDevices"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("\"ok\": true"), std::string::npos) << status.out;
}

TEST(StatusDevicesE2E, FailuresKeepTheSetupAndNeverShowTheToken) {
  const std::string token = "s3cret-token-value";
  // The scripted body quotes the token the emulator was started with, so an unmasked error would
  // print it. "times":2 covers the two runs below, one for status and one for devices.
  auto emu = start(
      R"({"http":{"responses":{"devices":[{"status":401,"body":"bad token s3cret-token-value","times":2}]}}})", token);
  ASSERT_TRUE(emu);
  ProgramResult status = cli(*emu, {"status"});
  // The setup is still printed when the devices request fails, so a user can see which endpoint
  // was asked.
  EXPECT_NE(status.out.find("\"apiBaseURL\": \"" + emu->apiURL() + "\""), std::string::npos) << status.out;
  // The closing brace in the pattern proves that "error" is the last key, after the setup.
  EXPECT_NE(status.out.find("\"error\": \"request /api/v1/devices failed: bad token ***\"\n}\n"), std::string::npos)
      << status.out;
  EXPECT_EQ(status.status, testing::ExitStatus::exitedWith(1));
  ProgramResult devices = cli(*emu, {"devices"});
  EXPECT_EQ(devices.out, "{\n  \"ok\": false,\n  \"error\": \"request /api/v1/devices failed: bad token ***\"\n}\n");
  // Both outputs are searched for the raw token as well, which would catch it in any other field
  // of status, whose output is not compared in full here.
  for (const ProgramResult* r : {&status, &devices}) {
    EXPECT_EQ(r->out.find(token), std::string::npos);
    EXPECT_EQ(r->err, "");
  }
}

TEST(StatusDevicesE2E, UntrustedCertificateIsRefused) {
  auto emu = start("");
  ASSERT_TRUE(emu);
  // A CA file that exists but is not the emulator's; and files that are no
  // CA file at all: one that never ends, one that blocks a reader (it used
  // to hang the program beyond the reach of signals), a folder.
  std::string other = emu->dir() + "/other-ca.pem";
  // The second emulator is started for the CA file it writes to this path: a well-formed
  // certificate, but of a different authority.
  auto second = EmulatorProcess::start(EmulatorOptions{}.withArgs({"--ca-file", other}));
  ASSERT_TRUE(second) << second.error();
  std::string fifo = emu->dir() + "/ca-fifo";
  // Opening a FIFO for reading normally blocks until a writer opens it, and nothing here writes to
  // it. A plain open would therefore hang the program until the limit in cli.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& caFile : {other, std::string("/dev/zero"), fifo, emu->dir()}) {
    SCOPED_TRACE(caFile);
    // The entry replaces the emulator's own SSL_CERT_FILE. All four files must end in the same
    // verification error: one that holds no usable certificate adds no trust and gets no message
    // of its own.
    ProgramResult r = cli(*emu, {"devices"}, {"SSL_CERT_FILE=" + caFile});
    EXPECT_EQ(r.out,
              "{\n  \"ok\": false,\n  \"error\": \"request GET /api/v1/devices failed: tls: failed to verify "
              "certificate: self-signed certificate in certificate chain\"\n}\n");
    EXPECT_EQ(r.status, testing::ExitStatus::exitedWith(1));
  }
  // The log is read after all four runs, so one request from any of them would fail the check.
  auto requests = emu->readLog("http_request");
  ASSERT_TRUE(requests);
  EXPECT_TRUE(requests->empty()) << "nothing is sent over an unverified connection";
}

TEST(StatusDevicesE2E, TrustFromABundleWhoseLastCertificateIsTheCA) {
  // A bundle as systems ship them: many certificates, the one that matters far
  // past the first few kilobytes the reader takes in at once.
  auto emu = start("");
  ASSERT_TRUE(emu);
  std::string other = emu->dir() + "/other-ca.pem";
  auto second = EmulatorProcess::start(EmulatorOptions{}.withArgs({"--ca-file", other}));
  ASSERT_TRUE(second) << second.error();
  // A file that cannot be opened reads as an empty string, which the two assertions below turn
  // into a failure.
  auto slurp = [](const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  const std::string otherPem = slurp(other), ownPem = slurp(emu->caFile());
  // This check also protects the loop below: adding an empty string would never bring the bundle
  // to 40000 bytes.
  ASSERT_FALSE(otherPem.empty());
  ASSERT_FALSE(ownPem.empty());
  // Whole copies of the other certificate are added until 40000 bytes are reached, then the
  // emulator's own comes last. With a PEM of 1200 bytes that is 34 copies, so the useful one
  // starts at byte 40800.
  std::string bundle;
  while (bundle.size() < 40000) bundle += otherPem;
  bundle += ownPem;
  const std::string path = emu->dir() + "/bundle.pem";
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the program reads it.
  std::ofstream(path, std::ios::binary) << bundle;
  ProgramResult r = cli(*emu, {"devices"}, {"SSL_CERT_FILE=" + path});
  EXPECT_NE(r.out.find("\"ok\": true"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, testing::ExitStatus::exitedWith(0));
}

TEST(StatusDevicesE2E, TrustFromAHashedCertificateDirectory) {
  auto openssl = testing::findProgram("openssl");
  if (!openssl) GTEST_SKIP() << "the openssl command is not installed (scripts/install-deps)";
  auto emu = start("");
  ASSERT_TRUE(emu);
  std::string certs = emu->dir() + "/certs";
  std::filesystem::create_directories(certs);
  std::filesystem::copy_file(emu->caFile(), certs + "/emulator-ca.pem");
  // OpenSSL finds certificates in a directory by a file name made from the subject's hash. rehash
  // creates those links; the plain name emulator-ca.pem would not be found.
  auto rehash = testing::runProgram({*openssl, "rehash", certs});
  ASSERT_TRUE(rehash && rehash->status == testing::ExitStatus::exitedWith(0));
  // The first entry replaces the emulator's CA file, so trust has to come from the directory list.
  // Its first folder does not exist and must be passed over, not end the search.
  ProgramResult r = cli(*emu, {"devices"}, {"SSL_CERT_FILE=", "SSL_CERT_DIR=/nonexistent:" + certs});
  EXPECT_NE(r.out.find("\"ok\": true"), std::string::npos) << r.out;
  EXPECT_EQ(r.status, testing::ExitStatus::exitedWith(0));
}

TEST(StatusDevicesE2E, NoTokenAnywhere) {
  auto emu = start("");
  ASSERT_TRUE(emu);
  // The state file is pointed at a path that was never created, so no token can be read from it.
  // The command then ends with its own message instead of a request error.
  ProgramResult r = cli(*emu, {"devices"}, {"HALVO_STATE_FILE=" + emu->dir() + "/missing.json"});
  EXPECT_EQ(r.out, "{\n  \"ok\": false,\n  \"error\": \"no Halvo token available from env or local state\"\n}\n");
  EXPECT_EQ(r.status, testing::ExitStatus::exitedWith(1));
}

// Secrets in the configured endpoints never reach the output: status shows
// the password of the API URL's user information and the task channel's
// token parameter as "***", every other byte as configured, while the
// request itself still goes to the configured URL.
TEST(StatusDevicesE2E, StatusMasksSecretsInTheEndpoints) {
  auto emu = start(R"({"devices":[{"code":"desk","device_name":"Desk","online":true}]})");
  ASSERT_TRUE(emu);
  const std::string api = emu->apiURL();  // https://127.0.0.1:PORT
  const std::string scheme = "https://";
  ASSERT_TRUE(api.starts_with(scheme));
  const std::string hostPort = api.substr(scheme.size());
  // Both variables win over the endpoints in the state file, while stateSource still names that
  // file. The trailing slash of the API host is absent from the expected apiBaseURL.
  ProgramResult r = cli(*emu, {"status"},
                        {"HALVO_API_HOST=" + scheme + "robot:pa55w0rd@" + hostPort + "/",
                         "HALVO_WS_URL=" + emu->wsURL() + "?v=2&token=s3cret-ws&lang=en#top"});
  std::string app = appName(*emu);
  EXPECT_EQ(r.out,
            "{\n"
            "  \"ok\": true,\n"
            "  \"app\": \"" +
                app +
                "\",\n"
                "  \"appPath\": \"/Applications/" +
                app +
                ".app\",\n"
                "  \"appRunning\": false,\n"
                "  \"appExists\": false,\n"
                "  \"stateFile\": \"" +
                emu->stateFile() +
                "\",\n"
                "  \"stateSource\": \"env:HALVO_STATE_FILE\",\n"
                "  \"selectedAppConfig\": \"emulator\",\n"
                "  \"apiBaseURL\": \"https://robot:***@" +
                hostPort +
                "\",\n"
                "  \"wsURL\": \"" +
                emu->wsURL() +
                "?v=2&token=***&lang=en#top\",\n"
                "  \"tokenAvailable\": true,\n"
                "  \"currentDeviceId\": \"desk\",\n"
                "  \"preferredDeviceId\": \"desk\",\n"
                "  \"onlineDevices\": [\n"
                "    {\n"
                "      \"deviceId\": \"desk\",\n"
                "      \"deviceName\": \"Desk\",\n"
                "      \"isOnline\": true\n"
                "    }\n"
                "  ]\n"
                "}\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.status, testing::ExitStatus::exitedWith(0));
  auto requests = emu->readLog("http_request");
  ASSERT_TRUE(requests);
  // One logged request shows that masking touched the printed URL alone: a request sent to the
  // masked form would still need the real host, and a failed one would have changed the output
  // above.
  EXPECT_EQ(requests->size(), 1u) << "the devices request went to the configured host";
}

// An app name that looks like an option is never read as one: pgrep gets
// "--" before its pattern. The stand-in pgrep on PATH records its arguments
// and, like the real one, answers success to "--help" read as an option.
TEST(StatusDevicesE2E, AppNamesNeverBecomeOptionsOfPgrep) {
  auto emu = start("");
  ASSERT_TRUE(emu);
  namespace fs = std::filesystem;
  fs::path bin = fs::path(emu->dir()) / "bin";
  fs::create_directories(bin);
  fs::path record = fs::path(emu->dir()) / "pgrep-args";
  // The script logs its arguments on one line, then walks through them. Meeting "--" first it
  // exits 1, no match; meeting "--help" first it exits 0, which status would report as a running
  // app. The temporary stream closes the file before it is run.
  std::ofstream(bin / "pgrep") << "#!/bin/sh\n"
                                  "echo \"$*\" >> '"
                               << record.string()
                               << "'\n"
                                  "for a in \"$@\"; do\n"
                                  "  case \"$a\" in --) exit 1 ;; --help) exit 0 ;; esac\n"
                                  "done\n"
                                  "exit 1\n";
  fs::permissions(bin / "pgrep", fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  ProgramResult r = cli(*emu, {"status"}, {"HALVO_APP=--help", "PATH=" + bin.string() + ":" + (path ? path : "")});
  EXPECT_NE(r.out.find("  \"app\": \"--help\",\n  \"appPath\": \"/Applications/--help.app\",\n"
                       "  \"appRunning\": false,\n"),
            std::string::npos)
      << r.out;
  std::ifstream in(record);
  std::string calls(std::istreambuf_iterator<char>(in), {});
  // Two lookups are expected in this order: the bundle's executable path against full command
  // lines, then the bare name as an exact match. Both carry "--" before the pattern.
  EXPECT_EQ(calls, "-f -- /Applications/--help.app/Contents/MacOS/--help\n-x -- --help\n");
}

}  // namespace
}  // namespace halvo
