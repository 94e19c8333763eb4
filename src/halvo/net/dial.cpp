#include "halvo/net/dial.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <netdb.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "halvo/base/text.hpp"
#include "halvo/net/response_reader.hpp"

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

namespace {

bool isDir(const char* path) {
  struct stat st {};
  return path != nullptr && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string envValue(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// Adds the certificates of a PEM file to the store. Only a regular file is
// read, and opening it never blocks: a FIFO or a device named by the
// environment must not hang the program. Anything else adds nothing, and
// verification then fails visibly.
void loadCertificateFile(X509_STORE* store, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  BIO* file = BIO_new_fd(fd, BIO_CLOSE);
  if (file == nullptr) {
    ::close(fd);
    return;
  }
  // The PEM reader takes a line at a time, and a bare descriptor answers that
  // one byte per read(2): a system bundle of 200 KB cost 200,000 system calls
  // at every start. The buffer in front reads it in blocks.
  BIO* buffered = BIO_new(BIO_f_buffer());
  if (buffered == nullptr) {
    BIO_free(file);
    return;
  }
  BIO* bio = BIO_push(buffered, file);
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(bio, nullptr, nullptr, nullptr);
  BIO_free_all(bio);
  if (infos == nullptr) return;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
    if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

void configureTrust(X509_STORE* store) {
  std::string file = envValue("SSL_CERT_FILE");
  if (!file.empty()) loadCertificateFile(store, file);
  std::string dirs = envValue("SSL_CERT_DIR");
  if (!dirs.empty()) {
    std::size_t start = 0;
    while (start <= dirs.size()) {
      std::size_t colon = dirs.find(':', start);
      if (colon == std::string::npos) colon = dirs.size();
      std::string dir = dirs.substr(start, colon - start);
      if (!dir.empty()) X509_STORE_load_path(store, dir.c_str());
      start = colon + 1;
    }
  }
  if (!file.empty() || !dirs.empty()) return;
  // The hashed directory is consulted per certificate as needed; parsing the
  // whole bundle file up front costs far more at every start.
  const char* dir = X509_get_default_cert_dir();
  if (isDir(dir)) {
    X509_STORE_load_path(store, dir);
  } else {
    loadCertificateFile(store, X509_get_default_cert_file());
  }
}

// Fills in what OpenSSL caches in a certificate on its first use (its
// extensions, key identifiers, digest) while the store is still this
// thread's alone, so the handshakes of every thread only read the
// certificates loaded here. OpenSSL fills that cache under the certificate's
// lock and publishes it with an atomic flag that ThreadSanitizer cannot see
// inside the uninstrumented libcrypto: two first handshakes at once were
// reported as a race there. (A hashed directory's certificates are added
// later, one at a time, under the store's lock.)
void settleCertificates(X509_STORE* store) {
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
    X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i));
    if (cert != nullptr) X509_check_purpose(cert, -1, 0);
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

std::string dialTarget(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Opens the socket for one address, never inherited by a child process.
boost::system::error_code openSocket(Connection& conn, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  conn.socket().close(ec);
  conn.socket().open(endpoint.protocol(), ec);
  if (ec) return ec;
  int fd = conn.socket().native_handle();
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return ec;
}

asio::awaitable<MaybeError> connectTCP(Connection& conn, Call& call, const std::string& host, const std::string& port) {
  std::vector<tcp::endpoint> endpoints;
  boost::system::error_code ec;
  // An address needs no lookup, and skipping it spares the lookup's thread.
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) {
    endpoints.emplace_back(literal, static_cast<unsigned short>(std::stoul(port)));
  } else {
    auto found = co_await lookup(call, host, port);
    if (!found) co_return found.error();
    endpoints = std::move(*found);
  }
  ec = asio::error::host_not_found;
  for (const tcp::endpoint& endpoint : endpoints) {
    if (call.ended() != Call::End::None) co_return Error("dial tcp " + dialTarget(host, port) + ": aborted");
    ec = openSocket(conn, endpoint);
    if (ec) break;
    co_await conn.socket().async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) break;
  }
  if (ec) co_return Error("dial tcp " + dialTarget(host, port) + ": " + ec.message());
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
// Interim 1xx answers come before the real one and are passed over.
asio::awaitable<MaybeError> connectTunnel(Connection& conn, Call& call, const URLParts& target, const URLParts& proxy) {
  std::string authority = hostPort(target);
  http::request<http::empty_body> req{http::verb::connect, authority, 11};
  req.set(http::field::host, authority);
  if (proxy.hasUserinfo) req.set(http::field::proxy_authorization, proxyAuthorization(proxy));
  boost::system::error_code ec;
  if (call.ended() != Call::End::None) co_return Error("proxyconnect tcp: aborted");
  co_await http::async_write(conn.tcp(), req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error("proxyconnect tcp: " + ec.message());
  int status = 0;
  std::string reason;
  do {
    if (call.ended() != Call::End::None) co_return Error("proxyconnect tcp: aborted");
    ResponseReader answer;
    answer.skip(true);  // a CONNECT answer has no body
    co_await http::async_read_header(conn.tcp(), conn.buffer(), answer, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Error("proxyconnect tcp: " + ec.message());
    status = answer.status;
    reason = answer.reason;
  } while (status >= 100 && status <= 199);
  if (status < 200 || status > 299) {
    co_return Error("proxyconnect tcp: proxy refused the tunnel: " + std::to_string(status) +
                    (reason.empty() ? "" : " " + reason));
  }
  if (conn.buffer().size() > 0) co_return Error("proxyconnect tcp: unexpected data after the proxy's answer");
  co_return std::nullopt;
}

// Points the TLS session at the host it must prove to be: the server name
// and the name or address the certificate must carry. Failing to set either
// fails the connection; it never goes on unchecked.
bool expectHost(SSL* ssl, const std::string& host) {
  if (isIPLiteral(host)) return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
}

asio::awaitable<MaybeError> handshakeTLS(Connection& conn, Call& call, const std::string& host) {
  if (call.ended() != Call::End::None) co_return Error("tls handshake: aborted");
  conn.startTLS(tlsContext());
  if (!expectHost(conn.tls().native_handle(), host)) {
    co_return Error("tls: cannot check the certificate for host " + quote(host));
  }
  boost::system::error_code ec;
  co_await conn.tls().async_handshake(asio::ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Error(tlsErrorText(conn.tls(), ec));
  co_return std::nullopt;
}

}  // namespace

X509_STORE* trustStore() {
  // Built on the first TLS connection of the process, never before (the
  // command-line error paths touch no network library) and never again:
  // parsing a system bundle named by SSL_CERT_FILE costs tens of
  // milliseconds and most of a megabyte, which each new thread's context
  // would otherwise pay again. Never freed: contexts of threads still
  // running at exit hold it.
  static X509_STORE* const store = [] {
    X509_STORE* s = X509_STORE_new();
    if (s != nullptr) {
      configureTrust(s);
      settleCertificates(s);
    }
    return s;
  }();
  return store;
}

asio::ssl::context& tlsContext() {
  // One per thread: OpenSSL 3.0 races inside its own certificate handling
  // when two handshakes run at once on one context, and a server that runs
  // calls on threads of their own does just that. The program's one thread,
  // and each call's, builds its own on first use; they share the process's
  // trust store, which OpenSSL locks inside.
  thread_local std::unique_ptr<asio::ssl::context> ctx = [] {
    auto c = std::make_unique<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(c->native_handle(), TLS1_2_VERSION);
    c->set_verify_mode(asio::ssl::verify_peer);
    // The context takes a reference of its own; without a store it keeps
    // its empty one, and every certificate then fails verification.
    if (X509_STORE* store = trustStore()) SSL_CTX_set1_cert_store(c->native_handle(), store);
    return c;
  }();
  return *ctx;
}

asio::awaitable<MaybeError> dial(Connection& conn, Call& call, const URLParts& target,
                                 const std::optional<URLParts>& proxy) {
  bool secure = target.scheme == "https" || target.scheme == "wss";
  const URLParts& first = proxy ? *proxy : target;
  std::uint64_t closer = call.onAbort([&conn] { conn.close(); });
  struct Unregister {
    Call& call;
    std::uint64_t id;
    ~Unregister() { call.removeAbortAction(id); }
  } unregister{call, closer};
  if (auto err = co_await connectTCP(conn, call, first.host, first.port)) {
    co_return proxy ? Error::wrap("proxyconnect tcp: ", *err) : *err;
  }
  bool tunnel = proxy && target.scheme != "http";
  if (tunnel) {
    if (auto err = co_await connectTunnel(conn, call, target, *proxy)) co_return err;
  }
  conn.viaHttpProxy = proxy.has_value() && !tunnel;
  if (secure) {
    if (auto err = co_await handshakeTLS(conn, call, target.host)) co_return err;
  }
  co_return std::nullopt;
}

namespace {

// One name lookup, shared by the thread that runs getaddrinfo and the call
// that waits for it. The call may stop waiting at any time; the thread then
// finishes alone and its answer is dropped.
struct LookupJob {
  std::string host;
  std::string port;
  std::mutex mu;
  asio::io_context* ioc = nullptr;     // where to post the answer while the call waits
  asio::steady_timer* wake = nullptr;  // touched on the io_context's thread only
  int rc = EAI_SYSTEM;
  addrinfo* found = nullptr;
  ~LookupJob() {
    if (found != nullptr) ::freeaddrinfo(found);
  }
};

void* runLookup(void* arg) {
  std::shared_ptr<LookupJob> job(*static_cast<std::shared_ptr<LookupJob>*>(arg));
  delete static_cast<std::shared_ptr<LookupJob>*>(arg);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(job->host.c_str(), job->port.c_str(), &hints, &found);
  std::lock_guard lock(job->mu);
  job->rc = rc;
  job->found = found;
  if (job->ioc != nullptr) {
    asio::post(*job->ioc, [job] {
      if (job->wake != nullptr) job->wake->cancel();
    });
  }
  return nullptr;
}

// Starts the lookup's thread, detached, with a small stack: it only runs
// getaddrinfo.
std::optional<std::string> startLookupThread(const std::shared_ptr<LookupJob>& job) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return "cannot start a thread";
  ::pthread_attr_setstacksize(&attr, 256 * 1024);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  auto* arg = new std::shared_ptr<LookupJob>(job);
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, runLookup, arg);
  ::pthread_attr_destroy(&attr);
  if (rc != 0) {
    delete arg;
    return std::string("cannot start a thread: ") + std::strerror(rc);
  }
  return std::nullopt;
}

std::string lookupErrorText(int rc) {
  if (rc == EAI_NONAME || rc == EAI_NODATA) return "no such host";
  if (rc == EAI_SYSTEM) return std::strerror(errno);
  return ::gai_strerror(rc);
}

}  // namespace

asio::awaitable<Result<std::vector<tcp::endpoint>>> lookup(Call& call, const std::string& host,
                                                           const std::string& port) {
  auto fail = [&](const std::string& why) { return std::unexpected(Error("lookup " + host + ": " + why)); };
  if (call.ended() != Call::End::None) co_return fail("aborted");
  asio::io_context& ioc = call.ioContext();
  asio::steady_timer wake(ioc, asio::steady_timer::time_point::max());
  auto job = std::make_shared<LookupJob>();
  job->host = host;
  job->port = port;
  job->ioc = &ioc;
  job->wake = &wake;
  if (auto err = startLookupThread(job)) co_return fail(*err);
  std::uint64_t waker = call.onAbort([&wake] { wake.cancel(); });
  boost::system::error_code ec;
  co_await wake.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  call.removeAbortAction(waker);
  job->wake = nullptr;
  std::lock_guard lock(job->mu);
  job->ioc = nullptr;
  if (call.ended() != Call::End::None) co_return fail("aborted");
  if (job->rc != 0) co_return fail(lookupErrorText(job->rc));
  std::vector<tcp::endpoint> endpoints;
  for (addrinfo* a = job->found; a != nullptr; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint e;
    std::memcpy(e.data(), a->ai_addr, a->ai_addrlen);
    endpoints.push_back(e);
  }
  if (endpoints.empty()) co_return fail("no such host");
  co_return endpoints;
}

}  // namespace halvo::net
