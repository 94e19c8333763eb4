/*
 * Accepts loopback connections on one thread and runs the script for each on another. Waits on a
 * connection poll its socket together with the read end of a shared wake pipe, so one byte written
 * by stop wakes them all. Received bytes go from readSome both into the connection's buffer, which
 * reads consume, and into the shared record, which only grows. The threads must be joined before
 * the listener and the pipe are closed, an order the destructor keeps.
 */
#include "support/raw_server.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvo::testing {

using Clock = std::chrono::steady_clock;

// What the server and its connections share: the stop signal (a flag and a
// pipe whose read end polls readable once the server stops) and the record
// of received bytes.
struct RawConnection::Shared {
  std::atomic<bool> stopping{false};
  // The byte written at stop is never read, so the read end stays readable for every waiter,
  // however many there are.
  int wake[2] = {-1, -1};
  // Guards received: the accept loop adds entries while connection threads append to theirs, and
  // growth can move the strings.
  mutable std::mutex mu;
  std::vector<std::string> received;

  void record(std::size_t index, std::string_view bytes) {
    std::lock_guard lock(mu);
    received[index].append(bytes);
  }
};

namespace {

// Limits one poll to 0..100 ms. A deadline 5 s away gives 100, and one already past gives 0, since
// poll would take a negative number as no limit at all.
int pollTimeout(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 100));
}

void setNonBlocking(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

RawConnection::RawConnection(int fd, std::shared_ptr<Shared> shared, std::size_t index)
    : fd_(fd), shared_(std::move(shared)), index_(index) {
  setNonBlocking(fd_);
}

bool RawConnection::stopping() const {
  return shared_->stopping.load();
}

bool RawConnection::waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // A wake-up through the pipe needs no branch of its own: stop sets the flag before it writes
    // the byte, so the next round ends here.
    if (stopping() || fd < 0) return false;
    pollfd p[2] = {{fd, events, 0}, {shared_->wake[0], POLLIN, 0}};
    int r = ::poll(p, 2, pollTimeout(deadline));
    if (r < 0 && errno != EINTR) return false;
    // Any event counts, a hang-up or error too. The caller's next recv or send then finds out
    // which it was.
    if (r > 0 && p[0].revents != 0) return true;
    if (Clock::now() >= deadline) return false;
  }
}

bool RawConnection::readSome() {
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      buffer_.append(buf, static_cast<std::size_t>(n));
      shared_->record(index_, std::string_view(buf, static_cast<std::size_t>(n)));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // True for a socket that merely has nothing to read yet, so callers go back to waiting. False
    // is left for the end of the stream and real errors.
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

std::optional<std::string> RawConnection::readUntil(std::string_view delim, std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  for (;;) {
    // The whole buffer is searched each time, so a delimiter split over two reads is found. With
    // "ab\r\n\r\ncd" and the empty line as delimiter, the first six characters are returned and
    // "cd" stays.
    if (auto at = buffer_.find(delim); at != std::string::npos) {
      std::string out = buffer_.substr(0, at + delim.size());
      buffer_.erase(0, at + delim.size());
      return out;
    }
    if (!waitFor(fd_, POLLIN, deadline) || !readSome()) return std::nullopt;
  }
}

bool RawConnection::send(std::string_view bytes, std::chrono::milliseconds stuck) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; otherwise SIGPIPE could end the
    // whole test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The deadline starts afresh at each wait, so `stuck` limits one pause without progress and
      // not the whole send.
      if (!waitFor(fd_, POLLOUT, Clock::now() + stuck)) return false;
      continue;
    }
    return false;
  }
  return true;
}

bool RawConnection::stall(std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (!waitFor(fd_, POLLIN, deadline)) return false;
    // A connection reset counts as a close here, because readSome returns false for both.
    if (!readSome()) return true;
  }
}

bool RawConnection::relayTo(int port, std::chrono::milliseconds limit) {
  int out = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (out < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(out, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(out);
    return false;
  }
  // Done after connect, which therefore completes or fails before it returns.
  setNonBlocking(out);
  auto deadline = Clock::now() + limit;
  // Copies what is pending towards `to`; false when `to` is gone.
  auto flush = [&](int to, std::string& pending) {
    while (!pending.empty()) {
      ssize_t n = ::send(to, pending.data(), pending.size(), MSG_NOSIGNAL);
      if (n > 0) {
        pending.erase(0, static_cast<std::size_t>(n));
      } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!waitFor(to, POLLOUT, deadline)) return false;
      } else {
        return false;
      }
    }
    return true;
  };
  // Bytes that came in behind an earlier read go out first. What that read returned has left the
  // buffer and is not relayed.
  std::string toServer = std::exchange(buffer_, {});
  std::string toClient;
  bool open = flush(out, toServer);
  while (open && !stopping() && Clock::now() < deadline) {
    pollfd p[3] = {{fd_, POLLIN, 0}, {out, POLLIN, 0}, {shared_->wake[0], POLLIN, 0}};
    if (::poll(p, 3, pollTimeout(deadline)) < 0 && errno != EINTR) break;
    if (p[0].revents != 0) {
      // Going through readSome puts the client's bytes into the record; those from the other side
      // are not recorded.
      bool alive = readSome();
      toServer = std::exchange(buffer_, {});
      open = flush(out, toServer) && alive;
    }
    if (open && p[1].revents != 0) {
      char buf[65536];
      ssize_t n = ::recv(out, buf, sizeof buf, 0);
      if (n > 0) {
        toClient.assign(buf, static_cast<std::size_t>(n));
        open = flush(fd_, toClient);
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        open = false;
      }
    }
  }
  ::close(out);
  // True means only that the connection was made, also when the relay ended by stop or by the
  // limit.
  return true;
}

void RawConnection::close() {
  // fd_ becomes -1, which makes a second call do nothing and waitFor return false.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

// ---- RawServer ------------------------------------------------------------

RawServer::RawServer(Script script) : script_(std::move(script)), shared_(std::make_shared<RawConnection::Shared>()) {
  if (::pipe2(shared_->wake, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2 failed");
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    // Copied before the close calls, which may change errno. They are needed here because the
    // destructor does not run when a constructor throws.
    std::string why = std::strerror(errno);
    if (listen_fd_ >= 0) ::close(listen_fd_);
    ::close(shared_->wake[0]);
    ::close(shared_->wake[1]);
    throw std::runtime_error("raw server cannot listen: " + why);
  }
  port_ = ntohs(a.sin_port);
  // A connection can vanish between poll and accept4. A blocking listener would then hang the
  // accept thread, and stop with it.
  setNonBlocking(listen_fd_);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

RawServer::~RawServer() {
  stop();
  ::close(listen_fd_);
  ::close(shared_->wake[0]);
  ::close(shared_->wake[1]);
}

void RawServer::acceptLoop() {
  while (!shared_->stopping.load()) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {shared_->wake[0], POLLIN, 0}};
    if (::poll(p, 2, 100) <= 0 || p[0].revents == 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::size_t index;
    {
      std::lock_guard lock(shared_->mu);
      index = shared_->received.size();
      shared_->received.emplace_back();
    }
    std::lock_guard lock(threads_mu_);
    // Connections share the one script_ and may run it at the same time, so state that a script
    // captures needs its own locking.
    threads_.emplace_back([this, fd, index] {
      RawConnection conn(fd, shared_, index);
      try {
        script_(conn);
      } catch (...) {
        // A script that throws only ends its own connection.
      }
      conn.close();
    });
  }
}

// May be called again: the byte is written once, and joined threads are skipped. A script must not
// call it, as its thread would be joining itself.
void RawServer::stop() {
  if (!shared_->stopping.exchange(true)) {
    char byte = 1;
    (void)!::write(shared_->wake[1], &byte, 1);
  }
  // The acceptor goes first, so that no thread can be added to threads_ while the others are being
  // joined.
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard lock(threads_mu_);
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

std::size_t RawServer::connections() const {
  std::lock_guard lock(shared_->mu);
  return shared_->received.size();
}

std::vector<std::string> RawServer::received() const {
  std::lock_guard lock(shared_->mu);
  return shared_->received;
}

}  // namespace halvo::testing
