#include "halvo/net/dial.hpp"

#include <cstdlib>
#include <vector>

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <sys/stat.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace halvo::net {

namespace http = beast::http;
using asio::ip::tcp;

void Connection::startTLS(asio::ssl::context& ctx) {
  tls_.emplace(std::move(*tcp_), ctx);
  tcp_.reset();
}

void Connection::close() {
  boost::system::error_code ec;
  socket().shutdown(tcp::socket::shutdown_both, ec);
  socket().close(ec);
}

bool Connection::usableWhenIdle() {
  if (!socket().is_open() || buffer_.size() > 0) return false;
  pollfd p{socket().native_handle(), POLLIN, 0};
  int r = ::poll(&p, 1, 0);
  if (r == 0) return true;
  if (r < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  if (!tls_) return false;  // plain HTTP: nothing may arrive between responses
  // TLS may carry records that are no data (session tickets); let OpenSSL take
  // them. A close alert, end of stream or stray data means the peer is done.
  boost::system::error_code ec;
  socket().non_blocking(true, ec);
  char byte;
  std::size_t n = tls_->read_some(asio::buffer(&byte, 1), ec);
  boost::system::error_code ignored;
  socket().non_blocking(false, ignored);
  return n == 0 && ec == asio::error::would_block;
}

namespace {

bool isDir(const char* path) {
  struct stat st {};
  return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

void configureTrust(SSL_CTX* ctx) {
  std::string file = envValue("SSL_CERT_FILE");
  std::string dirs = envValue("SSL_CERT_DIR");
  if (!file.empty()) SSL_CTX_load_verify_locations(ctx, file.c_str(), nullptr);
  if (!dirs.empty()) {
    std::size_t start = 0;
    while (start <= dirs.size()) {
      std::size_t colon = dirs.find(':', start);
      if (colon == std::string::npos) colon = dirs.size();
      std::string dir = dirs.substr(start, colon - start);
      if (!dir.empty()) SSL_CTX_load_verify_locations(ctx, nullptr, dir.c_str());
      start = colon + 1;
    }
  }
  if (!file.empty() || !dirs.empty()) return;
  // The hashed directory is consulted per certificate as needed; parsing the
  // whole bundle file up front costs far more at every start.
  const char* dir = X509_get_default_cert_dir();
  if (isDir(dir)) {
    SSL_CTX_load_verify_locations(ctx, nullptr, dir);
  } else {
    SSL_CTX_load_verify_locations(ctx, X509_get_default_cert_file(), nullptr);
  }
}

std::string tlsErrorText(TlsStream& s, const boost::system::error_code& ec) {
  long verify = SSL_get_verify_result(s.native_handle());
  if (verify != X509_V_OK) {
    return std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify);
  }
  return "tls handshake: " + ec.message();
}

bool isIPLiteral(const std::string& host) {
  boost::system::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

asio::awaitable<MaybeError> connectTCP(Connection& conn, tcp::resolver& resolver, const std::string& host,
                                       const std::string& port) {
  boost::system::error_code ec;
  // An address needs no lookup, and skipping it spares the resolver's thread.
  auto literal = asio::ip::make_address(host, ec);
  unsigned long portNumber = std::strtoul(port.c_str(), nullptr, 10);
  if (!ec && portNumber > 0 && portNumber <= 65535) {
    tcp::endpoint endpoint(literal, static_cast<unsigned short>(portNumber));
    co_await conn.tcp().async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
  } else {
    ec.clear();
    auto endpoints = co_await resolver.async_resolve(host, port, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error("lookup " + host + ": " + ec.message());
    co_await conn.tcp().async_connect(endpoints, asio::redirect_error(asio::use_awaitable, ec));
  }
  if (ec) {
    std::string hp = host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
    co_return Error("dial tcp " + hp + ": " + ec.message());
  }
  boost::system::error_code ignored;
  conn.socket().set_option(tcp::no_delay(true), ignored);
  co_return std::nullopt;
}

}  // namespace

std::string proxyAuthorization(const URLParts& proxy) {
  std::string plain = proxy.user + ":" + proxy.password;
  std::string out(beast::detail::base64::encoded_size(plain.size()), '\0');
  out.resize(beast::detail::base64::encode(out.data(), plain.data(), plain.size()));
  return "Basic " + out;
}

namespace {

// Asks the proxy for a tunnel and reads its whole answer before any TLS.
asio::awaitable<MaybeError> connectTunnel(Connection& conn, const URLParts& target, const URLParts& proxy) {
  std::string authority = hostPort(target);
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (proxy.hasUserinfo) req.set(http::field::proxy_authorization, proxyAuthorization(proxy));
  boost::system::error_code ec;
  co_await http::async_write(conn.tcp(), req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("proxyconnect tcp: " + ec.message());
  http::response_parser<http::empty_body> parser;
  parser.skip(true);  // a CONNECT answer has no body
  co_await http::async_read_header(conn.tcp(), conn.buffer(), parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("proxyconnect tcp: " + ec.message());
  unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) {
    std::string reason(parser.get().reason());
    co_return Error("proxyconnect tcp: proxy refused the tunnel: " + std::to_string(status) +
                    (reason.empty() ? "" : " " + reason));
  }
  if (conn.buffer().size() > 0) co_return Error("proxyconnect tcp: unexpected data after the proxy's answer");
  co_return std::nullopt;
}

asio::awaitable<MaybeError> handshakeTLS(Connection& conn, const std::string& host) {
  conn.startTLS(tlsContext());
  SSL* ssl = conn.tls().native_handle();
  if (isIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  boost::system::error_code ec;
  co_await conn.tls().async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(tlsErrorText(conn.tls(), ec));
  co_return std::nullopt;
}

}  // namespace

asio::ssl::context& tlsContext() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    c->set_verify_mode(asio::ssl::verify_peer);
    configureTrust(c->native_handle());
    return c;
  }();
  return *ctx;
}

asio::awaitable<MaybeError> dial(Connection& conn, tcp::resolver& resolver, const URLParts& target,
                                 const std::optional<URLParts>& proxy) {
  bool secure = target.scheme == "https" || target.scheme == "wss";
  const URLParts& first = proxy ? *proxy : target;
  if (auto err = co_await connectTCP(conn, resolver, first.host, first.port)) {
    co_return proxy ? Error::wrap("proxyconnect tcp: ", *err) : *err;
  }
  if (proxy && secure) {
    if (auto err = co_await connectTunnel(conn, target, *proxy)) co_return err;
  }
  conn.viaHttpProxy = proxy.has_value() && !secure;
  if (secure) {
    if (auto err = co_await handshakeTLS(conn, target.host)) co_return err;
  }
  co_return std::nullopt;
}

}  // namespace halvo::net
