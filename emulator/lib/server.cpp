// The listener and the HTTP side of every connection. A request that asks for
// the task channel is handed to ws_session.cpp once the service accepts it.

#include "server.hpp"

#include "net.hpp"
#include "service.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/json/serialize.hpp>

#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

#include <pthread.h>

namespace halvo::emulator {
namespace json = boost::json;
using namespace net;
using tcp = asio::ip::tcp;

namespace {

// Equals 67108864 bytes. A longer body makes the parser fail with body_limit, which onReadError
// answers with 413; a header block over the next limit, 65536 bytes, gets 400.
constexpr std::uint64_t kBodyLimit = 64ull << 20;
constexpr std::uint32_t kHeaderLimit = 64u << 10;
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

template <class Stream>
constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// Puts the service's timers on the loop that also runs the sessions, so a timer callback and a
// request handler never run at the same time and the service needs no locks.
class AsioScheduler : public Scheduler {
 public:
  explicit AsioScheduler(asio::io_context& ioc) : ioc_(ioc) {}
  void after(std::int64_t ms, std::function<void()> fn) override {
    // The handler holds a copy of the pointer, which keeps the timer alive until it fires.
    // Destroying the timer at the end of this method would cancel the wait, and fn would not run.
    auto timer = std::make_shared<asio::steady_timer>(ioc_, std::chrono::milliseconds(ms));
    timer->async_wait([timer, fn = std::move(fn)](boost::system::error_code ec) {
      if (!ec) fn();
    });
  }

 private:
  asio::io_context& ioc_;
};

std::string statusLine(int status) {
  std::string_view reason = http::obsolete_reason(static_cast<http::status>(status));
  // Beast returns this text for a code it has no name for, so a scripted 299 goes out as "HTTP/1.1
  // 299 Status".
  if (reason == "<unknown-status>") reason = "Status";
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

bool hasHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (beast::iequals(k, name)) return true;
  return false;
}

// The answer's bytes exactly as they go out; a truncated answer declares the
// whole body's length but carries only its first bytes.
std::string composeResponse(const HttpReply& r, std::size_t& body_sent) {
  std::string out = statusLine(r.status);
  // A Content-Type among the reply's own headers, in any letter case, takes the place of the
  // default one.
  if (!hasHeader(r.headers, "Content-Type")) out += "Content-Type: application/json\r\n";
  out += "Server: halvo-cua-emulator\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  out += r.close || r.truncate ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  body_sent = r.body.size();
  // With a body of 10 bytes and truncate 4, the header says 10 and 4 bytes follow. A truncate
  // beyond the body's size sends the whole body, but the connection still closes.
  if (r.truncate) body_sent = std::min<std::size_t>(body_sent, static_cast<std::size_t>(*r.truncate));
  out.append(r.body, 0, body_sent);
  return out;
}

// Copies rather than moves, because an accepted upgrade still needs the original request
// afterwards. Repeated headers stay separate entries in the order received.
HttpRequest toServiceRequest(const Request& req) {
  HttpRequest out;
  out.method = std::string(req.method_string());
  out.target = std::string(req.target());
  for (const auto& f : req) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  out.body = req.body();
  return out;
}

json::object requestLogFields(const HttpRequest& r, unsigned version) {
  json::array headers;
  for (const auto& [k, v] : r.headers) {
    json::object tmp;
    putText(tmp, "v", v);
    // The value is taken from "v" if putText stored it there, otherwise from "v_base64", so each
    // header is logged as a name and value pair.
    json::array pair{json::value(k), tmp.contains("v") ? tmp["v"] : tmp["v_base64"]};
    headers.push_back(std::move(pair));
  }
  json::object fields{{"method", r.method},
                      {"target", r.target},
                      {"version", std::to_string(version / 10) + "." + std::to_string(version % 10)},
                      {"headers", std::move(headers)}};
  putText(fields, "body", r.body);
  return fields;
}

// One connection's loop: read the header, read the body, answer, then read again. Each pending
// handler holds a shared pointer to the session, so it lives as long as an operation is
// outstanding and is freed once none is. Only one step is started at a time, which lets the steps
// share buffer_, parser_, reply_ and out_ without locks.
template <class Stream>
class HttpSession : public std::enable_shared_from_this<HttpSession<Stream>> {
 public:
  // delay_ takes its executor from the member stream_, since the parameter has been moved from by
  // then. That needs stream_ to stay declared before delay_.
  HttpSession(Shared& shared, std::uint64_t conn, Stream stream, std::optional<std::int64_t> idle_close_ms)
      : shared_(shared),
        conn_(conn),
        stream_(std::move(stream)),
        delay_(stream_.get_executor()),
        idle_close_ms_(idle_close_ms) {}

  // Must be called on an object already owned by a shared_ptr, because shared_from_this throws
  // otherwise; that is why this is not done in the constructor.
  void start() {
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(kHandshakeTimeout);
      stream_.async_handshake(
          asio::ssl::stream_base::server,
          [self = this->shared_from_this()](boost::system::error_code ec) { self->onHandshake(ec); });
    } else {
      readRequest();
    }
  }

 private:
  void onHandshake(boost::system::error_code ec) {
    json::object fields{{"ok", !ec}};
    if (ec) fields["error"] = errorText(ec);
    shared_.log.write("tls_handshake", conn_, fields);
    if (ec) return closeNow("tls_handshake_failed");
    readRequest();
  }

  // The deadline covers the wait for a request's header and starts anew for each request. Without
  // an idle limit, expires_never also lifts the 10 second deadline left over from the handshake.
  void armIdleTimer() {
    auto& tcp = beast::get_lowest_layer(stream_);
    if (idle_close_ms_) {
      tcp.expires_after(std::chrono::milliseconds(*idle_close_ms_));
    } else {
      tcp.expires_never();
    }
  }

  void readRequest() {
    // A parser serves one message, so each request gets a new one, with its limits set before any
    // reading. buffer_ is kept, as it may already hold the start of the next request.
    parser_.emplace();
    parser_->body_limit(kBodyLimit);
    parser_->header_limit(kHeaderLimit);
    armIdleTimer();
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(boost::system::error_code ec) {
    if (ec) return onReadError(ec);
    // From here a slow body or a scripted delay must not count as idle time, so the deadline is
    // lifted until the next readRequest.
    beast::get_lowest_layer(stream_).expires_never();
    // Clients that wait for "100 Continue" before sending a body get it at once.
    const auto& req = parser_->get();
    // is_done is already true for a request without a body, and then no interim answer is sent.
    // The text is kept in a member because it must outlive the asynchronous write.
    if (!parser_->is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
      continue_ = std::make_shared<std::string>("HTTP/1.1 100 Continue\r\n\r\n");
      asio::async_write(stream_, asio::buffer(*continue_),
                        [self = this->shared_from_this()](boost::system::error_code wec, std::size_t) {
                          if (wec) return self->closeNow("write_error");
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(
        stream_, buffer_, *parser_,
        [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) { self->onRequest(ec); });
  }

  void onReadError(boost::system::error_code ec) {
    // This test must come before the category check below: end_of_stream is itself an HTTP error,
    // and a client that closes between two requests would otherwise be sent a 400.
    if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
        ec == asio::error::connection_reset)
      return closeNow("peer");
    if (ec == beast::error::timeout) return closeNow("idle");
    // bad_target only serves to get at the HTTP error category; any parse error lands here. The
    // connection closes after the answer, since after a broken message the start of the next one
    // is unknown.
    if (ec.category() == http::make_error_code(http::error::bad_target).category()) {
      shared_.log.write("http_bad_request", conn_, {{"error", errorText(ec)}});
      HttpReply r;
      r.status = ec == http::error::body_limit ? 413 : 400;
      r.body = json::serialize(json::object{{"message", "bad request: " + errorText(ec)}, {"data", nullptr}});
      r.close = true;
      return sendReply(std::move(r));
    }
    closeNow("error: " + errorText(ec));
  }

  void onRequest(boost::system::error_code ec) {
    if (ec) return onReadError(ec);
    Request req = parser_->release();
    HttpRequest sreq = toServiceRequest(req);
    shared_.log.write("http_request", conn_, requestLogFields(sreq, req.version()));
    // An upgrade request for any other path is treated as a plain request and goes to handleHttp.
    // For the task channel, an empty result from checkUpgrade means accepted.
    if (beast::websocket::is_upgrade(req) && Service::isTaskChannelPath(sreq.target)) {
      if (auto refusal = shared_.service.checkUpgrade(conn_, sreq)) {
        refusal->close = true;
        return sendReply(std::move(*refusal));
      }
      // Makes any later closeNow on this session do nothing, since the stream is moved away on the
      // next line. The buffer goes along because it may hold bytes the client sent right after its
      // upgrade request.
      closed_ = true;  // the connection lives on as a task channel
      return startWebSocket(shared_, conn_, std::move(stream_), std::move(buffer_), std::move(req));
    }
    HttpReply reply = shared_.service.handleHttp(conn_, sreq);
    // keep_alive is false for a "Connection: close" request and for HTTP/1.0 without keep-alive;
    // the client's wish then overrides the reply's setting.
    if (!req.keep_alive()) reply.close = true;
    sendReply(std::move(reply));
  }

  // The reply is kept in a member so that it survives the delay. Nothing is read while waiting, so
  // the answers on a connection keep the order of its requests.
  void sendReply(HttpReply reply) {
    reply_ = std::move(reply);
    if (reply_.delay_ms <= 0) return writeReply();
    delay_.expires_after(std::chrono::milliseconds(reply_.delay_ms));
    delay_.async_wait([self = this->shared_from_this()](boost::system::error_code ec) {
      if (!ec) self->writeReply();
    });
  }

  void writeReply() {
    std::size_t body_sent = 0;
    out_ = composeResponse(reply_, body_sent);
    json::object fields{{"status", reply_.status},
                        {"endpoint", reply_.endpoint},
                        {"content_length", reply_.body.size()},
                        {"body_bytes_sent", body_sent},
                        {"truncated", reply_.truncate.has_value()},
                        {"close", reply_.close || reply_.truncate.has_value()}};
    // Logged before the write starts, so body_bytes_sent is the number of bytes handed to the
    // write, not a confirmed delivery.
    shared_.log.write("http_response", conn_, fields);
    asio::async_write(
        stream_, asio::buffer(out_),
        [self = this->shared_from_this()](boost::system::error_code ec, std::size_t) { self->onWritten(ec); });
  }

  void onWritten(boost::system::error_code ec) {
    if (ec) return closeNow("write_error");
    // Checked before close: a truncated reply drops the connection at once, without the TLS
    // close_notify, even if close is set too. The client then sees the body break off.
    if (reply_.truncate) return closeNow("truncated");
    if (reply_.close) return closeGracefully();
    readRequest();
  }

  // TLS gets its close_notify first, with a short limit; then the socket goes.
  void closeGracefully() {
    if constexpr (kIsTls<Stream>) {
      beast::get_lowest_layer(stream_).expires_after(std::chrono::seconds(1));
      stream_.async_shutdown(
          [self = this->shared_from_this()](boost::system::error_code) { self->closeNow("close_after_reply"); });
    } else {
      closeNow("close_after_reply");
    }
  }

  void closeNow(std::string reason) {
    // Several paths can end a session; the flag keeps it to one tcp_close line and one socket
    // close.
    if (closed_) return;
    closed_ = true;
    // Logged before the close, so a client that sees the close finds the line.
    shared_.log.write("tcp_close", conn_, {{"reason", reason}});
    // The peer may already be gone, in which case shutdown reports an error that changes nothing
    // here.
    boost::system::error_code ignored;
    auto& sock = beast::get_lowest_layer(stream_).socket();
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  Shared& shared_;
  std::uint64_t conn_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  asio::steady_timer delay_;
  std::optional<std::int64_t> idle_close_ms_;
  HttpReply reply_;
  std::string out_;
  std::shared_ptr<std::string> continue_;
  bool closed_ = false;
};

}  // namespace

// Members are built in the order declared here and destroyed in reverse, so service needs log and
// scheduler above it, and shared needs service. Sessions are freed with the loop, after shared and
// service are gone, so their destructors must not use either.
struct Server::Impl {
  Impl(ServerOptions opts, EventLog& log)
      : log(log),
        scheduler(ioc),
        service(std::move(opts.scenario), log, scheduler),
        shared{service, log},
        acceptor(ioc),
        tls(std::move(opts.tls)),
        port_wanted(opts.port),
        handle_signals(opts.handle_signals) {}

  std::expected<void, std::string> setUp();
  std::expected<void, std::string> setUpTls();
  void accept();
  void onAccept(boost::system::error_code ec, tcp::socket socket);

  EventLog& log;
  // Sessions live in handlers owned by the loop, and the loop destroys them
  // (without running them) when it goes: it must go after the acceptor, an
  // I/O object on it, and before the TLS context.
  asio::ssl::context ssl_ctx{asio::ssl::context::tls_server};
  asio::io_context ioc{1};
  AsioScheduler scheduler;
  Service service;
  Shared shared;
  tcp::acceptor acceptor;
  // What the signal thread reaches while the server lives: cleared when it
  // goes, so that a signal after that finds nothing to stop.
  struct SignalTarget {
    // Guards impl between the signal thread and the destructor. The destructor's body runs before
    // any member is destroyed, so a signal thread that holds the lock can still post to a living
    // loop.
    std::mutex mu;
    Impl* impl = nullptr;
  };
  std::shared_ptr<SignalTarget> signal_target = std::make_shared<SignalTarget>();
  ~Impl() {
    std::lock_guard lock(signal_target->mu);
    signal_target->impl = nullptr;
  }
  void watchSignals();
  std::optional<TlsMaterial> tls;
  std::uint16_t port_wanted;
  bool handle_signals;
  std::uint64_t next_conn = 1;
};

// Needs tls to be set, which setUp checks. Each step runs only while ec is clear, so the first
// failure is the one reported. TLS 1.2 and later stay enabled.
std::expected<void, std::string> Server::Impl::setUpTls() {
  boost::system::error_code ec;
  ssl_ctx.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                          asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 | asio::ssl::context::no_tlsv1_1,
                      ec);
  if (!ec) ssl_ctx.use_certificate_chain(asio::buffer(tls->cert_chain_pem), ec);
  if (!ec) ssl_ctx.use_private_key(asio::buffer(tls->key_pem), asio::ssl::context::pem, ec);
  if (ec) return std::unexpected("TLS set-up failed: " + errorText(ec));
  return {};
}

std::expected<void, std::string> Server::Impl::setUp() {
  if (tls) {
    if (auto st = setUpTls(); !st) return st;
  }
  boost::system::error_code ec;
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port_wanted);
  acceptor.open(ep.protocol(), ec);
  // Lets a new run bind a port whose old connections still linger in TIME_WAIT. It has to be set
  // before bind.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  // From here the system queues incoming connections, so a client that connects between create()
  // and run() waits instead of being refused.
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::unexpected("cannot listen on 127.0.0.1:" + std::to_string(port_wanted) + ": " + errorText(ec));
  if (handle_signals) {
    try {
      watchSignals();
    } catch (const std::exception& e) {
      return std::unexpected(std::string("cannot handle signals: ") + e.what());
    }
  }
  return {};
}

// SIGINT and SIGTERM stay blocked in every thread and are taken by sigwait on
// a thread of their own, which stops the loop: a handler that interrupts the
// loop's thread could be lost between two waits, and the emulator would run
// on. The first one stops it; any later one stays blocked until the process
// exits (status 0).
void Server::Impl::watchSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // The mask applies to the calling thread and is inherited by threads it starts later, so it must
  // be set before the thread below, which needs both signals blocked for sigwait.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_target->impl = this;
  // The thread is detached and may outlive the server, so it holds its own reference to the target
  // instead of a pointer to Impl.
  std::thread([set, target = signal_target] {
    int signo = 0;
    while (sigwait(&set, &signo) != 0) {
    }
    std::lock_guard lock(target->mu);
    if (Impl* impl = target->impl) {
      // Logging and stopping are posted so that they run on the loop's thread. If the loop is
      // destroyed first, the handler goes with it unrun.
      asio::post(impl->ioc, [impl, signo] {
        impl->log.write("signal", 0, {{"signal", signo}});
        impl->ioc.stop();
      });
    }
  }).detach();
}

void Server::Impl::accept() {
  acceptor.async_accept([this](boost::system::error_code ec, tcp::socket socket) { onAccept(ec, std::move(socket)); });
}

void Server::Impl::onAccept(boost::system::error_code ec, tcp::socket socket) {
  // Ends the chain of accepts. After any other error the failure is logged and the next accept is
  // started.
  if (ec == asio::error::operation_aborted) return;
  if (!ec) {
    // Numbers start at 1; 0 stands in the log for events that belong to no connection.
    const std::uint64_t conn = next_conn++;
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const auto peer = socket.remote_endpoint(ignored);
    log.write("tcp_open", conn,
              {{"peer", peer.address().to_string() + ":" + std::to_string(peer.port())}, {"tls", tls.has_value()}});
    const auto idle = service.scenario().idle_close_ms;
    if (tls) {
      std::make_shared<HttpSession<TlsStream>>(shared, conn, TlsStream(beast::tcp_stream(std::move(socket)), ssl_ctx),
                                               idle)
          ->start();
    } else {
      std::make_shared<HttpSession<PlainStream>>(shared, conn, PlainStream(std::move(socket)), idle)->start();
    }
  } else {
    log.write("accept_error", 0, {{"error", errorText(ec)}});
  }
  accept();
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Server::~Server() = default;

std::expected<std::unique_ptr<Server>, std::string> Server::create(ServerOptions options, EventLog& log) {
  auto impl = std::make_unique<Impl>(std::move(options), log);
  if (auto st = impl->setUp(); !st) return std::unexpected(st.error());
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
  boost::system::error_code ec;
  // Gives the real port when 0 was asked for, and 0 if the endpoint cannot be read.
  return impl_->acceptor.local_endpoint(ec).port();
}

void Server::run() {
  impl_->log.write("listening", 0,
                   {{"port", port()}, {"tls", impl_->tls.has_value()}, {"mono_start_ns", impl_->log.startNs()}});
  // Comes after the "listening" line, so that line precedes every tcp_open. The accept that is
  // always pending also keeps the loop from running out of work and returning.
  impl_->accept();
  impl_->ioc.run();
}

void Server::stop() {
  // Work queued earlier still runs first. A stop() before run() stays queued and ends the run when
  // the loop reaches it.
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->ioc.stop(); });
}

}  // namespace halvo::emulator
