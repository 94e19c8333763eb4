#pragma once
// The command dispatcher: parses one command's flags, calls its operation and
// writes the one result. Nothing ever goes to standard error.

#include <string>
#include <vector>

#include "halvo/base/context.hpp"
#include "halvo/output.hpp"
#include "halvo/service.hpp"

namespace halvo {

int RunCLI(const Context& ctx, const std::vector<std::string>& args, Output& out);
int runCLIWithService(const Context& ctx, const std::vector<std::string>& args, Output& out, const Service& service);

// Stream mode for a command line that failed to parse: the first "--stream"
// or "--progress" (bare, or with "=" and any value but "false") decides.
bool hasStreamFlag(const std::vector<std::string>& args);

}  // namespace halvo
