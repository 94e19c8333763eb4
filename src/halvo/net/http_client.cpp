#include "halvo/net/http_client.hpp"

#include <mutex>

#include <poll.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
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
  boost::system::error_code ec;
  conn.socket().non_blocking(true, ec);
  char byte;
  std::size_t n = conn.tls().read_some(asio::buffer(&byte, 1), ec);
  boost::system::error_code ignored;
  conn.socket().non_blocking(false, ignored);
  return n == 0 && ec == asio::error::would_block;
}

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

  Impl(Duration t, EnvLookup e) : timeout(t), env(std::move(e)) {}

  void dropConnection() {
    if (conn) conn->close();
    conn.reset();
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

    Answer out;
    out.keepAlive = reader->keep_alive();
    out.response.status = reader->status;
    std::string reason = reader->reason;
    if (reason.empty()) reason = std::string(http::obsolete_reason(static_cast<http::status>(reader->status)));
    out.response.statusText = std::to_string(reader->status) + (reason.empty() ? "" : " " + reason);
    out.response.body = std::move(reader->body);
    out.response.toSink = reader->sink != nullptr;
    out.location = std::move(reader->location);
    co_return out;
  }

  // One request and response on a suitable connection; a kept connection
  // that the server closed just now is replaced once, for requests that are
  // safe to send twice. The bytes sent are laidOut when given, else built
  // from req for the connection.
  asio::awaitable<std::expected<Answer, HttpFailure>> exchangeOnce(Call& call, std::string_view key,
                                                                   const URLParts& target,
                                                                   const std::optional<URLParts>& proxy,
                                                                   const HttpRequest& req, const std::string* laidOut,
                                                                   BodySink* sink) {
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
  // when a hop changes it.
  asio::awaitable<std::expected<HttpResponse, HttpFailure>> exchange(Call& call, const HttpRequest& first,
                                                                     const PreparedRequest* prepared,
                                                                     std::string_view freshValue, BodySink* sink) {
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
                                          target, *proxy, *req, laidOut, sink);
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
  if (!im.ioc) {
    auto ioc = newIoContext();
    if (!ioc) return sendFailure(ioc.error());
    im.ioc = std::move(*ioc);
  }

  auto limit = saturatingAdd(Clock::now(), im.timeout);
  auto ctxDeadline = ctx.deadline();
  bool ctxFirst = ctxDeadline && *ctxDeadline <= limit;
  if (ctxFirst) limit = *ctxDeadline;

  std::expected<HttpResponse, HttpFailure> result = sendFailure(Error("request did not complete"));
  Call::End ended = Call::End::None;
  bool threw = false;
  {
    Call call(*im.ioc, ctx, limit);
    std::uint64_t closer = call.onAbort([&im] {
      if (im.conn) im.conn->close();
    });
    auto ran = call.run(im.exchange(call, req, prepared, freshValue, sink));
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

  if (!result && ended != Call::End::None) {
    im.dropConnection();
    Error cause = canceledError();
    if (ended == Call::End::TimedOut) {
      cause = ctxFirst
                  ? deadlineExceededError()
                  : Error("client timeout of " + durationText(im.timeout) + " exceeded", ErrorKind::DeadlineExceeded);
    }
    result = std::unexpected(HttpFailure{result.error().stage, cause});
  }
  return result;
}

}  // namespace halvo::net
