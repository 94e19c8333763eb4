// The WebSocket half of the task channel: the opening handshake over a
// dialled connection, the read task and its two one-slot queues, writes, and
// the wait for the first of several events. Everything runs on the
// connection's own io_context, driven by the caller's thread.

#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "halvo/api_client.hpp"
#include "halvo/base/text.hpp"
#include "halvo/net/call.hpp"
#include "halvo/net/dial.hpp"
#include "halvo/net/http_client.hpp"
#include "halvo/ws_client.hpp"

namespace halvo {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

using PlainWS = websocket::stream<beast::tcp_stream>;
using SecureWS = websocket::stream<net::TlsStream>;

namespace {

// The most a read of a message's next piece prepares room for.
constexpr std::size_t kReadPiece = 64 * 1024;

// What the read task shares with the waiting side. All of it is touched on
// the io_context's thread only.
struct ReadQueues {
  std::optional<Envelope> message;  // room for one message
  std::optional<Error> failure;     // room for one read failure
  bool started = false;
  bool stopping = false;                         // the read task's context ended, or the client closes
  std::unique_ptr<asio::steady_timer> roomMade;  // wakes a read task waiting for room
};

// A data message as an envelope: null is an absent envelope, any other value
// than an object a decode failure. Only the first JSON value counts.
Result<Envelope> decodeMessage(std::string_view text) {
  auto value = json::parseFirst(text);
  if (!value) return std::unexpected(Error::wrap("decode websocket message failed: ", value.error()));
  if (value->isNull()) return Envelope{};
  if (json::Object* obj = std::get_if<json::Object>(&value->v)) return Envelope{std::move(*obj)};
  return std::unexpected(
      Error("decode websocket message failed: a JSON " + std::string(json::kindName(*value)) + " is not an envelope"));
}

std::string readFailureText(const boost::system::error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) {
    std::string text = "websocket: close " + std::to_string(reason.code);
    if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str(), reason.reason.size());
    return text;
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  return ec.message();
}

}  // namespace

struct WSClient::Impl {
  explicit Impl(std::unique_ptr<asio::io_context> c) : iocOwner(std::move(c)), ioc(*iocOwner) {}
  std::unique_ptr<asio::io_context> iocOwner;
  asio::io_context& ioc;
  std::variant<std::monostate, PlainWS, SecureWS> ws;
  std::shared_ptr<ReadQueues> queues = std::make_shared<ReadQueues>();
  Context connectCtx = Context::background();  // bounds every write
  // The bounds of the handshake under way (boundWrites), which its writes
  // keep as well.
  std::optional<Context> waitCtx;
  Clock::time_point waitUntil = Clock::time_point::max();
  // Lets the read task's context, cancelled from any thread, reach the
  // io_context while it exists.
  struct Bridge {
    std::mutex mu;
    asio::io_context* ioc = nullptr;
  };
  std::shared_ptr<Bridge> readCtxBridge = std::make_shared<Bridge>();

  ~Impl() {
    std::lock_guard lock(readCtxBridge->mu);
    readCtxBridge->ioc = nullptr;
  }

  template <class F>
  decltype(auto) withWS(F&& f) {
    if (auto* s = std::get_if<SecureWS>(&ws)) return f(*s);
    return f(std::get<PlainWS>(ws));
  }

  void closeSocket() {
    if (std::holds_alternative<std::monostate>(ws)) return;
    withWS([](auto& s) {
      boost::system::error_code ec;
      auto& socket = beast::get_lowest_layer(s).socket();
      socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
      socket.close(ec);
    });
  }

  // The read task: one read at a time, each message handed to the one-slot
  // queue; the next read starts only when the slot is free, so at most two
  // messages are read ahead of the waiting side.
  template <class WS>
  static asio::awaitable<void> readTask(WS& s, std::shared_ptr<ReadQueues> q) {
    auto offer = [&](auto put) -> asio::awaitable<bool> {
      for (;;) {
        if (q->stopping) co_return false;
        if (put()) co_return true;
        boost::system::error_code ignored;
        co_await q->roomMade->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
    };
    for (;;) {
      beast::flat_buffer buffer;
      boost::system::error_code ec;
      // A frame's header declares its length, and reading a message whole
      // prepares room for all of it before a byte has come: read it in
      // pieces instead, so that the buffer grows only with what arrived.
      do {
        co_await s.async_read_some(buffer, kReadPiece, asio::redirect_error(asio::use_awaitable, ec));
      } while (!ec && !s.is_message_done());
      if (ec) {
        Error failure(readFailureText(ec, s.reason()));
        co_await offer([&] {
          if (q->failure) return false;
          q->failure = failure;
          return true;
        });
        co_return;
      }
      auto decoded = decodeMessage(std::string_view(static_cast<const char*>(buffer.data().data()), buffer.size()));
      buffer = beast::flat_buffer();  // the message is held once, as its envelope
      if (!decoded) {
        co_await offer([&] {
          if (q->failure) return false;
          q->failure = decoded.error();
          return true;
        });
        co_return;
      }
      bool placed = co_await offer([&] {
        if (q->message) return false;
        q->message = std::move(*decoded);
        return true;
      });
      if (!placed) co_return;
    }
  }

  // Connects and upgrades; run under a Call that bounds it.
  template <class WS>
  asio::awaitable<MaybeError> upgrade(WS& s, const net::URLParts& target, const std::string& authorization) {
    s.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
      if (!authorization.empty()) req.set(beast::http::field::authorization, authorization);
    }));
    s.read_message_max(0);  // no limit on a received message
    s.text(true);
    websocket::response_type res;
    boost::system::error_code ec;
    co_await s.async_handshake(res, net::hostHeader(target), target.target,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::condition::handshake_failed) co_return Error("websocket: bad handshake");
    if (ec) co_return Error(ec.message());
    co_return std::nullopt;
  }

  asio::awaitable<MaybeError> open(net::Call& call, const net::URLParts& target,
                                   const std::optional<net::URLParts>& proxy, const std::string& authorization) {
    net::Connection conn(ioc.get_executor());
    if (auto err = co_await net::dial(conn, call, target, proxy)) co_return err;
    if (call.ended() != net::Call::End::None) co_return Error("aborted");
    if (conn.isTLS()) {
      ws.emplace<SecureWS>(conn.releaseTLS());
    } else {
      ws.emplace<PlainWS>(conn.releaseTCP());
    }
    std::uint64_t closer = call.onAbort([this] { closeSocket(); });
    MaybeError err = co_await withWS([&](auto& s) { return upgrade(s, target, authorization); });
    call.removeAbortAction(closer);
    co_return err;
  }

  // Runs the io_context until done() or until nothing is left to run.
  template <class Pred>
  void runUntil(Pred done) {
    while (!done()) {
      ioc.restart();
      if (ioc.run_one() == 0) return;
    }
  }
};

WSClient::WSClient(std::string_view baseURL, std::string_view token, net::EnvLookup env)
    : baseURL_(trimSpace(baseURL)), token_(stripBearerToken(token)), env_(std::move(env)) {}
WSClient::~WSClient() {
  Close();
}
WSClient::WSClient(WSClient&&) noexcept = default;
WSClient& WSClient::operator=(WSClient&&) noexcept = default;

bool WSClient::connected() const {
  return impl_ != nullptr;
}

MaybeError WSClient::Connect(const Context& ctx) {
  auto fail = [](const Error& cause) { return Error::wrap("connect websocket failed: ", cause); };
  if (baseURL_.empty()) return Error("ws base url is empty");
  auto url = taskChannelURL(baseURL_, token_);
  if (!url) return url.error();
  auto target = net::parseURL(*url);
  if (!target || (target->scheme != "ws" && target->scheme != "wss") || target->host.empty()) {
    return fail(Error("malformed ws or wss URL"));
  }
  std::string authorization = trimView(token_).empty() ? "" : ensureBearerToken(token_);
  if (auto err = net::checkHeaderValues({{"Authorization", authorization}})) return fail(*err);
  auto proxy = net::proxyFor(*target, env_);
  if (!proxy) return fail(proxy.error());

  Close();
  auto ioc = net::newIoContext();
  if (!ioc) return fail(ioc.error());
  auto impl = std::make_unique<Impl>(std::move(*ioc));
  auto limit = saturatingAdd(Clock::now(), kWSHandshakeTimeout);
  auto ctxDeadline = ctx.deadline();
  bool ctxFirst = ctxDeadline && *ctxDeadline <= limit;
  if (ctxFirst) limit = *ctxDeadline;
  MaybeError err;
  net::Call::End ended = net::Call::End::None;
  {
    net::Call call(impl->ioc, ctx, limit);
    auto ran = call.run(impl->open(call, *target, *proxy, authorization));
    ended = call.ended();
    err = ran ? *ran : MaybeError(ran.error());
  }
  if (ended == net::Call::End::Canceled) err = canceledError();
  if (ended == net::Call::End::TimedOut) {
    err = ctxFirst ? deadlineExceededError()
                   : Error("opening handshake took longer than 45s", ErrorKind::DeadlineExceeded);
  }
  if (err) {
    impl->closeSocket();
    impl->runUntil([] { return false; });
    return fail(*err);
  }
  impl->connectCtx = ctx;
  impl_ = std::move(impl);
  return std::nullopt;
}

MaybeError WSClient::Close() {
  if (!impl_) return std::nullopt;
  std::unique_ptr<Impl> impl = std::move(impl_);
  impl->queues->stopping = true;
  if (impl->queues->roomMade) impl->queues->roomMade->cancel();
  impl->closeSocket();
  // Let the read task see its read fail and end, so nothing is left behind.
  impl->runUntil([] { return false; });
  return std::nullopt;
}

MaybeError WSClient::writeText(const std::string& text) {
  if (!impl_) return Error("websocket is not connected");
  Impl& im = *impl_;
  // Bounded by the context given to Connect and by the handshake's wait,
  // each with its cancellation and its deadline.
  Clock::time_point limit = im.waitUntil;
  bool ctxFirst = false;
  for (const Context* ctx : {&im.connectCtx, im.waitCtx ? &*im.waitCtx : nullptr}) {
    if (ctx == nullptr) continue;
    if (auto err = ctx->err()) return err;
    if (auto deadline = ctx->deadline(); deadline && *deadline <= limit) {
      limit = *deadline;
      ctxFirst = true;
    }
  }
  bool done = false;
  boost::system::error_code ec;
  net::Call call(im.ioc, im.connectCtx, limit);
  std::optional<net::Call> waitCall;
  if (im.waitCtx) waitCall.emplace(im.ioc, *im.waitCtx, limit);
  std::uint64_t closer = call.onAbort([&im] { im.closeSocket(); });
  std::uint64_t waitCloser = waitCall ? waitCall->onAbort([&im] { im.closeSocket(); }) : 0;
  auto removeClosers = [&] {
    call.removeAbortAction(closer);
    if (waitCall) waitCall->removeAbortAction(waitCloser);
  };
  im.withWS([&](auto& s) {
    s.async_write(asio::buffer(text), [&](boost::system::error_code e, std::size_t) {
      done = true;
      ec = e;
    });
  });
  try {
    im.runUntil([&] { return done; });
  } catch (...) {
    removeClosers();
    im.closeSocket();
    return net::Call::thrownError(std::current_exception());
  }
  removeClosers();
  net::Call::End ended = call.ended();
  if (ended == net::Call::End::None && waitCall) ended = waitCall->ended();
  if (ended == net::Call::End::Canceled) return canceledError();
  if (ended == net::Call::End::TimedOut) {
    return ctxFirst ? deadlineExceededError() : Error("websocket write did not complete within the wait");
  }
  if (!done) return Error("write did not complete");
  if (ec) return Error(ec.message());
  return std::nullopt;
}

void WSClient::boundWrites(const Context& ctx, Clock::time_point until) {
  if (!impl_) return;
  impl_->waitCtx = ctx;
  impl_->waitUntil = until;
}

void WSClient::unboundWrites() {
  if (!impl_) return;
  impl_->waitCtx.reset();
  impl_->waitUntil = Clock::time_point::max();
}

void WSClient::readLoop(const Context& readCtx) {
  if (!impl_) return;
  Impl& im = *impl_;
  auto q = im.queues;
  if (q->started) return;
  q->started = true;
  q->roomMade = std::make_unique<asio::steady_timer>(im.ioc, asio::steady_timer::time_point::max());
  // The read task gives up when its context ends, the next time it would
  // wait for room.
  auto bridge = im.readCtxBridge;
  {
    std::lock_guard lock(bridge->mu);
    bridge->ioc = &im.ioc;
  }
  readCtx.onCancel([q, bridge] {
    std::lock_guard lock(bridge->mu);
    if (bridge->ioc == nullptr) return;
    asio::post(*bridge->ioc, [q] {
      q->stopping = true;
      if (q->roomMade) q->roomMade->cancel();
    });
  });
  im.withWS([&](auto& s) { asio::co_spawn(im.ioc, Impl::readTask(s, q), asio::detached); });
}

WSClient::Event WSClient::next(const Context& ctx, std::optional<Clock::time_point> until) {
  if (!impl_) return Event{Event::Kind::ReadFailure, Error("websocket is not connected"), std::nullopt};
  Impl& im = *impl_;
  auto q = im.queues;
  auto ctxDeadline = ctx.deadline();
  Clock::time_point limit = until.value_or(Clock::time_point::max());
  bool ctxFirst = ctxDeadline && *ctxDeadline <= limit;
  if (ctxFirst) limit = *ctxDeadline;
  net::Call call(im.ioc, ctx, limit);
  auto ready = [&] { return call.ended() != net::Call::End::None || q->failure || q->message; };
  try {
    im.runUntil(ready);
  } catch (...) {
    return Event{Event::Kind::ReadFailure, net::Call::thrownError(std::current_exception()), std::nullopt};
  }
  switch (call.ended()) {
    case net::Call::End::Canceled:
      return Event{Event::Kind::ContextDone, canceledError(), std::nullopt};
    case net::Call::End::TimedOut:
      if (ctxFirst) return Event{Event::Kind::ContextDone, deadlineExceededError(), std::nullopt};
      return Event{Event::Kind::Timer, Error(), std::nullopt};
    case net::Call::End::None:
      break;
  }
  if (q->failure) {
    Error failure = std::move(*q->failure);
    q->failure.reset();
    return Event{Event::Kind::ReadFailure, std::move(failure), std::nullopt};
  }
  if (q->message) {
    Envelope envelope = std::move(*q->message);
    q->message.reset();
    if (q->roomMade) q->roomMade->cancel();
    return Event{Event::Kind::Message, Error(), std::move(envelope)};
  }
  return Event{Event::Kind::ReadFailure, Error("the read task ended"), std::nullopt};
}

}  // namespace halvo
