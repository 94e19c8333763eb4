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

#include "halvo/jsonio.hpp"

namespace halvo::mcp {

// The longest handle the server reads; anything longer is refused unread.
inline constexpr std::size_t kMaxTaskHandleBytes = 4096;
// The longest goal a handle carries whole; a longer one is cut (for display).
inline constexpr std::size_t kMaxHandleGoalBytes = 1000;

struct TaskHandle {
  enum class Kind { Run, Watch };
  Kind kind = Kind::Run;
  std::string taskID;     // empty when the handle came from a watch by history id
  std::string historyID;  // never empty
  std::string deviceID;
  std::string mode;                  // the run's mode ("ultra", ...); empty for a watch
  std::string goal;                  // the run's goal, cut at kMaxHandleGoalBytes
  bool goalCut = false;              // the goal is longer than what the handle holds
  std::int64_t createdAtMillis = 0;  // since the Unix epoch
  // A plan a person must approve through the host; unanswered by this time,
  // the task is stopped.
  bool approval = false;
  std::int64_t expiresAtMillis = 0;
};

// The handle's text, signed with `key` (the access token). A goal that would
// make it longer than kMaxTaskHandleBytes is cut to fit (goalCut).
std::string encodeTaskHandle(const TaskHandle& handle, std::string_view key);

// The handle `text` names, or nullopt when it is no handle this server made
// with `key`: malformed, too long, altered, or signed with another key.
std::optional<TaskHandle> decodeTaskHandle(std::string_view text, std::string_view key);

// The signing behind handles and request states: `payload` (JSON text) as
// <prefix><base64url of payload>.<base64url of HMAC-SHA256 with key>, and its
// check, which gives the payload's object only when the text is exactly what
// signPayload made with the same prefix and key, and not over maxBytes.
std::string signPayload(std::string_view prefix, std::string_view payload, std::string_view key);
std::optional<json::Object> verifyPayload(std::string_view prefix, std::string_view text, std::string_view key,
                                          std::size_t maxBytes);
// SHA-256 of the bytes, base64url.
std::string sha256Digest(std::string_view bytes);

// An instant as ISO 8601 UTC with milliseconds: 2026-12-16T05:40:01.123Z.
std::string isoTime(std::int64_t millisSinceEpoch);
std::int64_t nowMillis();

}  // namespace halvo::mcp
