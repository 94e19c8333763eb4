#pragma once
// Devices as shown to the user, desktop app detection and start, and the
// choice of a run's device.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/api_client.hpp"
#include "halvo/base/context.hpp"
#include "halvo/base/error.hpp"
#include "halvo/resolved_config.hpp"
#include "halvo/service.hpp"
#include "halvo/types.hpp"

namespace halvo {

// "no online device": no device was requested and none is online.
extern const Error ErrNoOnlineDevice;

DeviceSummary deviceSummary(const Device& d);
std::vector<DeviceSummary> onlineDeviceSummaries(const std::vector<Device>& devices);
std::vector<DeviceSummary> deviceSummaries(const std::vector<Device>& devices);

// The app's executable inside its bundle: app path + "/Contents/MacOS/" + app
// name, or empty when either is blank.
std::string filepathBinaryPath(const ResolvedConfig& cfg);
// The first device whose trimmed code equals the trimmed wanted code.
std::optional<Device> findDevice(const std::vector<Device>& devices, std::string_view deviceID);
std::optional<Device> firstOnlineDevice(const std::vector<Device>& devices);

// Whether the desktop app runs: its bundle's executable on any command line
// ("pgrep -f"), else a process named exactly like the app ("pgrep -x"). Only
// a command's success counts; a missing pgrep means "not running".
bool isAppRunning(const Service& svc, const ResolvedConfig& cfg);
// Starts the app with "open -a"; fails when its bundle does not exist or the
// command fails. Does not wait for the app.
[[nodiscard]] MaybeError launchApp(const Service& svc, const ResolvedConfig& cfg);
// Reads the device list each second until a device is online, the context
// ends or AppLaunchWait has passed; returns the last list read, starting
// from seed. Never fails.
std::vector<Device> waitForOnlineDevices(const Service& svc, const Context& ctx, APIClient& client,
                                         std::vector<Device> seed);
// The code of the device a run uses: the requested one, else the local
// computer's, else the first online one; starts the desktop app and waits for
// a device when none fits.
[[nodiscard]] Result<std::string> resolveRunDevice(const Service& svc, const Context& ctx, APIClient& client,
                                                   const ResolvedConfig& cfg, const std::string& requested);

}  // namespace halvo
