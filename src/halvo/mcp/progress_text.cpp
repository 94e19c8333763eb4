/*
 * Turns one stream event into a short text, putting the id it concerns in front of what happened.
 */
#include "halvo/mcp/progress_text.hpp"

namespace halvo::mcp {

std::string progressMessage(const StreamEvent& e) {
  if (e.Type == "task_created") {
    std::string text = "task created: " + e.TaskID + " (history " + e.HistoryID + ")";
    if (!e.DeviceID.empty()) text += " on " + e.DeviceID;
    return text;
  }
  // Events without a task id fall back to the history id; with neither, the prefix is dropped.
  const std::string& who = !e.TaskID.empty() ? e.TaskID : e.HistoryID;
  std::string what;
  if (e.Type == "plan_update") {
    what = "plan received";
  } else if (e.Type == "warning") {
    what = "warning: " + e.Message;
  } else if (!e.Status.empty()) {
    what = e.Status;
  } else {
    what = e.Type;
  }
  return who.empty() ? what : who + ": " + what;
}

}  // namespace halvo::mcp
