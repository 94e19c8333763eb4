#pragma once
// The short human line a progress notification carries for an event.

#include <string>

#include "halvo/types.hpp"

namespace halvo::mcp {

// "task created: task-1 (history history-1) on emulator-device-1",
// "task-1: running", "history-2: planning", "task-1: plan received",
// "task-1: warning: <text>".
std::string progressMessage(const StreamEvent& event);

}  // namespace halvo::mcp
