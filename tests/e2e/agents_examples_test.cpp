// The examples of docs/agents.md, run as a reader would run them: the Python
// and shell scripts in docs/examples, with halvo-cua on PATH, against the
// emulator over TLS with the state file it writes. They must print what the
// guide says they print, and the guide must show them as they are.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/emulator_process.hpp"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::EmulatorOptions;
using testing::EmulatorProcess;
using testing::ProgramResult;

const std::string kExamples = std::string(HALVO_SOURCE_DIR) + "/docs/examples/";

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The example's interpreter and script; the test fails when the interpreter
// is missing, since install-deps installs it.
struct Example {
  std::string interpreter, script;
};

std::vector<Example> examples() {
  std::vector<Example> out;
  auto python = testing::findProgram("python3");
  auto bash = testing::findProgram("bash");
  EXPECT_TRUE(python) << "python3 is not installed";
  EXPECT_TRUE(bash) << "bash is not installed";
  EXPECT_TRUE(testing::findProgram("jq")) << "jq is not installed: run scripts/install-deps";
  if (python) out.push_back({*python, kExamples + "run_task.py"});
  if (bash) out.push_back({*bash, kExamples + "run_task.sh"});
  return out;
}

// Runs one example with halvo-cua first on PATH and the emulator's CA and
// state file, as the guide tells a reader to.
ProgramResult runExample(const EmulatorProcess& emu, const Example& ex, std::vector<std::string> args) {
  args.insert(args.begin(), {ex.interpreter, ex.script});
  const char* path = std::getenv("PATH");
  std::vector<std::string> env = emu.clientEnvironment();
  env.push_back("PATH=" + std::filesystem::path(HALVO_CUA_PATH).parent_path().string() + ":" +
                (path ? path : "/usr/bin:/bin"));
  env.push_back("HOME=" + emu.dir());
  for (const char* proxy : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    env.push_back(std::string(proxy) + "=");
  }
  auto r = testing::runProgram(args, env, 120s);
  if (!r) ADD_FAILURE() << r.error();
  return r ? *r : ProgramResult{};
}

std::unique_ptr<EmulatorProcess> start(std::string scenario) {
  auto emu = EmulatorProcess::start(EmulatorOptions{}.withStateFile().withScenario(std::move(scenario)));
  if (!emu) ADD_FAILURE() << emu.error();
  return emu ? std::move(*emu) : nullptr;
}

TEST(AgentsExamples, ATaskThatEndsIsReportedDone) {
  auto emu = start("");
  ASSERT_TRUE(emu);
  for (const auto& ex : examples()) {
    SCOPED_TRACE(ex.script);
    ProgramResult r = runExample(*emu, ex, {"open the calculator"});
    auto lines = linesOf(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out << r.err;
    // The Python example follows the stream; the shell one picks the device first.
    EXPECT_TRUE(lines.front().starts_with("task task-") || lines.front() == "device: emulator-device-1") << r.out;
    EXPECT_EQ(lines.back(), "done: completed") << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, testing::ExitStatus::exitedWith(0));
  }
}

// The task waits for a confirmation that never comes often enough: the run
// runs out of time, which the examples tell from a failure, and stop ends it.
TEST(AgentsExamples, ATaskThatOutlivesTheTimeoutIsStopped) {
  auto emu = start(R"({"task":{"confirms_needed":1000}})");
  ASSERT_TRUE(emu);
  const auto all = examples();
  for (const auto& ex : all) {
    SCOPED_TRACE(ex.script);
    ProgramResult r = runExample(*emu, ex, {"open the calculator", "2s"});
    auto lines = linesOf(r.out);
    ASSERT_GE(lines.size(), 2u) << r.out << r.err;
    EXPECT_NE(r.out.find("timed out at status confirming"), std::string::npos) << r.out;
    EXPECT_EQ(lines.back(), "stop: stopped") << r.out << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, testing::ExitStatus::exitedWith(1));
  }
  // The service saw each example's task end by the stop.
  auto statuses = emu->readLog("task_status");
  ASSERT_TRUE(statuses) << statuses.error();
  std::size_t stopped = 0;
  for (const auto& line : *statuses) {
    const auto* status = line.if_contains("status");
    stopped += status && status->is_string() && status->as_string() == "stopped";
  }
  EXPECT_EQ(stopped, all.size());
}

// docs/agents.md shows each example whole, as the file that is run here.
TEST(AgentsExamples, TheGuideShowsTheExamplesAsTheyAre) {
  const std::string guide = readFile(std::string(HALVO_SOURCE_DIR) + "/docs/agents.md");
  ASSERT_FALSE(guide.empty());
  for (const auto& [fence, file] : {std::pair{"```python\n", "run_task.py"}, std::pair{"```bash\n", "run_task.sh"}}) {
    const std::string text = readFile(kExamples + file);
    ASSERT_FALSE(text.empty()) << file;
    EXPECT_NE(guide.find(fence + text + "```\n"), std::string::npos)
        << "docs/agents.md does not show docs/examples/" << file << " as it is";
  }
}

}  // namespace
}  // namespace halvo
