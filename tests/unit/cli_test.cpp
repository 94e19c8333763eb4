// The dispatcher: which record each command line gets, in which form, and
// the exit status. The service runs on fake host functions, so nothing here
// reads the real environment or files or starts a program.

#include "halvo/cli.hpp"

#include <gtest/gtest.h>

#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "halvo/base/text.hpp"

namespace halvo {
namespace {

using Args = std::vector<std::string>;

// Keeps the text and counts the calls. A result must arrive in a single write, which the text
// alone could not show.
class StringOutput : public Output {
 public:
  void write(std::string_view data) override {
    text.append(data);
    ++writes;
  }
  std::string text;
  int writes = 0;
};

// A host with nothing on it: no environment, no files, no home, no programs.
Runtime emptyHost() {
  Runtime rt;
  rt.LookupEnv = [](const std::string&) { return std::pair<std::string, bool>{"", false}; };
  rt.ReadFile = [](const std::string& p) -> Result<std::string> { return std::unexpected(Error("no file " + p)); };
  rt.UserHomeDir = []() -> Result<std::string> { return std::unexpected(Error("no home")); };
  rt.GOOS = [] { return std::string("linux"); };
  rt.Stat = [](const std::string& p) -> Result<FileInfo> { return std::unexpected(Error("no file " + p)); };
  // A program that cannot start is reported in the returned result, with empty output, and not by
  // an exception.
  rt.RunCommand = [](const std::string& program, const std::vector<std::string>&) {
    return CommandResult{"", Error("cannot start " + program)};
  };
  // Returns at once, so a pause in the service costs the tests no time.
  rt.Sleep = [](Duration) {};
  return rt;
}

// What a caller of the command line can observe: the exit status, the text, and in how many writes
// the text came.
struct Outcome {
  int code;
  std::string out;
  int writes;
};

// Builds a new host and service for each call, so the cases in a table do not depend on their
// order.
Outcome dispatch(const Args& args) {
  StringOutput out;
  int code = runCLIWithService(Context::background(), args, out, NewService(emptyHost(), Options{}));
  return {code, out.text, out.writes};
}

// For failure messages: the quotes show where one argument ends and the next begins, which matters
// for blanks and empty arguments.
std::string show(const Args& args) {
  std::string s;
  for (const auto& a : args) s += quote(a) + " ";
  return s;
}

// A failed status still lists its fields with empty values, whereas the expected results of the
// other commands leave empty ones out.
const std::string kEmptyStatusWith =  // followed by the error and the closing brace
    "{\n"
    "  \"ok\": false,\n"
    "  \"app\": \"\",\n"
    "  \"appPath\": \"\",\n"
    "  \"appRunning\": false,\n"
    "  \"appExists\": false,\n"
    "  \"apiBaseURL\": \"\",\n"
    "  \"wsURL\": \"\",\n"
    "  \"tokenAvailable\": false,\n"
    "  \"error\": ";

// The streamed form, one compact line. `error` must already be a JSON string, quotes and escapes
// included, since it is pasted in as it is.
std::string runLine(const std::string& error) {
  return R"({"type":"result","result":{"ok":false,"error":)" + error + "}}\n";
}
// The same failure as an indented document, for a command that does not stream. `error` is again
// ready-made JSON.
std::string runDoc(const std::string& error) {
  return "{\n  \"ok\": false,\n  \"error\": " + error + "\n}\n";
}

TEST(CliDispatch, FixedResultsByteForByte) {
  struct Case {
    Args args;
    // The whole output with its final newline. Key order counts: usage errors and unknown commands
    // put "error" before "ok", a command's own result starts with "ok".
    std::string out;
  };
  // How far parsing got decides the form. After a clean parse the flags it read count: in `run
  // extra --stream` parsing stopped at `extra`, so a document comes out, and in `--goal --stream`
  // the second word is the goal. After a parse error the form follows a scan of the raw arguments,
  // as hasStreamFlag does it: `run --bogus --stream` gives a line, but `run -bogus -stream` a
  // document, since one-dash forms do not count there. `--stream=no` is a parse error that the
  // scan still takes as on. `devices` answers with a document even when given `--stream`.
  const Case cases[] = {
      {{}, "{\n  \"error\": \"usage: halvo-cua <status|devices|run|watch|stop>\",\n  \"ok\": false\n}\n"},
      {{"Run"}, "{\n  \"error\": \"unknown command: Run\",\n  \"ok\": false\n}\n"},
      {{""}, "{\n  \"error\": \"unknown command: \",\n  \"ok\": false\n}\n"},
      {{"help"}, "{\n  \"error\": \"unknown command: help\",\n  \"ok\": false\n}\n"},
      {{"-h"}, "{\n  \"error\": \"unknown command: -h\",\n  \"ok\": false\n}\n"},
      {{"--help", "run"}, "{\n  \"error\": \"unknown command: --help\",\n  \"ok\": false\n}\n"},
      {{" status"}, "{\n  \"error\": \"unknown command:  status\",\n  \"ok\": false\n}\n"},
      {{"st\xFFus\n<&>"}, "{\n  \"error\": \"unknown command: st\\ufffdus\\n<&>\",\n  \"ok\": false\n}\n"},
      // Positional arguments.
      {{"status", "x"}, kEmptyStatusWith + "\"status does not accept positional arguments\"\n}\n"},
      {{"status", "--", "x"}, kEmptyStatusWith + "\"status does not accept positional arguments\"\n}\n"},
      {{"devices", "x"}, runDoc("\"devices does not accept positional arguments\"")},
      {{"run", "extra"}, runDoc("\"run does not accept positional arguments\"")},
      {{"run", "--stream", "extra"}, runLine("\"run does not accept positional arguments\"")},
      {{"run", "extra", "--stream"}, runDoc("\"run does not accept positional arguments\"")},
      {{"run", "-progress", "--", "x"}, runLine("\"run does not accept positional arguments\"")},
      {{"run", "--stream=false", "--progress=true", "x"}, runLine("\"run does not accept positional arguments\"")},
      {{"run", "--stream=false", "x"}, runDoc("\"run does not accept positional arguments\"")},
      {{"watch", "h1"}, runDoc("\"watch does not accept positional arguments\"")},
      {{"stop", "--stream", "t1"}, runLine("\"stop does not accept positional arguments\"")},
      // Parse errors.
      {{"status", "-h"}, kEmptyStatusWith + "\"flag: help requested\"\n}\n"},
      {{"status", "--stream"}, kEmptyStatusWith + "\"flag provided but not defined: -stream\"\n}\n"},
      {{"devices", "--stream", "--bogus"}, runDoc("\"flag provided but not defined: -stream\"")},
      {{"run", "-h"}, runDoc("\"flag: help requested\"")},
      {{"run", "--bogus", "--stream"}, runLine("\"flag provided but not defined: -bogus\"")},
      {{"run", "-bogus", "-stream"}, runDoc("\"flag provided but not defined: -bogus\"")},
      {{"run", "---goal", "--progress"}, runLine("\"bad flag syntax: ---goal\"")},
      {{"run", "-goal"}, runDoc("\"flag needs an argument: -goal\"")},
      {{"run", "--plan-timeout"}, runDoc("\"flag needs an argument: -plan-timeout\"")},
      {{"run", "--stream=maybe"}, runLine(R"("invalid boolean value \"maybe\" for -stream: parse error")")},
      {{"watch", "--timeout=10x"}, runDoc(R"("invalid value \"10x\" for flag -timeout: parse error")")},
      {{"watch", "--progress", "--timeout=1d"}, runLine(R"("invalid value \"1d\" for flag -timeout: parse error")")},
      {{"stop", "--stream=false", "--bogus"}, runDoc("\"flag provided but not defined: -bogus\"")},
      {{"stop", "--stream=no", "--bogus"}, runLine(R"("invalid boolean value \"no\" for -stream: parse error")")},
      {{"stop", "--bogus", "--stream=no"}, runLine("\"flag provided but not defined: -bogus\"")},
      {{"stop", "--bogus", "--", "x", "--stream"}, runLine("\"flag provided but not defined: -bogus\"")},
      {{"stop", "--goal=x"}, runDoc("\"flag provided but not defined: -goal\"")},
      {{"watch", "--task-id=x"}, runDoc("\"flag provided but not defined: -task-id\"")},
      {{"run", "--history-id=x"}, runDoc("\"flag provided but not defined: -history-id\"")},
      // Operation results that need no host at all.
      {{"run", "--goal", " \t\u3000"}, runDoc("\"goal is required\"")},
      {{"run", "--progress", "--goal="}, runLine("\"goal is required\"")},
      {{"run", "--goal= <b>&x ", "--mode=fast", "--stream"},
       R"({"type":"result","result":{"ok":false,"goal":"<b>&x","error":"mode must be one of: quick, execute, process, ultra"}})"
       "\n"},
      {{"run", "--goal", "--stream", "--mode", "bad"},
       "{\n  \"ok\": false,\n  \"goal\": \"--stream\",\n"
       "  \"error\": \"mode must be one of: quick, execute, process, ultra\"\n}\n"},
      {{"watch"}, runDoc("\"history id is required\"")},
      {{"watch", "--history-id", " \u00A0 ", "--stream"}, runLine("\"history id is required\"")},
      {{"stop", "--task-id", "  t1  ", "--history-id", "\t"},
       "{\n  \"ok\": false,\n  \"taskId\": \"t1\",\n  \"error\": \"history id is required\"\n}\n"},
      {{"stop", "--task-id=t1", "--progress"},
       R"({"type":"result","result":{"ok":false,"taskId":"t1","error":"history id is required"}})"
       "\n"},
  };
  for (const auto& c : cases) {
    Outcome o = dispatch(c.args);
    EXPECT_EQ(o.out, c.out) << show(c.args);
    EXPECT_EQ(o.code, 1) << show(c.args);
    EXPECT_EQ(o.writes, 1) << show(c.args);
  }
}

// The two-dash terminator alone leaves nothing positional: the operation runs
// and its own result is written.
TEST(CliDispatch, TerminatorAloneRunsTheOperation) {
  // Uses the same empty host as dispatch, so calling the service directly gives the result that
  // the command line must print.
  Service service = NewService(emptyHost(), Options{});
  // Generic because Status and Devices are both passed through it; it needs a result that
  // writeJSON takes and that has an OK field.
  auto expectRuns = [](const char* command, const auto& direct) {
    StringOutput want;
    writeJSON(want, direct);
    Outcome o = dispatch({command, "--"});
    EXPECT_EQ(o.out, want.text) << command;
    // The exit status follows the result's OK, so this holds whether or not the operation succeeds
    // on an empty host.
    EXPECT_EQ(o.code, direct.OK ? 0 : 1) << command;
    EXPECT_EQ(o.out.find("positional"), std::string::npos) << command;
  };
  expectRuns("status", service.Status(Context::background()));
  expectRuns("devices", service.Devices(Context::background()));
}

// RunCLI takes no service, so no fake host can be passed in. The undefined flag settles the result
// during parsing, and the line form shows that the fallback scan is in use here too.
TEST(CliDispatch, RunCLIUsesTheSameDispatcher) {
  StringOutput out;
  int code = RunCLI(Context::background(), {"run", "--bogus", "--stream"}, out);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(out.text, runLine("\"flag provided but not defined: -bogus\""));
}

// The last line of defence: whatever escapes an operation or the writing of
// its result (memory, a thread or epoll failing) still ends as the command's
// one result, in the form that command uses, with exit status 1.
TEST(CliLastResort, EscapingExceptionsBecomeTheOneResult) {
  // The two places an exception can come from: LookupEnv throws while the operation runs,
  // FirstWrite when its finished result is being written.
  enum class Where { LookupEnv, FirstWrite };
  struct Case {
    Args args;
    Where where;
    std::function<void()> raise;
    std::string out;
  };
  const auto outOfMemory = [] { throw std::bad_alloc(); };
  const auto epollFails = [] {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "epoll_wait");
  };
  // The system's wording for this error differs between platforms, so the expected text is taken
  // from an equal exception instead of being spelled out.
  const std::string epollText =
      std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "epoll_wait").what();
  const auto oddText = [] { throw std::runtime_error("odd \"text\"\n\xff"); };
  // Whether known fields survive depends on the place and the exception. Thrown inside an
  // operation, either kind keeps them: `stop` still reports its taskId and historyId. Thrown by
  // the write, running out of memory keeps them too, as in `run --goal g --stream`, but another
  // exception leaves the bare error: with `--progress=1` and the epoll failure the goal is gone.
  const Case cases[] = {
      {{"status"}, Where::LookupEnv, outOfMemory, kEmptyStatusWith + "\"out of memory\"\n}\n"},
      {{"status"}, Where::LookupEnv, epollFails, kEmptyStatusWith + "\"" + epollText + "\"\n}\n"},
      {{"status"}, Where::FirstWrite, oddText, kEmptyStatusWith + R"("odd \"text\"\n\ufffd")" + "\n}\n"},
      {{"devices"}, Where::LookupEnv, outOfMemory, runDoc("\"out of memory\"")},
      {{"devices"}, Where::LookupEnv, oddText, runDoc(R"("odd \"text\"\n\ufffd")")},
      // Out of memory writing an operation's result: the result once more,
      // failed, with the fields it has (a task's ids above all).
      {{"run", "--goal", "g", "--stream"},
       Where::FirstWrite,
       outOfMemory,
       R"({"type":"result","result":{"ok":false,"goal":"g","error":"out of memory"}})"
       "\n"},
      {{"run", "--goal", "g", "--progress=1"}, Where::FirstWrite, epollFails, runLine("\"" + epollText + "\"")},
      // Thrown inside an operation: its result, with the fields it has.
      {{"run", "--goal", "g"},
       Where::LookupEnv,
       outOfMemory,
       "{\n  \"ok\": false,\n  \"goal\": \"g\",\n  \"error\": \"out of memory\"\n}\n"},
      {{"stop", "--history-id", "h", "--task-id", "t", "--stream"},
       Where::LookupEnv,
       oddText,
       R"({"type":"result","result":{"ok":false,"taskId":"t","historyId":"h","error":"odd \"text\"\n\ufffd"}})"
       "\n"},
      {{"run", "--goal", "g"},
       Where::FirstWrite,
       outOfMemory,
       "{\n  \"ok\": false,\n  \"goal\": \"g\",\n  \"error\": \"out of memory\"\n}\n"},
      {{"watch", "--history-id", "h", "--stream"},
       Where::FirstWrite,
       outOfMemory,
       R"({"type":"result","result":{"ok":false,"historyId":"h","error":"out of memory"}})"
       "\n"},
      {{"stop", "--bogus", "--stream"}, Where::FirstWrite, outOfMemory, runLine("\"out of memory\"")},
      {{"stop", "--history-id=h"}, Where::FirstWrite, oddText, runDoc(R"("odd \"text\"\n\ufffd")")},
      {{"bogus"}, Where::FirstWrite, outOfMemory, "{\n  \"error\": \"out of memory\",\n  \"ok\": false\n}\n"},
      {{}, Where::FirstWrite, epollFails, "{\n  \"error\": \"" + epollText + "\",\n  \"ok\": false\n}\n"},
  };

  // Fails its first write with the case's exception, keeps the rest.
  class FailingOutput : public StringOutput {
   public:
    explicit FailingOutput(std::function<void()> raise) : raise_(std::move(raise)) {}
    void write(std::string_view data) override {
      if (!failed_) {
        // Set before raise_, which may throw and skip whatever follows it. Set later, the flag
        // would stay false and the second attempt would fail as well.
        failed_ = true;
        raise_();
      }
      // A write that throws does not get here, so it is neither stored nor counted, and `writes`
      // is 1 when exactly one attempt went through.
      StringOutput::write(data);
    }

   private:
    std::function<void()> raise_;
    bool failed_ = false;
  };

  for (const auto& c : cases) {
    Runtime rt = emptyHost();
    if (c.where == Where::LookupEnv) {
      // The return is there for the declared type, as the functions in the table throw first.
      // Capturing `c` by reference is fine because the runtime is used within this turn of the
      // loop.
      rt.LookupEnv = [&c](const std::string&) -> std::pair<std::string, bool> {
        c.raise();
        return {"", false};
      };
    }
    // For the LookupEnv cases the function does nothing, so the first write goes straight through
    // and is the one that is counted.
    FailingOutput failing(c.where == Where::FirstWrite ? c.raise : [] {});
    int code = runCLIWithService(Context::background(), c.args, failing, NewService(rt, Options{}));
    EXPECT_EQ(failing.text, c.out) << show(c.args);
    EXPECT_EQ(failing.writes, 1) << show(c.args);
    EXPECT_EQ(code, 1) << show(c.args);
  }
}

// The scan looks at raw arguments, without knowing the command or its flags. It trims each
// argument, Unicode blanks included, and skips those that are not one of the two flags.
TEST(CliStreamFlag, FallbackScan) {
  struct Case {
    Args args;
    bool want;
  };
  // The two flags share one decision: in {"--progress=false", "--stream"} the first argument
  // already says no, and the second does not change that. With no deciding argument, as for {"x"}
  // alone or an empty list, the answer is false.
  const Case cases[] = {
      {{}, false},
      {{"--stream"}, true},
      {{"--progress"}, true},
      {{" --stream\t"}, true},
      {{"\u3000--progress\u00A0"}, true},
      {{"--stream=false"}, false},
      {{"--progress=false"}, false},
      {{"--stream= false\u2028"}, false},  // the value is trimmed too
      {{"--stream=False"}, true},          // only the exact lower-case "false" turns it off
      {{"--stream=FALSE"}, true},
      {{"--stream=0"}, true},
      {{"--stream="}, true},
      {{"--stream=no"}, true},
      {{"-stream"}, false},  // one-dash forms do not count here
      {{"-progress=1"}, false},
      {{"--streaming"}, false},
      {{"--stream-x"}, false},
      {{"--STREAM"}, false},
      {{"--stream=false", "--stream"}, false},  // the first deciding argument wins
      {{"--stream", "--stream=false"}, true},
      {{"--progress=false", "--stream"}, false},
      {{"--", "--stream"}, true},  // the scan does not stop at the terminator
      {{"x", "--progress"}, true},
      {{"-goal", "--stream"}, true},  // nor does it know which argument is a value
  };
  for (const auto& c : cases) EXPECT_EQ(hasStreamFlag(c.args), c.want) << show(c.args);
}

TEST(CliDispatch, MalformedCommandLinesNeverFailTheProcess) {
  // A mix of hostile bytes: NUL-free control characters, invalid UTF-8,
  // surrogates, a huge argument and many arguments.
  std::string huge(200'000, 'a');
  // Each line also holds a plain mistake, such as an unknown command, an undefined flag or a value
  // that is no duration, so exit status 1 is expected throughout.
  std::vector<Args> lines = {
      {"run", std::string("--goal=\x01\x7f\xc0\xaf\xed\xa0\x80"), "--bogus"},
      {"\xff\xfe\xfd"},
      {"stop", "--\xff=1", "--stream"},
      {"watch", "-timeout", std::string("\x1b[31m") + huge},
      {"run", "--" + huge},
      {huge},
  };
  // The first "x" is already a positional argument and enough for the error; the other 19,999 test
  // the sheer number.
  Args many = {"run"};
  for (int i = 0; i < 20'000; ++i) many.push_back("x");
  lines.push_back(many);
  for (const auto& args : lines) {
    Outcome o = dispatch(args);
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.writes, 1);
    // Stops the test here if nothing was written, since back() on an empty string is undefined.
    ASSERT_FALSE(o.out.empty());
    EXPECT_EQ(o.out.back(), '\n');
    // Parsing the output shows that the raw bytes echoed in error messages were turned into valid
    // JSON.
    auto parsed = json::parse(o.out);
    ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
    const json::Object* obj = parsed->asObject();
    ASSERT_NE(obj, nullptr);
    // The streamed form wraps the result in an outer object. Stepping into it lets the checks
    // below serve both forms.
    if (const json::Value* result = obj->find("result")) obj = result->asObject();
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(*obj->find("ok"), json::Value(false));
    EXPECT_TRUE(obj->find("error")->isString());
  }
}

}  // namespace
}  // namespace halvo
