#pragma once
// Running the built halvo-cua as a user would, pointed at a test server, and
// checking what every outcome must show whatever went wrong: one JSON
// document on stdout, nothing on stderr, exit status 0 or 1, and the token
// nowhere in the output.

#include <gtest/gtest.h>

#include <boost/json/object.hpp>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/emulator_process.hpp"

namespace halvo::testing {

// A fresh folder under the temp directory, removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The environment of a user who sets HALVO_API_HOST and HALVO_TOKEN and
// nothing else: HOME in `home` (so no state file of this machine is found)
// and no proxy. Entries of `extra` replace those of the same name.
std::vector<std::string> userEnvironment(const std::string& home, const std::string& apiHost, const std::string& token,
                                         const std::vector<std::string>& extra = {});

// Runs the program at `program` with `args`, behind `prefix` when given (a
// wrapper such as prlimit, looked up on PATH, and its arguments).
ProgramResult runCli(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::vector<std::string>& prefix = {}, const std::string& program = HALVO_CUA_PATH,
                     std::chrono::milliseconds timeout = 60s);

// Exactly one JSON object on stdout and nothing else; nullopt otherwise.
std::optional<boost::json::object> oneJsonObject(std::string_view out);

// The checks that hold for every outcome: one JSON object on stdout, empty
// stderr, the exit status, and `token` nowhere in stdout in any letter case.
::testing::AssertionResult isOneResult(const ProgramResult& r, int exitCode, std::string_view token);

// The "error" of the one result ("<no error>" when there is none).
std::string errorOf(const ProgramResult& r);

// The whole stdout of `devices` failing with `error`.
std::string devicesFailure(std::string_view error);

// Whether halvo-cua was built with a sanitizer like this test program: such a
// build cannot run under an address-space limit and dies on an allocation
// failure instead of reporting it.
bool builtWithSanitizer();

// A halvo-cua built without sanitizers for the tests that limit memory: this
// build's when it has none, else the program HALVO_CUA_UNSANITIZED names.
std::optional<std::string> unsanitizedProgram();

}  // namespace halvo::testing
