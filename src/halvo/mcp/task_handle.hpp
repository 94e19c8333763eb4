#pragma once
// The durable handle of a task the server follows for a client: the service's
// ids of one task, signed so that any server process with the same handle
// key can resolve it and no one without it can make one. The ids inside are
// the service's own, which the client sees anyway; the goal rides sealed
// (AES-256-GCM under a key derived from the handle key), never in clear.
//
//   hcua1.<base64url of the compact JSON fields>.<base64url of HMAC-SHA256>
//
// The MAC is keyed with the server's handle key (handle_key.hpp: a key file's
// secret, bound to the service's URL, never the access token), over
// everything before the last dot.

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
  // What the task came from: a run (the only kind so far; the field "k" of
  // the text leaves room for another).
  enum class Kind { Run };
  Kind kind = Kind::Run;
  std::string taskID;
  std::string historyID;  // never empty
  std::string deviceID;
  std::string mode;                  // the run's mode ("ultra", ...)
  std::string goal;                  // the run's goal, cut at kMaxHandleGoalBytes
  bool goalCut = false;              // the goal is longer than what the handle holds
  std::int64_t createdAtMillis = 0;  // since the Unix epoch
  // A plan a person must approve through the host; unanswered by this time,
  // the task is stopped.
  bool approval = false;
  std::int64_t expiresAtMillis = 0;
};

// The handle's text, signed with `key`; empty when it cannot be signed (no
// key, or OpenSSL failed): then there is no handle to give out. A goal that
// would make it longer than kMaxTaskHandleBytes is cut to fit (goalCut).
std::string encodeTaskHandle(const TaskHandle& handle, std::string_view key);

// The handle `text` names, or nullopt when it is no handle this server made
// with `key`: malformed, too long, altered, or signed with another key.
std::optional<TaskHandle> decodeTaskHandle(std::string_view text, std::string_view key);

// The signing behind handles and request states: `payload` (JSON text) as
// <prefix><base64url of payload>.<base64url of HMAC-SHA256 with key>, and its
// check, which gives the payload's object only when the text is exactly what
// signPayload made with the same prefix and key, and not over maxBytes.
// Signing fails (nullopt) with an empty key or when OpenSSL does; a MAC has
// its full 32 bytes on both sides, or nothing verifies.
std::optional<std::string> signPayload(std::string_view prefix, std::string_view payload, std::string_view key);
std::optional<json::Object> verifyPayload(std::string_view prefix, std::string_view text, std::string_view key,
                                          std::size_t maxBytes);
// SHA-256 of the bytes, base64url; nullopt when OpenSSL fails.
std::optional<std::string> sha256Digest(std::string_view bytes);
// What stands for a digest that could not be made: `prefix` and a text that
// no other call gives, in this process or another, so that it matches
// nothing, not even another failed digest.
std::string unmatchableDigest(std::string_view prefix);

// An instant as ISO 8601 UTC with milliseconds: 2026-12-16T05:40:01.123Z.
std::string isoTime(std::int64_t millisSinceEpoch);
std::int64_t nowMillis();

}  // namespace halvo::mcp
