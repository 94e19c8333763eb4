/*
 * Writes events as one JSON object per line, each stamped with the milliseconds since the log
 * object was built, not since the file was opened. Text of unknown encoding goes through putText
 * first, which checks it as UTF-8 and falls back to base64, so that the object later handed to
 * write can be serialized as JSON text.
 */
#include "event_log.hpp"

#include <boost/json/serialize.hpp>

#include <cerrno>
#include <cstring>

namespace halvo::emulator {
namespace json = boost::json;

EventLog::EventLog() : start_(std::chrono::steady_clock::now()) {}

EventLog::~EventLog() {
  if (file_ != nullptr) std::fclose(file_);
}

std::expected<void, std::string> EventLog::open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return std::unexpected("cannot open log file " + path + ": " + std::strerror(errno));
  // The old file is closed only once the new one is open, so a failed open leaves logging as it
  // was.
  if (file_ != nullptr) std::fclose(file_);
  file_ = f;
  return {};
}

void EventLog::write(std::string_view event, std::uint64_t conn, const json::object& fields) {
  // Counted even when no file is open.
  ++lines_;
  if (file_ == nullptr) return;
  const auto elapsed = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_);
  json::object line;
  line.reserve(fields.size() + 2);
  line["event"] = event;
  line["conn"] = conn;
  // A field named "event" or "conn" replaces the value set above.
  for (const auto& kv : fields) line[kv.key()] = kv.value();
  // "t_ms" first and in plain decimal (the JSON writer would choose exponent form).
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "{\"t_ms\":%.3f,", elapsed.count());
  // Dropping the opening brace splices the members after the stamp; "event" and "conn" are
  // present, so the stamp's trailing comma has a member after it.
  std::string text = stamp + json::serialize(line).substr(1);
  text.push_back('\n');
  // One write per line, flushed at once: readers see whole lines only.
  std::fwrite(text.data(), 1, text.size(), file_);
  std::fflush(file_);
}

// Strict check: E2 82 AC gives 0x20AC and passes, while C0 80 gives 0, below the two-byte minimum
// of 0x80, and fails as overlong. Surrogates and values above 0x10FFFF fail too; empty input
// passes.
bool isValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // the sequence runs past the end
    for (std::size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Indexed by the number of continuation bytes, 1 to 3 here.
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

namespace {

std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(in[i])) << 16) | (std::uint32_t(std::uint8_t(in[i + 1])) << 8) |
                            std::uint8_t(in[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> shift) & 0x3F]);
  }
  // One or two bytes are left: the single byte FF becomes "/w==", and two bytes end in one "=".
  if (i < in.size()) {
    std::uint32_t v = std::uint32_t(std::uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= std::uint32_t(std::uint8_t(in[i + 1])) << 8;
    out.push_back(kAlphabet[(v >> 18) & 0x3F]);
    out.push_back(kAlphabet[(v >> 12) & 0x3F]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 0x3F] : '=');
    out.push_back('=');
  }
  return out;
}

}  // namespace

void putText(json::object& fields, std::string_view key, std::string_view bytes) {
  if (isValidUtf8(bytes)) {
    fields[key] = bytes;
  } else {
    // The suffixed key tells readers which form the value has.
    fields[std::string(key) + "_base64"] = base64(bytes);
  }
}

}  // namespace halvo::emulator
