#pragma once
// A tiny loopback TCP server for tests that need a peer misbehaving at the
// byte level: answers no real server would send, stalls, early closes, a
// proxy that relays. Plain sockets, no HTTP library. Each accepted connection
// runs the test's script on a thread of its own; every wait is bounded and
// ends at once when the server stops, and the destructor joins every thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace halvo::testing {

using namespace std::chrono_literals;

// One accepted connection as a script sees it. Whatever arrives is recorded.
class RawConnection {
 public:
  // Reads until `delim` has arrived and returns what came up to and including
  // it (later bytes stay buffered for the next read). nullopt when the peer
  // closed, the server stops or `timeout` passes first.
  std::optional<std::string> readUntil(std::string_view delim, std::chrono::milliseconds timeout = 5s);
  // A request or response head: up to the empty line.
  std::optional<std::string> readHead(std::chrono::milliseconds timeout = 5s) { return readUntil("\r\n\r\n", timeout); }

  // Sends all bytes. False when the peer is gone, the server stops, or the
  // peer reads nothing for `stuck`.
  bool send(std::string_view bytes, std::chrono::milliseconds stuck = 10s);

  // Reads and records whatever arrives until the peer closes (true), the
  // server stops or `limit` passes (false).
  bool stall(std::chrono::milliseconds limit);

  // Connects to 127.0.0.1:port and copies bytes both ways (the buffered ones
  // first) until either side closes, the server stops or `limit` passes.
  // False when the connection could not be made.
  bool relayTo(int port, std::chrono::milliseconds limit = 30s);

  // Closes the connection now (a later close is a no-op).
  void close();
  bool stopping() const;

 private:
  friend class RawServer;
  struct Shared;
  RawConnection(int fd, std::shared_ptr<Shared> shared, std::size_t index);
  // Waits until fd is ready for `events` or the server stops; false on stop or timeout.
  bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline);
  // Reads what is there into buffer_ and the record; false at end of stream or error.
  bool readSome();

  int fd_;
  std::shared_ptr<Shared> shared_;
  std::size_t index_;
  std::string buffer_;
};

class RawServer {
 public:
  using Script = std::function<void(RawConnection&)>;

  // Listens on 127.0.0.1 on a free port and runs `script` for each connection.
  explicit RawServer(Script script);
  ~RawServer();  // stops and joins
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + address(); }

  // Connections accepted so far.
  std::size_t connections() const;
  // The bytes each connection has received so far, in accept order.
  std::vector<std::string> received() const;

  // Ends every script's waits, closes every connection and joins every thread.
  void stop();

 private:
  void acceptLoop();

  Script script_;
  std::shared_ptr<RawConnection::Shared> shared_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex threads_mu_;
  std::vector<std::thread> threads_;
};

}  // namespace halvo::testing
