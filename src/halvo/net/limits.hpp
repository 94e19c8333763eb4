#pragma once
// The largest single message the program accepts from a peer: one REST body,
// one task-channel message (all its fragments together). Counted as the
// bytes arrive, and a length declared up front above it is refused before
// reading. The alternative to refusing is the kernel's out-of-memory killer,
// which would leave the caller no result at all.

#include <cstddef>
#include <string>

namespace halvo::net {

inline constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;

// The limit as the failure texts name it: "64 MiB".
inline std::string maxMessageText() {
  return std::to_string(kMaxMessageBytes / (1024 * 1024)) + " MiB";
}

}  // namespace halvo::net
