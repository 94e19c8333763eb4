#include "halvo/cli.hpp"

#include <chrono>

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
bool parseRunStyle(const std::string& command, FlagSet& fs, const StreamFlags& sf, const std::vector<std::string>& args,
                   Output& out) {
  if (auto err = fs.parse(args)) {
    RunOutput r;
    r.Error = *err;
    writeRunOutput(out, r, hasStreamFlag(args));
    return false;
  }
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

int runCommand(const Context& ctx, const std::vector<std::string>& args, Output& out, const Service& service) {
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
  if (!parseRunStyle("run", fs, sf, args, out)) return 1;
  req.Progress = newProgressWriter(out, sf.on());
  RunOutput r = service.Run(ctx, std::move(req));
  writeRunOutput(out, r, sf.on());
  return exitCode(r.OK);
}

int watchCommand(const Context& ctx, const std::vector<std::string>& args, Output& out, const Service& service) {
  WatchRequest req;
  req.Timeout = minutes(10);
  StreamFlags sf;
  FlagSet fs;
  fs.addText("history-id", &req.HistoryID);
  fs.addDuration("timeout", &req.Timeout);
  sf.add(fs);
  if (!parseRunStyle("watch", fs, sf, args, out)) return 1;
  req.Progress = newProgressWriter(out, sf.on());
  RunOutput r = service.Watch(ctx, std::move(req));
  writeRunOutput(out, r, sf.on());
  return exitCode(r.OK);
}

int stopCommand(const Context& ctx, const std::vector<std::string>& args, Output& out, const Service& service) {
  StopRequest req;
  req.Timeout = minutes(10);
  StreamFlags sf;
  FlagSet fs;
  fs.addText("task-id", &req.TaskID);
  fs.addText("history-id", &req.HistoryID);
  fs.addDuration("timeout", &req.Timeout);
  sf.add(fs);
  if (!parseRunStyle("stop", fs, sf, args, out)) return 1;
  req.Progress = newProgressWriter(out, sf.on());
  RunOutput r = service.Stop(ctx, std::move(req));
  writeRunOutput(out, r, sf.on());
  return exitCode(r.OK);
}

}  // namespace

bool hasStreamFlag(const std::vector<std::string>& args) {
  for (const std::string& raw : args) {
    std::string_view a = trimView(raw);
    if (a == "--stream" || a == "--progress") return true;
    for (std::string_view prefix : {std::string_view("--stream="), std::string_view("--progress=")}) {
      if (a.starts_with(prefix)) return trimView(a.substr(prefix.size())) != "false";
    }
  }
  return false;
}

int runCLIWithService(const Context& ctx, const std::vector<std::string>& args, Output& out, const Service& service) {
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
  if (command == "run") return runCommand(ctx, rest, out, service);
  if (command == "watch") return watchCommand(ctx, rest, out, service);
  if (command == "stop") return stopCommand(ctx, rest, out, service);
  writeJSON(out, json::Value(failureObject("unknown command: " + command)));
  return 1;
}

int RunCLI(const Context& ctx, const std::vector<std::string>& args, Output& out) {
  return runCLIWithService(ctx, args, out, NewService(DefaultRuntime(), Options{}));
}

}  // namespace halvo
