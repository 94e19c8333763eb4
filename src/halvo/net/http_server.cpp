/*
 * Serves HTTP/1.1, plain or over TLS, from one thread that runs a coroutine per connection. Each
 * request is read within size and time limits and passed to the handler together with an exchange,
 * which the handler may answer at once or later, from other threads. The exchange queues finished
 * bytes under a mutex and wakes the connection's coroutine, which writes them until the exchange
 * has ended or the peer has gone. An answer is either one response with a length or a chunked
 * event stream. The order of calls is listen, start, then stopAccepting, drain and stop.
 */
#include "halvo/net/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>
#include <variant>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace halvo::net {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;
// Makes an awaited operation return its error code as a value instead of throwing. A throw would
// leave a session coroutine before its --connections_, and that slot would stay taken.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// A status without a case, such as 418, gets the neutral word "Status"; the number before it is
// what carries the meaning.
std::string_view reasonOf(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// A response head. Header values come from the handler, never from the
// peer unchecked: a line break in one would split the response.
std::string headText(int status, const Headers& own, const Headers& extra, bool close) {
  std::string h = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonOf(status)) + "\r\n";
  // A header with a line break in its name or value, or a colon in its name, is left out whole,
  // and the rest of the head still goes out.
  auto add = [&h](const std::string& name, const std::string& value) {
    if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) return;
    h += name;
    h += ": ";
    h += value;
    h += "\r\n";
  };
  // The two lists are written one after the other and not merged, so a name found in both appears
  // twice.
  for (const auto& [n, v] : own) add(n, v);
  for (const auto& [n, v] : extra) add(n, v);
  if (close) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

// Frames data for chunked transfer: its size in hex, a line break, the data, a line break. The
// three bytes of ":\n\n" give "3\r\n:\n\n\r\n". The data must not be empty, because a chunk of
// size 0 ends the whole body.
std::string chunk(std::string_view data) {
  // Room for the 16 hex digits of a 64-bit size, the line break and the terminating null: 19
  // bytes.
  char size[20];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string c(size, static_cast<std::size_t>(n));
  c += data;
  c += "\r\n";
  return c;
}

// One message event of a stream as its chunk, in one string of its size.
std::string eventChunk(std::string_view json) {
  static constexpr std::string_view kOpen = "event: message\ndata: ", kClose = "\n\n";
  char size[20];
  // The chunk size covers the event's framing as well as the JSON: for "{}" it is 21 + 2 + 2 = 25
  // bytes, written as 19 in hex. n counts the size line with its line break, and the extra 2 in
  // the reserve is the closing one.
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", kOpen.size() + json.size() + kClose.size());
  std::string c;
  c.reserve(static_cast<std::size_t>(n) + kOpen.size() + json.size() + kClose.size() + 2);
  c.append(size, static_cast<std::size_t>(n));
  c += kOpen;
  c += json;  // compact JSON: no line breaks
  c += kClose;
  c += "\r\n";
  return c;
}

// The answer side of one request. The handler's calls only append to pending_ under mu_; the
// connection's coroutine takes the pieces out and does all the writing. The state moves one way:
// undecided, perhaps streaming, then ended or gone. Calls that come too late for the state are
// ignored or report it by their result.
class ExchangeImpl final : public Exchange, public std::enable_shared_from_this<ExchangeImpl> {
 public:
  ExchangeImpl(asio::io_context& io, const ServerLimits& limits, bool close)
      : io_(io), wake_(io), limits_(limits), close_(close) {}

  // Affects only a head built later: once respond, finish or the opening of a stream has queued
  // the head, a header added here is not sent.
  void addHeader(std::string name, std::string value) override {
    std::lock_guard lock(mu_);
    extra_.emplace_back(std::move(name), std::move(value));
  }

  void respond(Response r) override {
    {
      std::lock_guard lock(mu_);
      // A stream that is only scheduled does not count as streaming, so a plain response can still
      // overtake it.
      if (ended_ || gone_ || streaming_) return;
      // The length is taken here, before the body is moved into the queue below.
      r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
      // The body leaves from the string it was built in, after its head.
      queueLocked(headText(r.status, r.headers, extra_, close_));
      queueLocked(std::move(r.body));
      status_ = r.status;
      ended_ = true;
    }
    wake();
  }

  // Opens the event stream now, or after a delay if nothing has decided the answer by then. With a
  // delay of 200 ms, a finish at 120 ms goes out as plain JSON, while an event at 120 ms opens the
  // stream early.
  void openStream(std::chrono::milliseconds after) override {
    {
      std::lock_guard lock(mu_);
      if (ended_ || gone_ || streaming_) return;
      if (after.count() > 0) {
        streamAt_ = Clock::now() + after;
      } else {
        openLocked();
      }
    }
    // Needed for a delayed opening too: the writer may be asleep until a later time and has to
    // work out its deadline again.
    wake();
  }

  // False means the event was not queued, either because the peer is gone or because a droppable
  // event met a full queue. After the end it returns true although the event is discarded, so a
  // late event does not look like a lost peer.
  bool event(std::string data, bool droppable) override {
    {
      std::lock_guard lock(mu_);
      if (gone_) return false;
      if (ended_) return true;
      // The test looks at what is already waiting, not at the new event. With a limit of 1000, an
      // event is still taken at 1000 waiting bytes and refused at 1001. Events that are not
      // droppable are queued past the limit.
      if (droppable && pendingBytes_ > limits_.maxPendingBytes) return false;
      if (!streaming_) openLocked();
      queueLocked(eventChunk(data));
    }
    wake();
    return true;
  }

  // Ends the exchange with its result: as the last event of a stream that has opened, otherwise as
  // an ordinary JSON response with status 200.
  bool finish(std::string json) override {
    {
      std::lock_guard lock(mu_);
      if (gone_) return false;
      if (ended_) return true;
      if (streaming_) {
        queueLocked(eventChunk(json));
        // The chunk of size zero ends the chunked body. It is queued under the same lock as the
        // last event, so nothing can come between them.
        queueLocked("0\r\n\r\n");
      } else {
        Headers own{{"Content-Type", "application/json"}, {"Content-Length", std::to_string(json.size())}};
        queueLocked(headText(200, own, extra_, close_));
        queueLocked(std::move(json));
        status_ = 200;
      }
      ended_ = true;
    }
    wake();
    return true;
  }

  bool gone() const override { return gone_.load(); }

  void onGone(std::function<void()> f) override {
    std::lock_guard lock(mu_);
    onGone_ = std::move(f);
  }

  // --- the server's thread

  // What was queued, in order, each piece as it was queued: they leave in
  // one gathered write, never copied together.
  struct Taken {
    std::vector<std::string> pieces;
    bool ended = false;
  };
  // Takes the pieces and the ended flag under one lock. An empty list with ended set therefore
  // means that everything has been handed to the writer, which is how pump knows it is done. Bytes
  // taken no longer count towards maxPendingBytes, even while their write is still running.
  Taken take() {
    std::lock_guard lock(mu_);
    Taken t;
    t.pieces.swap(pending_);
    pendingBytes_ = 0;
    t.ended = ended_;
    return t;
  }
  // When the wait for more must end at the latest, acting on it if it has
  // come: a deferred stream opens, a quiet one gets a comment.
  Clock::time_point nextDeadline(Clock::time_point lastWrite) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = Clock::now();
    if (!ended_ && !streaming_ && streamAt_) {
      if (now >= *streamAt_) {
        openLocked();
        // Returning the present time tells pump not to sleep but to take what was just queued.
        return now;
      }
      return *streamAt_;
    }
    if (streaming_ && !ended_) {
      // The quiet time runs from the last completed write, so a busy stream gets no comments. With
      // keepAlive at 15 s and a last write at 10 s, the comment is due at 25 s.
      if (now >= lastWrite + limits_.keepAlive) {
        queueLocked(chunk(":\n\n"));
        return now;
      }
      return lastWrite + limits_.keepAlive;
    }
    // Nothing is scheduled: the wait ends through wake or a change on the socket, and this distant
    // time only gives the timer a value.
    return now + std::chrono::hours(24);
  }
  void markGone() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      // The handler has finished and all its bytes were taken, so there is no work left for it to
      // call off.
      if (ended_ && pending_.empty()) return;
      gone_ = true;
      pending_.clear();
      f = std::move(onGone_);
    }
    // Called after the lock is released, because the callback may call back into this exchange and
    // mu_ cannot be locked twice by one thread.
    if (f) f();
  }
  // Stays 0 until a head has been queued, so a request whose peer left before any answer is
  // reported with 0.
  int status() {
    std::lock_guard lock(mu_);
    return status_;
  }
  asio::steady_timer& timer() { return wake_; }

 private:
  // Needs mu_ held, as queueLocked does. Callers check streaming_ first, since a second head
  // inside the body would corrupt the stream.
  void openLocked() {
    Headers own{{"Content-Type", "text/event-stream"},
                {"Cache-Control", "no-cache"},
                {"X-Accel-Buffering", "no"},
                {"Transfer-Encoding", "chunked"}};
    // A comment right after the head: the stream's first bytes leave at once,
    // through any proxy that waits for a body.
    queueLocked(headText(200, own, extra_, close_) + chunk(":\n\n"));
    streaming_ = true;
    status_ = 200;
  }
  void queueLocked(std::string bytes) {
    // An empty body adds no piece; the head before it is the whole response.
    if (bytes.empty()) return;
    pendingBytes_ += bytes.size();
    pending_.push_back(std::move(bytes));
  }
  void wake() {
    // Cancelling is posted because the timer belongs to the server's thread while the caller may
    // be on another. The captured pointer keeps the exchange alive until the posted function has
    // run.
    asio::post(io_, [self = shared_from_this()] { self->wake_.cancel(); });
  }

  // This and limits_ refer into the server that made the exchange, so a handler that keeps an
  // exchange must not call it once that server is destroyed.
  asio::io_context& io_;
  asio::steady_timer wake_;  // the server's thread only
  const ServerLimits& limits_;
  const bool close_;
  std::mutex mu_;
  Headers extra_;
  std::vector<std::string> pending_;
  std::size_t pendingBytes_ = 0;
  bool ended_ = false;
  bool streaming_ = false;
  std::optional<Clock::time_point> streamAt_;
  int status_ = 0;
  // Written under mu_ but atomic, so that gone() can be polled without taking the lock.
  std::atomic<bool> gone_{false};
  std::function<void()> onGone_;
};

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The one concrete type behind ServerTls. Server casts down to it without a check, so the pointer
// passed to listen must be null or come from makeServerTls.
class ServerTlsImpl final : public ServerTls {
 public:
  ServerTlsImpl() : ctx(asio::ssl::context::tls_server) {}
  asio::ssl::context ctx;
};

// Whether the peer shut its sending side (or the connection broke), even
// with bytes of its still unread.
bool peerHungUp(int fd) {
  // A timeout of 0 makes this a look at the present state that never blocks the server's thread.
  // POLLHUP and POLLERR are reported without being asked for.
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// These overloads let the session templates treat plain and TLS streams alike: the socket and the
// deadlines sit in the TCP layer, which for TLS lies one level down.
tcp::socket& socketOf(beast::tcp_stream& s) {
  return s.socket();
}
tcp::socket& socketOf(TlsStream& s) {
  return s.next_layer().socket();
}
beast::tcp_stream& tcpOf(beast::tcp_stream& s) {
  return s;
}
beast::tcp_stream& tcpOf(TlsStream& s) {
  return s.next_layer();
}

// Runs every connection on a single thread, so stopping_, connections_ and refusing_ need no lock.
// Only openExchanges_ is shared with a caller waiting in drain, and mu_ guards it. The handler is
// held by reference and must outlive the server.
class Server final : public HttpServer {
 public:
  Server(Handler& handler, ServerLimits limits, std::shared_ptr<ServerTls> tls)
      : handler_(handler),
        limits_(limits),
        tls_(std::static_pointer_cast<ServerTlsImpl>(std::move(tls))),
        acceptor_(io_) {}
  ~Server() override { stop(); }

  Result<void> bind(const std::string& ip, std::uint16_t port) {
    boost::system::error_code ec;
    const asio::ip::address address = asio::ip::make_address(ip, ec);
    if (ec) return std::unexpected(Error("not a numeric address: " + ip));
    const tcp::endpoint ep(address, port);
    acceptor_.open(ep.protocol(), ec);
    // Each step runs only while ec is clear, so the message below tells of the first failure. The
    // address option has to be set before the bind to let a restarted server take its port again
    // while old connections linger.
    if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    // Keeps an IPv6 listener to IPv6: listening on "::" does not take IPv4 connections as well.
    if (!ec && address.is_v6()) acceptor_.set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor_.bind(ep, ec);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return std::unexpected(Error("cannot listen on " + ip + ":" + std::to_string(port) + ": " + ec.message()));
    // Read back from the socket, because with port 0 the system picks the number.
    port_ = acceptor_.local_endpoint(ec).port();
    return {};
  }

  std::uint16_t port() const override { return port_; }

  void start() override {
    // Spawned before the thread starts: run() returns at once when the io_context has no work.
    asio::co_spawn(io_, acceptLoop(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }

  void stopAccepting() override {
    // Posted because the acceptor and stopping_ belong to the server's thread. Closing ends the
    // pending accept, and acceptLoop then sees the flag. Requests under way go on, and serveAll
    // starts no further one after them.
    asio::post(io_, [this] {
      stopping_ = true;
      boost::system::error_code ec;
      acceptor_.close(ec);
    });
  }

  // Waits until no request is between its handing to the handler and the end of its answer. False
  // means the deadline came first. Without stopAccepting before it, new requests can keep the
  // count above zero.
  bool drain(Clock::time_point deadline) override {
    std::unique_lock lock(mu_);
    return drained_.wait_until(lock, deadline, [this] { return openExchanges_ == 0; });
  }

  void stop() override {
    // Abandons whatever is still being written, which is why drain comes before it. A repeated
    // call does nothing more. It must not be made from a handler call on the server's thread,
    // which would then join itself.
    io_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  asio::awaitable<void> acceptLoop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(kTuple);
      if (stopping_ || !acceptor_.is_open()) co_return;
      if (ec) {
        // Out of descriptors, say: wait a little rather than spin.
        asio::steady_timer pause(io_, std::chrono::milliseconds(50));
        co_await pause.async_wait(kTuple);
        continue;
      }
      // The count includes connections still in their TLS handshake, since it is raised before the
      // session is spawned and lowered when the session ends.
      if (connections_ >= limits_.maxConnections) {
        // Over TLS a 503 would cost a handshake: the connection is closed.
        if (tls_) {
          boost::system::error_code ignored;
          socket.close(ignored);
          continue;
        }
        // Refusals have a bound of their own, equal to maxConnections. Past it the socket is
        // simply closed when it leaves scope.
        if (refusing_ < limits_.maxConnections) asio::co_spawn(io_, refuse(std::move(socket)), asio::detached);
        continue;
      }
      ++connections_;
      if (tls_) {
        asio::co_spawn(io_, tlsSession(std::move(socket)), asio::detached);
      } else {
        asio::co_spawn(io_, session(std::move(socket)), asio::detached);
      }
    }
  }

  // Too many connections: a short 503, written within a second or not at all.
  asio::awaitable<void> refuse(tcp::socket socket) {
    ++refusing_;
    beast::tcp_stream stream(std::move(socket));
    const std::string text = headText(503, {{"Content-Length", "0"}, {"Retry-After", "1"}}, {}, true);
    stream.expires_after(std::chrono::seconds(1));
    (void)co_await asio::async_write(stream, asio::buffer(text), kTuple);
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
    --refusing_;
  }

  // Answers `status` and closes the connection: the send side first, then
  // what the peer still sends is read and dropped for a moment, so that it
  // sees the answer rather than a reset.
  template <class Stream>
  asio::awaitable<void> answerAndClose(Stream& stream, int status, const Request& head, Clock::time_point started) {
    const std::string text = headText(status, {{"Content-Length", "0"}}, {}, true);
    tcpOf(stream).expires_after(std::chrono::seconds(2));
    auto [ec, n] = co_await asio::async_write(stream, asio::buffer(text), kTuple);
    (void)n;
    if (!ec) {
      boost::system::error_code ignored;
      socketOf(stream).shutdown(tcp::socket::shutdown_send, ignored);
      std::array<char, 16384> sink;
      std::size_t dropped = 0;
      // Set once for the whole loop, so a peer that keeps sending gets one second in total, or 8
      // MiB, whichever ends first.
      tcpOf(stream).expires_after(std::chrono::seconds(1));
      while (dropped < (8u << 20)) {
        auto [rec, got] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
        if (rec) break;
        dropped += got;
      }
    }
    handler_.served(Served{head, status, false, elapsed(started)});
  }

  static std::chrono::microseconds elapsed(Clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since);
  }

  asio::awaitable<void> session(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    co_await serveAll(stream);
    boost::system::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.close();
    --connections_;
  }

  // The handshake first, within the time a request's headers get: a peer
  // that never sends its hello (or sends plain HTTP) is dropped unanswered.
  asio::awaitable<void> tlsSession(tcp::socket socket) {
    TlsStream stream(std::move(socket), tls_->ctx);
    stream.next_layer().expires_after(limits_.headerTime);
    auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, kTuple);
    if (!ec && !stopping_) co_await serveAll(stream);
    boost::system::error_code ignored;
    stream.next_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.next_layer().close();
    --connections_;
  }

  template <class Stream>
  asio::awaitable<void> serveAll(Stream& stream) {
    // Lives as long as the connection, because a read may bring in the start of the next request
    // along with the present one.
    beast::flat_buffer buffer;
    bool first = true;
    while (!stopping_) {
      // Between requests the peer may stay silent for idleTime; once a byte has come, headerTime
      // applies. The first request skips this wait, so a new connection has only headerTime, and
      // bytes left in the buffer mean the next request has already begun.
      if (!first && buffer.size() == 0) {
        tcpOf(stream).expires_after(limits_.idleTime);
        auto [ec, n] = co_await stream.async_read_some(buffer.prepare(4096), kTuple);
        if (ec) break;
        buffer.commit(n);
      }
      first = false;
      if (!co_await serveOne(stream, buffer)) break;
    }
  }

  // One request and its answer; false when the connection is to close.
  template <class Stream>
  asio::awaitable<bool> serveOne(Stream& stream, beast::flat_buffer& buffer) {
    const Clock::time_point started = Clock::now();
    http::request_parser<http::string_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
    parser.body_limit(limits_.maxBodyBytes);
    tcpOf(stream).expires_after(limits_.headerTime);
    auto [ec, headerBytes] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    (void)headerBytes;
    // Still empty when the header read fails, so the record of such a request carries a status but
    // no method or target.
    Request head;
    if (ec) {
      if (ec == http::error::header_limit) {
        co_await answerAndClose(stream, 431, head, started);
      } else if (ec == http::error::body_limit) {
        // A declared length past the bound: refused before any of it is read.
        co_await answerAndClose(stream, 413, head, started);
      } else if (ec != http::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
                 ec != asio::ssl::error::stream_truncated && ec != asio::error::connection_reset &&
                 ec != asio::error::operation_aborted) {
        // Closed, reset and timed-out connections were excluded above, since no answer could reach
        // them. A request that does not parse ends up here.
        co_await answerAndClose(stream, 400, head, started);
      }
      co_return false;
    }
    const auto& msg = parser.get();
    head.method = std::string(msg.method_string());
    head.target = std::string(msg.target());
    std::size_t fields = 0;
    for (const auto& f : msg) {
      // With a limit of 100, the 101st field raises the count to 101 and stops the copying, and
      // the check after the loop then refuses the request.
      if (++fields > limits_.maxHeaderCount) break;
      head.headers.emplace_back(lower(f.name_string()), std::string(f.value()));
    }
    if (fields > limits_.maxHeaderCount) {
      co_await answerAndClose(stream, 431, head, started);
      co_return false;
    }
    // Covers only a declared length. A chunked body has none, and the parser's body_limit stops it
    // during the read below.
    if (auto length = parser.content_length(); length && *length > limits_.maxBodyBytes) {
      co_await answerAndClose(stream, 413, head, started);
      co_return false;
    }
    if (!parser.is_done()) {
      // Such a client holds its body back until it is told to go on. The size check comes first,
      // so an oversized body is refused without being asked for.
      if (auto expect = head.header("expect"); expect && lower(*expect) == "100-continue") {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        tcpOf(stream).expires_after(limits_.writeTime);
        auto [wec, n] = co_await asio::async_write(stream, asio::buffer(kContinue), kTuple);
        (void)n;
        if (wec) co_return false;
      }
      tcpOf(stream).expires_after(limits_.bodyTime);
      auto [bec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
      (void)n;
      if (bec == http::error::body_limit) {
        co_await answerAndClose(stream, 413, head, started);
        co_return false;
      }
      if (bec) {
        // A body that did not arrive in time is recorded as aborted with status 0, as no answer
        // was sent.
        if (bec == beast::error::timeout) handler_.served(Served{head, 0, true, elapsed(started)});
        co_return false;
      }
    }
    // The handler may take as long as it likes; pump sets a new deadline for each write.
    tcpOf(stream).expires_never();
    // Has to be read before release() moves the message out of the parser.
    const bool keep = parser.get().keep_alive() && !stopping_;
    // The handler receives this copy to keep, while head, without the body, remains for the record
    // passed to served.
    Request request = head;
    request.body = std::move(parser.release().body());
    auto exchange = std::make_shared<ExchangeImpl>(io_, limits_, !keep);
    {
      std::lock_guard lock(mu_);
      ++openExchanges_;
    }
    // Runs on the server's only thread, so a handler that blocks here holds up every connection.
    // It can keep the exchange and answer after returning.
    handler_.serve(std::move(request), exchange);
    const bool whole = co_await pump(stream, *exchange);
    {
      std::lock_guard lock(mu_);
      --openExchanges_;
    }
    drained_.notify_all();
    handler_.served(Served{head, exchange->status(), !whole, elapsed(started)});
    co_return whole&& keep;
  }

  // Writes what the exchange queues until it has ended; false when the peer
  // went away first (or stopped reading).
  template <class Stream>
  asio::awaitable<bool> pump(Stream& stream, ExchangeImpl& ex) {
    bool watchPeer = true;
    Clock::time_point lastWrite = Clock::now();
    std::vector<asio::const_buffer> buffers;
    for (;;) {
      ExchangeImpl::Taken t = ex.take();
      if (!t.pieces.empty()) {
        buffers.clear();
        // The buffers only point into the strings of t, which stays in the coroutine's frame until
        // the write has finished.
        for (const std::string& piece : t.pieces) buffers.push_back(asio::buffer(piece));
        tcpOf(stream).expires_after(limits_.writeTime);
        auto [ec, n] = co_await asio::async_write(stream, buffers, kTuple);
        (void)n;
        tcpOf(stream).expires_never();
        if (ec) {
          ex.markGone();
          co_return false;
        }
        lastWrite = Clock::now();
        continue;  // more may have come meanwhile
      }
      if (t.ended) co_return true;
      const Clock::time_point until = ex.nextDeadline(lastWrite);
      if (until <= Clock::now()) continue;
      ex.timer().expires_at(until);
      if (!watchPeer) {
        // Bytes wait unread (a next request, or over TLS the peer's
        // close_notify), so readability tells nothing: whether the peer shut
        // its side is asked every 50 ms instead.
        ex.timer().expires_at(std::min(until, Clock::now() + std::chrono::milliseconds(50)));
        (void)co_await ex.timer().async_wait(kTuple);
        if (peerHungUp(socketOf(stream).native_handle())) {
          ex.markGone();
          co_return false;
        }
        continue;
      }
      // Whichever wait finishes first cancels the other. The timer side covers both a deadline
      // reached and a wake from the exchange, and either way the loop looks at the queue again.
      auto which =
          co_await (ex.timer().async_wait(kTuple) || socketOf(stream).async_wait(tcp::socket::wait_read, kTuple));
      if (which.index() == 1) {
        // Readable while an answer is pending: the peer closed (or reset),
        // or it sent more already, which waits for its turn.
        char c;
        // Peeking leaves the byte for the next request's read. A result of 0 means the peer shut
        // its sending side, and this counts as gone even if it could still receive.
        const ssize_t got = ::recv(socketOf(stream).native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          ex.markGone();
          co_return false;
        }
        if (got > 0) watchPeer = false;
      }
    }
  }

  Handler& handler_;
  const ServerLimits limits_;
  const std::shared_ptr<ServerTlsImpl> tls_;
  asio::io_context io_{1};
  // Built from io_, so it must stay declared after it.
  tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  bool stopping_ = false;  // the server's thread only
  std::size_t connections_ = 0;
  std::size_t refusing_ = 0;
  std::mutex mu_;
  std::condition_variable drained_;
  std::size_t openExchanges_ = 0;
};

}  // namespace

// Names are stored in lower case, so lowerName must be too: "expect" finds "Expect", but "Expect"
// finds nothing. The first of several equal names wins, and the view is valid only while this
// request's headers stay unchanged.
std::optional<std::string_view> Request::header(std::string_view lowerName) const {
  for (const auto& [n, v] : headers) {
    if (n == lowerName) return std::string_view(v);
  }
  return std::nullopt;
}

// Shows a repeated header, which header() would hide by returning the first.
std::size_t Request::count(std::string_view lowerName) const {
  return static_cast<std::size_t>(
      std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return h.first == lowerName; }));
}

namespace {

// A failed step's reason from OpenSSL's queue, which it leaves empty.
std::string sslReason(std::string fallback) {
  // The most recent error is read before the queue is cleared. Clearing it keeps an old entry from
  // being taken as the reason for a later step's failure.
  const unsigned long e = ERR_peek_last_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  const char* r = ERR_reason_error_string(e);
  return r != nullptr ? fallback + " (" + r + ")" : fallback;
}

// An encrypted key would otherwise have OpenSSL ask on the terminal.
int noPassword(char*, int, int, void*) {
  return 0;
}

}  // namespace

// Builds the TLS settings from PEM text already in memory; the two file names serve only the error
// messages. The certificate is loaded before the key so that the two can be compared.
Result<std::shared_ptr<ServerTls>> makeServerTls(std::string_view certPem, std::string_view keyPem,
                                                 const std::string& certFile, const std::string& keyFile) {
  auto tls = std::make_shared<ServerTlsImpl>();
  SSL_CTX* ctx = tls->ctx.native_handle();
  ERR_clear_error();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    return std::unexpected(Error(sslReason("cannot set up TLS")));
  }
  // With server preference set, the order of the suites below decides which one a TLS 1.2
  // connection uses.
  SSL_CTX_set_options(ctx, SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                               SSL_OP_NO_TICKET | SSL_OP_SINGLE_ECDH_USE);
  // TLS 1.2 suites with forward secrecy and an AEAD; TLS 1.3 keeps its own.
  if (SSL_CTX_set_cipher_list(ctx,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
    return std::unexpected(Error(sslReason("cannot set up TLS")));
  }
  SSL_CTX_set_default_passwd_cb(ctx, noPassword);
  // With tickets turned off above as well, there is no session to resume, so a returning client
  // makes a full handshake.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  boost::system::error_code ec;
  ERR_clear_error();
  // Looking for the marker first gives a plainer message when, for example, the key file was
  // passed as the certificate.
  if (certPem.find("-----BEGIN CERTIFICATE-----") == std::string_view::npos) {
    return std::unexpected(Error("--tls-cert: " + certFile + " holds no PEM certificate"));
  }
  // The server's own certificate has to come first in the text, followed by the intermediates.
  tls->ctx.use_certificate_chain(asio::buffer(certPem.data(), certPem.size()), ec);
  if (ec)
    return std::unexpected(Error(sslReason("--tls-cert: " + certFile + " is not a readable PEM certificate chain")));
  // Only the end of the marker is compared, so "BEGIN PRIVATE KEY", "BEGIN RSA PRIVATE KEY" and
  // "BEGIN EC PRIVATE KEY" all pass.
  if (keyPem.find("PRIVATE KEY-----") == std::string_view::npos) {
    return std::unexpected(Error("--tls-key: " + keyFile + " holds no PEM private key"));
  }
  // Reads straight from keyPem without a copy, so the text must stay in place until BIO_free,
  // which also accepts null.
  BIO* bio = BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size()));
  EVP_PKEY* key = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, noPassword, nullptr) : nullptr;
  BIO_free(bio);
  if (key == nullptr) {
    ERR_clear_error();
    return std::unexpected(
        Error("--tls-key: " + keyFile + " is not a readable PEM private key (an encrypted key is not supported)"));
  }
  const bool matches = SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  // The context holds its own reference to the key, so this one is released whether or not the key
  // matched.
  EVP_PKEY_free(key);
  if (!matches) {
    ERR_clear_error();
    return std::unexpected(Error("--tls-key: " + keyFile + " does not match the certificate in " + certFile));
  }
  return std::shared_ptr<ServerTls>(std::move(tls));
}

// Binds before returning, so an unusable address or port is reported here and port() is already
// right. No connection is served until start(). A null tls means plain HTTP.
Result<std::unique_ptr<HttpServer>> HttpServer::listen(const std::string& ip, std::uint16_t port, Handler& handler,
                                                       ServerLimits limits, std::shared_ptr<ServerTls> tls) {
  auto server = std::make_unique<Server>(handler, limits, std::move(tls));
  if (Result<void> bound = server->bind(ip, port); !bound) return std::unexpected(bound.error());
  return std::unique_ptr<HttpServer>(std::move(server));
}

// Accepts IPv4 and IPv6 text without any name lookup, so "localhost" is not numeric.
bool isNumericAddress(std::string_view text) {
  boost::system::error_code ec;
  (void)asio::ip::make_address(std::string(text), ec);
  return !ec;
}

bool isLoopbackHost(std::string_view host) {
  if (lower(host) == "localhost") return true;
  boost::system::error_code ec;
  const asio::ip::address a = asio::ip::make_address(std::string(host), ec);
  return !ec && a.is_loopback();
}

}  // namespace halvo::net
