#include "support/output_corpus.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <unistd.h>

namespace halvo::testing {

bool isCliProgram(std::string_view path) {
  const auto slash = path.rfind('/');
  return path.substr(slash == std::string_view::npos ? 0 : slash + 1) == "halvo-cua";
}

// One file per run, named after the test process and a counter so that test
// processes running side by side never collide. Layout (read by
// validate_outputs.py): the exit status and the number of arguments, each on
// a line of its own; each argument as its length in bytes on a line, then its
// bytes; then standard output to the end of the file. It is written under a
// temporary name and renamed, so a record that is there is whole.
void recordCliOutput(const std::vector<std::string>& args, int exitCode, std::string_view out) {
  const char* dir = std::getenv("HALVO_OUTPUT_CORPUS");
  if (dir == nullptr || *dir == '\0') return;
  static std::atomic<unsigned> counter{0};
  const std::string stem = std::string(dir) + "/" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  const std::string tmp = stem + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << exitCode << '\n' << args.size() << '\n';
    for (const auto& a : args) f << a.size() << '\n' << a;
    f << out;
    f.close();
    if (!f) {
      ADD_FAILURE() << "cannot write the output record " << tmp;
      return;
    }
  }
  if (std::rename(tmp.c_str(), (stem + ".run").c_str()) != 0)
    ADD_FAILURE() << "cannot rename the output record " << tmp << ": " << std::strerror(errno);
}

// One file per result, "<pid>-<n>.mcp": the JSON object
// {"tool": <name>, "result": <the answer's result>} (read by validate_outputs.py).
void recordMcpResult(std::string_view tool, std::string_view resultJson) {
  const char* dir = std::getenv("HALVO_OUTPUT_CORPUS");
  if (dir == nullptr || *dir == '\0') return;
  static std::atomic<unsigned> counter{0};
  const std::string stem = std::string(dir) + "/" + std::to_string(::getpid()) + "-mcp-" + std::to_string(counter++);
  const std::string tmp = stem + ".tmp";
  {
    boost::json::value result = boost::json::parse(resultJson);
    boost::json::object record{{"tool", tool}, {"result", result}};
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << boost::json::serialize(record);
    f.close();
    if (!f) {
      ADD_FAILURE() << "cannot write the MCP result record " << tmp;
      return;
    }
  }
  if (std::rename(tmp.c_str(), (stem + ".mcp").c_str()) != 0)
    ADD_FAILURE() << "cannot rename the MCP result record " << tmp << ": " << std::strerror(errno);
}

}  // namespace halvo::testing
