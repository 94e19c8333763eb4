// halvo-cua-mcp spoken to over raw pipes: what a hostile or careless client
// writes on its standard input, and the lifecycle, cancellation and shutdown
// of calls against the emulator.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "support/emulator_process.hpp"
#include "support/mcp_process.hpp"
#include "support/output_corpus.hpp"

namespace halvo::testing {
namespace {

namespace json = boost::json;

constexpr std::string_view kInitialize =
    R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},)"
    R"("clientInfo":{"name":"raw-pipe-test","version":"1"}}})";

std::unique_ptr<McpProcess> startServer(const std::vector<std::string>& env = {}) {
  auto p = McpProcess::start(env);
  if (!p) ADD_FAILURE() << p.error();
  return p ? std::move(*p) : nullptr;
}

void initialize(McpProcess& p) {
  auto answer = p.request(kInitialize, "0");
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(p.write(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
                      "\n"));
}

json::value parsed(const std::string& line) {
  return json::parse(line);
}

// The "result" of a tools/call answer, recorded for the output schema check.
json::object callResult(const std::string& tool, const std::string& line) {
  json::value v = parsed(line);
  const json::object& result = v.at("result").as_object();
  recordMcpResult(tool, json::serialize(result));
  return result;
}

std::string toolCall(std::string_view id, std::string_view tool, std::string_view args, bool progress = false) {
  std::string meta = progress ? std::string(R"(,"_meta":{"progressToken":)") + std::string(id) + "}" : "";
  return std::string(R"({"jsonrpc":"2.0","id":)") + std::string(id) + R"(,"method":"tools/call","params":{"name":")" +
         std::string(tool) + R"(","arguments":)" + std::string(args) + meta + "}}";
}

// ---------------------------------------------------------------- hostile lines

struct HostileLine {
  std::string name;
  std::string line;
  std::string answer;  // the exact answer line; empty: no answer at all
};

std::vector<HostileLine> hostileLines() {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  return {
      {"malformed JSON", R"({"jsonrpc":"2.0","id":1,"method":"ping")",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: incomplete JSON at offset 39"}})"},
      {"not an object", "42",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: a message is a JSON object"}})"},
      {"a batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})"},
      {"wrong version", R"({"jsonrpc":"1.0","id":7,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request: jsonrpc must be \"2.0\""}})"},
      {"object id", R"({"jsonrpc":"2.0","id":{"a":1},"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: the id must be a string or a number"}})"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: the id of a request must not be null"}})"},
      {"method not a string", R"({"jsonrpc":"2.0","id":"m","method":5})",
       R"({"jsonrpc":"2.0","id":"m","error":{"code":-32600,"message":"Invalid Request: the method must be a string"}})"},
      {"unknown method", R"({"jsonrpc":"2.0","id":"x-1","method":"tools/explode"})",
       R"({"jsonrpc":"2.0","id":"x-1","error":{"code":-32601,"message":"Method not found"}})"},
      {"unknown notification", R"({"jsonrpc":"2.0","method":"notifications/whatever"})", ""},
      {"a response to nothing", R"({"jsonrpc":"2.0","id":99,"result":{}})", ""},
      {"cancel of an unknown id",
       R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12345}})", ""},
      {"cancel without params", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})", ""},
      {"string id echoed", R"({"jsonrpc":"2.0","id":"abc \"q\"","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"abc \"q\"","result":{}})"},
      {"integer past 2^53 echoed exactly", R"({"jsonrpc":"2.0","id":12345678901234567890123,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":12345678901234567890123,"result":{}})"},
      {"number no double holds", R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":1e400,"result":{}})"},
      {"negative fraction id", R"({"jsonrpc":"2.0","id":-1.50,"method":"ping"})",
       R"({"jsonrpc":"2.0","id":-1.50,"result":{}})"},
      {"huge number in params", R"({"jsonrpc":"2.0","id":3,"method":"ping","params":{"n":-1e99999}})",
       R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"the last of duplicate ids", R"({"jsonrpc":"2.0","id":1e999,"id":"b","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"b","result":{}})"},
      {"invalid UTF-8 in a string", "{\"jsonrpc\":\"2.0\",\"id\":\"a\xff\",\"method\":\"ping\"}",
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\xef\xbf\xbd\",\"result\":{}}"},
      {"invalid UTF-8 outside strings", "{\"jsonrpc\":\"2.0\",\"id\":4,\xff}",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: syntax error at offset 24"}})"},
      {"deep nesting", deep,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error: too deep at offset 2000"}})"},
      {"params not an object", R"({"jsonrpc":"2.0","id":5,"method":"tools/list","params":[1]})",
       R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Invalid params: params must be an object"}})"},
      {"unknown tool", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"rm_rf","arguments":{}}})",
       R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Invalid params: unknown tool"}})"},
      {"tool name missing", R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{}})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"Invalid params: name must be a string"}})"},
      {"arguments not an object",
       R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"get_status","arguments":"x"}})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"Invalid params: arguments must be an object"}})"},
      {"bad logging level", R"({"jsonrpc":"2.0","id":10,"method":"logging/setLevel","params":{"level":"loud"}})",
       R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"Invalid params: level must be one of debug, info, notice, warning, error, critical, alert, emergency"}})"},
      {"second initialize", std::string(kInitialize),
       R"({"jsonrpc":"2.0","id":0,"error":{"code":-32600,"message":"Invalid Request: the session is already initialized"}})"},
      {"blank line", "   ", ""},
  };
}

// Each line gets exactly its answer, and none at all where none is due: the
// ping written after each line must be the very next answer then. The server
// goes on through all of them and ends cleanly, silent on stderr.
TEST(McpServer, HostileLinesGetTheirExactAnswers) {
  auto p = startServer();
  ASSERT_TRUE(p);
  initialize(*p);
  int n = 0;
  for (const HostileLine& c : hostileLines()) {
    SCOPED_TRACE(c.name);
    const std::string probe = "probe-" + std::to_string(++n);
    ASSERT_TRUE(p->write(c.line + "\n"));
    ASSERT_TRUE(p->write(R"({"jsonrpc":"2.0","id":")" + probe + R"(","method":"ping"})" + "\n"));
    if (!c.answer.empty()) {
      auto answer = p->readLine();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(*answer, c.answer);
    }
    auto pong = p->readLine();
    ASSERT_TRUE(pong.has_value());
    EXPECT_EQ(*pong, R"({"jsonrpc":"2.0","id":")" + probe + R"(","result":{}})");
  }
  p->closeInput();
  EXPECT_EQ(p->wait(), ExitStatus::exitedWith(0));
  EXPECT_EQ(p->stderrText(), "");
}

// A line past the limit is refused once, whether its newline comes at once
// or after a long wait, and the rest of it is skipped: the next line is read
// as a message again. A last line without a newline still counts.
TEST(McpServer, OverlongLinesAreRefusedAndSkipped) {
  auto p = startServer();
  ASSERT_TRUE(p);
  const std::string refused =
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: message longer than 1048576 bytes"}})";
  // Looks like a request throughout, so a reader that kept only its end
  // would answer it.
  const std::string filler(1 << 20, ' ');
  ASSERT_TRUE(p->write(R"({"jsonrpc":"2.0","id":1,"method":"ping",)" + filler + R"("x":1})" + "\n"));
  EXPECT_EQ(p->readLine(), refused);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(p->write(filler));  // 3 MiB, no newline yet
  EXPECT_EQ(p->readLine(), refused);
  ASSERT_TRUE(p->write(R"(,"id":2,"method":"ping"})"
                       "\n"));
  EXPECT_EQ(p->request(R"({"jsonrpc":"2.0","id":3,"method":"ping"})", "3"), R"({"jsonrpc":"2.0","id":3,"result":{}})");
  ASSERT_TRUE(p->write(R"({"jsonrpc":"2.0","id":4,"method":"ping"})"));
  p->closeInput();
  EXPECT_EQ(p->readLine(), R"({"jsonrpc":"2.0","id":4,"result":{}})");
  EXPECT_EQ(p->wait(), ExitStatus::exitedWith(0));
  EXPECT_EQ(p->stderrText(), "");
}

// Before initialize only ping is answered; initialize answers the client's
// revision when it is one the server speaks, else the latest.
TEST(McpServer, LifecycleAndProtocolVersions) {
  struct Case {
    std::string asked, answered;
  };
  for (const Case& c : std::vector<Case>{{"2025-11-25", "2025-11-25"},
                                         {"2025-06-18", "2025-06-18"},
                                         {"2025-03-26", "2025-03-26"},
                                         {"2024-11-05", "2024-11-05"},
                                         {"1999-01-01", "2025-11-25"}}) {
    SCOPED_TRACE(c.asked);
    auto p = startServer();
    ASSERT_TRUE(p);
    EXPECT_EQ(
        p->request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})", "1"),
        R"({"jsonrpc":"2.0","id":1,"error":{"code":-32600,"message":"Invalid Request: the session is not initialized"}})");
    EXPECT_EQ(p->request(R"({"jsonrpc":"2.0","id":2,"method":"ping"})", "2"),
              R"({"jsonrpc":"2.0","id":2,"result":{}})");
    auto init = p->request(R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":")" + c.asked +
                               R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})",
                           "3");
    ASSERT_TRUE(init.has_value());
    json::object result = parsed(*init).at("result").as_object();
    EXPECT_EQ(result.at("protocolVersion"), json::value(c.answered));
    EXPECT_EQ(result.at("serverInfo").at("name"), json::value("halvo-cua-mcp"));
    EXPECT_EQ(result.at("serverInfo").at("version"), json::value(HALVO_VERSION));
    EXPECT_TRUE(result.at("capabilities").as_object().contains("tools"));
    EXPECT_TRUE(result.at("capabilities").as_object().contains("logging"));
    EXPECT_FALSE(result.at("instructions").as_string().empty());
    auto list = p->request(R"({"jsonrpc":"2.0","id":4,"method":"tools/list"})", "4");
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(parsed(*list).at("result").at("tools").as_array().size(), 5u);
    p->closeInput();
    EXPECT_EQ(p->wait(), ExitStatus::exitedWith(0));
  }
}

// Bad arguments are tool errors with the command line's texts, in the
// tool's own record, so that a model can correct itself.
TEST(McpServer, BadArgumentsAreToolErrorsWithTheCliTexts) {
  struct Case {
    std::string tool, args, error;
  };
  const std::vector<Case> cases = {
      {"run_task", R"({"goal":"  "})", "goal is required"},
      {"run_task", R"({"goal":"g","mode":"fast"})", "mode must be one of: quick, execute, process, ultra"},
      {"run_task", R"({"goal":"g","timeout":"10x"})", "invalid value \"10x\" for flag -timeout: parse error"},
      {"run_task", R"({"goal":"g","plan_timeout":"5"})", "invalid value \"5\" for flag -plan_timeout: parse error"},
      {"run_task", R"({"goal":"g","bogus":"1"})", "flag provided but not defined: -bogus"},
      {"run_task", R"({"goal":42})", "invalid value 42 for flag -goal: want a string, not number"},
      {"watch_task", R"({})", "history id is required"},
      {"watch_task", R"({"history_id":null})", "invalid value null for flag -history_id: want a string, not null"},
      {"stop_task", R"({"history_id":"h","timeout":"1d"})", "invalid value \"1d\" for flag -timeout: parse error"},
      {"get_status", R"({"verbose":"yes"})", "flag provided but not defined: -verbose"},
      {"list_devices", R"({"all":true})", "flag provided but not defined: -all"},
  };
  auto p = startServer();
  ASSERT_TRUE(p);
  initialize(*p);
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    const std::string idText = std::to_string(++id);
    auto answer = p->request(toolCall(idText, c.tool, c.args), idText);
    ASSERT_TRUE(answer.has_value());
    json::object result = callResult(c.tool, *answer);
    EXPECT_EQ(result.at("isError"), json::value(true));
    EXPECT_EQ(result.at("structuredContent").at("ok"), json::value(false));
    EXPECT_EQ(result.at("structuredContent").at("error"), json::value(c.error));
    EXPECT_EQ(json::parse(result.at("content").at(0).at("text").as_string()), result.at("structuredContent"));
  }
  p->closeInput();
  EXPECT_EQ(p->wait(), ExitStatus::exitedWith(0));
}

// ---------------------------------------------------------------- against the emulator

// A client that stops reading the server's output: the server blocks in a
// write and can no longer read its input, but a signal still ends it, once
// the shutdown's grace has passed.
TEST(McpServer, AClientThatStopsReadingCannotHoldTheServerPastASignal) {
  std::signal(SIGPIPE, SIG_IGN);  // the pings may meet the ended server
  auto p = startServer();
  ASSERT_TRUE(p);
  initialize(*p);
  // About 170 KB of answers that nobody reads, past any pipe's buffer.
  std::string pings;
  for (int i = 0; i < 5000; ++i)
    pings += R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
             R"(,"method":"ping"})"
             "\n";
  std::thread writer([&p, &pings] { p->write(pings); });
  std::this_thread::sleep_for(2s);
  const auto signalled = std::chrono::steady_clock::now();
  p->signal(SIGTERM);
  auto status = p->wait(30s);
  const auto took = std::chrono::steady_clock::now() - signalled;
  if (!status) p->signal(SIGKILL);  // so that the pings end too
  writer.join();                    // the ended server's input fails the rest of them
  ASSERT_TRUE(status) << "the server did not end";
  EXPECT_EQ(*status, ExitStatus::exitedWith(0));
  EXPECT_LT(took, 20s);
  EXPECT_EQ(p->stderrText(), "");
}

class McpServerWithEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = EmulatorProcess::start(EmulatorOptions{}.withStateFile().withToken(std::string(kToken)));
    ASSERT_TRUE(e) << e.error();
    emulator = std::move(*e);
  }
  std::unique_ptr<McpProcess> start() {
    std::vector<std::string> env = emulator->clientEnvironment();
    auto p = startServer(env);
    if (p) initialize(*p);
    return p;
  }
  // Starts a run that stays at "confirming" (mode process is never
  // confirmed) and returns its history id, read from the task_created
  // progress, once the task has reached "confirming".
  std::string startLongRun(McpProcess& p, std::string_view id) {
    EXPECT_TRUE(
        p.write(toolCall(id, "run_task", R"({"goal":"tidy up","mode":"process","timeout":"2m"})", true) + "\n"));
    std::string history;
    auto lines = p.readUntil([&](const std::string& l) {
      json::value v = parsed(l);
      const json::value* message = v.as_object().if_contains("params");
      message = message != nullptr ? message->as_object().if_contains("message") : nullptr;
      if (message == nullptr) return false;
      const std::string text(message->as_string());
      if (text.starts_with("task created: ")) {
        const auto start = text.find("(history ") + 9;
        history = text.substr(start, text.find(')', start) - start);
      }
      return !history.empty() && text.ends_with(": confirming");
    });
    EXPECT_FALSE(lines.empty() || history.empty() || !lines.back().ends_with(R"(: confirming"}})"))
        << "no task reached confirming";
    return history;
  }
  std::size_t stopsReceived() const { return emulator->receivedMessages("STOP_TASK").size(); }

  static constexpr std::string_view kToken = "Sekrit-Token-4711";
  std::unique_ptr<EmulatorProcess> emulator;
};

// A call the client cancels ends without an answer, and like the command
// line it leaves the task running: the emulator saw no stop, and watch_task
// finds the task where it was. A second call with the id of a running one is
// refused, and other requests are answered while the call runs.
TEST_F(McpServerWithEmulator, CancelledCallIsNotAnsweredAndLeavesTheTaskRunning) {
  auto p = start();
  ASSERT_TRUE(p);
  const std::string history = startLongRun(*p, "7");
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(
      p->request(toolCall("7", "list_devices", "{}"), "7"),
      R"({"jsonrpc":"2.0","id":7,"error":{"code":-32600,"message":"Invalid Request: a call with this id is still running"}})");
  EXPECT_EQ(p->request(R"({"jsonrpc":"2.0","id":"p","method":"ping"})", R"("p")"),
            R"({"jsonrpc":"2.0","id":"p","result":{}})");
  ASSERT_TRUE(
      p->write(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7,"reason":"user"}})"
               "\n"));
  auto watch = p->request(toolCall("8", "watch_task", R"({"history_id":")" + history + R"(","timeout":"1s"})"), "8");
  ASSERT_TRUE(watch.has_value());
  json::object result = callResult("watch_task", *watch);
  EXPECT_EQ(result.at("structuredContent").at("status"), json::value("confirming")) << p->stdoutSoFar();
  EXPECT_EQ(result.at("structuredContent").at("timedOut"), json::value(true));
  EXPECT_EQ(stopsReceived(), 0u);
  p->closeInput();
  p->readUntil([](const std::string&) { return false; });  // to the end of the output
  EXPECT_EQ(p->wait(), ExitStatus::exitedWith(0));
  // Nothing ever answered the cancelled call.
  EXPECT_EQ(p->stdoutSoFar().find(R"("id":7,"result")"), std::string::npos) << p->stdoutSoFar();
  EXPECT_EQ(stopsReceived(), 0u);
}

// The input closing, SIGINT, SIGTERM and SIGHUP each cancel every running call; the
// calls still answer ("context canceled") and the server exits 0, silent on
// stderr, never having stopped a task.
TEST_F(McpServerWithEmulator, ShutdownCancelsEveryCallAndExitsZero) {
  struct Case {
    std::string name;
    int signal;  // 0: close the input
  };
  for (const Case& c :
       std::vector<Case>{{"input closed", 0}, {"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}}) {
    SCOPED_TRACE(c.name);
    auto p = start();
    ASSERT_TRUE(p);
    ASSERT_FALSE(startLongRun(*p, "1").empty());
    ASSERT_FALSE(startLongRun(*p, "2").empty());
    if (c.signal == 0) {
      p->closeInput();
    } else {
      p->signal(c.signal);
    }
    auto lines = p->readUntil([](const std::string&) { return false; }, 20s);
    int answered = 0;
    for (const std::string& line : lines) {
      if (hasId(line, "1") || hasId(line, "2")) {
        ++answered;
        json::object result = callResult("run_task", line);
        EXPECT_EQ(result.at("structuredContent").at("error"), json::value("context canceled"));
      }
    }
    EXPECT_EQ(answered, 2);
    EXPECT_EQ(p->wait(), ExitStatus::exitedWith(0));
    EXPECT_EQ(p->stderrText(), "");
  }
  EXPECT_EQ(stopsReceived(), 0u);
}

// Past 16 running calls one more is refused with a tool error that says
// why, in its tool's record; the running ones go on (ping still answers).
TEST_F(McpServerWithEmulator, CallsPastTheBoundAreRefused) {
  auto p = start();
  ASSERT_TRUE(p);
  std::string lines;
  for (int i = 1; i <= 16; ++i) {
    lines += toolCall(std::to_string(i), "run_task", R"({"goal":"wait","mode":"process","timeout":"2m"})") + "\n";
  }
  ASSERT_TRUE(p->write(lines));
  auto refused = p->request(toolCall("17", "list_devices", "{}"), "17");
  if (!refused) {
    const auto status = p->wait(1s);
    FAIL() << "no answer to the call past the bound; the server "
           << (!status          ? "still runs"
               : status->exited ? "exited with " + std::to_string(status->code)
                                : "was killed by signal " + std::to_string(status->signal))
           << "\nstdout: " << p->stdoutSoFar() << "\nstderr: " << p->stderrText();
  }
  json::object result = callResult("list_devices", *refused);
  EXPECT_EQ(result.at("isError"), json::value(true));
  EXPECT_EQ(result.at("structuredContent"),
            json::parse(R"({"ok":false,"error":"too many tool calls at once: at most 16 run together; wait for one to )"
                        R"(end and call again"})"));
  EXPECT_EQ(p->request(R"({"jsonrpc":"2.0","id":18,"method":"ping"})", "18"),
            R"({"jsonrpc":"2.0","id":18,"result":{}})");
  p->closeInput();
  // Each of the sixteen ends, cancelled wherever it was.
  int cancelled = 0;
  for (const std::string& line : p->readUntil([](const std::string&) { return false; })) {
    json::value v = parsed(line);
    const json::value* result = v.as_object().if_contains("result");
    if (result == nullptr || !result->as_object().contains("structuredContent")) continue;
    const std::string error(result->at("structuredContent").at("error").as_string());
    if (error.ends_with("context canceled")) ++cancelled;
  }
  EXPECT_EQ(cancelled, 16) << p->stdoutSoFar();
  EXPECT_EQ(p->wait(), ExitStatus::exitedWith(0)) << p->stderrText();
}

// The token never shows in any message, in any letter case, even where a
// client puts it into what the server echoes.
TEST_F(McpServerWithEmulator, TheTokenNeverAppears) {
  auto p = start();
  ASSERT_TRUE(p);
  std::string upper(kToken), lower(kToken);
  std::ranges::transform(upper, upper.begin(), [](unsigned char ch) { return std::toupper(ch); });
  std::ranges::transform(lower, lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
  ASSERT_TRUE(p->request(toolCall("1", "get_status", "{}"), "1"));
  ASSERT_TRUE(p->request(toolCall("2", "list_devices", "{}"), "2"));
  ASSERT_TRUE(p->request(toolCall("3", "run_task", R"({"goal":"add 2 and 2","mode":"quick"})", true), "3", 30s));
  ASSERT_TRUE(p->request(R"({"jsonrpc":"2.0","id":4,"method":")" + upper + R"("})", "4"));
  ASSERT_TRUE(p->request(toolCall("5", upper, "{}"), "5"));
  p->closeInput();
  p->readUntil([](const std::string&) { return false; });
  EXPECT_EQ(p->wait(), ExitStatus::exitedWith(0));
  std::string seen = p->stdoutSoFar();
  std::ranges::transform(seen, seen.begin(), [](unsigned char ch) { return std::tolower(ch); });
  EXPECT_EQ(seen.find(lower), std::string::npos) << p->stdoutSoFar();
  EXPECT_NE(seen.find(R"("tokenavailable":true)"), std::string::npos);
}

}  // namespace
}  // namespace halvo::testing
