// Arbitrary bytes as a command line: the input is split at NUL bytes into
// arguments (a real argv cannot hold NUL). Whatever they hold, the dispatcher
// must write exactly one JSON result, in one write, and return 0 or 1 to
// match the result's "ok". The host is fake, holds no token and starts
// nothing, so no operation gets as far as the network.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "halvo/cli.hpp"

namespace {

class StringOutput : public halvo::Output {
 public:
  void write(std::string_view data) override {
    text.append(data);
    ++writes;
  }
  std::string text;
  int writes = 0;
};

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

void check(bool ok) {
  if (!ok) std::abort();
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
  check(code == 0 || code == 1);
  check(out.writes == 1);
  check(!out.text.empty() && out.text.back() == '\n');

  auto doc = halvo::json::parse(out.text);
  check(doc.has_value());
  const halvo::json::Object* obj = doc->asObject();
  check(obj != nullptr);
  // A stream result is one compact line; its record sits under "result".
  if (const halvo::json::Value* type = obj->find("type")) {
    check(out.text.find('\n') == out.text.size() - 1);
    check(*type == halvo::json::Value("result"));
    obj = obj->find("result")->asObject();
    check(obj != nullptr);
  }
  const halvo::json::Value* ok = obj->find("ok");
  check(ok != nullptr && ok->isBool());
  check((code == 0) == std::get<bool>(ok->v));
  if (code == 1) check(obj->find("error") != nullptr && obj->find("error")->isString());
  return 0;
}
