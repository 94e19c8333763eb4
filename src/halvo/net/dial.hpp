#pragma once
// Opening connections, shared by the REST and task-channel clients: name
// resolution, TCP, an optional HTTP proxy (CONNECT tunnel for TLS targets),
// and TLS with certificate and host-name verification. This header pulls in
// Boost.Beast; include it only from the few network translation units.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "halvo/base/error.hpp"
#include "halvo/net/call.hpp"
#include "halvo/net/url.hpp"

namespace halvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// One open connection, plain or TLS, with the bytes read past the last
// message kept in its buffer. It is only the stream: what keeps it for
// another request belongs to the HTTP client, and a WebSocket stream can take
// it over after the upgrade.
class Connection {
 public:
  explicit Connection(asio::any_io_executor ex) : tcp_(std::in_place, std::move(ex)) {}

  bool isTLS() const { return tls_.has_value(); }
  TlsStream& tls() { return *tls_; }
  beast::tcp_stream& tcp() { return tls_ ? tls_->next_layer() : *tcp_; }
  asio::ip::tcp::socket& socket() { return tcp().socket(); }
  beast::flat_buffer& buffer() { return buffer_; }

  // Runs f on the stream that carries messages: the TLS stream or the TCP one.
  template <class F>
  decltype(auto) withStream(F&& f) {
    if (tls_) return f(*tls_);
    return f(*tcp_);
  }

  // Wraps the open TCP connection in TLS (the handshake is still to come).
  void startTLS(asio::ssl::context& ctx);
  // Hands the stream over to a protocol that takes it (a WebSocket after its
  // upgrade); the connection is empty afterwards.
  beast::tcp_stream releaseTCP() { return std::move(*tcp_); }
  TlsStream releaseTLS() { return std::move(*tls_); }
  // Closes the socket at once; pending operations end with an error.
  void close();

  // Set by dial: plain-HTTP requests go to the proxy in absolute form.
  bool viaHttpProxy = false;

 private:
  std::optional<beast::tcp_stream> tcp_;
  std::optional<TlsStream> tls_;
  beast::flat_buffer buffer_;
};

// The process's trust store, loaded on its first use: SSL_CERT_FILE /
// SSL_CERT_DIR when set, otherwise the system's hashed certificate directory
// (read lazily, a certificate at a time). Null only when OpenSSL could not
// allocate it.
X509_STORE* trustStore();

// The thread's TLS client context, built on its first use: peer verification
// on, TLS 1.2 at least, trust from trustStore(), which every thread's context
// shares.
asio::ssl::context& tlsContext();

// The Proxy-Authorization value for a proxy URL that carries credentials.
std::string proxyAuthorization(const URLParts& proxy);

// Connects conn to target, directly or through proxy, and completes the TLS
// handshake for https and wss. Through a proxy, every target but plain http
// goes through a CONNECT tunnel (a ws:// upgrade must reach the server as it
// is). Each step first asks whether call has ended.
asio::awaitable<MaybeError> dial(Connection& conn, Call& call, const URLParts& target,
                                 const std::optional<URLParts>& proxy);

// Looks host up on a thread of its own, which the call does not wait for
// once it ends: a resolver that never answers holds up nothing.
asio::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> lookup(Call& call, const std::string& host,
                                                                     const std::string& port);

}  // namespace halvo::net
