#pragma once
// The host functions every operation goes through (Runtime): environment,
// files, home folder, system name, file status, external programs, sleeping.
// Tests replace any of them; DefaultRuntime gives the real host's.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "halvo/base/context.hpp"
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

// The largest file the default ReadFile reads (state files are kilobytes).
inline constexpr long long kMaxReadFileBytes = 1LL << 30;
// How long the default RunCommand lets a program run (pgrep, open) before
// it ends it.
inline constexpr Duration kCommandTimeLimit = std::chrono::seconds(30);

// The real host's functions. ReadFile reads regular files only, never waits
// to open one (a FIFO, a device) and refuses files beyond kMaxReadFileBytes.
// RunCommand returns once the program has ended, even while a process it left
// behind still holds its output; the program inherits none of our
// descriptors; and it is ended (killed and reaped) when `cancel` ends or
// kCommandTimeLimit has passed. The entry point hands its root context in, so
// an interrupt also ends a program that hangs.
//
// Sleep is a plain sleep that an operation's deadline does not shorten (the
// polling loops notice a passed deadline on their next request), but the
// cancellation of `cancel` ends it at once: an interrupt must end a command
// within moments, also while it waits between two polls.
Runtime DefaultRuntime(const Context& cancel);
Runtime DefaultRuntime();  // programs and sleeps end only by themselves or the time limit

// Sleeps for d, or until cancel is cancelled, whichever comes first.
void sleepUnlessCancelled(const Context& cancel, Duration d);

// The default RunCommand with its two ends given: the context (cancellation or
// deadline) and the time limit. Either ends the program with the context's
// error or "<program> did not end within the time limit".
CommandResult runCommandUntil(const Context& cancel, Duration limit, const std::string& program,
                              const std::vector<std::string>& args);

}  // namespace halvo
