#pragma once
// The command dispatcher: parses one command's flags, calls its operation and
// writes the one result. Nothing ever goes to standard error.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/base/context.hpp"
#include "halvo/output.hpp"
#include "halvo/service.hpp"

namespace halvo {

// Runs one command line (the arguments after the program name) on the real
// host; `ctx` also ends external programs the command starts.
int RunCLI(const Context& ctx, const std::vector<std::string>& args, Output& out);
// The dispatcher. Whatever escapes the command (memory, a thread or epoll
// failing) still ends as its one result, with "error" the exception's text
// ("out of memory" for memory) and exit status 1.
int runCLIWithService(const Context& ctx, const std::vector<std::string>& args, Output& out, const Service& service);

// Stream mode for a command line that failed to parse: the first "--stream"
// or "--progress" (bare, or with "=" and any value but "false") decides.
bool hasStreamFlag(std::span<const std::string> args);

// The entry point's last line of defence: writes the failure result the
// command line `args` (after the program name) gets, in the form of its
// command, with `error` as its text, and returns the exit status 1. Needs no
// memory for "out of memory" and little for any other text; never throws.
int writeUnexpectedFailure(Output& out, std::span<const char* const> args, std::string_view error) noexcept;

}  // namespace halvo
