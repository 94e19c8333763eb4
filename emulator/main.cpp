// halvo-cua-emulator: a local stand-in for the cloud service, for tests,
// demos and offline work. See emulator/README.md.

#include "event_log.hpp"
#include "scenario.hpp"
#include "server.hpp"
#include "state_file.hpp"
#include "tls_cert.hpp"

#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>
#include <unistd.h>

namespace {

namespace emu = halvo::emulator;
namespace json = boost::json;

constexpr std::string_view kUsage =
    "usage: halvo-cua-emulator [--tls] [--port N] [--address-file PATH] [--ca-file PATH]\n"
    "                          [--scenario FILE] [--log FILE] [--write-state PATH]\n"
    "                          [--token TOKEN]... [--other-account-token TOKEN]...\n"
    "                          [--device-id ID]\n";

// An unset optional means the option was not given, which later code tells apart from an empty
// value. Port 0 is what remains when --port is absent.
struct Args {
  bool tls = false;
  std::uint16_t port = 0;
  std::optional<std::string> address_file, ca_file, scenario, log, state, device_id;
  std::vector<std::string> tokens;                // the first in the state file; all of one account
  std::vector<std::string> other_account_tokens;  // a second account
};

std::expected<std::uint16_t, std::string> parsePort(const std::string& s) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  // The empty check is needed because strtol on "" stops at the terminator and would pass as 0.
  // The range is checked on the long, before the cast: 70000 would otherwise wrap to 4464.
  if (s.empty() || *end != '\0' || errno != 0 || v < 0 || v > 65535) return std::unexpected("invalid port: " + s);
  return static_cast<std::uint16_t>(v);
}

// Options that take a value accept both "--port 8080" and "--port=8080". Repeating one keeps the
// last value, except for the two token options, whose values add up in order.
std::expected<Args, std::string> parseArgs(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    std::optional<std::string> inline_value;
    // Splits at the first '=' only, so "--token=a=b" yields the value "a=b". "--token=" yields an
    // empty inline value, which still counts as given and does not consume the next argument.
    if (auto eq = arg.find('='); arg.starts_with("--") && eq != std::string::npos) {
      inline_value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    // "--tls=1" does not match here and ends below as an unknown argument.
    if (arg == "--tls" && !inline_value) {
      a.tls = true;
      continue;
    }
    std::optional<std::string>* slot = nullptr;
    std::vector<std::string>* list = nullptr;
    if (arg == "--address-file")
      slot = &a.address_file;
    else if (arg == "--ca-file")
      slot = &a.ca_file;
    else if (arg == "--scenario")
      slot = &a.scenario;
    else if (arg == "--log")
      slot = &a.log;
    else if (arg == "--write-state")
      slot = &a.state;
    else if (arg == "--token")
      list = &a.tokens;
    else if (arg == "--other-account-token")
      list = &a.other_account_tokens;
    else if (arg == "--device-id")
      slot = &a.device_id;
    else if (arg != "--port")
      return std::unexpected("unknown argument: " + arg);
    std::string value;
    if (inline_value) {
      value = *inline_value;
    } else if (i + 1 < argc) {
      // The next argument is taken as it stands, even if it starts with "--".
      value = argv[++i];
    } else {
      return std::unexpected("missing value for " + arg);
    }
    if (list != nullptr) {
      list->push_back(std::move(value));
    } else if (slot == nullptr) {
      // Only --port gets here with neither a slot nor a list, so a new option must set one of the
      // two or it would be parsed as a port.
      auto port = parsePort(value);
      if (!port) return std::unexpected(port.error());
      a.port = *port;
    } else {
      *slot = value;
    }
  }
  return a;
}

std::expected<std::string, std::string> readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected("cannot read " + path + ": " + std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Starts from the built-in scenario, replaces it with the parsed file if one is named, then
// applies the tokens from the command line.
std::expected<emu::Scenario, std::string> loadScenario(const Args& a) {
  const std::string token = a.tokens.empty() ? std::string(emu::kDefaultToken) : a.tokens.front();
  const std::string device = a.device_id.value_or(std::string(emu::kDefaultDeviceID));
  std::expected<emu::Scenario, std::string> sc = emu::defaultScenario(token, device);
  if (a.scenario) {
    auto text = readFile(*a.scenario);
    if (!text) return std::unexpected(text.error());
    sc = emu::parseScenario(*text, token, device);
    if (!sc) return std::unexpected("scenario " + *a.scenario + ": " + sc.error());
  }
  if (!a.tokens.empty()) {  // the command line wins over the file
    // With "--token a --token b", a becomes the main token and b the only extra one. Without
    // --token, the scenario's own tokens stay.
    sc->token = a.tokens.front();
    sc->more_tokens.assign(a.tokens.begin() + 1, a.tokens.end());
  }
  sc->other_account_tokens = a.other_account_tokens;
  // Runs after the override above, so the comparison is with the final tokens, those from a
  // scenario file included. A token in both accounts would leave its owner ambiguous.
  for (const std::string& t : a.other_account_tokens) {
    if (t.empty() || t == sc->token ||
        std::find(sc->more_tokens.begin(), sc->more_tokens.end(), t) != sc->more_tokens.end()) {
      return std::unexpected("--other-account-token must be non-empty and differ from every --token");
    }
  }
  return sc;
}

// The device the state file names: the one asked for, else the first listed.
std::pair<std::string, std::string> stateDevice(const Args& a, const emu::Scenario& sc) {
  // These defaults hold if no listed device matches: an unlisted --device-id is still returned,
  // paired with the default name. Records without a string "code" are skipped.
  std::string id = a.device_id.value_or(std::string(emu::kDefaultDeviceID));
  std::string name(emu::kDefaultDeviceName);
  for (const auto& d : sc.devices) {
    const auto* code = d.record.if_contains("code");
    if (!code || !code->is_string()) continue;
    if (a.device_id && code->as_string() != *a.device_id) continue;
    id = std::string(code->as_string());
    if (const auto* n = d.record.if_contains("device_name"); n && n->is_string()) name = std::string(n->as_string());
    break;
  }
  return {id, name};
}

// Removes the temporary folder when run() ends, on its error returns too. An empty path means that
// no folder was made.
struct TempDir {
  std::string path;
  std::vector<std::string> files;
  ~TempDir() {
    // Files go first, because rmdir only removes an empty folder.
    for (const auto& f : files) ::unlink(f.c_str());
    if (!path.empty()) ::rmdir(path.c_str());
  }
};

// Returns the path written. A file named by --ca-file is not registered in tmp, so it outlives the
// process; the temporary one does not.
std::expected<std::string, std::string> writeCA(const Args& a, const emu::TlsMaterial& tls, TempDir& tmp) {
  std::string path;
  if (a.ca_file) {
    path = *a.ca_file;
  } else {
    std::string templ = "/tmp/halvo-cua-emulator-XXXXXX";
    // mkdtemp replaces the X's in place, so templ holds the real folder name only after this call.
    if (::mkdtemp(templ.data()) == nullptr) return std::unexpected(std::string("mkdtemp: ") + std::strerror(errno));
    // Recorded before the write below, so that a failed write still gets the folder removed.
    tmp.path = templ;
    path = templ + "/ca.pem";
    tmp.files.push_back(path);
  }
  if (auto st = emu::writeFileAtomically(path, tls.ca_pem); !st) return std::unexpected(st.error());
  return path;
}

// Resolves against the working directory without following symlinks: "../x/ca.pem" in /work
// becomes /x/ca.pem. If that fails, the path is returned as given.
std::string absolutePath(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.lexically_normal().string();
}

// Returns the exit status, so callers can write "return fail(...)". The precision is passed
// because a string_view need not end in a null byte.
int fail(std::string_view message) {
  std::fprintf(stderr, "halvo-cua-emulator: %.*s\n", static_cast<int>(message.size()), message.data());
  return 2;
}

// Order matters here: files that clients need are written before the address is announced, and the
// announcement comes before the blocking run().
int run(int argc, char** argv) {
  auto args = parseArgs(argc, argv);
  if (!args) return fail(args.error() + "\n" + std::string(kUsage));
  auto scenario = loadScenario(*args);
  if (!scenario) return fail(scenario.error());
  const auto [device_id, device_name] = stateDevice(*args, *scenario);
  // Copied, like the device above, because the scenario is moved into the server options further
  // down.
  const std::string token = scenario->token;

  // Declared before the server, which is handed a reference to it, so it is destroyed after the
  // server.
  emu::EventLog log;
  if (args->log) {
    if (auto st = log.open(*args->log); !st) return fail(st.error());
  }
  emu::ServerOptions opts;
  opts.port = args->port;
  opts.scenario = std::move(*scenario);
  TempDir tmp;
  std::optional<std::string> ca_path;
  if (args->tls) {
    auto material = emu::generateTlsMaterial();
    if (!material) return fail(material.error());
    auto written = writeCA(*args, *material, tmp);
    if (!written) return fail(written.error());
    ca_path = *written;
    // Moved only now, since writeCA still needed the CA certificate.
    opts.tls = std::move(*material);
  }
  auto server = emu::Server::create(std::move(opts), log);
  if (!server) return fail(server.error());

  // The port comes from the server, not from the arguments, where it may be 0. Hence everything
  // that contains the address is built after create().
  const std::string address = "127.0.0.1:" + std::to_string((*server)->port());
  const std::string api = std::string(args->tls ? "https://" : "http://") + address;
  const std::string ws = std::string(args->tls ? "wss://" : "ws://") + address + "/api/v1/ws/global";
  if (args->state) {
    // The fields are filled by position and are all strings, so a swapped pair would still
    // compile; keep the order of StateFileInputs.
    auto doc = emu::stateFileDocument({api, ws, token, device_id, device_name});
    if (auto st = emu::writeFileAtomically(*args->state, json::serialize(doc) + "\n"); !st) return fail(st.error());
  }
  json::object line{{"address", address}, {"api", api}, {"ws", ws}};
  if (ca_path) line["ca"] = absolutePath(*ca_path);
  if (args->state) line["state"] = absolutePath(*args->state);
  if (args->log) line["log"] = absolutePath(*args->log);
  const std::string text = json::serialize(line) + "\n";
  // Written after the CA and state files, so whoever waits for this file to appear finds those in
  // place.
  if (args->address_file) {
    if (auto st = emu::writeFileAtomically(*args->address_file, text); !st) return fail(st.error());
  }
  std::fwrite(text.data(), 1, text.size(), stdout);
  // A piped stdout is buffered, and without the flush a parent process could wait for the line for
  // as long as run() blocks.
  std::fflush(stdout);

  (*server)->run();
  // Shutting down: tearing the server down puts the default dispositions
  // back, so a second SIGINT or SIGTERM arriving now would end the process by
  // the signal instead of with status 0. Keep both blocked until exit.
  sigset_t stopping;
  sigemptyset(&stopping);
  sigaddset(&stopping, SIGINT);
  sigaddset(&stopping, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopping, nullptr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Catching here also guarantees that the stack unwinds, so the temporary folder is removed
  // before the error is reported with status 2.
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    // Libraries may still throw (allocation failure); report instead of aborting.
    return fail(e.what());
  }
}
