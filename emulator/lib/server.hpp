#pragma once
// The emulator's server: HTTP/1.1 and the WebSocket task channel on one
// loopback port, plain or TLS, driven by one event loop on the calling thread.

#include "event_log.hpp"
#include "scenario.hpp"
#include "tls_cert.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace halvo::emulator {

struct ServerOptions {
  std::uint16_t port = 0;          // 0: the system picks a free port
  std::optional<TlsMaterial> tls;  // TLS when set
  Scenario scenario;
  bool handle_signals = true;  // SIGINT and SIGTERM end run()
};

class Server {
 public:
  // Binds the port and prepares signal handling; nothing is served before run().
  static std::expected<std::unique_ptr<Server>, std::string> create(ServerOptions options, EventLog& log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const;
  // Serves until a signal arrives or stop() is called.
  void run();
  // Safe from any thread.
  void stop();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::emulator
