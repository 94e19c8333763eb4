/*
 * Runs tinyproxy from a configuration file written into the given folder, and keeps one emulator
 * for the whole process, started on first use. The proxy's constructor goes in a fixed order:
 * choose a port, write the file, spawn, then try to connect until the port answers or the tries
 * run out.
 */
#include "support/proxy_process.hpp"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace halvo::testing {

using namespace std::chrono_literals;

namespace {

// Port 0, left by the zeroed address, makes the kernel choose one, and getsockname reads it back.
// The socket is closed so that the proxy can bind the number.
int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace

Tinyproxy::Tinyproxy(const std::string& dir) : log_(dir + "/tinyproxy.log") {
  port_ = freePort();
  std::string conf = dir + "/tinyproxy.conf";
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before tinyproxy reads it.
  std::ofstream(conf) << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 30\nLogFile \"" << log_
                      << "\"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\n";
  // With -d tinyproxy stays in the foreground, so pid_ is the proxy itself and the destructor can
  // signal and reap it.
  std::vector<std::string> args = {"tinyproxy", "-d", "-c", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  if (posix_spawnp(&pid_, "tinyproxy", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&actions);
  waitUntilListening();
}
Tinyproxy::~Tinyproxy() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
}

std::string Tinyproxy::log() const {
  std::ifstream in(log_);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void Tinyproxy::waitUntilListening() {
  // At most 100 tries with 20 ms between them, about two seconds. Running out of tries is not
  // reported.
  for (int i = 0; i < 100 && pid_ > 0; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (ok) return;
    std::this_thread::sleep_for(20ms);
  }
}

EmulatorProcess& sharedTlsEmulator() {
  // Initialised once, even with several threads calling. A failed start is kept as null, so later
  // calls throw again without a new attempt.
  static std::unique_ptr<EmulatorProcess> emu = [] {
    auto e = EmulatorProcess::start(EmulatorOptions{}.withScenario(R"({"http":{"idle_close_ms":600}})"));
    if (!e) return std::unique_ptr<EmulatorProcess>();
    ::setenv("SSL_CERT_FILE", (*e)->caFile().c_str(), 1);
    return std::move(*e);
  }();
  if (!emu) throw std::runtime_error("emulator did not start");
  return *emu;
}

}  // namespace halvo::testing
