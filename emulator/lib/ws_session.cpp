// The task channel's side of a connection: reads client messages into the
// service and writes the service's frames strictly in order, one at a time.

#include "net.hpp"

#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <deque>

namespace halvo::emulator::net {
namespace json = boost::json;
namespace websocket = beast::websocket;

namespace {

// 64 MiB, or 67,108,864 bytes, for one whole message; a longer one makes the read fail and ends
// the session.
constexpr std::size_t kReadLimit = 64u << 20;

std::string_view controlName(websocket::frame_type kind) {
  switch (kind) {
    case websocket::frame_type::ping:
      return "ping";
    case websocket::frame_type::pong:
      return "pong";
    case websocket::frame_type::close:
      return "close";
  }
  return "unknown";
}

// One upgraded connection, over plain TCP or TLS. The service holds it by weak pointer only; what
// keeps it alive is the shared pointer captured by each pending read, write or timer wait. One
// read and one write chain run side by side, and both end in finish().
template <class Stream>
class WsSession : public Channel, public std::enable_shared_from_this<WsSession<Stream>> {
 public:
  // Bytes a client sent after its upgrade request and before our answer would
  // break the protocol anyway; the read buffer starts empty.
  WsSession(Shared& shared, std::uint64_t conn, Stream stream)
      : shared_(shared), conn_(conn), ws_(std::move(stream)), timer_(ws_.get_executor()) {}

  std::uint64_t connId() const override { return conn_; }

  void start(Request req) {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = std::chrono::seconds(10);
    // No idle limit: a quiet client stays connected until one side ends it.
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;  // pings only when the scenario asks for them
    ws_.set_option(t);
    ws_.read_message_max(kReadLimit);
    ws_.set_option(websocket::stream_base::decorator(
        [](websocket::response_type& res) { res.set(beast::http::field::server, "halvo-cua-emulator"); }));
    // Capturing a bare this is enough: the callback is stored in ws_, a member of this object, and
    // runs inside a read that already holds a shared pointer.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      json::object fields{{"kind", controlName(kind)}};
      putText(fields, "payload", std::string_view(payload.data(), payload.size()));
      shared_.log.write("ws_control_recv", conn_, fields);
    });
    ws_.async_accept(req, [self = this->shared_from_this()](boost::system::error_code ec) { self->onAccept(ec); });
  }

  // Starts the write chain if it is idle; otherwise the frame waits its turn in the queue. Frames
  // pushed after the end are discarded.
  void push(OutFrame frame) override {
    if (finished_) return;
    queue_.push_back(std::move(frame));
    if (!writing_) writeNext();
  }

 private:
  void onAccept(boost::system::error_code ec) {
    // A failed upgrade also passes through finish(), so the service can get channelClosed for a
    // connection it never saw opened.
    if (ec) return finish("upgrade_failed: " + errorText(ec));
    shared_.log.write("ws_open", conn_);
    shared_.service.channelOpened(this->shared_from_this());
    read();
  }

  void read() {
    ws_.async_read(
        rbuf_, [self = this->shared_from_this()](boost::system::error_code ec, std::size_t n) { self->onRead(ec, n); });
  }

  void onRead(boost::system::error_code ec, std::size_t n) {
    if (ec) {
      if (ec == websocket::error::closed) {
        const auto& r = ws_.reason();
        // When the server began the close, writeNext() has already logged it, and the client's
        // reply must not be logged as a second close.
        if (!server_closing_) {
          shared_.log.write("ws_close", conn_,
                            {{"by", "client"},
                             {"code", static_cast<int>(r.code)},
                             {"reason", std::string(r.reason.data(), r.reason.size())}});
        }
        return finish("ws_closed");
      }
      // A client may end the connection without a close frame (the real one does).
      if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated || ec == asio::error::connection_reset)
        return finish("peer");
      return finish("read_error: " + errorText(ec));
    }
    std::string text = beast::buffers_to_string(rbuf_.data());
    // The text was copied out above, so the buffer can be emptied for the next message.
    rbuf_.consume(n);
    json::object fields{{"binary", !ws_.got_text()}};
    putText(fields, "text", text);
    shared_.log.write("ws_recv", conn_, fields);
    shared_.service.channelMessage(conn_, text);
    // Handling the message may push a Drop frame, which finishes the session before channelMessage
    // returns; a new read must not start then.
    if (!finished_) read();
  }

  // Takes one frame and starts its operation, whose completion comes back through onWritten() for
  // the next. writing_ stays true throughout, delays included, so a push in between cannot start a
  // second write.
  void writeNext() {
    if (finished_ || queue_.empty()) {
      writing_ = false;
      return;
    }
    writing_ = true;
    OutFrame f = std::move(queue_.front());
    queue_.pop_front();
    // The default argument lets one handler serve both the message write, which reports a byte
    // count, and the ping, close and timer, which report only an error.
    auto done = [self = this->shared_from_this()](boost::system::error_code ec, std::size_t = 0) {
      self->onWritten(ec);
    };
    switch (f.kind) {
      case OutFrame::Kind::Text:
        // The write reads from this buffer after the function has returned, so the text moves from
        // the local frame into a member.
        current_ = std::move(f.text);
        shared_.log.write("ws_send", conn_, json::object{{"text", current_}});
        ws_.text(true);
        ws_.async_write(asio::buffer(current_), done);
        return;
      case OutFrame::Kind::Ping:
        shared_.log.write("ws_ping_sent", conn_, json::object{{"payload", f.text}});
        // Control frames carry at most 125 bytes of payload, so longer text is cut.
        ws_.async_ping(websocket::ping_data(f.text.substr(0, 125).c_str()), done);
        return;
      case OutFrame::Kind::Close:
        server_closing_ = true;
        shared_.log.write("ws_close", conn_, {{"by", "server"}, {"code", f.close_code}, {"reason", f.text}});
        // Two of the 125 bytes hold the close code, which leaves 123 for the reason: a 130-byte
        // reason loses its last 7.
        ws_.async_close(
            websocket::close_reason(static_cast<websocket::close_code>(f.close_code), f.text.substr(0, 123)), done);
        return;
      case OutFrame::Kind::Drop:
        shared_.log.write("ws_drop", conn_);
        // No close frame is sent, and whatever is still queued is thrown away, so the client sees
        // the connection simply end.
        return finish("dropped");
      case OutFrame::Kind::Delay:
        // The wait takes the place of a write: with Text, Delay 500, Text queued, the second text
        // starts at least 500 ms after the first was written.
        timer_.expires_after(std::chrono::milliseconds(f.delay_ms));
        timer_.async_wait(done);
        return;
    }
  }

  void onWritten(boost::system::error_code ec) {
    // Operations cut short by finish() still complete and land here; their errors are expected and
    // not reported.
    if (finished_) return;
    if (ec) return finish("write_error: " + errorText(ec));
    writeNext();
  }

  // Ends the connection once: the service forgets it and the socket closes,
  // which also ends a read still in progress.
  void finish(std::string reason) {
    if (finished_) return;
    // Set before the service is told, so a push made during channelClosed is ignored and a
    // repeated finish() does nothing.
    finished_ = true;
    queue_.clear();
    timer_.cancel();
    shared_.service.channelClosed(conn_);
    // Logged before the close, so a client that sees the close finds the line.
    shared_.log.write("tcp_close", conn_, {{"reason", reason}});
    boost::system::error_code ignored;
    // Works on the TCP socket below TLS and WebSocket, so neither layer sends a goodbye of its
    // own. Errors are ignored because the peer may already be gone.
    auto& sock = beast::get_lowest_layer(ws_).socket();
    sock.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    sock.close(ignored);
  }

  Shared& shared_;
  std::uint64_t conn_;
  websocket::stream<Stream> ws_;
  asio::steady_timer timer_;
  beast::flat_buffer rbuf_;
  std::deque<OutFrame> queue_;
  std::string current_;
  bool writing_ = false;
  bool finished_ = false;
  bool server_closing_ = false;
};

}  // namespace

template <class Stream>
void startWebSocket(Shared& shared, std::uint64_t conn, Stream stream, beast::flat_buffer /*leftover*/, Request req) {
  auto session = std::make_shared<WsSession<Stream>>(shared, conn, std::move(stream));
  session->start(std::move(req));
}

// The template's body is visible only in this source file, so each stream type in use needs its
// instantiation here; another type would fail at link time.
template void startWebSocket<PlainStream>(Shared&, std::uint64_t, PlainStream, beast::flat_buffer, Request);
template void startWebSocket<TlsStream>(Shared&, std::uint64_t, TlsStream, beast::flat_buffer, Request);

}  // namespace halvo::emulator::net
