#pragma once
// What the fuzz targets share: a failed check that says what failed, a
// loopback server on a thread of its own for the targets that read a peer's
// bytes over a real socket, WebSocket framing for that server, and a count of
// the process's descriptors and threads to show that an input leaves none
// behind. Nothing here depends on libFuzzer, so the same targets also run
// under the corpus replay driver of the test suite.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/net/proxy.hpp"
#include "halvo/output.hpp"

namespace halvo::fuzz {

// The token the network targets give their clients; no output or error text
// may hold it, in any letter case.
inline constexpr std::string_view kToken = "fuzz-token-7f3c9a1b2d4e";

// The key the task-handle and request-state targets sign and check with,
// the one their seeds (made by seed_main.cpp) were signed with.
inline constexpr std::string_view kHandleKey = "fuzz-handle-key-5e8a0c3f91b2";

// Fields taken from the front of a fuzzer's input, one after the other;
// once the bytes run out, every field is zero or empty.
class ByteReader {
 public:
  explicit ByteReader(std::string_view data) : data_(data) {}
  std::uint8_t byte();
  bool flag() { return (byte() & 1) != 0; }
  // Eight bytes as a number in [-limit, limit].
  std::int64_t number(std::int64_t limit);
  // A length (one byte, two when maxLength is past 255; at most maxLength)
  // and that many bytes.
  std::string text(std::size_t maxLength);
  std::string_view rest() const { return data_; }

 private:
  std::string_view data_;
};

// An environment without proxy settings.
halvo::net::EnvLookup noProxies();

// An Output that keeps what is written, and counts the writes.
class StringOutput : public halvo::Output {
 public:
  void write(std::string_view data) override {
    text.append(data);
    ++writes;
  }
  std::string text;
  int writes = 0;
};

// Aborts with `what` on standard error when ok is false.
void check(bool ok, const char* what);
// The same, with a detail (an error text, a value) after `what`.
void check(bool ok, const char* what, std::string_view detail);

// The error text without the offset a parse error ends with: the offset may
// differ by a byte between a text read whole and one read in pieces (an
// escape cut between two pieces is reported at the bad character).
std::string withoutOffset(std::string text);

// Whether `text` holds `secret` in any ASCII letter case.
bool containsSecret(std::string_view text, std::string_view secret);

// A loopback TCP server on 127.0.0.1, on a port the system chose, served by
// one thread for the life of the process, one connection at a time. The
// connection's handler runs on that thread; the server closes the
// connection when the handler returns.
class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;

  // The process's one server, started on first use.
  static LoopbackServer& instance();

  std::uint16_t port() const { return port_; }
  // The handler for the connections accepted from now on.
  void setHandler(Handler handler);
  // Returns once every connection made to the server so far has been
  // accepted, handled and closed.
  void quiesce();

 private:
  LoopbackServer();
  void serve();

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  struct Shared;
  Shared* shared_;
};

// Bounded I/O for handlers: a client that stops talking holds the server for
// at most a few seconds, so a broken client shows up as a failed check or a
// libFuzzer timeout, not as a hang of the server.
//
// Writes all of data; false when the peer is gone.
bool writeAll(int fd, std::string_view data);
// Reads until `out` holds `end`, the peer closes, or the limit passes; true
// when `end` was found.
bool readUntil(int fd, std::string& out, std::string_view end);
// Reads until the peer closes (or the limit passes) and returns what came.
std::string readToEnd(int fd);

// WebSocket framing as a server writes and reads it.
//
// The Sec-WebSocket-Accept value for a client's key.
std::string websocketAccept(std::string_view key);
// The value of a header field in an HTTP header section, name compared
// without regard to case; nullopt when absent.
std::optional<std::string> headerValue(std::string_view head, std::string_view name);
// One unmasked frame with FIN set.
std::string serverFrame(std::uint8_t opcode, std::string_view payload);

struct ClientFrame {
  bool fin = false;
  std::uint8_t opcode = 0;
  bool masked = false;
  std::string payload;  // unmasked
};
// Splits what a client sent after its upgrade request into frames; nullopt
// when the bytes are not a sequence of whole frames.
std::optional<std::vector<ClientFrame>> parseClientFrames(std::string_view bytes);

// The data messages in what a client sent after its upgrade request: every
// frame masked, fragments joined, control frames left out. Nullopt when the
// bytes are not that.
std::optional<std::vector<std::string>> clientMessages(std::string_view bytes);

// What a WebSocket server does on each connection: read the upgrade request,
// answer it, write the frames, and read what the client sends until it
// closes.
struct WebSocketScript {
  // The answer to the upgrade request; empty for the proper 101 answer. The
  // text "{accept}" in it stands for the accept value of the client's key.
  std::string upgradeAnswer;
  std::string frames;     // written right after the answer
  bool holdOpen = false;  // keep the server's side open until the client closes
};
struct WebSocketSeen {
  std::mutex mu;
  int connections = 0;
  std::string request;       // the upgrade request of the last connection
  std::string afterUpgrade;  // what the client sent after it
};
std::shared_ptr<WebSocketSeen> serveWebSocket(LoopbackServer& server, WebSocketScript script);

// The process's open descriptors and threads.
struct Resources {
  int descriptors = 0;
  int threads = 0;
  bool operator==(const Resources&) const = default;
};
Resources countResources();

}  // namespace halvo::fuzz
