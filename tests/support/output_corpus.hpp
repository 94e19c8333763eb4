#pragma once
// The output corpus: when HALVO_OUTPUT_CORPUS names a folder (the test
// command sets it for the end-to-end tests), every halvo-cua run that the
// shared test support starts leaves its arguments, exit status and standard
// output there, so that one check can hold every output the tests produced
// against the published JSON Schemas (tests/schema/validate_outputs.py).

#include <string>
#include <string_view>
#include <vector>

namespace halvo::testing {

// Whether `path` is the halvo-cua program (its file name, wherever it lives).
bool isCliProgram(std::string_view path);

// Records one run of halvo-cua: `args` are the arguments after the program,
// `exitCode` its exit status, `out` everything it wrote to standard output.
// Only runs that ended by exiting and whose output was read to its end
// belong here; without HALVO_OUTPUT_CORPUS it does nothing. A record that
// cannot be written fails the calling test.
void recordCliOutput(const std::vector<std::string>& args, int exitCode, std::string_view out);

// Records one tools/call result of halvo-cua-mcp: the tool's name and the
// whole "result" object of its answer (JSON text), for the same check.
void recordMcpResult(std::string_view tool, std::string_view resultJson);

}  // namespace halvo::testing
