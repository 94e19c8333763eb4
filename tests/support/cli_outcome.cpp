/*
 * Runs the command-line program under a fixed environment and turns what it leaves behind into
 * test verdicts. A test builds its variables with userEnvironment, gives them to runCli, and
 * passes the ProgramResult to isOneResult or errorOf, which both read stdout through
 * oneJsonObject. When a run cannot be started, runCli records a non-fatal test failure and returns
 * a default ProgramResult; its stdout is empty, so isOneResult fails on it too.
 */
#include "support/cli_outcome.hpp"

#include "support/output_corpus.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include <unistd.h>

namespace halvo::testing {

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so it needs a writable string; afterwards that
  // string is the folder's real name.
  std::string templ = (std::filesystem::temp_directory_path() / "halvo-hostile-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the test program.
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> userEnvironment(const std::string& home, const std::string& apiHost, const std::string& token,
                                         const std::vector<std::string>& extra) {
  // The empty values matter: runProgram merges these entries over the inherited environment, so a
  // name left out here would keep this machine's value.
  std::vector<std::string> env = {"HOME=" + home,         "HALVO_API_HOST=" + apiHost,
                                  "HALVO_TOKEN=" + token, "HALVO_STATE_FILE=",
                                  "SSL_CERT_FILE=",       "SSL_CERT_DIR=",
                                  "XDG_DATA_HOME="};
  // A proxy set for this machine must not stand between the test and its server.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY", "no_proxy"}) {
    env.push_back(std::string(name) + "=");
  }
  for (const auto& e : extra) {
    // The name keeps its '=': "HALVO_TOKEN=abc" gives "HALVO_TOKEN=", which leaves a variable such
    // as HALVO_TOKEN_X alone. Each entry must contain '=', because without one npos + 1 wraps to 0
    // and the empty name matches the whole list.
    std::string name = e.substr(0, e.find('=') + 1);
    std::erase_if(env, [&](const std::string& f) { return f.starts_with(name); });
    env.push_back(e);
  }
  return env;
}

ProgramResult runCli(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::vector<std::string>& prefix, const std::string& program,
                     std::chrono::milliseconds timeout) {
  std::vector<std::string> argv = prefix;
  if (!argv.empty()) {  // a wrapper is looked up on PATH
    auto found = findProgram(argv[0]);
    if (!found) {
      ADD_FAILURE() << argv[0] << " is not installed";
      return ProgramResult{};
    }
    argv[0] = *found;
  }
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = runProgram(argv, env, timeout);
  if (!r) ADD_FAILURE() << r.error();
  // runProgram records the program's runs by itself, but not behind a wrapper.
  if (r && !prefix.empty() && r->status.exited && !r->timedOut) recordCliOutput(args, r->status.code, r->out);
  return r ? *r : ProgramResult{};
}

std::optional<boost::json::object> oneJsonObject(std::string_view out) {
  boost::system::error_code ec;
  // The parser rejects anything but whitespace after the first value, so two documents in a row
  // give nullopt.
  boost::json::value v = boost::json::parse(out, ec);
  if (ec || !v.is_object()) return std::nullopt;
  return v.as_object();
}

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  // The unsigned char parameter is needed because tolower is undefined for negative char values.
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

}  // namespace

::testing::AssertionResult isOneResult(const ProgramResult& r, int exitCode, std::string_view token) {
  auto failure = [&] {
    return ::testing::AssertionFailure() << "\nstdout: " << r.out << "\nstderr: " << r.err << "\nexit: exited "
                                         << r.status.exited << " code " << r.status.code << " signal "
                                         << r.status.signal << (r.timedOut ? " (killed at the time limit)" : "")
                                         << "\n";
  };
  // The time limit is checked first, since output cut short would otherwise be reported as bad
  // JSON.
  if (r.timedOut) return failure() << "the program did not end in time";
  if (!oneJsonObject(r.out)) return failure() << "stdout is not exactly one JSON object";
  // The parser accepts trailing whitespace, so this catches what it lets through: "{}\n\n" parses
  // but fails here.
  if (!r.out.ends_with("}\n")) return failure() << "stdout does not end with the document and one newline";
  if (!r.err.empty()) return failure() << "stderr is not empty";
  if (r.status != ExitStatus::exitedWith(exitCode)) return failure() << "expected exit status " << exitCode;
  // An empty token is skipped because find would match it at position 0 of any output.
  if (!token.empty() && lower(r.out).find(lower(token)) != std::string::npos) {
    return failure() << "the token appears in stdout";
  }
  return ::testing::AssertionSuccess();
}

std::string errorOf(const ProgramResult& r) {
  auto doc = oneJsonObject(r.out);
  // The pointer refers into doc, which must stay alive until the string is copied.
  const boost::json::value* e = doc ? doc->if_contains("error") : nullptr;
  return e && e->is_string() ? std::string(e->as_string()) : std::string("<no error>");
}

std::string devicesFailure(std::string_view error) {
  // serialize adds the quotes and escapes the text, so a quote inside the error becomes \" as it
  // would in real JSON output.
  return "{\n  \"ok\": false,\n  \"error\": " + boost::json::serialize(boost::json::string(error)) + "\n}\n";
}

bool builtWithSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  return true;
#else
  return false;
#endif
#else
  return false;
#endif
}

std::optional<std::string> unsanitizedProgram() {
  if (!builtWithSanitizer()) return std::string(HALVO_CUA_PATH);
  const char* other = std::getenv("HALVO_CUA_UNSANITIZED");
  // An empty variable or a file that cannot be executed counts as unset, so the caller gets
  // nullopt instead of a failed spawn.
  if (other == nullptr || *other == '\0' || ::access(other, X_OK) != 0) return std::nullopt;
  return std::string(other);
}

}  // namespace halvo::testing
