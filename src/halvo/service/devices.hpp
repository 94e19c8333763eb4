#pragma once
// Devices as shown to the user, and the helpers of the device choice.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/api_client.hpp"
#include "halvo/config.hpp"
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

}  // namespace halvo
