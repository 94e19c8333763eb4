/*
 * Turns the account's device list into the one device code a run uses, starting the desktop app
 * when the list offers none. resolveRunDevice drives the rest: it lists the devices and picks one,
 * and if that fails it checks whether the app runs, launches it and polls the list again. Programs
 * and sleeps go through the Service's Runtime, so tests can stand in for the host. Device codes
 * are compared trimmed on both sides.
 */
#include "halvo/service/devices.hpp"

#include "halvo/base/text.hpp"
#include "halvo/paths.hpp"

namespace halvo {

const Error ErrNoOnlineDevice("no online device");

namespace {
// Whitespace alone counts as blank: "  " and "Mac" give "Mac", and two blank values give an empty
// string.
std::string firstNonBlank(std::string_view a, std::string_view b) {
  std::string t = trimSpace(a);
  return t.empty() ? trimSpace(b) : t;
}
}  // namespace

DeviceSummary deviceSummary(const Device& d) {
  return DeviceSummary{trimSpace(d.Code), firstNonBlank(d.DeviceName, d.Name), d.IsOnline,
                       firstNonBlank(d.Status, d.ExecutionStatus)};
}

std::vector<DeviceSummary> onlineDeviceSummaries(const std::vector<Device>& devices) {
  std::vector<DeviceSummary> out;
  for (const Device& d : devices) {
    if (d.IsOnline) out.push_back(deviceSummary(d));
  }
  return out;
}

std::vector<DeviceSummary> deviceSummaries(const std::vector<Device>& devices) {
  std::vector<DeviceSummary> out;
  out.reserve(devices.size());
  for (const Device& d : devices) out.push_back(deviceSummary(d));
  return out;
}

std::string filepathBinaryPath(const ResolvedConfig& cfg) {
  std::string path = trimSpace(cfg.AppPath);
  std::string app = trimSpace(cfg.App);
  if (path.empty() || app.empty()) return "";
  return path + "/Contents/MacOS/" + app;
}

// A blank wanted code would match a device whose own code is blank, so resolveRunDevice calls this
// only with a non-empty one.
std::optional<Device> findDevice(const std::vector<Device>& devices, std::string_view deviceID) {
  std::string_view want = trimView(deviceID);
  for (const Device& d : devices) {
    if (trimView(d.Code) == want) return d;
  }
  return std::nullopt;
}

std::optional<Device> firstOnlineDevice(const std::vector<Device>& devices) {
  for (const Device& d : devices) {
    if (d.IsOnline) return d;
  }
  return std::nullopt;
}

// "--" ends pgrep's options, so an app named "--help" or "-v" is a pattern
// to look for, not an option that makes pgrep succeed.
bool isAppRunning(const Service& svc, const ResolvedConfig& cfg) {
  const Runtime& rt = svc.runtime();
  std::string binary = filepathBinaryPath(cfg);
  // pgrep exits non-zero when nothing matches and RunCommand reports that as an error, so the
  // absence of an error means a process was found.
  if (!binary.empty() && !rt.RunCommand("pgrep", {"-f", "--", binary}).error) return true;
  if (cfg.App.empty()) return false;
  return !rt.RunCommand("pgrep", {"-x", "--", cfg.App}).error;
}

namespace {
// A relative path that starts with a dash gets "./" before it: the same file,
// but never an option of the program it is handed to.
std::string asFileOperand(const std::string& path) {
  return path.starts_with('-') ? "./" + path : path;
}
}  // namespace

MaybeError launchApp(const Service& svc, const ResolvedConfig& cfg) {
  const Runtime& rt = svc.runtime();
  if (!pathExists(rt, cfg.AppPath)) return Error("app bundle does not exist: " + cfg.AppPath);
  if (auto err = rt.RunCommand("open", {"-a", asFileOperand(cfg.AppPath)}).error)
    return Error::wrap("open app failed: ", *err);
  return std::nullopt;
}

std::vector<Device> waitForOnlineDevices(const Service& svc, const Context& ctx, APIClient& client,
                                         std::vector<Device> seed) {
  // Saturating keeps a huge AppLaunchWait from overflowing the time point, which could put the
  // deadline in the past.
  const auto deadline = saturatingAdd(Clock::now(), svc.options().AppLaunchWait);
  std::vector<Device> remembered = std::move(seed);
  for (;;) {
    if (ctx.done()) return remembered;
    // A failed read is ignored and the previous list kept. The deadline is tested only after a
    // read, so a context that has not ended gets at least one request, however short the wait.
    if (auto devices = client.ListDevices(ctx)) {
      // Must be worked out before the move below, which leaves the fetched list without its
      // contents.
      bool online = firstOnlineDevice(*devices).has_value();
      remembered = std::move(*devices);
      if (online) return remembered;
    }
    if (Clock::now() >= deadline) return remembered;
    svc.runtime().Sleep(std::chrono::seconds(1));
  }
}

Result<std::string> resolveRunDevice(const Service& svc, const Context& ctx, APIClient& client,
                                     const ResolvedConfig& cfg, const std::string& requested) {
  const Runtime& rt = svc.runtime();
  auto listed = client.ListDevices(ctx);
  // Unlike a failed read during the later wait, a failure here ends the choice: there is no
  // earlier list to fall back on.
  if (!listed) return std::unexpected(Error::wrap("list devices failed: ", listed.error()));
  std::vector<Device> devices = std::move(*listed);
  std::string wanted = trimSpace(requested);

  if (wanted.empty()) {
    std::string local = trimSpace(cfg.CurrentDeviceID);
    // Shared by the tries before and after the launch, so both prefer the same way. With local "B"
    // offline and "A" online it gives "A"; with both online it gives "B".
    auto pick = [&](const std::vector<Device>& list) -> std::optional<std::string> {
      if (!local.empty()) {
        if (auto d = findDevice(list, local); d && d->IsOnline) return d->Code;
      }
      if (auto d = firstOnlineDevice(list)) return d->Code;
      return std::nullopt;
    };
    if (auto code = pick(devices)) return *code;
    // The order matters: the app is launched only if it is not running and its bundle exists.
    // launchApp returns an error, so a true value there means the start failed. An app that
    // already runs is neither started again nor waited for.
    if (isAppRunning(svc, cfg) || !pathExists(rt, cfg.AppPath) || launchApp(svc, cfg)) {
      return std::unexpected(ErrNoOnlineDevice);
    }
    if (auto code = pick(waitForOnlineDevices(svc, ctx, client, devices))) return *code;
    return std::unexpected(ErrNoOnlineDevice);
  }

  // Returns the code as the service listed it, not as the caller typed it.
  if (auto d = findDevice(devices, wanted); d && d->IsOnline) return d->Code;
  // A failed launch is not reported itself; control falls through to the lookup below, which says
  // whether the device is unknown or merely offline.
  if (!isAppRunning(svc, cfg) && pathExists(rt, cfg.AppPath) && !launchApp(svc, cfg)) {
    // The wait starts from the list already in hand, so a wait whose every
    // request fails still knows the requested device was listed.
    devices = waitForOnlineDevices(svc, ctx, client, devices);
  }
  auto d = findDevice(devices, wanted);
  if (!d) return std::unexpected(Error("requested device not found: " + wanted));
  if (!d->IsOnline) return std::unexpected(Error("requested device is offline: " + wanted));
  return d->Code;
}

}  // namespace halvo
