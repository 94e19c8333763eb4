#pragma once
// A WebSocket peer made by hand on a raw server, for what no polite service
// sends: close frames it never follows with the end of the connection,
// frames the client must refuse, upgrade answers with what was not offered,
// messages past every limit.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/raw_server.hpp"

namespace halvo::testing {

// The Sec-WebSocket-Accept value that answers a client's key.
std::string websocketAccept(const std::string& key);

// One unmasked frame as a server sends it; fin false leaves the message open.
std::string serverFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);
inline std::string textFrame(std::string_view payload) {
  return serverFrame(0x1, payload);
}
// A close frame with a two-byte code and a reason.
std::string closeFrame(std::uint16_t code, std::string_view reason = "");
// A frame header alone that declares `length` bytes.
std::string frameHeader(std::uint8_t opcode, std::uint64_t length, bool fin = true);

// The text messages a client sent, unmasked, from the bytes a raw server
// received after the upgrade request.
std::vector<std::string> clientTexts(std::string_view received);

// What the scripted server does after its 101 answer.
struct RawWebSocketScript {
  std::string extraHeaders;  // added to the 101 answer, each ending in \r\n
  std::string frames;        // sent at once after the answer
  // Then keeps the connection open, reading, this long; zero closes it.
  std::chrono::milliseconds stall{0};
};
RawServer::Script rawWebSocket(RawWebSocketScript script);

}  // namespace halvo::testing
