#pragma once
// Watching and stopping a task that already exists, named by its history.

#include <string>

#include "halvo/api_records.hpp"

namespace halvo {

// What a stop starts from: the task id and status of the history's last
// entry, and whether that status is terminal. An absent history gives empty
// texts and false.
struct StopTarget {
  std::string taskID;
  std::string status;
  bool terminal = false;
};
StopTarget resolveStopHistoryTarget(const History* history);

}  // namespace halvo
