#pragma once
// The emulator's log: one JSON object per line, written and flushed as each
// event happens, so a test can read it while the emulator runs. Every line has
// "t_ms" (milliseconds since start, monotonic), "event" and "conn".

#include <boost/json/object.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

namespace halvo::emulator {

class EventLog {
 public:
  EventLog();
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Without a file the log only counts lines.
  std::expected<void, std::string> open(const std::string& path);

  // Writes {"t_ms":..,"event":..,"conn":..} followed by the fields given.
  void write(std::string_view event, std::uint64_t conn, const boost::json::object& fields = {});

  std::uint64_t lines() const { return lines_; }

  // The steady clock's reading at the log's start, in nanoseconds: "t_ms" is
  // counted from it. On Linux the steady clock is CLOCK_MONOTONIC, shared by
  // every process, so another program can place each line on its own clock.
  std::int64_t startNs() const {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(start_.time_since_epoch()).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
  std::FILE* file_ = nullptr;
  std::uint64_t lines_ = 0;
};

// Bytes that are valid UTF-8 go into the log as a JSON string under `key`;
// anything else goes as base64 under `key` + "_base64", so a line stays valid JSON.
void putText(boost::json::object& fields, std::string_view key, std::string_view bytes);

bool isValidUtf8(std::string_view s);

}  // namespace halvo::emulator
