/*
 * Plays the server side of a WebSocket byte by byte. rawWebSocket wraps a script for RawServer
 * that answers the upgrade request and sends prepared bytes, which the frame functions can build.
 * clientTexts works the other way and decodes the bytes recorded from a client, starting at its
 * HTTP request. The frame builders do not check opcodes or lengths against the protocol.
 */
#include "support/raw_websocket.hpp"

#include <regex>
#include <utility>

#include <openssl/evp.h>

namespace halvo::testing {

std::string websocketAccept(const std::string& key) {
  // The fixed GUID from RFC 6455. The raw 20-byte SHA-1 digest, not its hex form, is encoded,
  // which gives 28 characters.
  std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) != 1) return "";
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

std::string frameHeader(std::uint8_t opcode, std::uint64_t length, bool fin) {
  std::string h;
  h += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  // The shortest length form is used, high byte first: 125 is one byte, 300 becomes 126, 0x01,
  // 0x2C, and 70000 becomes 127 and eight bytes. The mask bit stays clear, as server frames are
  // unmasked.
  if (length < 126) {
    h += static_cast<char>(length);
  } else if (length <= 0xFFFF) {
    h += static_cast<char>(126);
    h += static_cast<char>(length >> 8);
    h += static_cast<char>(length & 0xFF);
  } else {
    h += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) h += static_cast<char>((length >> shift) & 0xFF);
  }
  return h;
}

std::string serverFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
  return frameHeader(opcode, payload.size(), fin) + std::string(payload);
}

std::string closeFrame(std::uint16_t code, std::string_view reason) {
  // High byte first: 1000 becomes 0x03, 0xE8.
  std::string payload;
  payload += static_cast<char>(code >> 8);
  payload += static_cast<char>(code & 0xFF);
  payload += reason;
  return serverFrame(0x8, payload);
}

std::vector<std::string> clientTexts(std::string_view received) {
  std::vector<std::string> out;
  std::size_t at = received.find("\r\n\r\n");
  if (at == std::string_view::npos) return out;
  at += 4;
  std::string message;
  // A frame cut off at the end of the record stops the loop, and the messages completed before it
  // are still returned.
  while (at + 2 <= received.size()) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(received[i]); };
    bool fin = (byte(at) & 0x80) != 0;
    int opcode = byte(at) & 0x0F;
    bool masked = (byte(at + 1) & 0x80) != 0;
    std::uint64_t length = byte(at + 1) & 0x7F;
    std::size_t pos = at + 2;
    int extra = length == 126 ? 2 : length == 127 ? 8 : 0;
    if (extra > 0) {
      if (pos + static_cast<std::size_t>(extra) > received.size()) break;
      length = 0;
      for (int i = 0; i < extra; ++i) length = length << 8 | byte(pos + static_cast<std::size_t>(i));
      pos += static_cast<std::size_t>(extra);
    }
    // An unmasked frame keeps this zero mask, and XOR with zero leaves its payload as it is.
    unsigned char mask[4] = {0, 0, 0, 0};
    if (masked) {
      if (pos + 4 > received.size()) break;
      for (int i = 0; i < 4; ++i) mask[i] = byte(pos + static_cast<std::size_t>(i));
      pos += 4;
    }
    if (pos + length > received.size()) break;
    std::string payload(received.substr(pos, length));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    at = pos + length;
    // Control frames may come between the fragments of a message, so they are skipped without
    // touching `message`.
    if (opcode >= 0x8) continue;  // control frames
    message += payload;
    // Fragments "He" without fin and "llo" with fin give one entry, "Hello". Binary messages are
    // returned too.
    if (fin) out.push_back(std::exchange(message, {}));
  }
  return out;
}

RawServer::Script rawWebSocket(RawWebSocketScript script) {
  return [script = std::move(script)](RawConnection& c) {
    auto head = c.readHead();
    if (!head) return;
    std::smatch key;
    if (!std::regex_search(*head, key, std::regex("Sec-WebSocket-Key: *([^\\r]+)\\r", std::regex::icase))) return;
    // The frames go out in the same send as the response head, so a client may receive both in one
    // read.
    if (!c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " +
                websocketAccept(key[1]) + "\r\n" + script.extraHeaders + "\r\n" + script.frames)) {
      return;
    }
    // Keeps the connection open and records what the client sends. With no stall the script
    // returns and the server closes the connection.
    if (script.stall > std::chrono::milliseconds(0)) c.stall(script.stall);
  };
}

}  // namespace halvo::testing
