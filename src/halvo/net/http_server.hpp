#pragma once
// A small HTTP/1.1 server for the MCP endpoint: it accepts on one address,
// reads each request within bounds on everything the peer controls (header
// size and count, body size, the time to send them, open connections), hands
// the whole request to a handler and writes what the handler answers through
// its Exchange: one whole response, or a Server-Sent Events stream with
// keep-alive comments. One thread runs every connection; an Exchange may be
// used from any thread. No Beast or Asio type appears here.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvo/base/error.hpp"

namespace halvo::net {

struct ServerLimits {
  std::size_t maxHeaderBytes = 16 * 1024;
  std::size_t maxHeaderCount = 100;
  std::size_t maxBodyBytes = 4u << 20;
  // The time a peer has to send a request's headers once it has started
  // (and a new connection's first request), and then its body.
  std::chrono::milliseconds headerTime{10000};
  std::chrono::milliseconds bodyTime{30000};
  // How long a kept-alive connection may stay quiet between requests.
  std::chrono::milliseconds idleTime{60000};
  // How long one write may wait for a peer that does not read.
  std::chrono::milliseconds writeTime{30000};
  // A stream with nothing to send gets a comment this often.
  std::chrono::milliseconds keepAlive{10000};
  std::size_t maxConnections = 256;
  // Past this much unsent stream data, droppable events are dropped.
  std::size_t maxPendingBytes = 1u << 20;
};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;
  std::string target;
  Headers headers;  // names in lower case, in the order received
  std::string body;
  // The value of the header `lowerName`, if it came (the first one).
  std::optional<std::string_view> header(std::string_view lowerName) const;
  // How many times it came.
  std::size_t count(std::string_view lowerName) const;
};

struct Response {
  int status = 200;
  Headers headers;  // Content-Type among them when there is a body
  std::string body;
};

// The way back for one request. Thread-safe; what it is told after the
// exchange ended (answered, or the peer gone) is dropped.
class Exchange {
 public:
  virtual ~Exchange() = default;
  // A header every response of this exchange carries (CORS). Before any
  // answer.
  virtual void addHeader(std::string name, std::string value) = 0;
  // One whole response; ends the exchange.
  virtual void respond(Response response) = 0;
  // Starts the event stream now (200, text/event-stream); its first bytes
  // leave at once. With `after`, only once that long passed without finish.
  virtual void openStream(std::chrono::milliseconds after = std::chrono::milliseconds(0)) = 0;
  // One event of the stream (opened by it if need be). A droppable one is
  // dropped (false) while too much is still unsent. False once gone.
  virtual bool event(std::string data, bool droppable) = 0;
  // The answer: the stream's last event, which ends it, or, with no stream
  // open, a 200 response with `json` as its application/json body. False
  // once gone.
  virtual bool finish(std::string json) = 0;
  // Whether the peer went away before the exchange ended.
  virtual bool gone() const = 0;
  // Called once, on the server's thread, when the peer goes away before the
  // exchange ended. Set it before answering.
  virtual void onGone(std::function<void()> f) = 0;
};

// How the handler sees what was served, for its log.
struct Served {
  const Request& request;  // the body may be empty (it was not read)
  int status;              // 0 when nothing was sent
  bool peerGone;
  std::chrono::microseconds duration;
};

class Handler {
 public:
  virtual ~Handler() = default;
  // On the server's thread: must not wait. The exchange lives as long as
  // anyone holds it.
  virtual void serve(Request request, const std::shared_ptr<Exchange>& exchange) = 0;
  virtual void served(const Served& served) = 0;
};

// A server's TLS identity: its certificate chain and private key, checked
// against each other, in one server context (TLS 1.2 at least, the server's
// cipher order, no compression, no renegotiation).
class ServerTls {
 public:
  virtual ~ServerTls() = default;
};

// Builds the identity from PEM text; the error names the file (as `certFile`
// and `keyFile` say) and the reason, never the key's bytes.
Result<std::shared_ptr<ServerTls>> makeServerTls(std::string_view certPem, std::string_view keyPem,
                                                 const std::string& certFile, const std::string& keyFile);

class HttpServer {
 public:
  // Binds `ip` (a numeric address) and `port` (0: any free one) and starts
  // listening; the error says why not. With `tls`, every connection starts
  // with a TLS handshake, bounded by the header time.
  static Result<std::unique_ptr<HttpServer>> listen(const std::string& ip, std::uint16_t port, Handler& handler,
                                                    ServerLimits limits = {}, std::shared_ptr<ServerTls> tls = nullptr);
  virtual ~HttpServer() = default;
  virtual std::uint16_t port() const = 0;
  // Starts the thread that serves connections.
  virtual void start() = 0;
  // Stops accepting; open exchanges go on.
  virtual void stopAccepting() = 0;
  // Waits until no exchange is open or `deadline` passes; true when none is.
  virtual bool drain(std::chrono::steady_clock::time_point deadline) = 0;
  // Closes every connection and joins the thread.
  virtual void stop() = 0;
};

// Whether `ip` (numeric) or the name is loopback: 127.0.0.0/8, ::1,
// "localhost".
bool isLoopbackHost(std::string_view host);
// Whether `text` is a numeric IPv4 or IPv6 address (no brackets).
bool isNumericAddress(std::string_view text);

}  // namespace halvo::net
