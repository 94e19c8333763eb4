#pragma once
// Processes that tests put between the program and the emulator: tinyproxy
// as an HTTP proxy, and one TLS emulator shared by a whole test process.

#include <string>

#include <sys/types.h>

#include "support/emulator_process.hpp"

namespace halvo::testing {

// tinyproxy on a free loopback port, with its log in dir; stopped on
// destruction.
class Tinyproxy {
 public:
  explicit Tinyproxy(const std::string& dir);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;
  bool running() const { return pid_ > 0; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const;

 private:
  void waitUntilListening();
  std::string log_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// One TLS emulator per test process: the TLS trust store is built once per
// process, from SSL_CERT_FILE as it is at first use, so every TLS test of a
// process must trust this emulator's CA. Its scenario closes idle HTTP
// connections after 600 ms.
EmulatorProcess& sharedTlsEmulator();

}  // namespace halvo::testing
