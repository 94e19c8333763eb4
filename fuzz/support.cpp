/*
 * Gives the fuzz targets their input decoding, aborting checks, text comparisons, loopback peer
 * and resource counts. The peer is one detached thread that copies the current handler under a
 * mutex, accepts a connection, runs the handler on its descriptor and closes it. serveWebSocket
 * installs such a handler: it answers the upgrade, sends the scripted frames and stores what the
 * client sent in an object shared with the caller. Callers install the handler before connecting
 * and call quiesce before reading that object or comparing resource counts. clientMessages then
 * turns the recorded bytes back into messages.
 */
#include "support.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace halvo::fuzz {

halvo::net::EnvLookup noProxies() {
  return [](const std::string&) { return std::pair<std::string, bool>{"", false}; };
}

void check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

void check(bool ok, const char* what, std::string_view detail) {
  if (ok) return;
  // A string_view need not end in a NUL, so the precision bounds the print; a NUL inside the
  // detail still ends it early.
  std::fprintf(stderr, "fuzz check failed: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::uint8_t ByteReader::byte() {
  if (data_.empty()) return 0;
  const auto b = static_cast<std::uint8_t>(data_.front());
  data_.remove_prefix(1);
  return b;
}

// Folds the eight bytes, high byte first, onto the 2 * limit + 1 values of the range. With limit
// 10 the span is 21, so bits 25 leave 4 and give -6. Bytes past the end of the input read as zero,
// so an exhausted reader yields -limit. The limit must not be negative, and doubling it must not
// overflow.
std::int64_t ByteReader::number(std::int64_t limit) {
  std::uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits = bits << 8 | byte();
  const std::uint64_t span = static_cast<std::uint64_t>(limit) * 2 + 1;
  return static_cast<std::int64_t>(bits % span) - limit;
}

std::string ByteReader::text(std::size_t maxLength) {
  std::size_t want = byte();
  if (maxLength > 0xFF) want = want << 8 | byte();
  // The length read is a wish, not a promise: with maxLength 80, a length byte of 200 takes 80
  // bytes, or whatever is left if that is less. A short input therefore shortens the field and
  // never fails.
  const std::size_t n = std::min({want, maxLength, data_.size()});
  std::string out(data_.substr(0, n));
  data_.remove_prefix(n);
  return out;
}

std::string withoutOffset(std::string text) {
  // Searches from the end, so the same words quoted earlier in the message survive and only the
  // last offset is cut.
  if (std::size_t at = text.rfind(" at offset "); at != std::string::npos) text.resize(at);
  return text;
}

bool containsSecret(std::string_view text, std::string_view secret) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // An empty secret counts as not contained; without this test the loop below would match it at
  // the first position.
  if (secret.empty() || text.size() < secret.size()) return false;
  for (std::size_t i = 0; i + secret.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < secret.size() && lower(text[i + k]) == lower(secret[k])) ++k;
    if (k == secret.size()) return true;
  }
  return false;
}

// ------------------------------------------------------------ the server

namespace {

// How long a handler waits for a client that has gone quiet.
constexpr int kIoLimitMs = 5000;

// True means poll has something to report, which includes a hangup or an error even though only
// `events` was asked for; the send or recv that follows then tells which. A signal restarts the
// wait with the full time, and a negative ms waits without limit.
bool waitFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = ::poll(&p, 1, ms);
  } while (r < 0 && errno == EINTR);
  return r > 0;
}

}  // namespace

// State passed between the serving thread and its callers. The mutex guards handler and busy; idle
// is signalled after each round of serve.
struct LoopbackServer::Shared {
  std::mutex mu;
  std::condition_variable idle;
  Handler handler;
  bool busy = false;  // set before accept, cleared once the connection is closed
};

LoopbackServer& LoopbackServer::instance() {
  // Never destroyed: its thread serves until the process ends.
  static LoopbackServer* server = new LoopbackServer();
  return *server;
}

LoopbackServer::LoopbackServer() : shared_(new Shared) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  check(listenFd_ >= 0, "loopback server: socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  check(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0, "loopback server: bind");
  check(::listen(listenFd_, 64) == 0, "loopback server: listen");
  socklen_t len = sizeof addr;
  // Binding to port 0 leaves the chosen port unknown to addr, so it is read back from the socket.
  check(::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0, "loopback server: getsockname");
  port_ = ntohs(addr.sin_port);
  // Started last, because serve uses the listening socket and the port must be set before a
  // handler can run.
  std::thread([this] { serve(); }).detach();
}

void LoopbackServer::setHandler(Handler handler) {
  std::lock_guard lock(shared_->mu);
  shared_->handler = std::move(handler);
}

void LoopbackServer::serve() {
  for (;;) {
    if (!waitFor(listenFd_, POLLIN, -1)) continue;
    Handler handler;
    {
      std::lock_guard lock(shared_->mu);
      shared_->busy = true;
      // Works on a copy, so the handler runs without the lock, and a setHandler call during a
      // connection affects only later ones.
      handler = shared_->handler;
    }
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      if (handler) handler(fd);
      ::close(fd);
    }
    {
      std::lock_guard lock(shared_->mu);
      // Cleared after the descriptor is closed, so a caller back from quiesce no longer finds it
      // in a descriptor count. A failed accept passes through here too, otherwise quiesce would
      // wait forever.
      shared_->busy = false;
    }
    shared_->idle.notify_all();
  }
}

void LoopbackServer::quiesce() {
  std::unique_lock lock(shared_->mu);
  // The server marks itself busy before it accepts, so "not busy and nothing
  // waiting to be accepted" means every connection so far is done with.
  while (shared_->busy || waitFor(listenFd_, POLLIN, 0)) {
    // Waiting releases the mutex, which serve needs to mark itself busy for a pending connection.
    // The short timeout makes the loop look again even when no notification comes.
    shared_->idle.wait_for(lock, std::chrono::milliseconds(1));
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    if (!waitFor(fd, POLLOUT, kIoLimitMs)) return false;
    // Without MSG_NOSIGNAL, writing to a client that has already closed would raise SIGPIPE and by
    // default end the process, instead of returning an error.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

namespace {

// One read of what has arrived; false at the end of the stream, on an error
// or when the limit passes first.
bool readSome(int fd, std::string& out) {
  if (!waitFor(fd, POLLIN, kIoLimitMs)) return false;
  char buf[4096];
  ssize_t n;
  do {
    n = ::recv(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return false;
  out.append(buf, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

bool readUntil(int fd, std::string& out, std::string_view end) {
  // Searches the whole buffer again after each read, so an `end` split between two reads is found.
  // Bytes that arrived after `end` stay in out, and the caller has to separate them.
  while (out.find(end) == std::string::npos) {
    if (!readSome(fd, out)) return false;
  }
  return true;
}

std::string readToEnd(int fd) {
  std::string out;
  while (readSome(fd, out)) {
  }
  return out;
}

// ------------------------------------------------------------ WebSocket framing

std::string websocketAccept(std::string_view key) {
  // The WebSocket protocol fixes this suffix: the accept value is the Base64 of the SHA-1 of key
  // and suffix. The 20-byte digest encodes to 28 characters, well within the buffer with its
  // closing NUL.
  std::string text = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  check(EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha1(), nullptr) == 1, "SHA-1");
  unsigned char encoded[64];
  int n = EVP_EncodeBlock(encoded, digest, static_cast<int>(size));
  return std::string(reinterpret_cast<char*>(encoded), static_cast<std::size_t>(n));
}

std::optional<std::string> headerValue(std::string_view head, std::string_view name) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  // Starting at the first line break skips the request line. The search stops at the final break,
  // and the first field with a matching name wins.
  std::size_t at = head.find("\r\n");
  while (at != std::string_view::npos && at + 2 < head.size()) {
    std::size_t start = at + 2;
    std::size_t end = head.find("\r\n", start);
    std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::size_t colon = line.find(':');
    // The colon must stand exactly where the name ends, which rejects longer names and a space
    // before the colon, and keeps the comparison below within both strings.
    if (colon == name.size()) {
      bool same = true;
      for (std::size_t i = 0; i < colon && same; ++i) same = lower(line[i]) == lower(name[i]);
      if (same) {
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
        return std::string(value);
      }
    }
    at = end;
  }
  return std::nullopt;
}

std::string serverFrame(std::uint8_t opcode, std::string_view payload) {
  std::string out;
  out += static_cast<char>(0x80 | (opcode & 0x0f));
  std::uint64_t n = payload.size();
  // Uses the shortest length form. A size of 125 fits the second byte itself; 300 (0x012c) becomes
  // 126, 0x01, 0x2c; 65536 needs 127 and eight bytes, high byte first.
  if (n < 126) {
    out += static_cast<char>(n);
  } else if (n <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  out.append(payload);
  return out;
}

std::optional<std::vector<ClientFrame>> parseClientFrames(std::string_view bytes) {
  std::vector<ClientFrame> frames;
  std::size_t at = 0;
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  while (at < bytes.size()) {
    if (bytes.size() - at < 2) return std::nullopt;
    ClientFrame f;
    f.fin = (byte(at) & 0x80) != 0;
    f.opcode = byte(at) & 0x0f;
    f.masked = (byte(at + 1) & 0x80) != 0;
    std::uint64_t n = byte(at + 1) & 0x7f;
    at += 2;
    // Length codes 126 and 127 announce a 2- or 8-byte length that replaces the code; smaller
    // values are the length itself.
    std::size_t extra = n == 126 ? 2 : n == 127 ? 8 : 0;
    if (bytes.size() - at < extra) return std::nullopt;
    if (extra > 0) {
      n = 0;
      for (std::size_t i = 0; i < extra; ++i) n = (n << 8) | byte(at + i);
      at += extra;
    }
    // Stays zero for an unmasked frame, so the XOR below leaves its payload unchanged.
    unsigned char mask[4] = {0, 0, 0, 0};
    if (f.masked) {
      if (bytes.size() - at < 4) return std::nullopt;
      for (int i = 0; i < 4; ++i) mask[i] = byte(at + static_cast<std::size_t>(i));
      at += 4;
    }
    // Compares with the bytes left rather than computing at + n, which could wrap for a huge
    // 64-bit length. Since `at` never passes the end, the subtraction cannot wrap.
    if (bytes.size() - at < n) return std::nullopt;
    f.payload.assign(bytes.substr(at, n));
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
    at += n;
    frames.push_back(std::move(f));
  }
  return frames;
}

// Joins fragments through `partial`, which holds a value only while a message is unfinished. For
// example, a text frame "ab" without FIN, a ping, then a continuation "c" with FIN give the single
// message "abc". Empty input gives an empty list, not nullopt.
std::optional<std::vector<std::string>> clientMessages(std::string_view bytes) {
  auto frames = parseClientFrames(bytes);
  if (!frames) return std::nullopt;
  std::vector<std::string> messages;
  std::optional<std::string> partial;
  for (ClientFrame& f : *frames) {
    if (!f.masked) return std::nullopt;
    if (f.opcode >= 8) {
      // Control frames are limited to opcodes 8 to 10, may not be fragmented and carry at most 125
      // bytes. Skipping a valid one leaves `partial` alone, as it may arrive between two
      // fragments.
      if (f.opcode > 10 || !f.fin || f.payload.size() > 125) return std::nullopt;
      continue;
    }
    if (f.opcode == 0) {
      if (!partial) return std::nullopt;
      *partial += f.payload;
    } else if (f.opcode == 1 || f.opcode == 2) {
      if (partial) return std::nullopt;
      partial = std::move(f.payload);
    } else {
      return std::nullopt;
    }
    if (f.fin) {
      messages.push_back(std::move(*partial));
      partial.reset();
    }
  }
  // A message whose last fragment never came makes the whole input invalid.
  if (partial) return std::nullopt;
  return messages;
}

std::shared_ptr<WebSocketSeen> serveWebSocket(LoopbackServer& server, WebSocketScript script) {
  auto seen = std::make_shared<WebSocketSeen>();
  // The handler shares ownership of `seen`, so the record outlives whichever of handler and caller
  // lets go first.
  server.setHandler([script = std::move(script), seen](int fd) {
    std::string request;
    bool whole = readUntil(fd, request, "\r\n\r\n");
    std::string rest;
    if (whole) {
      std::size_t end = request.find("\r\n\r\n") + 4;
      // Bytes that came in the same read as the blank line already belong to the client's frames,
      // so they go ahead of what is read later.
      rest = request.substr(end);
      request.resize(end);
      std::string accept = websocketAccept(headerValue(request, "Sec-WebSocket-Key").value_or(""));
      std::string answer = script.upgradeAnswer;
      if (answer.empty()) {
        answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: {accept}\r\n\r\n";
      }
      if (std::size_t at = answer.find("{accept}"); at != std::string::npos) answer.replace(at, 8, accept);
      writeAll(fd, answer + script.frames);
      // Ends only the sending direction: the client sees the end of the stream, while its
      // remaining frames can still be read below.
      if (!script.holdOpen) ::shutdown(fd, SHUT_WR);
      rest += readToEnd(fd);
    }
    // The record is filled in last, once all I/O is over, and also when the request never became
    // whole.
    std::lock_guard lock(seen->mu);
    ++seen->connections;
    seen->request = std::move(request);
    seen->afterUpgrade = std::move(rest);
  });
  return seen;
}

// ------------------------------------------------------------ resources

namespace {

// For /proc/self/fd the count includes the descriptor opendir itself holds. Every call adds the
// same one, so it cancels out when two counts are compared.
int countEntries(const char* dir) {
  DIR* d = ::opendir(dir);
  check(d != nullptr, "opendir", dir);
  int n = 0;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  ::closedir(d);
  return n;
}

}  // namespace

// Meant for comparing two moments. The loopback server's socket and thread count as well, so it
// must be started before the first count.
Resources countResources() {
  return Resources{countEntries("/proc/self/fd"), countEntries("/proc/self/task")};
}

}  // namespace halvo::fuzz
