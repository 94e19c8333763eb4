#pragma once
// The host functions every operation goes through (Runtime): environment,
// files, home folder, system name, file status, external programs, sleeping.
// Tests replace any of them; DefaultRuntime gives the real host's.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "halvo/base/duration.hpp"
#include "halvo/base/error.hpp"

namespace halvo {

struct FileInfo {
  bool isDir = false;
  long long size = 0;
};

// Output of an external program (standard output and error together, in the
// order written) and the error when it could not start or ended non-zero.
struct CommandResult {
  std::string output;
  MaybeError error;
};

// The environment lookup: the value and whether the variable is set (set to
// "" counts as set).
using LookupEnvFunc = std::function<std::pair<std::string, bool>(const std::string& name)>;

// The seven host functions. Any may be left empty; NewService fills it in.
struct Runtime {
  LookupEnvFunc LookupEnv;
  std::function<Result<std::string>(const std::string& path)> ReadFile;
  std::function<Result<std::string>()> UserHomeDir;
  std::function<std::string()> GOOS;
  std::function<Result<FileInfo>(const std::string& path)> Stat;
  std::function<CommandResult(const std::string& program, const std::vector<std::string>& args)> RunCommand;
  std::function<void(Duration)> Sleep;
};

Runtime DefaultRuntime();

}  // namespace halvo
