// Arbitrary bytes as a command line: the input is split at NUL bytes into
// arguments (a real argv cannot hold NUL). Whatever they hold, the dispatcher
// must write exactly one JSON result, in one write, and return 0 or 1 to
// match the result's "ok". The host is fake, holds no token and starts
// nothing, so no operation gets as far as the network.
//
// The result also follows the command line: no arguments give the usage
// object, an unknown command its object; a command's flags (those of run,
// watch and stop as below) either fail to parse, giving the parser's text
// with stream mode from hasStreamFlag, or leave positional arguments, giving
// the command's positional-argument text with stream mode from the parsed
// flags, or run the operation, whose result comes in the stream form exactly
// when --stream or --progress is on. status and devices never stream.

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "halvo/cli.hpp"
#include "halvo/flags.hpp"
#include "support.hpp"

namespace {

using halvo::fuzz::check;
using halvo::fuzz::StringOutput;

halvo::Runtime emptyHost() {
  using halvo::Error;
  halvo::Runtime rt;
  rt.LookupEnv = [](const std::string&) { return std::pair<std::string, bool>{"", false}; };
  rt.ReadFile = [](const std::string&) -> halvo::Result<std::string> { return std::unexpected(Error("no file")); };
  rt.UserHomeDir = []() -> halvo::Result<std::string> { return std::unexpected(Error("no home")); };
  rt.GOOS = [] { return std::string("linux"); };
  rt.Stat = [](const std::string&) -> halvo::Result<halvo::FileInfo> { return std::unexpected(Error("no file")); };
  rt.RunCommand = [](const std::string&, const std::vector<std::string>&) {
    return halvo::CommandResult{"", Error("no programs here")};
  };
  rt.Sleep = [](halvo::Duration) {};
  return rt;
}

// What the dispatcher should decide for a command line before any operation
// runs: the error text when it stops there, and whether the result streams.
struct Expected {
  std::optional<std::string> error;  // nullopt: the operation runs
  bool stream = false;
};

Expected expect(const std::vector<std::string>& args) {
  if (args.empty()) return {"usage: halvo-cua <status|devices|run|watch|stop>", false};
  const std::string& command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  halvo::FlagSet fs;
  std::string text;
  halvo::Duration duration{};
  bool stream = false;
  bool progress = false;
  bool streams = true;
  if (command == "run") {
    for (const char* name : {"goal", "device-id", "mode"}) fs.addText(name, &text);
    fs.addDuration("timeout", &duration);
    fs.addDuration("plan-timeout", &duration);
  } else if (command == "watch") {
    fs.addText("history-id", &text);
    fs.addDuration("timeout", &duration);
  } else if (command == "stop") {
    fs.addText("task-id", &text);
    fs.addText("history-id", &text);
    fs.addDuration("timeout", &duration);
  } else if (command == "status" || command == "devices") {
    streams = false;
  } else {
    return {"unknown command: " + command, false};
  }
  if (streams) {
    fs.addBool("stream", &stream);
    fs.addBool("progress", &progress);
  }
  if (auto err = fs.parse(rest)) return {*err, streams && halvo::hasStreamFlag(rest)};
  if (!fs.positional().empty()) return {command + " does not accept positional arguments", stream || progress};
  return {std::nullopt, stream || progress};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const halvo::Service service = halvo::NewService(emptyHost(), halvo::Options{});
  std::vector<std::string> args;
  if (size > 0) {
    std::string current;
    for (std::size_t i = 0; i < size; ++i) {
      if (data[i] == 0) {
        args.push_back(std::move(current));
        current.clear();
      } else {
        current += static_cast<char>(data[i]);
      }
    }
    args.push_back(std::move(current));
  }

  StringOutput out;
  int code = halvo::runCLIWithService(halvo::Context::background(), args, out, service);
  check(code == 0 || code == 1, "exit status");
  check(out.writes == 1, "one write");
  check(!out.text.empty() && out.text.back() == '\n', "the result ends with a newline");

  auto doc = halvo::json::parse(out.text);
  check(doc.has_value(), "the result is JSON", out.text);
  const halvo::json::Object* obj = doc->asObject();
  check(obj != nullptr, "the result is an object");
  // A stream result is one compact line; its record sits under "result".
  bool streamed = false;
  if (const halvo::json::Value* type = obj->find("type")) {
    streamed = true;
    check(out.text.find('\n') == out.text.size() - 1, "a stream result is one line");
    check(*type == halvo::json::Value("result"), "a stream result has the type result");
    obj = obj->find("result")->asObject();
    check(obj != nullptr, "a stream result holds its record");
  } else {
    check(out.text.starts_with("{\n"), "a document is indented", out.text);
  }
  const halvo::json::Value* ok = obj->find("ok");
  check(ok != nullptr && ok->isBool(), "the result has ok");
  check((code == 0) == std::get<bool>(ok->v), "the exit status follows ok");
  const halvo::json::Value* error = obj->find("error");
  if (code == 1) check(error != nullptr && error->isString(), "a failure has an error text");

  Expected want = expect(args);
  check(streamed == want.stream, "stream form", out.text);
  if (want.error) {
    // As the output writes it: bytes that are not UTF-8 become U+FFFD.
    auto written =
        halvo::json::parse(halvo::json::toText(halvo::json::Value(*want.error), halvo::json::Writer::Style::Compact));
    check(code == 1 && written && *error == *written, "the error text", out.text);
  }
  return 0;
}
