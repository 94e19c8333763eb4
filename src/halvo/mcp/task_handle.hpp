#pragma once
// The durable handle of a task the server follows for a client: the service's
// ids of one task, signed so that any server process with the same access
// token can resolve it and no one without it can make one. It holds no
// secret: the ids inside are the service's own, which the client sees anyway.
//
//   hcua1.<base64url of the compact JSON fields>.<base64url of HMAC-SHA256>
//
// The MAC is keyed with the access token, over everything before the last dot.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvo::mcp {

// The longest handle the server reads; anything longer is refused unread.
inline constexpr std::size_t kMaxTaskHandleBytes = 2048;

struct TaskHandle {
  enum class Kind { Run, Watch };
  Kind kind = Kind::Run;
  std::string taskID;     // empty when the handle came from a watch by history id
  std::string historyID;  // never empty
  std::string deviceID;
  std::string mode;                  // the run's mode ("ultra", ...); empty for a watch
  std::int64_t createdAtMillis = 0;  // since the Unix epoch
};

// The handle's text, signed with `key` (the access token).
std::string encodeTaskHandle(const TaskHandle& handle, std::string_view key);

// The handle `text` names, or nullopt when it is no handle this server made
// with `key`: malformed, too long, altered, or signed with another key.
std::optional<TaskHandle> decodeTaskHandle(std::string_view text, std::string_view key);

// An instant as ISO 8601 UTC with milliseconds: 2026-12-16T05:40:01.123Z.
std::string isoTime(std::int64_t millisSinceEpoch);
std::int64_t nowMillis();

}  // namespace halvo::mcp
