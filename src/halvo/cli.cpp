#include "halvo/cli.hpp"

#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>

#include "halvo/base/text.hpp"
#include "halvo/flags.hpp"

namespace halvo {

namespace {

using std::chrono::minutes;
using std::chrono::seconds;

constexpr std::string_view kUsage = "usage: halvo-cua <status|devices|run|watch|stop>";

json::Object failureObject(std::string error) {
  return json::Object{{"ok", false}, {"error", std::move(error)}};
}

int exitCode(bool ok) {
  return ok ? 0 : 1;
}

// ------------------------------------------------------------ last resort
//
// The form of a command line's one result, fixed before anything can fail,
// so that an exception escaping the command can still be reported as that
// command reports its failures: the free-form object of the usage and
// unknown-command results, the status record (whose fields are always
// written), a result document, or the closing line of a stream.
enum class ResultForm { FreeForm, Status, Document, Line };

struct FormText {
  std::string_view head;  // everything before the quoted error text
  std::string_view tail;  // everything after it
};

FormText formText(ResultForm form) {
  switch (form) {
    case ResultForm::FreeForm:
      return {"{\n  \"error\": ", ",\n  \"ok\": false\n}\n"};
    case ResultForm::Status:
      return {
          "{\n  \"ok\": false,\n  \"app\": \"\",\n  \"appPath\": \"\",\n  \"appRunning\": false,\n"
          "  \"appExists\": false,\n  \"apiBaseURL\": \"\",\n  \"wsURL\": \"\",\n  \"tokenAvailable\": false,\n"
          "  \"error\": ",
          "\n}\n"};
    case ResultForm::Document:
      return {"{\n  \"ok\": false,\n  \"error\": ", "\n}\n"};
    case ResultForm::Line:
      break;
  }
  return {R"({"type":"result","result":{"ok":false,"error":)", "}}\n"};
}

ResultForm formOf(std::string_view command, bool stream) {
  if (command == "status") return ResultForm::Status;
  if (command == "devices") return ResultForm::Document;
  if (command == "run" || command == "watch" || command == "stop") {
    return stream ? ResultForm::Line : ResultForm::Document;
  }
  return ResultForm::FreeForm;
}

// The decision one argument makes in the stream fallback scan, if any.
std::optional<bool> streamFlagDecision(std::string_view raw) {
  std::string_view a = trimView(raw);
  if (a == "--stream" || a == "--progress") return true;
  for (std::string_view prefix : {std::string_view("--stream="), std::string_view("--progress=")}) {
    if (a.starts_with(prefix)) return trimView(a.substr(prefix.size())) != "false";
  }
  return std::nullopt;
}

template <class Args>
bool scanStreamFlag(const Args& args) {
  for (const auto& a : args) {
    if (auto decided = streamFlagDecision(a)) return *decided;
  }
  return false;
}

// "out of memory" in the given form, put together on the stack: reporting a
// failed allocation must not need one.
void writeOutOfMemory(Output& out, ResultForm form) noexcept {
  constexpr std::string_view kText = "\"out of memory\"";
  const FormText t = formText(form);
  char buf[512];
  std::size_t n = 0;
  for (std::string_view part : {t.head, kText, t.tail}) {
    std::memcpy(buf + n, part.data(), part.size());
    n += part.size();
  }
  try {
    out.write(std::string_view(buf, n));
  } catch (...) {
    // Nowhere left to report to.
  }
}

// The failure in the given form, with the text quoted and escaped as every
// other output. Only when even that cannot be built does it become "out of
// memory".
void writeFailure(Output& out, ResultForm form, std::string_view error) noexcept {
  try {
    json::Writer quoted(json::Writer::Style::Compact);
    quoted.string(error);
    const FormText t = formText(form);
    std::string text;
    text.reserve(t.head.size() + quoted.text().size() + t.tail.size());
    text.append(t.head).append(quoted.text()).append(t.tail);
    out.write(text);
  } catch (const std::bad_alloc&) {
    writeOutOfMemory(out, form);
  } catch (...) {
    // The output itself failed: nowhere left to report to.
  }
}

// Calls the command and turns whatever escapes it into its one result.
template <class Command>
int guarded(Output& out, const ResultForm& form, Command command) noexcept {
  try {
    return command();
  } catch (const std::bad_alloc&) {
    writeOutOfMemory(out, form);
  } catch (const std::exception& e) {
    writeFailure(out, form, e.what());
  } catch (...) {
    writeFailure(out, form, "unknown exception");
  }
  return 1;
}

// The flags shared by run, watch and stop and the form their result takes.
struct StreamFlags {
  bool stream = false;
  bool progress = false;
  void add(FlagSet& fs) {
    fs.addBool("stream", &stream);
    fs.addBool("progress", &progress);
  }
  bool on() const { return stream || progress; }
};

// Parses flags for a command whose result is a RunOutput; writes the parse or
// positional-argument failure and returns false when the command cannot run.
// Once the flags have parsed, `form` follows them.
bool parseRunStyle(const std::string& command, FlagSet& fs, const StreamFlags& sf, const std::vector<std::string>& args,
                   Output& out, ResultForm& form) {
  if (auto err = fs.parse(args)) {
    RunOutput r;
    r.Error = *err;
    writeRunOutput(out, r, hasStreamFlag(args));
    return false;
  }
  form = sf.on() ? ResultForm::Line : ResultForm::Document;
  if (!fs.positional().empty()) {
    RunOutput r;
    r.Error = command + " does not accept positional arguments";
    writeRunOutput(out, r, sf.on());
    return false;
  }
  return true;
}

template <class Record>
bool parsePlain(const std::string& command, const std::vector<std::string>& args, Output& out) {
  FlagSet fs;
  if (auto err = fs.parse(args)) {
    Record r;
    r.Error = *err;
    writeJSON(out, r);
    return false;
  }
  if (!fs.positional().empty()) {
    Record r;
    r.Error = command + " does not accept positional arguments";
    writeJSON(out, r);
    return false;
  }
  return true;
}

int runCommand(const Context& ctx, const std::vector<std::string>& args, Output& out, const Service& service,
               ResultForm& form) {
  RunRequest req;
  req.Mode = "ultra";
  req.Timeout = minutes(10);
  req.PlanTimeout = seconds(30);
  StreamFlags sf;
  FlagSet fs;
  fs.addText("goal", &req.Goal);
  fs.addText("device-id", &req.DeviceID);
  fs.addText("mode", &req.Mode);
  fs.addDuration("timeout", &req.Timeout);
  fs.addDuration("plan-timeout", &req.PlanTimeout);
  sf.add(fs);
  if (!parseRunStyle("run", fs, sf, args, out, form)) return 1;
  req.Progress = newProgressWriter(out, sf.on());
  RunOutput r = service.Run(ctx, std::move(req));
  writeRunResult(out, r, sf.on());
  return exitCode(r.OK);
}

int watchCommand(const Context& ctx, const std::vector<std::string>& args, Output& out, const Service& service,
                 ResultForm& form) {
  WatchRequest req;
  req.Timeout = minutes(10);
  StreamFlags sf;
  FlagSet fs;
  fs.addText("history-id", &req.HistoryID);
  fs.addDuration("timeout", &req.Timeout);
  sf.add(fs);
  if (!parseRunStyle("watch", fs, sf, args, out, form)) return 1;
  req.Progress = newProgressWriter(out, sf.on());
  RunOutput r = service.Watch(ctx, std::move(req));
  writeRunResult(out, r, sf.on());
  return exitCode(r.OK);
}

int stopCommand(const Context& ctx, const std::vector<std::string>& args, Output& out, const Service& service,
                ResultForm& form) {
  StopRequest req;
  req.Timeout = minutes(10);
  StreamFlags sf;
  FlagSet fs;
  fs.addText("task-id", &req.TaskID);
  fs.addText("history-id", &req.HistoryID);
  fs.addDuration("timeout", &req.Timeout);
  sf.add(fs);
  if (!parseRunStyle("stop", fs, sf, args, out, form)) return 1;
  req.Progress = newProgressWriter(out, sf.on());
  RunOutput r = service.Stop(ctx, std::move(req));
  writeRunResult(out, r, sf.on());
  return exitCode(r.OK);
}

}  // namespace

bool hasStreamFlag(std::span<const std::string> args) {
  return scanStreamFlag(args);
}

int writeUnexpectedFailure(Output& out, std::span<const char* const> args, std::string_view error) noexcept {
  const ResultForm form = args.empty() ? ResultForm::FreeForm : formOf(args[0], scanStreamFlag(args.subspan(1)));
  writeFailure(out, form, error);
  return 1;
}

namespace {

int dispatch(const Context& ctx, const std::vector<std::string>& args, Output& out, const Service& service,
             ResultForm& form) {
  if (args.empty()) {
    writeJSON(out, json::Value(failureObject(std::string(kUsage))));
    return 1;
  }
  const std::string& command = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (command == "status") {
    if (!parsePlain<StatusOutput>(command, rest, out)) return 1;
    StatusOutput r = service.Status(ctx);
    writeJSON(out, r);
    return exitCode(r.OK);
  }
  if (command == "devices") {
    if (!parsePlain<DevicesOutput>(command, rest, out)) return 1;
    DevicesOutput r = service.Devices(ctx);
    writeJSON(out, r);
    return exitCode(r.OK);
  }
  if (command == "run") return runCommand(ctx, rest, out, service, form);
  if (command == "watch") return watchCommand(ctx, rest, out, service, form);
  if (command == "stop") return stopCommand(ctx, rest, out, service, form);
  writeJSON(out, json::Value(failureObject("unknown command: " + command)));
  return 1;
}

}  // namespace

int runCLIWithService(const Context& ctx, const std::vector<std::string>& args, Output& out, const Service& service) {
  // Fixed from the command name and the stream fallback scan, which need no
  // memory; run, watch and stop follow their parsed flags once they parse.
  ResultForm form = args.empty() ? ResultForm::FreeForm : formOf(args[0], scanStreamFlag(std::span(args).subspan(1)));
  return guarded(out, form, [&] { return dispatch(ctx, args, out, service, form); });
}

int RunCLI(const Context& ctx, const std::vector<std::string>& args, Output& out) {
  return runCLIWithService(ctx, args, out, NewService(DefaultRuntime(ctx), Options{}));
}

}  // namespace halvo
