#pragma once
// The scenario: everything a test can script about the emulated service.
// Parsed once at start from a JSON file; read-only afterwards. emulator/README.md
// documents every key with an example.

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::emulator {

inline constexpr std::string_view kDefaultToken = "emulator-token";
inline constexpr std::string_view kDefaultUserID = "emulator-user";
inline constexpr std::string_view kDefaultDeviceID = "emulator-device-1";
inline constexpr std::string_view kDefaultDeviceName = "Emulator";

// One scripted answer to an HTTP request (REST endpoint or WebSocket upgrade).
struct ScriptedResponse {
  int status = 200;
  int times = 1;  // how many consecutive requests this entry answers
  // What the body is; exactly one source applies. Normal means the answer the
  // service would give anyway (with "status" and the faults below applied).
  enum class Body { Normal, Data, Json, Raw, Empty } body = Body::Normal;
  boost::json::value data;               // Body::Data: the envelope's "data"; Body::Json: the whole body
  std::string raw;                       // Body::Raw
  std::optional<std::string> message;    // the envelope's "message" (Normal, Data)
  std::int64_t large_bytes = 0;          // pad the envelope's "message" until the body has this size
  std::int64_t delay_ms = 0;             // wait before answering
  std::optional<std::int64_t> truncate;  // send only this many body bytes, then close
  bool close = false;                    // close the connection after the answer
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers
};

struct DeviceSetup {
  boost::json::object record;  // the device record as listed (is_online is computed)
  bool online = true;
  std::optional<std::int64_t> online_after_ms;  // online this long after the first device list
};

// How a created task behaves.
struct TaskSettings {
  std::int64_t step_ms = 20;
  boost::json::value plan;                     // the plan proposed in TASK_PLAN_UPDATE
  std::string plan_key = "plan";               // "plan" or "user_plan" in the plan update
  std::string history_plan_key = "user_plan";  // "user_plan" or "agent_context"
  bool send_plan = true;
  bool confirming_before_plan = false;
  int confirms_needed = 1;
  std::optional<std::int64_t> auto_confirm_ms;
  std::optional<std::int64_t> auto_start_ms;
  // A second plan that replaces the first this long after it was proposed,
  // while the task still waits at "confirming".
  std::optional<boost::json::value> replan;
  std::optional<std::int64_t> replan_after_ms;
  std::string final_status = "completed";
  std::string stop_status = "stopped";
};

// One action on a task-channel connection, run in order with the service's own messages.
struct WsAction {
  enum class Kind { Send, Raw, Ping, Close, Drop, Delay } kind = Kind::Send;
  boost::json::value message;  // Send: the envelope (placeholders replaced when sent)
  bool omit_message_id = false;
  std::string text;  // Raw text, ping payload, close reason
  int close_code = 1000;
  std::int64_t delay_ms = 0;
};

struct WsRule {
  std::string on;                     // connect, plan_task, before_plan, after_plan, confirm_plan, stop_task, status
  std::optional<std::string> status;  // for on == "status": only this status
  std::optional<int> connection;      // only the n-th task-channel connection (1-based)
  bool repeat = false;                // fire every time, not only the first
  std::vector<WsAction> actions;
};

struct Scenario {
  std::string token{kDefaultToken};  // the one the state file holds
  // Further tokens of the same account (a refreshed sign-in): valid like
  // `token`, and they see the same tasks.
  std::vector<std::string> more_tokens;
  // Tokens of a second account on the same service: valid, but a task is
  // shown, stopped and confirmed only for the account that created it.
  std::vector<std::string> other_account_tokens;
  boost::json::object user;  // data of GET /api/v1/auth/users
  std::vector<DeviceSetup> devices;
  TaskSettings task;
  std::optional<std::int64_t> idle_close_ms;
  std::map<std::string, std::vector<ScriptedResponse>> responses;  // by endpoint name
  std::vector<ScriptedResponse> ws_upgrade;
  std::vector<WsRule> ws_rules;
  bool ws_broadcast = false;
  std::vector<std::string> ws_ack_types{"STOP_TASK"};
};

// Endpoint names used as keys of "responses".
inline constexpr std::string_view kEndpointUsers = "users";
inline constexpr std::string_view kEndpointDevices = "devices";
inline constexpr std::string_view kEndpointTasks = "tasks_meta";
inline constexpr std::string_view kEndpointHistory = "history";

// The defaults: one online device, the default lifecycle.
Scenario defaultScenario(std::string_view token = kDefaultToken, std::string_view device_id = kDefaultDeviceID);

// Parses scenario JSON text on top of the defaults. Unknown keys are errors, so
// that a typo in a test's scenario fails loudly instead of being ignored.
std::expected<Scenario, std::string> parseScenario(std::string_view text, std::string_view token = kDefaultToken,
                                                   std::string_view device_id = kDefaultDeviceID);

}  // namespace halvo::emulator
