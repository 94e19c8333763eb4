// The WebSocket half of the task channel: the opening handshake over a
// dialled connection, the read task and its two one-slot queues, writes, and
// the wait for the first of several events. Everything runs on the
// connection's own io_context, driven by the caller's thread.

#include "halvo/net/ws_stream.hpp"

#include <mutex>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "halvo/net/call.hpp"
#include "halvo/net/dial.hpp"

namespace halvo::net {

namespace websocket = beast::websocket;

namespace {

// The most a read of a message's next piece prepares room for.
constexpr std::size_t kReadPiece = 64 * 1024;

// The stream under the WebSocket, as it is but for the end of the
// connection. When a close frame arrives, or a frame the client refuses, the
// WebSocket answers with its own close frame and would then wait for the
// peer to end the connection (and, over TLS, for its close_notify) before
// the read reports anything: a peer that never does so would hold every
// read failure back. The connection ends without that wait instead; the
// client closes it right after the step that was reading.
template <class Inner>
class Teardownless {
 public:
  using executor_type = typename Inner::executor_type;
  using next_layer_type = Inner;

  explicit Teardownless(Inner&& inner) : inner_(std::move(inner)) {}

  executor_type get_executor() noexcept { return inner_.get_executor(); }
  Inner& next_layer() noexcept { return inner_; }
  const Inner& next_layer() const noexcept { return inner_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return inner_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return inner_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  Inner inner_;
};

template <class Inner, class Handler>
void async_teardown(beast::role_type, Teardownless<Inner>& s, Handler&& handler) {
  asio::post(s.get_executor(), beast::bind_front_handler(std::forward<Handler>(handler), boost::system::error_code{}));
}

template <class Inner>
void teardown(beast::role_type, Teardownless<Inner>&, boost::system::error_code& ec) {
  ec = {};
}

using PlainWS = websocket::stream<Teardownless<beast::tcp_stream>>;
using SecureWS = websocket::stream<Teardownless<TlsStream>>;

using Envelope = std::optional<json::Object>;

// What the read task shares with the waiting side. All of it is touched on
// the io_context's thread only.
struct ReadQueues {
  std::optional<Envelope> message;  // room for one message
  std::optional<Error> failure;     // room for one read failure
  bool started = false;
  bool wanted = false;                       // the waiting side waits for a message
  bool stopping = false;                     // the read task's context ended, or the client closes
  std::unique_ptr<asio::steady_timer> wake;  // wakes a read task waiting to be wanted
  void stop() {
    stopping = true;
    if (wake) wake->cancel();
  }
};

std::string readFailureText(const boost::system::error_code& ec, const websocket::close_reason& reason) {
  if (ec == websocket::error::closed) {
    std::string text = "websocket: close " + std::to_string(reason.code);
    if (!reason.reason.empty()) text += " " + std::string(reason.reason.c_str(), reason.reason.size());
    return text;
  }
  if (ec == websocket::error::message_too_big) {
    return std::string("websocket: message larger than the ") + kMaxMessageText + " limit";
  }
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated) return "unexpected EOF";
  return ec.message();
}

Error decodeFailure(const Error& cause) {
  return Error::wrap("decode websocket message failed: ", cause);
}

// The decoded value of a whole message as an envelope: null is an absent
// envelope, any other value than an object a decode failure.
Result<Envelope> toEnvelope(json::Value value) {
  if (value.isNull()) return Envelope{};
  if (json::Object* obj = std::get_if<json::Object>(&value.v)) return Envelope{std::move(*obj)};
  return std::unexpected(
      Error("decode websocket message failed: a JSON " + std::string(json::kindName(value)) + " is not an envelope"));
}

}  // namespace

struct WSStream::Impl {
  explicit Impl(std::unique_ptr<asio::io_context> c) : iocOwner(std::move(c)), ioc(*iocOwner) {}
  std::unique_ptr<asio::io_context> iocOwner;
  asio::io_context& ioc;
  std::variant<std::monostate, PlainWS, SecureWS> ws;
  std::shared_ptr<ReadQueues> queues = std::make_shared<ReadQueues>();
  Context connectCtx = Context::background();  // bounds every write
  // The bounds of the handshake under way, which its writes keep as well.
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

  // One message, decoded piece by piece as it arrives: the message is never
  // held as text, only as the value it becomes, and a long message gives the
  // io_context back between pieces, so the waiting side sees its context end
  // and its limit pass mid-message.
  template <class WS>
  static asio::awaitable<Result<Envelope>> readMessage(WS& s) {
    json::ValueBuilder builder(json::ValueBuilder::Sharing::Large);
    json::StreamReader reader(builder, json::StreamReader::Rest::Ignore);
    beast::flat_buffer buffer;
    boost::system::error_code ec;
    do {
      co_await s.async_read_some(buffer, kReadPiece, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return std::unexpected(Error(readFailureText(ec, s.reason())));
      auto piece = buffer.data();
      MaybeError err = reader.write(std::string_view(static_cast<const char*>(piece.data()), piece.size()));
      buffer.consume(buffer.size());
      if (err) co_return std::unexpected(decodeFailure(*err));
    } while (!s.is_message_done());
    if (MaybeError err = reader.finish()) co_return std::unexpected(decodeFailure(*err));
    co_return toEnvelope(builder.take());
  }

  // The read task: one message at a time, read only while the waiting side
  // wants one, and handed to the one-slot queue.
  template <class WS>
  static asio::awaitable<void> readTask(WS& s, std::shared_ptr<ReadQueues> q) {
    for (;;) {
      while (!q->wanted && !q->stopping) {
        boost::system::error_code ignored;
        co_await q->wake->async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      if (q->stopping) co_return;
      Result<Envelope> message = co_await readMessage(s);
      q->wanted = false;
      if (q->stopping) co_return;
      if (!message) {
        q->failure = std::move(message.error());
        co_return;
      }
      q->message = std::move(*message);
    }
  }

  // Connects and upgrades; run under a Call that bounds it.
  template <class WS>
  asio::awaitable<MaybeError> upgrade(WS& s, const URLParts& target, const std::string& authorization) {
    s.set_option(websocket::stream_base::decorator([authorization](websocket::request_type& req) {
      if (!authorization.empty()) req.set(beast::http::field::authorization, authorization);
    }));
    s.read_message_max(kMaxMessageBytes);
    s.text(true);
    websocket::response_type res;
    boost::system::error_code ec;
    co_await s.async_handshake(res, hostHeader(target), target.target, asio::redirect_error(asio::use_awaitable, ec));
    if (ec == websocket::condition::handshake_failed) co_return Error("websocket: bad handshake");
    if (ec) co_return Error(ec.message());
    // The request offered no subprotocol and no extension: an answer that
    // picks one speaks something this client does not.
    if (res.count(beast::http::field::sec_websocket_protocol) > 0 ||
        res.count(beast::http::field::sec_websocket_extensions) > 0) {
      co_return Error("websocket: bad handshake");
    }
    co_return std::nullopt;
  }

  asio::awaitable<MaybeError> open(Call& call, const URLParts& target, const std::optional<URLParts>& proxy,
                                   const std::string& authorization) {
    Connection conn(ioc.get_executor());
    if (auto err = co_await dial(conn, call, target, proxy)) co_return err;
    if (call.ended() != Call::End::None) co_return Error("aborted");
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

WSStream::WSStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WSStream::~WSStream() {
  close();
}

Result<std::unique_ptr<WSStream>> WSStream::open(const Context& ctx, const URLParts& target,
                                                 const std::optional<URLParts>& proxy, const std::string& authorization,
                                                 Clock::time_point limit, bool limitIsCtx,
                                                 const std::string& limitText) {
  auto ioc = newIoContext();
  if (!ioc) return std::unexpected(ioc.error());
  auto impl = std::make_unique<Impl>(std::move(*ioc));
  MaybeError err;
  Call::End ended = Call::End::None;
  {
    Call call(impl->ioc, ctx, limit);
    auto ran = call.run(impl->open(call, target, proxy, authorization));
    ended = call.ended();
    err = ran ? *ran : MaybeError(ran.error());
  }
  if (ended == Call::End::Canceled) err = canceledError();
  if (ended == Call::End::TimedOut) {
    err = limitIsCtx ? deadlineExceededError() : Error(limitText, ErrorKind::DeadlineExceeded);
  }
  if (err) {
    impl->closeSocket();
    impl->runUntil([] { return false; });
    return std::unexpected(*err);
  }
  impl->connectCtx = ctx;
  return std::unique_ptr<WSStream>(new WSStream(std::move(impl)));
}

void WSStream::close() {
  if (!impl_) return;
  std::unique_ptr<Impl> impl = std::move(impl_);
  impl->queues->stop();
  impl->closeSocket();
  // Let the read task and any write left pending see the socket closed and
  // end, so nothing is left behind.
  impl->runUntil([] { return false; });
}

MaybeError WSStream::writeText(std::string text) {
  Impl& im = *impl_;
  // Bounded by the context given to open and by the handshake's wait, each
  // with its cancellation and its deadline.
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
  // The write's state and its bytes belong to the write itself: should the
  // wait below end by an exception, the write completes later, when the
  // stream closes, into state that still exists.
  struct Pending {
    std::string text;
    bool done = false;
    boost::system::error_code ec;
  };
  auto pending = std::make_shared<Pending>();
  pending->text = std::move(text);
  Call call(im.ioc, im.connectCtx, limit);
  std::optional<Call> waitCall;
  if (im.waitCtx) waitCall.emplace(im.ioc, *im.waitCtx, limit);
  std::uint64_t closer = call.onAbort([&im] { im.closeSocket(); });
  std::uint64_t waitCloser = waitCall ? waitCall->onAbort([&im] { im.closeSocket(); }) : 0;
  auto removeClosers = [&] {
    call.removeAbortAction(closer);
    if (waitCall) waitCall->removeAbortAction(waitCloser);
  };
  im.withWS([&](auto& s) {
    s.async_write(asio::buffer(pending->text), [pending](boost::system::error_code e, std::size_t) {
      pending->done = true;
      pending->ec = e;
    });
  });
  try {
    im.runUntil([&] { return pending->done; });
  } catch (...) {
    removeClosers();
    im.closeSocket();
    return Call::thrownError(std::current_exception());
  }
  removeClosers();
  Call::End ended = call.ended();
  if (ended == Call::End::None && waitCall) ended = waitCall->ended();
  if (ended == Call::End::Canceled) return canceledError();
  if (ended == Call::End::TimedOut) {
    return ctxFirst ? deadlineExceededError()
                    : Error("websocket write did not complete within the wait", ErrorKind::DeadlineExceeded);
  }
  if (!pending->done) return Error("write did not complete");
  if (pending->ec) return Error(pending->ec.message());
  return std::nullopt;
}

void WSStream::bound(const Context& ctx, Clock::time_point until) {
  impl_->waitCtx = ctx;
  impl_->waitUntil = until;
}

void WSStream::unbound() {
  impl_->waitCtx.reset();
  impl_->waitUntil = Clock::time_point::max();
}

void WSStream::startReading(const Context& readCtx) {
  Impl& im = *impl_;
  auto q = im.queues;
  if (q->started) return;
  q->started = true;
  q->wake = std::make_unique<asio::steady_timer>(im.ioc, asio::steady_timer::time_point::max());
  // The read task gives up when its context ends.
  auto bridge = im.readCtxBridge;
  {
    std::lock_guard lock(bridge->mu);
    bridge->ioc = &im.ioc;
  }
  readCtx.onCancel([q, bridge] {
    std::lock_guard lock(bridge->mu);
    if (bridge->ioc == nullptr) return;
    asio::post(*bridge->ioc, [q] { q->stop(); });
  });
  // What the task throws (an allocation that failed mid-message) is its
  // read failure, not lost with a detached completion.
  im.withWS([&](auto& s) {
    asio::co_spawn(im.ioc, Impl::readTask(s, q), [q](std::exception_ptr e) {
      q->wanted = false;
      if (e && !q->stopping && !q->failure) q->failure = Call::thrownError(e);
    });
  });
}

WSStream::Event WSStream::next(const Context& ctx, std::optional<Clock::time_point> until) {
  Impl& im = *impl_;
  auto q = im.queues;
  if (!q->message && !q->failure && !q->wanted && !q->stopping) {
    q->wanted = true;
    if (q->wake) q->wake->cancel();
  }
  auto ctxDeadline = ctx.deadline();
  Clock::time_point limit = until.value_or(Clock::time_point::max());
  bool ctxFirst = ctxDeadline && *ctxDeadline <= limit;
  if (ctxFirst) limit = *ctxDeadline;
  Call call(im.ioc, ctx, limit);
  auto ready = [&] { return call.ended() != Call::End::None || q->failure || q->message; };
  try {
    im.runUntil(ready);
  } catch (...) {
    return Event{Event::Kind::ReadFailure, Call::thrownError(std::current_exception()), std::nullopt};
  }
  switch (call.ended()) {
    case Call::End::Canceled:
      return Event{Event::Kind::ContextDone, canceledError(), std::nullopt};
    case Call::End::TimedOut:
      if (ctxFirst) return Event{Event::Kind::ContextDone, deadlineExceededError(), std::nullopt};
      return Event{Event::Kind::Timer, Error(), std::nullopt};
    case Call::End::None:
      break;
  }
  if (q->message) {
    Envelope envelope = std::move(*q->message);
    q->message.reset();
    return Event{Event::Kind::Message, Error(), std::move(envelope)};
  }
  if (q->failure) {
    Error failure = std::move(*q->failure);
    q->failure.reset();
    return Event{Event::Kind::ReadFailure, std::move(failure), std::nullopt};
  }
  return Event{Event::Kind::ReadFailure, Error("the read task ended"), std::nullopt};
}

}  // namespace halvo::net
