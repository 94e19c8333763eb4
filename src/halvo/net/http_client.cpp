#include "halvo/net/http_client.hpp"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/string_body.hpp>

#include "halvo/net/call.hpp"
#include "halvo/net/dial.hpp"
#include "halvo/net/limits.hpp"
#include "halvo/net/response_reader.hpp"

namespace halvo::net {

namespace http = beast::http;
using asio::ip::tcp;

MaybeError checkHeaderValue(std::string_view name, std::string_view value) {
  for (char c : value) {
    auto b = static_cast<unsigned char>(c);
    if ((b < 0x20 && b != '\t') || b == 0x7f) {
      return Error("invalid header field value for \"" + std::string(name) + "\"");
    }
  }
  return std::nullopt;
}

MaybeError checkHeaderValues(const std::vector<std::pair<std::string, std::string>>& headers) {
  for (const auto& [name, value] : headers) {
    if (auto err = checkHeaderValue(name, value)) return err;
  }
  return std::nullopt;
}

namespace {

constexpr int kMaxRedirects = 10;

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string durationText(Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// Errors that mean a kept connection died before it answered.
bool isStaleConnection(const boost::system::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::broken_pipe || ec == asio::ssl::error::stream_truncated;
}

Error bodyTooLarge() {
  return Error(std::string("body larger than the limit of ") + kMaxMessageText);
}

std::string readErrorText(const boost::system::error_code& ec) {
  if (ec == http::error::partial_message || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "unexpected EOF";
  }
  return ec.message();
}

// Whether an idle kept connection can carry another request: the peer has
// not closed it and has sent nothing unasked for.
bool usableWhenIdle(Connection& conn) {
  if (!conn.socket().is_open() || conn.buffer().size() > 0) return false;
  pollfd p{conn.socket().native_handle(), POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  if (r == 0) return true;
  if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  if (!conn.isTLS()) return false;  // plain HTTP: nothing may arrive between responses
  // TLS may carry records that are no data (session tickets); let OpenSSL take
  // them. A close alert, end of stream or stray data means the peer is done.
  // (The socket stays in non-blocking mode: the asynchronous steps do not
  // mind, and a quick exchange sets it anyway.)
  boost::system::error_code ec;
  conn.socket().non_blocking(true, ec);
  if (ec) return false;
  char byte;
  std::size_t n = conn.tls().read_some(asio::buffer(&byte, 1), ec);
  return n == 0 && ec == asio::error::would_block;
}

// The bytes written to the socket that the peer has not taken yet.
std::optional<int> unsentBytes(Connection& conn) {
  int n = 0;
  if (::ioctl(conn.socket().native_handle(), SIOCOUTQ, &n) != 0) return std::nullopt;
  return n;
}

// A quick exchange writes its request in one go on a socket with nothing
// waiting to be sent: far below any send buffer, so the write cannot block.
constexpr std::size_t kQuickRequestBytes = 4096;

// The request as it goes on the wire to target, directly or to a proxy.
http::request<http::string_body> buildRequest(const HttpRequest& req, const std::string& method, const URLParts& target,
                                              const std::optional<URLParts>& proxy, bool viaHttpProxy) {
  http::request<http::string_body> r;
  http::verb verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) {
    r.method_string(method);
  } else {
    r.method(verb);
  }
  r.version(11);
  r.target(viaHttpProxy ? target.scheme + "://" + hostPort(target) + target.target : target.target);
  r.set(http::field::host, hostHeader(target));
  for (const auto& [name, value] : req.headers) r.set(name, value);
  if (viaHttpProxy && proxy->hasUserinfo) r.set(http::field::proxy_authorization, proxyAuthorization(*proxy));
  if (req.body) {
    r.body() = *req.body;
    r.prepare_payload();
  }
  return r;
}

// The request's bytes as they go on the wire.
std::string wireBytes(http::request<http::string_body>& r) {
  std::string out;
  http::serializer<true, http::string_body> sr{r};
  boost::system::error_code ec;
  while (!ec && !sr.is_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      std::size_t n = 0;
      for (auto b : beast::buffers_range_ref(buffers)) {
        out.append(static_cast<const char*>(b.data()), b.size());
        n += b.size();
      }
      sr.consume(n);
    });
  }
  return out;
}

// Stands for a prepared request's fresh value while it is laid out. Parsed
// URLs and checked header values hold no control byte; the layout is used
// only where the mark turns up exactly once.
constexpr std::string_view kFreshMark = "\x01fresh\x01";

// A response, and where it redirects to when it is a redirect.
struct Answer {
  HttpResponse response;
  std::string location;
  bool keepAlive = false;
};

struct RoundTripError {
  HttpFailure failure;
  boost::system::error_code ec;  // what the socket said, when it said it
};

Answer answerFrom(ResponseReader& reader) {
  Answer out;
  out.keepAlive = reader.keep_alive();
  out.response.status = reader.status;
  std::string reason = reader.reason;
  if (reason.empty()) reason = std::string(http::obsolete_reason(static_cast<http::status>(reader.status)));
  out.response.statusText = std::to_string(reader.status) + (reason.empty() ? "" : " " + reason);
  out.response.body = std::move(reader.body);
  out.response.toSink = reader.sink != nullptr;
  out.location = std::move(reader.location);
  return out;
}

// How a quick exchange ended: not tried or given up before the request
// counted (the ordinary path takes the request, on a new connection if this
// one was dropped), answered, failed, or ended by the call's limit or a
// cancellation.
enum class Quick { NotTried, Answered, Failed, Ended };

// A connection with the io_context its sockets belong to, and the key of the
// pool it idles in (the target, the proxy and the proxy's credentials).
struct KeptConnection {
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<Connection> conn;
  std::string connKey;  // as HttpClient::Impl keeps it
  std::string poolKey;

  KeptConnection() = default;
  KeptConnection(KeptConnection&&) noexcept = default;
  KeptConnection& operator=(KeptConnection&&) noexcept = default;
  // The sockets belong to the io_context: they close and go first.
  ~KeptConnection() {
    if (conn) conn->close();
    conn.reset();
    ioc.reset();
  }
};

// The connections the clients of a process share (shareConnections): a count
// of those that exist, in use or idle, never past the bound, and the idle
// ones, oldest first. Made once and never destroyed, so that a call still
// running when the process ends never finds it gone.
class SharedConnections {
 public:
  explicit SharedConnections(std::size_t max) : max_(max == 0 ? 1 : max) {}

  static std::atomic<SharedConnections*>& active() {
    static std::atomic<SharedConnections*> pool{nullptr};
    return pool;
  }

  // The right to hold one connection until give(): an idle one to poolKey
  // when there is one (moved into `into`), else room to dial. Waits while
  // every connection is in use; the error is the context's, or a limit
  // passed (DeadlineExceeded).
  MaybeError take(const Context& ctx, Clock::time_point limit, const std::string& poolKey, KeptConnection& into) {
    auto woken = std::make_shared<std::atomic<bool>>(false);
    const std::uint64_t callback = ctx.onCancel([this, woken] {
      std::lock_guard lock(mu_);
      woken->store(true);
      freed_.notify_all();
    });
    struct Unregister {
      const Context& ctx;
      std::uint64_t id;
      ~Unregister() { ctx.removeCallback(id); }
    } unregister{ctx, callback};
    std::unique_lock lock(mu_);
    for (;;) {
      if (auto err = ctx.err()) return err;
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->poolKey == poolKey) {
          into = std::move(*it);
          idle_.erase(it);
          return std::nullopt;
        }
      }
      if (open_ < max_) {
        ++open_;
        into.poolKey = poolKey;
        return std::nullopt;
      }
      if (!idle_.empty()) {
        // Room for this target: the oldest idle connection to another one
        // closes (outside the lock), and its place is this exchange's.
        KeptConnection closing = std::move(idle_.front());
        idle_.pop_front();
        into.poolKey = poolKey;
        lock.unlock();
        return std::nullopt;
      }
      if (Clock::now() >= limit) return Error("no connection came free in time", ErrorKind::DeadlineExceeded);
      freed_.wait_until(lock, limit, [&] { return woken->load() || open_ < max_ || !idle_.empty(); });
    }
  }

  // Ends what take() gave: a connection still good to send on idles for the
  // next exchange to its pool key; anything else closes and frees its place.
  void give(KeptConnection kept) {
    KeptConnection closing;
    {
      std::lock_guard lock(mu_);
      if (kept.conn && kept.conn->socket().is_open()) {
        idle_.push_back(std::move(kept));
      } else {
        --open_;
        closing = std::move(kept);
      }
    }
    freed_.notify_all();
  }

 private:
  const std::size_t max_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::size_t open_ = 0;  // taken and idle
  std::deque<KeptConnection> idle_;
};

}  // namespace

struct HttpClient::Impl {
  std::mutex exchangeMu;  // one exchange at a time on the kept connection
  Duration timeout;
  EnvLookup env;
  // Built on first use: building it takes descriptors, which may have run out.
  std::unique_ptr<asio::io_context> ioc;
  std::unique_ptr<Connection> conn;  // the kept connection, or the one in use
  std::string connKey;               // the target and proxy conn reaches
  std::string wire;                  // a prepared request's bytes as last sent, kept for its capacity

  // The eventfd a cancellation writes to while a quick exchange waits. A
  // cancellation on another thread may still be writing after the exchange
  // has ended, so each callback holds the descriptor open: it is never
  // closed (and its number never reused) under a late write.
  struct WakeFd {
    explicit WakeFd(int f) : fd(f) {}
    ~WakeFd() { ::close(fd); }
    WakeFd(const WakeFd&) = delete;
    WakeFd& operator=(const WakeFd&) = delete;
    const int fd;
  };
  std::shared_ptr<const WakeFd> wake;

  Impl(Duration t, EnvLookup e) : timeout(t), env(std::move(e)) {}

  void dropConnection() {
    if (conn) conn->close();
    conn.reset();
  }

  // With shared connections: what the pool gave for this exchange becomes
  // this client's for its length, and what is left of it goes back. A
  // connection that ends at another target (a redirect) than the one it was
  // taken for closes rather than idle under the wrong key.
  std::string takenFor;  // the connKey of the first hop
  std::string poolKey;
  void adopt(KeptConnection kept, std::string firstConnKey) {
    dropConnection();  // one of its own from before connections were shared
    takenFor = std::move(firstConnKey);
    poolKey = std::move(kept.poolKey);
    if (kept.conn) {
      ioc = std::move(kept.ioc);
      conn = std::move(kept.conn);
      connKey = std::move(kept.connKey);
    }
  }
  KeptConnection handBack() {
    if (conn && connKey != takenFor) dropConnection();
    KeptConnection out;
    out.conn = std::move(conn);
    out.ioc = std::move(ioc);
    out.connKey = connKey;
    out.poolKey = poolKey;
    return out;
  }

  // A kept connection for key when one is still good, else a new one.
  asio::awaitable<MaybeError> connectionFor(Call& call, std::string_view key, const URLParts& target,
                                            const std::optional<URLParts>& proxy, bool& reused) {
    reused = conn && connKey == key && usableWhenIdle(*conn);
    if (reused) co_return std::nullopt;
    dropConnection();
    conn = std::make_unique<Connection>(ioc->get_executor());
    connKey = key;
    if (auto err = co_await dial(*conn, call, target, proxy)) {
      dropConnection();
      co_return err;
    }
    co_return std::nullopt;
  }

  // Reads answers until the final one: 1xx answers are interim, except 101,
  // which ends the exchange as it is.
  asio::awaitable<boost::system::error_code> readFinalHeader(std::unique_ptr<ResponseReader>& reader, bool headRequest,
                                                             Call& call) {
    boost::system::error_code ec;
    for (;;) {
      if (call.ended() != Call::End::None) co_return asio::error::operation_aborted;
      reader = std::make_unique<ResponseReader>();
      if (headRequest) reader->skip(true);
      co_await conn->withStream([&](auto& s) {
        return http::async_read_header(s, conn->buffer(), *reader, asio::redirect_error(asio::use_awaitable, ec));
      });
      if (ec || reader->status < 100 || reader->status > 199 || reader->status == 101) co_return ec;
    }
  }

  // One request and its answer on the connection in use.
  asio::awaitable<std::expected<Answer, RoundTripError>> roundTrip(Call& call, std::string_view wire,
                                                                   const std::string& method, BodySink* sink) {
    auto fail = [](HttpFailure::Stage stage, Error err, boost::system::error_code ec = {}) {
      return std::unexpected(RoundTripError{HttpFailure{stage, std::move(err)}, ec});
    };
    boost::system::error_code ec;
    if (call.ended() != Call::End::None) co_return fail(HttpFailure::Stage::Send, Error("aborted"));
    co_await conn->withStream([&](auto& s) {
      return asio::async_write(s, asio::buffer(wire.data(), wire.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    });
    std::unique_ptr<ResponseReader> reader;
    if (!ec) ec = co_await readFinalHeader(reader, method == "HEAD", call);
    if (ec == http::error::body_limit) co_return fail(HttpFailure::Stage::ReadBody, bodyTooLarge());
    if (ec) co_return fail(HttpFailure::Stage::Send, Error(ec.message()), ec);

    if (sink != nullptr && sink->accepts(reader->status)) reader->sink = sink;
    if (!reader->is_done()) {
      if (call.ended() != Call::End::None) co_return fail(HttpFailure::Stage::ReadBody, Error("aborted"));
      co_await conn->withStream([&](auto& s) {
        return http::async_read(s, conn->buffer(), *reader, asio::redirect_error(asio::use_awaitable, ec));
      });
    }
    if (reader->outOfMemory) co_return fail(HttpFailure::Stage::ReadBody, Error("out of memory"));
    if (ec == http::error::body_limit) co_return fail(HttpFailure::Stage::ReadBody, bodyTooLarge());
    if (ec) co_return fail(HttpFailure::Stage::ReadBody, Error(readErrorText(ec)));
    if (reader->sinkError) co_return fail(HttpFailure::Stage::Sink, *reader->sinkError);
    co_return answerFrom(*reader);
  }

  // ------------------------------------------------------------ quick exchanges
  //
  // A wait sends the same laid-out request again and again on its kept
  // connection. That exchange is done here on the calling thread, without the
  // io_context and its coroutines: the request written with the socket's send
  // queue empty, the answer read and parsed as Beast's reads do, and between
  // reads a ppoll on the socket and on an eventfd that a cancellation writes
  // to, bounded by the call's limit. It fails, retries and ends exactly as
  // the ordinary path does; whatever it does not take on (another method, a
  // proxy, no kept connection, a large request) goes the ordinary way.

  // Waits until the socket has something to read. Ended when the limit
  // passes or the context is cancelled; a wake-up left over from an earlier
  // call is drained and ignored.
  std::expected<Call::End, Error> waitReadable(const Context& ctx, Clock::time_point limit) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(limit - Clock::now()).count();
      if (left <= 0) return Call::End::TimedOut;
      timespec ts{static_cast<time_t>(left / 1'000'000'000), static_cast<long>(left % 1'000'000'000)};
      pollfd p[2] = {{conn->socket().native_handle(), POLLIN, 0}, {wake->fd, POLLIN, 0}};
      int r = ::ppoll(p, 2, &ts, nullptr);
      if (r < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(Error(std::strerror(errno)));
      }
      if (p[1].revents != 0) {
        std::uint64_t count = 0;
        (void)!::read(wake->fd, &count, sizeof count);
        if (ctx.err()) return Call::End::Canceled;
      }
      // Readable, or closed or failed: the read says which.
      if (p[0].revents != 0) return Call::End::None;
    }
  }

  // Reads on until the parser has the header or the whole message, as
  // Beast's read loop does: the buffer's bytes first, then more from the
  // stream while the parser needs them; the end of the stream before any
  // byte of the message is end_of_stream, after some the parser decides.
  // A peer that always has more ready never lets the wait run, so the limit
  // and a cancellation are also looked at after every piece read.
  boost::system::error_code quickRead(ResponseReader& reader, bool whole, const Context& ctx, Clock::time_point limit,
                                      Call::End& ended, std::optional<Error>& waitError) {
    reader.eager(whole);
    auto done = [&] { return whole ? reader.is_done() : reader.is_header_done(); };
    beast::flat_buffer& b = conn->buffer();
    boost::system::error_code ec;
    while (!done()) {
      if (b.size() > 0) {
        b.consume(reader.put(b.data(), ec));
        if (ec != http::error::need_more) {
          if (ec) return ec;
          continue;
        }
        ec = {};
      }
      std::size_t size = beast::read_size(b, 65536);
      if (size == 0) return http::error::buffer_overflow;
      auto space = b.prepare(size);
      std::size_t n = 0;
      for (;;) {
        n = conn->withStream([&](auto& s) { return s.read_some(space, ec); });
        if (ec != asio::error::would_block) break;
        auto waited = waitReadable(ctx, limit);
        if (!waited) {
          waitError = waited.error();
          return asio::error::operation_aborted;
        }
        if (*waited != Call::End::None) {
          ended = *waited;
          return asio::error::operation_aborted;
        }
      }
      if (ec == asio::error::eof) {
        if (!reader.got_some()) return http::error::end_of_stream;
        ec = {};
        reader.put_eof(ec);
        return ec;
      }
      if (ec) return ec;
      b.commit(n);
      if (Clock::now() >= limit) {
        ended = Call::End::TimedOut;
        return asio::error::operation_aborted;
      }
      if (ctx.err()) {
        ended = Call::End::Canceled;
        return asio::error::operation_aborted;
      }
    }
    return ec;
  }

  // One GET of a laid-out request on the kept connection for key. On Ended,
  // `ended` says why; the failure's stage is in `out`.
  Quick quickExchange(const Context& ctx, Clock::time_point limit, std::string_view key, std::string_view wire,
                      BodySink* sink, std::expected<Answer, RoundTripError>& out, Call::End& ended) {
    if (wire.size() > kQuickRequestBytes || !conn || connKey != key || limit <= Clock::now()) return Quick::NotTried;
    if (!usableWhenIdle(*conn)) return Quick::NotTried;
    auto unsent = unsentBytes(*conn);
    if (!unsent || *unsent != 0) return Quick::NotTried;
    // Reads and writes that would wait say so instead (once set, the flag
    // stays with the connection).
    if (!conn->socket().non_blocking()) {
      boost::system::error_code ec;
      conn->socket().non_blocking(true, ec);
      if (ec) return Quick::NotTried;
    }
    if (!wake) {
      int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (fd < 0) return Quick::NotTried;
      wake = std::make_shared<const WakeFd>(fd);
    }
    auto fail = [&out](HttpFailure::Stage stage, Error err, boost::system::error_code ec = {}) {
      out = std::unexpected(RoundTripError{HttpFailure{stage, std::move(err)}, ec});
    };
    const std::uint64_t callback = ctx.onCancel([wake = wake] {
      std::uint64_t one = 1;
      (void)!::write(wake->fd, &one, sizeof one);
    });
    struct Unregister {
      const Context& ctx;
      std::uint64_t id;
      ~Unregister() { ctx.removeCallback(id); }
    } unregister{ctx, callback};
    if (auto err = ctx.err()) {
      ended = err->kind() == ErrorKind::Canceled ? Call::End::Canceled : Call::End::TimedOut;
      fail(HttpFailure::Stage::Send, Error("aborted"));
      return Quick::Ended;
    }

    boost::system::error_code ec;
    conn->withStream([&](auto& s) { return asio::write(s, asio::buffer(wire.data(), wire.size()), ec); });
    // A kept connection the peer has just closed, or (never on an empty send
    // queue) a write cut short: nothing counted, a new connection takes it.
    if (ec == asio::error::would_block || (ec && isStaleConnection(ec))) {
      dropConnection();
      return Quick::NotTried;
    }
    if (ec) {
      fail(HttpFailure::Stage::Send, Error(ec.message()), ec);
      return Quick::Failed;
    }

    std::optional<Error> waitError;
    auto endedOr = [&](HttpFailure::Stage stage, boost::system::error_code readError) {
      if (ended != Call::End::None) {
        fail(stage, Error("aborted"));
        return Quick::Ended;
      }
      if (waitError) {
        fail(stage, *waitError);
        return Quick::Failed;
      }
      if (stage == HttpFailure::Stage::Send) {
        if (readError == http::error::body_limit) {
          fail(HttpFailure::Stage::ReadBody, bodyTooLarge());
          return Quick::Failed;
        }
        if (isStaleConnection(readError)) {
          dropConnection();
          return Quick::NotTried;
        }
        fail(stage, Error(readError.message()), readError);
        return Quick::Failed;
      }
      if (readError == http::error::body_limit) {
        fail(stage, bodyTooLarge());
      } else {
        fail(stage, Error(readErrorText(readError)));
      }
      return Quick::Failed;
    };

    // Interim 1xx answers are read past, as the ordinary path does.
    std::unique_ptr<ResponseReader> reader;
    for (;;) {
      reader = std::make_unique<ResponseReader>();
      ec = quickRead(*reader, false, ctx, limit, ended, waitError);
      if (ec || ended != Call::End::None || waitError) return endedOr(HttpFailure::Stage::Send, ec);
      if (reader->status < 100 || reader->status > 199 || reader->status == 101) break;
    }
    if (sink != nullptr && sink->accepts(reader->status)) reader->sink = sink;
    if (!reader->is_done()) {
      ec = quickRead(*reader, true, ctx, limit, ended, waitError);
    }
    if (reader->outOfMemory) {
      fail(HttpFailure::Stage::ReadBody, Error("out of memory"));
      return Quick::Failed;
    }
    if (ec || ended != Call::End::None || waitError) return endedOr(HttpFailure::Stage::ReadBody, ec);
    if (reader->sinkError) {
      fail(HttpFailure::Stage::Sink, *reader->sinkError);
      return Quick::Failed;
    }
    out = answerFrom(*reader);
    return Quick::Answered;
  }

  // One request and response on a suitable connection; a kept connection
  // that the server closed just now is replaced once, for requests that are
  // safe to send twice. The bytes sent are laidOut when given, else built
  // from req for the connection. A hop that a quick exchange has already
  // answered is given back as it came, once.
  asio::awaitable<std::expected<Answer, HttpFailure>> exchangeOnce(Call& call, std::string_view key,
                                                                   const URLParts& target,
                                                                   const std::optional<URLParts>& proxy,
                                                                   const HttpRequest& req, const std::string* laidOut,
                                                                   BodySink* sink, std::optional<Answer>& answered) {
    if (answered) {
      Answer out = std::move(*answered);
      answered.reset();
      co_return out;
    }
    for (int attempt = 0;; ++attempt) {
      bool reused = false;
      if (attempt > 0) dropConnection();
      if (auto err = co_await connectionFor(call, key, target, proxy, reused)) {
        co_return std::unexpected(HttpFailure{HttpFailure::Stage::Send, *err});
      }
      std::string built;
      if (laidOut == nullptr) {
        auto request = buildRequest(req, req.method, target, proxy, conn->viaHttpProxy);
        built = wireBytes(request);
      }
      auto answer = co_await roundTrip(call, laidOut != nullptr ? *laidOut : built, req.method, sink);
      if (answer) {
        if (!answer->keepAlive) dropConnection();
        co_return std::move(*answer);
      }
      RoundTripError& e = answer.error();
      bool retry = reused && attempt == 0 && e.failure.stage == HttpFailure::Stage::Send && isStaleConnection(e.ec) &&
                   call.ended() == Call::End::None && (req.method == "GET" || req.method == "HEAD");
      dropConnection();
      if (!retry) co_return std::unexpected(std::move(e.failure));
    }
  }

  // One exchange, redirects followed. With a prepared request (laid out),
  // the first hop goes out as laid out unless a proxy takes it; any other hop
  // is built from the request, which is copied (its fresh value set) only
  // when a hop changes it. A first hop that a quick exchange has already
  // answered (with a redirect) comes as `answered`.
  asio::awaitable<std::expected<HttpResponse, HttpFailure>> exchange(Call& call, const HttpRequest& first,
                                                                     const PreparedRequest* prepared,
                                                                     std::string_view freshValue, BodySink* sink,
                                                                     std::optional<Answer> answered) {
    auto sendFailure = [](std::string text) {
      return std::unexpected(HttpFailure{HttpFailure::Stage::Send, Error(std::move(text))});
    };
    const HttpRequest* req = &first;
    std::optional<HttpRequest> changed;
    auto own = [&]() -> HttpRequest& {
      if (!changed) changed = prepared != nullptr ? prepared->with(freshValue) : first;
      req = &*changed;
      return *changed;
    };
    std::string firstHost;
    std::string_view originalHost = prepared != nullptr ? std::string_view(prepared->origin_) : std::string_view();
    for (int redirects = 0;; ++redirects) {
      const bool firstHopPrepared = redirects == 0 && prepared != nullptr;
      std::optional<URLParts> parsed;
      std::string hostHere;
      if (!firstHopPrepared) {
        auto target = parseURL(req->url);
        if (!target) co_return sendFailure(target.error().message());
        if (target->scheme != "http" && target->scheme != "https") {
          co_return sendFailure("unsupported protocol scheme \"" + target->scheme + "\"");
        }
        if (target->host.empty()) co_return sendFailure("no Host in request URL");
        parsed = std::move(*target);
        hostHere = parsed->scheme + "://" + hostPort(*parsed);
      }
      const URLParts& target = firstHopPrepared ? prepared->target_ : *parsed;
      const std::string& thisHost = firstHopPrepared ? prepared->origin_ : hostHere;
      if (redirects == 0 && !firstHopPrepared) {
        firstHost = thisHost;
        originalHost = firstHost;
      }
      if (thisHost != originalHost) {
        // Credentials stay with the host they were meant for.
        std::erase_if(own().headers, [](const auto& h) { return h.first == "Authorization"; });
      }
      auto proxy = proxyFor(target, env);
      if (!proxy) co_return sendFailure(proxy.error().message());
      const std::string* laidOut = nullptr;
      if (firstHopPrepared && !*proxy) {
        wire.assign(prepared->head_).append(freshValue).append(prepared->tail_);
        laidOut = &wire;
      } else if (firstHopPrepared) {
        own();  // through a proxy: built as any request
      }
      std::string proxyKey;
      if (*proxy) proxyKey = thisHost + " via " + hostPort(**proxy);
      auto answer = co_await exchangeOnce(call, *proxy ? std::string_view(proxyKey) : std::string_view(thisHost),
                                          target, *proxy, *req, laidOut, sink, answered);
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      // A redirect without a Location is an answer like any other.
      if (!isRedirect(answer->response.status) || answer->location.empty() || answer->response.toSink) {
        co_return std::move(answer->response);
      }
      if (redirects + 1 > kMaxRedirects) co_return sendFailure("stopped after 10 redirects");
      auto next = resolveReference(req->url, answer->location);
      if (!next) co_return sendFailure(next.error().message());
      HttpRequest& r = own();
      r.url = *next;
      int status = answer->response.status;
      if (status == 301 || status == 302 || status == 303) {
        if (r.method != "GET" && r.method != "HEAD") r.method = "GET";
        r.body.reset();
      }
    }
  }
};

void shareConnections(std::size_t maxConnections) {
  std::atomic<SharedConnections*>& active = SharedConnections::active();
  if (active.load(std::memory_order_acquire) != nullptr) return;
  // Never destroyed: see SharedConnections.
  static SharedConnections* const pool = new SharedConnections(maxConnections);
  active.store(pool, std::memory_order_release);
}

HttpClient::HttpClient(Duration timeout, EnvLookup env) : impl_(std::make_unique<Impl>(timeout, std::move(env))) {}
HttpClient::~HttpClient() {
  // The connection's sockets belong to the io_context: close them first.
  if (impl_) impl_->conn.reset();
}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Duration HttpClient::timeout() const {
  return impl_->timeout;
}

PreparedRequest::PreparedRequest(HttpRequest req, std::string_view fresh)
    : req_(std::move(req)), fresh_(std::string::npos) {
  for (std::size_t i = 0; i < req_.headers.size() && fresh_ == std::string::npos; ++i) {
    if (req_.headers[i].first == fresh) fresh_ = i;
  }
  if (fresh_ == std::string::npos) return;
  // What would fail is left to the send, which reports it as for any request.
  auto target = parseURL(req_.url);
  if (!target || (target->scheme != "http" && target->scheme != "https") || target->host.empty()) return;
  if (checkHeaderValues(req_.headers)) return;
  HttpRequest marked = with(kFreshMark);
  auto request = buildRequest(marked, marked.method, *target, std::nullopt, false);
  std::string bytes = wireBytes(request);
  std::size_t at = bytes.find(kFreshMark);
  if (at == std::string::npos || bytes.find(kFreshMark, at + 1) != std::string::npos) return;
  head_ = bytes.substr(0, at);
  tail_ = bytes.substr(at + kFreshMark.size());
  origin_ = target->scheme + "://" + hostPort(*target);
  target_ = std::move(*target);
  laidOut_ = true;
}

HttpRequest PreparedRequest::with(std::string_view freshValue) const {
  HttpRequest out = req_;
  if (fresh_ != std::string::npos) out.headers[fresh_].second = std::string(freshValue);
  return out;
}

std::expected<HttpResponse, HttpFailure> HttpClient::send(const Context& ctx, const HttpRequest& req, BodySink* sink) {
  return sendWith(ctx, req, nullptr, {}, sink);
}

std::expected<HttpResponse, HttpFailure> HttpClient::send(const Context& ctx, const PreparedRequest& req,
                                                          std::string_view freshValue, BodySink* sink) {
  if (!req.laidOut_) return sendWith(ctx, req.with(freshValue), nullptr, {}, sink);
  return sendWith(ctx, req.req_, &req, freshValue, sink);
}

std::expected<HttpResponse, HttpFailure> HttpClient::sendWith(const Context& ctx, const HttpRequest& req,
                                                              const PreparedRequest* prepared,
                                                              std::string_view freshValue, BodySink* sink) {
  Impl& im = *impl_;
  std::lock_guard exclusive(im.exchangeMu);
  auto sendFailure = [](Error err) { return std::unexpected(HttpFailure{HttpFailure::Stage::Send, std::move(err)}); };
  if (auto err = ctx.err()) return sendFailure(*err);
  // A prepared request's other headers were checked when it was laid out.
  auto headerError = prepared != nullptr ? checkHeaderValue(req.headers[prepared->fresh_].first, freshValue)
                                         : checkHeaderValues(req.headers);
  if (headerError) return sendFailure(*headerError);
  auto limit = saturatingAdd(Clock::now(), im.timeout);
  auto ctxDeadline = ctx.deadline();
  bool ctxFirst = ctxDeadline && *ctxDeadline <= limit;
  if (ctxFirst) limit = *ctxDeadline;
  // An exchange that the limit or a cancellation ended fails with that, at
  // the stage it had reached; its connection is gone.
  auto endedFailure = [&](HttpFailure::Stage stage, Call::End ended) {
    im.dropConnection();
    Error cause = canceledError();
    if (ended == Call::End::TimedOut) {
      cause = ctxFirst
                  ? deadlineExceededError()
                  : Error("client timeout of " + durationText(im.timeout) + " exceeded", ErrorKind::DeadlineExceeded);
    }
    return std::unexpected(HttpFailure{stage, cause});
  };

  // With shared connections, the exchange holds one of the pool's places
  // (with its idle connection, when there is one) until it ends.
  SharedConnections* const shared = SharedConnections::active().load(std::memory_order_acquire);
  struct Lease {
    SharedConnections* pool = nullptr;
    Impl* im = nullptr;
    ~Lease() {
      if (pool != nullptr) pool->give(im->handBack());
    }
  } lease;
  if (shared != nullptr) {
    // The first hop's keys, as its exchange will name its connection: the
    // target (and proxy), and for the pool the proxy's credentials too, so
    // that a tunnel opened with one set never serves a client that has
    // another. Empty when the request will fail before it dials.
    auto firstHopKeys = [&]() -> std::pair<std::string, std::string> {
      URLParts target;
      std::string origin;
      if (prepared != nullptr) {
        target = prepared->target_;
        origin = prepared->origin_;
      } else {
        auto parsed = parseURL(req.url);
        if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty()) return {};
        target = std::move(*parsed);
        origin = target.scheme + "://" + hostPort(target);
      }
      auto proxy = proxyFor(target, im.env);
      if (!proxy) return {};
      if (!*proxy) return {origin, origin};
      std::string connKey = origin + " via " + hostPort(**proxy);
      std::string poolKey = connKey;
      poolKey.append(1, '\n').append((*proxy)->user).append(1, '\n').append((*proxy)->password);
      return {std::move(connKey), std::move(poolKey)};
    };
    auto [connKey, poolKey] = firstHopKeys();
    KeptConnection kept;
    if (auto err = shared->take(ctx, limit, poolKey, kept)) {
      return endedFailure(HttpFailure::Stage::Send,
                          err->kind() == ErrorKind::Canceled ? Call::End::Canceled : Call::End::TimedOut);
    }
    im.adopt(std::move(kept), std::move(connKey));
    lease.im = &im;
    lease.pool = shared;
  }

  std::optional<Answer> answered;
  if (prepared != nullptr && req.method == "GET") {
    if (auto proxy = proxyFor(prepared->target_, im.env); proxy && !*proxy) {
      im.wire.assign(prepared->head_).append(freshValue).append(prepared->tail_);
      std::expected<Answer, RoundTripError> out = std::unexpected(RoundTripError{});
      Call::End ended = Call::End::None;
      Quick quick = Quick::NotTried;
      try {
        quick = im.quickExchange(ctx, limit, prepared->origin_, im.wire, sink, out, ended);
      } catch (...) {
        im.dropConnection();
        return sendFailure(Call::thrownError(std::current_exception()));
      }
      switch (quick) {
        case Quick::NotTried:
          break;
        case Quick::Ended:
          return endedFailure(out.error().failure.stage, ended);
        case Quick::Failed:
          im.dropConnection();
          return std::unexpected(std::move(out.error().failure));
        case Quick::Answered:
          if (!out->keepAlive) im.dropConnection();
          // A redirect is followed the ordinary way.
          if (!isRedirect(out->response.status) || out->location.empty() || out->response.toSink) {
            return std::move(out->response);
          }
          answered = std::move(*out);
          break;
      }
    }
  }

  if (!im.ioc) {
    auto ioc = newIoContext();
    if (!ioc) return sendFailure(ioc.error());
    im.ioc = std::move(*ioc);
  }
  std::expected<HttpResponse, HttpFailure> result = sendFailure(Error("request did not complete"));
  Call::End ended = Call::End::None;
  bool threw = false;
  {
    Call call(*im.ioc, ctx, limit);
    std::uint64_t closer = call.onAbort([&im] {
      if (im.conn) im.conn->close();
    });
    auto ran = call.run(im.exchange(call, req, prepared, freshValue, sink, std::move(answered)));
    call.removeAbortAction(closer);
    ended = call.ended();
    threw = !ran;
    result = ran ? std::move(*ran) : sendFailure(ran.error());
  }
  if (threw) {
    // Something threw through the io_context and left steps half done in its
    // queue: start afresh next time. Destroying the io_context destroys
    // those steps, which still refer to the connection, so the (closed)
    // connection object is left behind rather than destroyed first.
    if (im.conn) {
      im.conn->close();
      (void)im.conn.release();
    }
    im.ioc.reset();
  }

  if (!result && ended != Call::End::None) return endedFailure(result.error().stage, ended);
  return result;
}

}  // namespace halvo::net
