#pragma once
// The records shared across the program: the results of the five commands and
// the progress event. Field order is output order; their JSON forms are in
// output.hpp.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "halvo/jsonio.hpp"

namespace halvo {

struct DeviceSummary {
  std::string DeviceID;
  std::string DeviceName;  // omitted when empty
  bool IsOnline = false;
  std::string ExecutionStatus;  // omitted when empty
  bool operator==(const DeviceSummary&) const = default;
};

struct StatusOutput {
  bool OK = false;
  std::string App;
  std::string AppPath;
  bool AppRunning = false;
  bool AppExists = false;
  std::string StateFile;          // omitted when empty
  std::string StateSource;        // omitted when empty
  std::string SelectedAppConfig;  // omitted when empty
  std::string APIBaseURL;
  std::string WSURL;
  bool TokenAvailable = false;
  std::string CurrentDeviceID;               // omitted when empty
  std::string PreferredDeviceID;             // omitted when empty
  std::vector<DeviceSummary> OnlineDevices;  // omitted when empty
  std::string Error;                         // omitted when empty
  bool operator==(const StatusOutput&) const = default;
};

struct DevicesOutput {
  bool OK = false;
  std::vector<DeviceSummary> Devices;  // omitted when empty
  std::string Error;                   // omitted when empty
  bool operator==(const DevicesOutput&) const = default;
};

// Result of run, watch and stop. Everything but OK is omitted when empty.
struct RunOutput {
  bool OK = false;
  std::string Goal;
  std::string TaskID;
  std::string HistoryID;
  std::string DeviceID;
  std::string Status;
  std::string LastStatus;  // kept only when the operation did not succeed
  json::Object PlanUpdate;
  std::string Warning;
  bool TimedOut = false;
  std::string Error;
  bool operator==(const RunOutput&) const = default;
};

// One progress event, and the closing "result" line of a stream. Everything
// but Type is omitted when empty.
struct StreamEvent {
  std::string Type;
  std::string Goal;
  std::string TaskID;
  std::string HistoryID;
  std::string DeviceID;
  std::string Status;
  std::string Message;
  json::Object Payload;
  std::optional<RunOutput> Result;
  bool operator==(const StreamEvent&) const = default;
};

// Receives progress events; an empty function is never called.
using ProgressFunc = std::function<void(const StreamEvent&)>;

}  // namespace halvo
