#include "halvo/net/http_client.hpp"

#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "halvo/net/dial.hpp"

namespace halvo::net {

namespace http = beast::http;
using asio::ip::tcp;

namespace {

constexpr int kMaxRedirects = 10;

// Lets a cancellation from another thread reach the io_context of the
// exchange that is running, and nothing after it has ended.
struct CancelBridge {
  std::mutex mu;
  asio::io_context* ioc = nullptr;
  std::uint64_t generation = 0;
};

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

std::string readErrorText(const boost::system::error_code& ec) {
  if (ec == http::error::partial_message || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) {
    return "unexpected EOF";
  }
  return ec.message();
}

}  // namespace

struct HttpClient::Impl {
  std::mutex exchangeMu;  // one exchange at a time on the kept connection
  Duration timeout;
  EnvLookup env;
  asio::io_context ioc{1};
  tcp::resolver resolver{ioc};
  asio::steady_timer timer{ioc};
  std::unique_ptr<Connection> conn;
  std::shared_ptr<CancelBridge> bridge = std::make_shared<CancelBridge>();

  // What ended the running exchange from outside, if anything.
  bool timedOut = false;
  bool canceled = false;

  Impl(Duration t, EnvLookup e) : timeout(t), env(std::move(e)) {}

  void abort() {
    timer.cancel();
    resolver.cancel();
    if (conn) conn->close();
  }

  // A response, and where it redirects to when it is a redirect.
  struct Answer {
    HttpResponse response;
    std::string location;
  };

  // One request and response on a suitable connection.
  asio::awaitable<std::expected<Answer, HttpFailure>> exchangeOnce(const std::string& method, const URLParts& target,
                                                                   const std::optional<URLParts>& proxy,
                                                                   const HttpRequest& req) {
    std::string key = target.scheme + "://" + hostPort(target) + (proxy ? " via " + hostPort(*proxy) : "");
    bool reused = conn && conn->key == key && conn->usableWhenIdle();
    for (int attempt = 0;; ++attempt) {
      if (!reused) {
        conn = std::make_unique<Connection>(ioc.get_executor());
        conn->key = key;
        if (auto err = co_await dial(*conn, resolver, target, proxy)) {
          conn.reset();
          co_return std::unexpected(HttpFailure{HttpFailure::Stage::Send, *err});
        }
      }
      http::request<http::string_body> r;
      http::verb verb = http::string_to_verb(method);
      if (verb == http::verb::unknown) {
        r.method_string(method);
      } else {
        r.method(verb);
      }
      r.version(11);
      r.target(conn->viaHttpProxy ? target.scheme + "://" + hostPort(target) + target.target : target.target);
      bool defaultPort =
          (target.scheme == "http" && target.port == "80") || (target.scheme == "https" && target.port == "443");
      std::string hostHeader = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
      if (!defaultPort) hostHeader += ":" + target.port;
      r.set(http::field::host, hostHeader);
      for (const auto& [name, value] : req.headers) r.set(name, value);
      if (conn->viaHttpProxy && proxy->hasUserinfo) r.set(http::field::proxy_authorization, proxyAuthorization(*proxy));
      if (req.body) {
        r.body() = *req.body;
        r.prepare_payload();
      }

      boost::system::error_code ec;
      http::response_parser<http::string_body> parser;
      parser.body_limit(boost::none);
      parser.header_limit(1 << 20);
      co_await conn->withStream(
          [&](auto& s) { return http::async_write(s, r, asio::redirect_error(asio::use_awaitable, ec)); });
      if (!ec) {
        co_await conn->withStream([&](auto& s) {
          return http::async_read_header(s, conn->buffer(), parser, asio::redirect_error(asio::use_awaitable, ec));
        });
      }
      if (ec) {
        // A kept connection that the server closed just now: try once afresh,
        // for requests that are safe to send twice.
        bool retry = reused && attempt == 0 && isStaleConnection(ec) && !timedOut && !canceled &&
                     (method == "GET" || method == "HEAD");
        conn.reset();
        if (retry) {
          reused = false;
          continue;
        }
        co_return std::unexpected(HttpFailure{HttpFailure::Stage::Send, Error(ec.message())});
      }
      co_await conn->withStream([&](auto& s) {
        return http::async_read(s, conn->buffer(), parser, asio::redirect_error(asio::use_awaitable, ec));
      });
      if (ec) {
        conn.reset();
        co_return std::unexpected(HttpFailure{HttpFailure::Stage::ReadBody, Error(readErrorText(ec))});
      }
      auto& res = parser.get();
      if (!res.keep_alive()) conn.reset();
      Answer out;
      out.response.status = static_cast<int>(res.result_int());
      std::string reason(res.reason());
      if (reason.empty()) reason = std::string(http::obsolete_reason(res.result()));
      out.response.statusText = std::to_string(out.response.status) + (reason.empty() ? "" : " " + reason);
      out.response.body = std::move(res.body());
      if (auto location = res.find(http::field::location); location != res.end()) {
        out.location = std::string(location->value());
      }
      co_return out;
    }
  }

  asio::awaitable<std::expected<HttpResponse, HttpFailure>> exchange(HttpRequest req) {
    auto sendFailure = [](std::string text) {
      return std::unexpected(HttpFailure{HttpFailure::Stage::Send, Error(std::move(text))});
    };
    std::string originalHost;
    for (int redirects = 0;; ++redirects) {
      auto target = parseURL(req.url);
      if (!target) co_return sendFailure(target.error().message());
      if (target->scheme != "http" && target->scheme != "https") {
        co_return sendFailure("unsupported protocol scheme \"" + target->scheme + "\"");
      }
      if (target->host.empty()) co_return sendFailure("no Host in request URL");
      std::string thisHost = target->scheme + "://" + hostPort(*target);
      if (redirects == 0) originalHost = thisHost;
      if (thisHost != originalHost) {
        // Credentials stay with the host they were meant for.
        std::erase_if(req.headers, [](const auto& h) { return h.first == "Authorization"; });
      }
      auto proxy = proxyFor(*target, env);
      if (!proxy) co_return sendFailure(proxy.error().message());
      auto answer = co_await exchangeOnce(req.method, *target, *proxy, req);
      if (!answer) co_return std::unexpected(std::move(answer.error()));
      // A redirect without a Location is an answer like any other.
      if (!isRedirect(answer->response.status) || answer->location.empty()) co_return std::move(answer->response);
      if (redirects + 1 > kMaxRedirects) co_return sendFailure("stopped after 10 redirects");
      auto next = resolveReference(req.url, answer->location);
      if (!next) co_return sendFailure(next.error().message());
      req.url = *next;
      int status = answer->response.status;
      if (status == 301 || status == 302 || status == 303) {
        if (req.method != "GET" && req.method != "HEAD") req.method = "GET";
        req.body.reset();
      }
    }
  }
};

HttpClient::HttpClient(Duration timeout, EnvLookup env) : impl_(std::make_unique<Impl>(timeout, std::move(env))) {}
HttpClient::~HttpClient() {
  if (impl_) {
    std::lock_guard lock(impl_->bridge->mu);
    impl_->bridge->ioc = nullptr;
  }
}
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;

Duration HttpClient::timeout() const {
  return impl_->timeout;
}

std::expected<HttpResponse, HttpFailure> HttpClient::send(const Context& ctx, const HttpRequest& req) {
  Impl& im = *impl_;
  std::lock_guard exclusive(im.exchangeMu);
  if (auto err = ctx.err()) return std::unexpected(HttpFailure{HttpFailure::Stage::Send, *err});

  auto now = Clock::now();
  auto limit = now + im.timeout;
  auto ctxDeadline = ctx.deadline();
  bool ctxFirst = ctxDeadline && *ctxDeadline <= limit;
  if (ctxFirst) limit = *ctxDeadline;

  im.timedOut = false;
  im.canceled = false;
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(im.bridge->mu);
    im.bridge->ioc = &im.ioc;
    generation = ++im.bridge->generation;
  }
  auto bridge = im.bridge;
  Impl* self = &im;
  std::uint64_t cbId = ctx.onCancel([bridge, generation, self] {
    std::lock_guard lock(bridge->mu);
    if (bridge->ioc == nullptr || bridge->generation != generation) return;
    asio::post(*bridge->ioc, [bridge, generation, self] {
      if (bridge->generation != generation) return;
      self->canceled = true;
      self->abort();
    });
  });

  im.timer.expires_at(std::chrono::time_point_cast<asio::steady_timer::duration>(limit));
  im.timer.async_wait([self](boost::system::error_code ec) {
    if (ec) return;
    self->timedOut = true;
    self->abort();
  });

  std::expected<HttpResponse, HttpFailure> result =
      std::unexpected(HttpFailure{HttpFailure::Stage::Send, Error("request did not complete")});
  asio::co_spawn(im.ioc, im.exchange(req), [&](std::exception_ptr e, std::expected<HttpResponse, HttpFailure> r) {
    im.timer.cancel();
    if (e) {
      result = std::unexpected(HttpFailure{HttpFailure::Stage::Send, Error("internal error in the HTTP client")});
    } else {
      result = std::move(r);
    }
  });
  im.ioc.restart();
  im.ioc.run();

  ctx.removeCallback(cbId);
  {
    std::lock_guard lock(im.bridge->mu);
    im.bridge->ioc = nullptr;
    ++im.bridge->generation;
  }

  if (!result && (im.canceled || im.timedOut)) {
    im.conn.reset();
    Error cause = canceledError();
    if (!im.canceled) {
      cause = ctxFirst
                  ? deadlineExceededError()
                  : Error("client timeout of " + durationText(im.timeout) + " exceeded", ErrorKind::DeadlineExceeded);
    }
    result = std::unexpected(HttpFailure{result.error().stage, cause});
  }
  return result;
}

}  // namespace halvo::net
