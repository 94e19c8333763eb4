#pragma once
// Limits on what a peer may send.

#include <cstddef>

namespace halvo::net {

// The largest task-channel message or REST body read. Past it the read fails
// with a text that names the limit: a peer that sends more would otherwise
// leave the process to the kernel's out-of-memory killer, and the caller with
// no result at all.
inline constexpr std::size_t kMaxMessageBytes = std::size_t{64} << 20;
inline constexpr const char* kMaxMessageText = "64 MiB";

}  // namespace halvo::net
