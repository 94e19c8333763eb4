// halvo-cua-mcp --listen over raw loopback sockets, as an attacker and as a
// careless host would talk to it: each MCP header rule and its answer, Host
// and Origin, the bearer token, what Accept allows, bodies past the bound, a
// client that sends a byte a second or never reads, a stream closed during a
// watch, a signal during a streamed call, and both eras through to a
// finished run.

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "emulator/lib/tls_cert.hpp"
#include "support/emulator_process.hpp"
#include "support/mcp_process.hpp"

namespace halvo::testing {
namespace {

namespace json = boost::json;
// Requests are written as designated initializers naming only what differs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
using Clock = std::chrono::steady_clock;

constexpr std::string_view kMeta =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

// A request body at 2026-07-28; `params` is the members before _meta ("" or
// `"name":"x",`).
std::string modernBody(std::string_view id, std::string_view method, std::string_view params = "",
                       std::string_view meta = kMeta) {
  return R"({"jsonrpc":"2.0","id":)" + std::string(id) + R"(,"method":")" + std::string(method) + R"(","params":{)" +
         std::string(params) + std::string(meta) + "}}";
}

struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // de-chunked
  bool complete = false;                       // the whole answer came before the connection ended
};

// One loopback connection to the server.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() { close(); }
  bool ok() const { return fd_ >= 0; }
  bool send(std::string_view data) {
    while (!data.empty()) {
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Reads what comes within `timeout`; false once the peer closed.
  bool readSome(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // Reads until the peer closes or `timeout` passes.
  std::string readAll(std::chrono::milliseconds timeout = 10s) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until && readSome(50ms)) {
    }
    return got_;
  }
  // Reads until `text` has come (true) or `timeout` passes.
  bool readUntil(std::string_view text, std::chrono::milliseconds timeout = 10s) {
    const auto until = Clock::now() + timeout;
    while (got_.find(text) == std::string::npos && Clock::now() < until) {
      if (!readSome(50ms)) break;
    }
    return got_.find(text) != std::string::npos;
  }
  // Whether the peer closed the connection within `timeout`.
  bool closedWithin(std::chrono::milliseconds timeout) {
    const auto until = Clock::now() + timeout;
    while (Clock::now() < until) {
      if (!readSome(50ms)) return true;
    }
    return false;
  }
  const std::string& got() const { return got_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string got_;
};

// One TLS connection to the server that verifies its certificate against
// `caPem` and the address `name` (the one connected to, unless told).
class TlsConn {
 public:
  explicit TlsConn(int port, const std::string& caPem, const std::string& name = "127.0.0.1") : tcp_(port) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    BIO* bio = BIO_new_mem_buf(caPem.data(), static_cast<int>(caPem.size()));
    X509* ca = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (ca != nullptr) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), ca);
    X509_free(ca);
    BIO_free(bio);
    ssl_ = SSL_new(ctx_);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), name.c_str());
    if (!tcp_.ok()) return;
    timeval tv{10, 0};  // no read or write waits longer
    ::setsockopt(tcp_.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(tcp_.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL_set_fd(ssl_, tcp_.fd());
    ok_ = SSL_connect(ssl_) == 1;
    verify_ = SSL_get_verify_result(ssl_);
    ERR_clear_error();
  }
  ~TlsConn() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  // The handshake completed and the certificate verified.
  bool ok() const { return ok_; }
  // Closes as a TLS peer does: close_notify, then the connection.
  void close() {
    if (ok_) (void)SSL_shutdown(ssl_);
    ok_ = false;
    tcp_.close();
  }
  long verifyResult() const { return verify_; }
  bool send(std::string_view data) {
    return ok_ && SSL_write(ssl_, data.data(), static_cast<int>(data.size())) == static_cast<int>(data.size());
  }
  // Reads until the peer closes or `timeout` passes.
  std::string readAll(std::chrono::milliseconds timeout = 20s) {
    const auto until = Clock::now() + timeout;
    char buf[65536];
    while (ok_ && Clock::now() < until) {
      if (SSL_pending(ssl_) == 0) {
        pollfd p{tcp_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
      }
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      got_.append(buf, static_cast<std::size_t>(n));
    }
    ERR_clear_error();
    return got_;
  }

 private:
  Conn tcp_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  long verify_ = 0;
  std::string got_;
};

HttpAnswer parseAnswer(const std::string& raw) {
  HttpAnswer a;
  const auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return a;
  a.status = std::stoi(raw.substr(9, 3));
  std::size_t pos = raw.find("\r\n") + 2;
  while (pos < end) {
    const auto eol = raw.find("\r\n", pos);
    const std::string line = raw.substr(pos, eol - pos);
    const auto colon = line.find(':');
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = eol + 2;
  }
  std::string rest = raw.substr(end + 4);
  if (a.headers["transfer-encoding"] == "chunked") {
    std::size_t p = 0;
    for (;;) {
      const auto eol = rest.find("\r\n", p);
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(rest.substr(p, eol - p), nullptr, 16);
      if (size == 0) {
        a.complete = true;
        break;
      }
      if (eol + 2 + size > rest.size()) break;
      a.body += rest.substr(eol + 2, size);
      p = eol + 2 + size + 2;
    }
  } else {
    const std::size_t length = a.headers.contains("content-length") ? std::stoul(a.headers["content-length"]) : 0;
    a.body = rest.substr(0, length);
    a.complete = rest.size() >= length;
  }
  return a;
}

// The JSON-RPC messages of an event stream's data lines.
std::vector<json::value> events(const std::string& body) {
  std::vector<json::value> out;
  std::size_t p = 0;
  while ((p = body.find("data: ", p)) != std::string::npos) {
    const auto eol = body.find('\n', p);
    out.push_back(json::parse(body.substr(p + 6, eol - p - 6)));
    p = eol;
  }
  return out;
}

struct Req {
  std::string method = "POST";
  std::string path = "/mcp";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool host = true;
  bool json = true;                                            // Content-Type: application/json, and `accept`
  std::string accept = "application/json, text/event-stream";  // "": no Accept header
};

class HttpServer {
 public:
  // Starts halvo-cua-mcp --listen 127.0.0.1:0 with `more` flags, behind
  // `wrapper` (a program and its arguments, such as prlimit) when given.
  static std::unique_ptr<HttpServer> start(const std::vector<std::string>& env, std::vector<std::string> more = {},
                                           std::vector<std::string> wrapper = {}) {
    std::vector<std::string> argv = std::move(wrapper);
    for (const std::string& arg : {mcpServerPath(), std::string("--listen"), std::string("127.0.0.1:0")}) {
      argv.push_back(arg);
    }
    argv.insert(argv.end(), more.begin(), more.end());
    auto p = McpProcess::start(env, argv);
    if (!p) {
      ADD_FAILURE() << p.error();
      return nullptr;
    }
    auto s = std::unique_ptr<HttpServer>(new HttpServer);
    s->process = std::move(*p);
    auto first = s->process->readLine();
    if (!first) {
      ADD_FAILURE() << "no listening line";
      return nullptr;
    }
    const std::string url(json::parse(*first).at("listening").as_string());
    s->tls = url.starts_with("https://");
    const std::string prefix = s->tls ? "https://127.0.0.1:" : "http://127.0.0.1:";
    if (!url.starts_with(prefix) || !url.ends_with("/mcp")) {
      ADD_FAILURE() << *first;
      return nullptr;
    }
    s->port = std::stoi(url.substr(prefix.size()));
    return s;
  }

  // What listens on `port` already (a proxy in front of servers), reached
  // as a server is.
  static std::unique_ptr<HttpServer> at(int port) {
    auto s = std::unique_ptr<HttpServer>(new HttpServer);
    s->port = port;
    return s;
  }

  // SIGTERM ends the server at once with exit status 0 and nothing on
  // standard error.
  void expectCleanExit() {
    process->signal(SIGTERM);
    EXPECT_EQ(process->wait(), ExitStatus::exitedWith(0));
    EXPECT_EQ(process->stderrText(), "");
  }

  std::string text(const Req& r) const {
    std::string t = r.method + " " + r.path + " HTTP/1.1\r\n";
    if (r.host) t += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    if (r.json) t += "Content-Type: application/json\r\n";
    if (r.json && !r.accept.empty()) t += "Accept: " + r.accept + "\r\n";
    for (const auto& [n, v] : r.headers) t += n + ": " + v + "\r\n";
    t += "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
    return t;
  }

  HttpAnswer exchange(const Req& r, std::chrono::milliseconds timeout = 20s) const {
    if (tls) {
      TlsConn c(port, caPem);
      EXPECT_TRUE(c.ok()) << "verify result " << c.verifyResult();
      EXPECT_TRUE(c.send(text(r)));
      return parseAnswer(c.readAll(timeout));
    }
    Conn c(port);
    EXPECT_TRUE(c.ok());
    EXPECT_TRUE(c.send(text(r)));
    return parseAnswer(c.readAll(timeout));
  }

  // A request at 2026-07-28 with the headers its body calls for.
  HttpAnswer modern(std::string_view id, std::string_view method, std::string_view params = "",
                    std::string_view name = "", std::vector<std::pair<std::string, std::string>> more = {}) const {
    Req r;
    r.headers = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", std::string(method)}};
    if (!name.empty()) r.headers.emplace_back("Mcp-Name", std::string(name));
    r.headers.insert(r.headers.end(), more.begin(), more.end());
    r.body = modernBody(id, method, params);
    return exchange(r);
  }

  std::unique_ptr<McpProcess> process;
  int port = 0;
  bool tls = false;   // the listening line said https
  std::string caPem;  // what its clients trust

 private:
  HttpServer() = default;
};

int errorCode(const std::string& body) {
  json::value v = json::parse(body);
  return static_cast<int>(v.at("error").at("code").as_int64());
}

// ---------------------------------------------------------------- no service needed

// Every rule about the MCP headers and the body, with its status and its
// JSON-RPC error code (0: a result).
TEST(McpHttp, HeaderRulesGetTheirStatusAndError) {
  auto s = HttpServer::start({});
  ASSERT_TRUE(s);
  const std::string list = modernBody("1", "tools/list");
  const std::string call = modernBody("2", "tools/call", R"("name":"wéird","arguments":{},)");
  const std::string legacyList = R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})";
  using H = std::vector<std::pair<std::string, std::string>>;
  const H full = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}};
  struct Case {
    std::string name;
    H headers;
    std::string body;
    int status;
    int code;
  };
  const std::vector<Case> cases = {
      {"all headers", full, list, 200, 0},
      {"no MCP-Protocol-Version", {{"Mcp-Method", "tools/list"}}, list, 400, -32020},
      {"version header differs from _meta",
       {{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Method", "tools/list"}},
       list,
       400,
       -32020},
      {"two version headers",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}},
       list,
       400,
       -32020},
      {"no Mcp-Method", {{"MCP-Protocol-Version", "2026-07-28"}}, list, 400, -32020},
      {"Mcp-Method differs", {{"MCP-Protocol-Version", "2026-07-28"}, {"mcp-method", "tools/call"}}, list, 400, -32020},
      {"no Mcp-Name on tools/call",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}},
       call,
       400,
       -32020},
      {"plain Mcp-Name differs",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "weird"}},
       call,
       400,
       -32020},
      {"base64 Mcp-Name matches (an unknown tool then)",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?d8OpaXJk?="}},
       call,
       200,
       -32602},
      // No tool declares a header of its own, so an Mcp-Param header is no
      // one's and is ignored, whatever it holds.
      {"an Mcp-Param header no tool declares",
       {{"MCP-Protocol-Version", "2026-07-28"},
        {"Mcp-Method", "tools/call"},
        {"Mcp-Name", "=?base64?d8OpaXJk?="},
        {"Mcp-Param-Whatever", "=?base64?%%?="}},
       call,
       200,
       -32602},
      {"base64 Mcp-Name of another name",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?d2VpcmQ=?="}},
       call,
       400,
       -32020},
      {"malformed base64",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?d8O*aXJk?="}},
       call,
       400,
       -32020},
      {"unsupported version",
       {{"MCP-Protocol-Version", "1900-01-01"}, {"Mcp-Method", "tools/list"}},
       R"({"jsonrpc":"2.0","id":4,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})",
       400,
       -32022},
      {"unknown method",
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "resources/list"}},
       modernBody("5", "resources/list"),
       404,
       -32601},
      {"legacy body, modern header", {{"MCP-Protocol-Version", "2026-07-28"}}, legacyList, 400, -32020},
      {"legacy body, unknown version header", {{"MCP-Protocol-Version", "1999-01-01"}}, legacyList, 400, -32022},
      {"legacy body, no initialize needed", {{"MCP-Protocol-Version", "2025-11-25"}}, legacyList, 200, 0},
      {"not JSON", full, "{\"jsonrpc\":", 400, -32700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Req r;
    r.headers = c.headers;
    r.body = c.body;
    HttpAnswer a = s->exchange(r);
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.headers["content-type"], "application/json");
    if (c.code == 0) {
      EXPECT_TRUE(json::parse(a.body).as_object().contains("result")) << a.body;
    } else {
      EXPECT_EQ(errorCode(a.body), c.code) << a.body;
    }
  }
  // The versions an unsupported one is told about.
  const Case& old =
      *std::find_if(cases.begin(), cases.end(), [](const Case& c) { return c.name == "unsupported version"; });
  HttpAnswer unsupported = s->exchange(Req{.headers = old.headers, .body = old.body});
  EXPECT_EQ(json::parse(unsupported.body).at("error").at("data").at("supported"),
            json::parse(R"(["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"])"));

  // What is not a request to serve.
  struct Plain {
    std::string name;
    Req req;
    int status;
  };
  const std::vector<Plain> plain = {
      {"notification", Req{.body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"}, 202},
      {"GET /mcp", Req{.method = "GET", .json = false}, 405},
      {"DELETE /mcp", Req{.method = "DELETE", .json = false}, 405},
      {"not JSON's media type", Req{.body = list, .json = false}, 415},
      {"health", Req{.method = "GET", .path = "/healthz", .json = false}, 200},
      {"another path", Req{.path = "/other", .body = list}, 404},
  };
  for (const Plain& c : plain) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = s->exchange(c.req);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 202) {
      EXPECT_EQ(a.body, "");
    }
    if (c.status == 405) {
      EXPECT_EQ(a.headers["allow"], "POST, OPTIONS");
    }
  }

  // A legacy host's initialize selects 2025-11-25 and gets no session.
  HttpAnswer init = s->exchange(Req{
      .body =
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"});
  EXPECT_EQ(init.status, 200);
  EXPECT_EQ(json::parse(init.body).at("result").at("protocolVersion"), "2025-11-25");
  EXPECT_FALSE(init.headers.contains("mcp-session-id"));

  s->expectCleanExit();
  // One line per request, with its MCP method, never a body.
  s->process->readUntil([](const std::string&) { return false; }, 2s);
  const std::string& log = s->process->stdoutSoFar();
  EXPECT_NE(log.find(R"("mcpMethod":"tools/list","status":200)"), std::string::npos) << log;
  EXPECT_EQ(log.find("jsonrpc"), std::string::npos) << log;
}

// A page elsewhere reaches a loopback server only through the browser: its
// Origin and, after DNS rebinding, its Host give it away.
TEST(McpHttp, ForeignOriginAndHostAreRefused) {
  auto s = HttpServer::start({}, {"--allowed-origin", "https://app.example"});
  ASSERT_TRUE(s);
  const std::string own = "http://127.0.0.1:" + std::to_string(s->port);
  const std::string list = modernBody("1", "tools/list");
  using H = std::vector<std::pair<std::string, std::string>>;
  const H mcp = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}};
  auto with = [&](H more) {
    H h = mcp;
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  struct Case {
    std::string name;
    H headers;
    bool host;
    int status;
    std::string allowOrigin;  // the CORS header expected, "" for none
  };
  const std::vector<Case> cases = {
      {"no Origin", mcp, true, 200, ""},
      {"own origin", with({{"Origin", own}}), true, 200, own},
      {"localhost with the port", with({{"Origin", "http://localhost:" + std::to_string(s->port)}}), true, 200,
       "http://localhost:" + std::to_string(s->port)},
      {"allowed origin", with({{"Origin", "https://app.example"}}), true, 200, "https://app.example"},
      {"foreign origin", with({{"Origin", "https://evil.example"}}), true, 403, ""},
      {"allowed origin with a path", with({{"Origin", "https://app.example.evil"}}), true, 403, ""},
      {"Origin null", with({{"Origin", "null"}}), true, 403, ""},
      {"own host, another port", with({{"Origin", "http://127.0.0.1:1"}}), true, 403, ""},
      {"rebound Host", with({{"Host", "evil.example:" + std::to_string(s->port)}}), false, 403, ""},
      {"rebound Host with a loopback prefix", with({{"Host", "127.0.0.1.evil.example"}}), false, 403, ""},
      {"loopback Host with a bad port", with({{"Host", "127.0.0.1:80x"}}), false, 403, ""},
      {"Host without the port", with({{"Host", "127.0.0.1"}}), false, 200, ""},
      {"Host localhost", with({{"Host", "localhost:" + std::to_string(s->port)}}), false, 200, ""},
      {"Host of a proxy on another port", with({{"Host", "localhost:8443"}}), false, 200, ""},
      {"Host [::1]", with({{"Host", "[::1]:1"}}), false, 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = s->exchange(Req{.headers = c.headers, .body = list, .host = c.host});
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.allowOrigin.empty()) {
      EXPECT_FALSE(a.headers.contains("access-control-allow-origin"));
    } else {
      EXPECT_EQ(a.headers["access-control-allow-origin"], c.allowOrigin);
      EXPECT_EQ(a.headers["access-control-expose-headers"], "WWW-Authenticate");
    }
    if (c.status == 403) {
      // A JSON-RPC error that belongs to no request.
      json::object e = json::parse(a.body).as_object();
      EXPECT_FALSE(e.contains("id")) << a.body;
      EXPECT_EQ(e.at("error").at("code"), -32600);
    }
  }
  // HTTP/1.1 without a Host at all.
  Conn c(s->port);
  ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\nContent-Type: application/json\r\nContent-Length: " +
                     std::to_string(list.size()) + "\r\nConnection: close\r\n\r\n" + list));
  EXPECT_EQ(parseAnswer(c.readAll()).status, 400);
  // The preflight of an allowed page learns what it may send.
  HttpAnswer pre =
      s->exchange(Req{.method = "OPTIONS",
                      .headers = {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "POST"}},
                      .json = false});
  EXPECT_EQ(pre.status, 204);
  EXPECT_EQ(pre.headers["access-control-allow-origin"], "https://app.example");
  EXPECT_NE(pre.headers["access-control-allow-headers"].find("Mcp-Name"), std::string::npos);
  s->process->signal(SIGINT);
  EXPECT_EQ(s->process->wait(), ExitStatus::exitedWith(0));
  EXPECT_EQ(s->process->stderrText(), "");
}

std::string writeFile(const std::string& dir, const std::string& name, const std::string& text, mode_t mode) {
  const std::string path = dir + "/" + name;
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

std::string tempDir() {
  char tmpl[] = "/tmp/halvo-http-test-XXXXXX";
  return ::mkdtemp(tmpl);
}

// With a token file every /mcp request needs its bearer; the health check
// does not; the token never reaches the log.
TEST(McpHttp, BearerTokenIsRequired) {
  const std::string dir = tempDir();
  const std::string token = "hcua-http-Bearer-7f3a9c";
  const std::string file = writeFile(dir, "token", "  " + token + "\n", 0600);
  auto s = HttpServer::start({}, {"--auth-token-file", file});
  ASSERT_TRUE(s);
  const std::string list = modernBody("1", "tools/list");
  using H = std::vector<std::pair<std::string, std::string>>;
  const H mcp = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}};
  struct Case {
    std::string name;
    std::vector<std::string> auth;
    int status;
  };
  const std::vector<Case> cases = {
      {"none", {}, 401},
      {"wrong", {"Bearer " + token.substr(0, token.size() - 1) + "x"}, 401},
      {"a prefix of it", {"Bearer " + token.substr(0, 5)}, 401},
      {"longer", {"Bearer " + token + "x"}, 401},
      {"another scheme", {"Basic " + token}, 401},
      {"twice", {"Bearer " + token, "Bearer " + token}, 401},
      {"right", {"Bearer " + token}, 200},
      {"scheme in any case", {"bearer " + token}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    H h = mcp;
    for (const std::string& a : c.auth) h.emplace_back("Authorization", a);
    HttpAnswer a = s->exchange(Req{.headers = h, .body = list});
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 401) {
      EXPECT_EQ(a.headers["www-authenticate"], R"(Bearer realm="halvo-cua-mcp")");
    }
  }
  EXPECT_EQ(s->exchange(Req{.method = "GET", .path = "/healthz", .json = false}).status, 200);
  s->process->signal(SIGTERM);
  EXPECT_EQ(s->process->wait(), ExitStatus::exitedWith(0));
  s->process->readUntil([](const std::string&) { return false; }, 2s);
  EXPECT_NE(s->process->stdoutSoFar().find(R"("status":401)"), std::string::npos);
  EXPECT_EQ(s->process->stdoutSoFar().find(token.substr(0, 12)), std::string::npos);
  EXPECT_EQ(s->process->stderrText(), "");
  std::filesystem::remove_all(dir);
}

// What cannot be served safely is refused at start: one JSON line, exit 1,
// nothing on stderr.
TEST(McpHttp, UnsafeOrWrongStartsAreRefused) {
  const std::string dir = tempDir();
  const std::string shared = writeFile(dir, "shared", "tok-1234567890\n", 0644);
  const std::string blank = writeFile(dir, "blank", " \n", 0600);
  std::filesystem::create_directory(dir + "/folder");
  ::chmod((dir + "/folder").c_str(), 0700);
  // A port taken by a listener of our own.
  const int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string busy = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  auto mine = emulator::generateTlsMaterial();
  auto other = emulator::generateTlsMaterial();
  ASSERT_TRUE(mine && other);
  const std::string cert = writeFile(dir, "cert.pem", mine->cert_chain_pem, 0644);
  const std::string key = writeFile(dir, "key.pem", mine->key_pem, 0600);
  const std::string otherKey = writeFile(dir, "other-key.pem", other->key_pem, 0600);
  const std::string openKey = writeFile(dir, "open-key.pem", mine->key_pem, 0640);
  const std::string notPem = writeFile(dir, "not-pem", "hello\n", 0600);
  const std::string badCert =
      writeFile(dir, "bad-cert.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", 0644);
  const std::string badKey =
      writeFile(dir, "bad-key.pem", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n", 0600);
  // A line of the key's base64, which no output may hold.
  const std::string keyLine = mine->key_pem.substr(mine->key_pem.find('\n') + 1, 40);
  const std::vector<std::string> l = {"--listen", "127.0.0.1:0"};
  auto with = [&l](std::vector<std::string> more) {
    std::vector<std::string> v = l;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  struct Case {
    std::vector<std::string> args;
    std::string error;  // a part of the message
  };
  const std::vector<Case> cases = {
      {{"--listen", "0.0.0.0:0"}, "not loopback, needs --auth-token-file"},
      {{"--listen", "127.0.0.1:0", "--auth-token-file", shared}, "readable or writable by others"},
      {{"--listen", "127.0.0.1:0", "--auth-token-file", blank}, "is empty"},
      {{"--listen", "127.0.0.1:0", "--auth-token-file", dir + "/folder"}, "not a regular file"},
      {{"--listen", "127.0.0.1:0", "--auth-token-file", dir + "/missing"}, "cannot open"},
      {with({"--tls-cert", cert}), "--tls-cert needs --tls-key"},
      {with({"--tls-key", key}), "--tls-key needs --tls-cert"},
      {with({"--tls-cert", cert, "--tls-key", otherKey}),
       "--tls-key: " + otherKey + " does not match the certificate in " + cert},
      {with({"--tls-cert", cert, "--tls-key", openKey}),
       "--tls-key: " + openKey + " is readable or writable by its group or others"},
      {with({"--tls-cert", notPem, "--tls-key", key}), "--tls-cert: " + notPem + " holds no PEM certificate"},
      {with({"--tls-cert", key, "--tls-key", key}), "--tls-cert: " + key + " holds no PEM certificate"},
      {with({"--tls-cert", badCert, "--tls-key", key}),
       "--tls-cert: " + badCert + " is not a readable PEM certificate"},
      {with({"--tls-cert", cert, "--tls-key", notPem}), "--tls-key: " + notPem + " holds no PEM private key"},
      {with({"--tls-cert", cert, "--tls-key", badKey}), "--tls-key: " + badKey + " is not a readable PEM private key"},
      {with({"--tls-cert", dir + "/missing", "--tls-key", key}), "--tls-cert: cannot open " + dir + "/missing"},
      {with({"--tls-cert", cert, "--tls-key", dir}), "--tls-key: " + dir + " is not a regular file"},
      {{"--listen", "0.0.0.0:0", "--tls-cert", cert, "--tls-key", key}, "not loopback, needs --auth-token-file"},
      {{"--listen", "127.0.0.1:99999"}, "is not a port"},
      {{"--listen", "example.com:80"}, "numeric address or localhost"},
      {{"--listen", "127.0.0.1"}, "is not HOST:PORT"},
      {{"--listen", "127.0.0.1:0", "--allowed-origin", "https://a.example/path"}, "is not an origin"},
      {{"--allowed-origin", "https://a.example"}, "--listen HOST:PORT is required"},
      {{"--stdio"}, "unknown argument: --stdio"},
      {{"--listen", busy}, "cannot listen on " + busy},
      {with({"--max-connections", "0"}), "--max-connections: 0 is not a number from 1 to 65536"},
      {with({"--max-calls", "65537"}), "--max-calls: 65537 is not a number from 1 to 65536"},
      {with({"--max-calls", "-1"}), "--max-calls: -1 is not a number from 1 to 65536"},
      {with({"--max-calls=8x"}), "--max-calls: 8x is not a number from 1 to 65536"},
      {with({"--max-connections", "8", "--max-connections", "9"}), "--max-connections given twice"},
      {with({"--max-calls"}), "--max-calls needs a value"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += arg + " ";
    SCOPED_TRACE(shown);
    std::vector<std::string> argv{mcpServerPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = runProgram(argv, {}, 20s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, ExitStatus::exitedWith(1));
    EXPECT_EQ(r->err, "");
    ASSERT_EQ(std::count(r->out.begin(), r->out.end(), '\n'), 1) << r->out;
    json::object line = json::parse(r->out).as_object();
    EXPECT_EQ(line.at("ok"), false);
    EXPECT_NE(std::string(line.at("error").as_string()).find(c.error), std::string::npos) << r->out;
    EXPECT_EQ(r->out.find("tok-1234567890"), std::string::npos);
    EXPECT_EQ(r->out.find(keyLine), std::string::npos);
  }
  ::close(taken);
  std::filesystem::remove_all(dir);
}

// Bodies past 4 MiB are refused, a declared one before it is read, a chunked
// one once it passes the bound; so are headers past their bound.
TEST(McpHttp, OversizedRequestsAreRefused) {
  auto s = HttpServer::start({});
  ASSERT_TRUE(s);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s->port) + "\r\n";
  {
    SCOPED_TRACE("50 MB declared");
    Conn c(s->port);
    ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\n" + host +
                       "Content-Type: application/json\r\nContent-Length: 52428800\r\n\r\n{\"jsonrpc\":"));
    // The answer comes with nothing more sent.
    ASSERT_TRUE(c.readUntil("\r\n\r\n", 5s)) << c.got();
    EXPECT_EQ(parseAnswer(c.got()).status, 413);
    EXPECT_TRUE(c.closedWithin(5s));
  }
  {
    SCOPED_TRACE("chunked past the bound");
    Conn c(s->port);
    ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\n" + host +
                       "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"));
    const std::string piece(1 << 20, ' ');
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    bool refused = false;
    for (int i = 0; i < 8 && !refused; ++i) {
      if (!c.send(std::string(size) + piece + "\r\n")) break;
      refused = !c.readSome(10ms) || c.got().find("\r\n\r\n") != std::string::npos;
    }
    c.readUntil("\r\n\r\n", 5s);
    EXPECT_EQ(parseAnswer(c.got()).status, 413) << c.got().substr(0, 200);
  }
  {
    SCOPED_TRACE("headers past the bound");
    Conn c(s->port);
    ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\n" + host + "X-Big: " + std::string(20000, 'a') + "\r\n\r\n"));
    c.readUntil("\r\n\r\n", 5s);
    EXPECT_EQ(parseAnswer(c.got()).status, 431);
  }
  {
    SCOPED_TRACE("too many headers");
    std::string many;
    for (int i = 0; i < 150; ++i) many += "X-H" + std::to_string(i) + ": v\r\n";
    Conn c(s->port);
    ASSERT_TRUE(c.send("POST /mcp HTTP/1.1\r\n" + host + many + "\r\n"));
    c.readUntil("\r\n\r\n", 5s);
    EXPECT_EQ(parseAnswer(c.got()).status, 431);
  }
  // The server still serves.
  EXPECT_EQ(s->modern("1", "tools/list").status, 200);
  s->expectCleanExit();
}

// A request whose length could be read two ways (what request smuggling
// through a proxy needs) is refused and its connection closed; requests sent
// back to back on one connection are each answered, in order.
TEST(McpHttp, AmbiguousFramingIsRefusedAndPipelinedRequestsAnswered) {
  auto s = HttpServer::start({});
  ASSERT_TRUE(s);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(s->port) + "\r\n";
  const std::string head = "POST /mcp HTTP/1.1\r\n" + host + "Content-Type: application/json\r\n";
  struct Case {
    std::string name, raw;
  };
  const std::vector<Case> cases = {
      {"length and chunked",
       head + "Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\nGET /mcp HTTP/1.1\r\n" + host + "\r\n"},
      {"two lengths", head + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{} "},
      {"not HTTP", "GARBAGE\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(s->port);
    ASSERT_TRUE(conn.send(c.raw));
    const std::string got = conn.readAll(5s);
    EXPECT_EQ(parseAnswer(got).status, 400) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << "a second answer: " << got;
  }
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";
  std::string one = head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  Conn conn(s->port);
  ASSERT_TRUE(conn.send(one + one + "GET /healthz HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
  const std::string got = conn.readAll(10s);
  std::size_t answers = 0;
  for (std::size_t p = 0; (p = got.find("HTTP/1.1 200 OK", p)) != std::string::npos; ++p) ++answers;
  EXPECT_EQ(answers, 3u);
  EXPECT_TRUE(got.ends_with(R"({"ok":true})")) << got.substr(got.size() > 200 ? got.size() - 200 : 0);
  s->expectCleanExit();
}

// A client that sends its request a byte a second is dropped once its time
// for the headers is up; others are served meanwhile.
TEST(McpHttp, SlowClientIsDroppedWhileOthersAreServed) {
  auto s = HttpServer::start({});
  ASSERT_TRUE(s);
  Conn slow(s->port);
  ASSERT_TRUE(slow.ok());
  const std::string request =
      s->text(Req{.headers = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}},
                  .body = modernBody("1", "tools/list")});
  const auto started = Clock::now();
  bool dropped = false;
  std::size_t sent = 0;
  for (; sent < request.size() && Clock::now() - started < 20s; ++sent) {
    if (!slow.send(request.substr(sent, 1)) || !slow.readSome(1000ms)) {
      dropped = true;
      break;
    }
    if (sent == 2) {
      EXPECT_EQ(s->modern("2", "tools/list").status, 200);
    }
  }
  if (!dropped) dropped = slow.closedWithin(2s);
  EXPECT_TRUE(dropped) << "sent " << sent << " bytes";
  EXPECT_LT(sent, request.size());
  EXPECT_EQ(s->modern("3", "tools/list").status, 200);
  s->process->signal(SIGTERM);
  EXPECT_EQ(s->process->wait(), ExitStatus::exitedWith(0));
}

// Two peers that hold a connection past its bounds, at once: one sends its
// headers whole and then its body a byte a second, and is dropped once its
// time for the body (30 s) is up; the other sends request after request and
// never reads the answers, and is dropped once a write has waited 30 s on its
// full buffers. Neither is dropped by the time for headers, and others are
// served meanwhile and afterwards.
TEST(McpHttp, SlowBodyAndUnreadAnswersAreDroppedWhileOthersAreServed) {
  auto s = HttpServer::start({});
  ASSERT_TRUE(s);
  const Req list{.headers = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}},
                 .body = modernBody("1", "tools/list")};
  const std::string request = s->text(list);
  const std::size_t bodyAt = request.find("\r\n\r\n") + 4;
  std::string pipelined = request;  // the same, kept alive
  const std::size_t close = pipelined.find("Connection: close\r\n");
  ASSERT_NE(close, std::string::npos);
  pipelined.erase(close, std::strlen("Connection: close\r\n"));

  const auto started = Clock::now();
  Conn slow(s->port);
  ASSERT_TRUE(slow.send(request.substr(0, bodyAt)));
  Conn deaf(s->port);
  ASSERT_TRUE(deaf.ok());
  const int small = 4096;  // buffers that fill sooner
  ::setsockopt(deaf.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  ::setsockopt(deaf.fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  // Requests until the server stops taking them: it waits on a write that
  // this peer's full buffers do not take.
  std::size_t requests = 0;
  std::size_t at = 0;
  while (requests < 100000) {
    const ssize_t n = ::send(deaf.fd(), pipelined.data() + at, pipelined.size() - at, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      at += static_cast<std::size_t>(n);
      if (at == pipelined.size()) {
        at = 0;
        ++requests;
      }
      continue;
    }
    ASSERT_TRUE(n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) << std::strerror(errno);
    pollfd p{deaf.fd(), POLLOUT, 0};
    if (::poll(&p, 1, 2000) == 0) break;  // taken no more for 2 s
  }
  ASSERT_LT(requests, 100000u) << "the server kept reading";

  std::optional<Clock::duration> slowDropped, deafDropped;
  bool servedMeanwhile = false;
  std::size_t sent = bodyAt;
  while ((!slowDropped || !deafDropped) && Clock::now() - started < 45s) {
    if (!slowDropped && (!slow.readSome(1000ms) || !slow.send(request.substr(sent++, 1)))) {
      slowDropped = Clock::now() - started;
    }
    if (slowDropped) std::this_thread::sleep_for(1000ms);
    pollfd p{deaf.fd(), POLLRDHUP, 0};
    if (!deafDropped && ::poll(&p, 1, 0) > 0) deafDropped = Clock::now() - started;
    if (!servedMeanwhile && Clock::now() - started >= 15s) {
      // Past the time for headers both still hold their connections, and
      // another peer is served.
      servedMeanwhile = true;
      EXPECT_FALSE(slowDropped || deafDropped);
      EXPECT_EQ(s->modern("2", "tools/list").status, 200);
    }
  }
  EXPECT_TRUE(servedMeanwhile);
  ASSERT_TRUE(slowDropped) << "sent " << sent << " of " << request.size() << " bytes";
  ASSERT_TRUE(deafDropped) << requests << " requests sent";
  EXPECT_GE(*slowDropped, 29s);
  EXPECT_GE(*deafDropped, 29s);
  EXPECT_LT(sent, request.size());
  EXPECT_EQ(slow.got(), "");  // dropped unanswered
  EXPECT_EQ(s->modern("3", "tools/list").status, 200);
  s->expectCleanExit();
}

// Past its bound of open connections (--max-connections) one more gets a 503
// at once, never a hang; once some close, requests are served again.
TEST(McpHttp, ConnectionsPastTheBoundGet503) {
  auto s = HttpServer::start({}, {"--max-connections", "8"});
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Conn>(s->port));
    ASSERT_TRUE(idle.back()->ok());
  }
  // The server takes connections in the order they came: this one is the 9th.
  Conn extra(s->port);
  ASSERT_TRUE(extra.ok());
  EXPECT_EQ(parseAnswer(extra.readAll(5s)).status, 503);
  idle.clear();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(s->modern("1", "tools/list").status, 200);
  s->expectCleanExit();
}

// Started with a soft limit of 64 open files, the server raises it to the
// hard limit: 200 connections at once are each served.
TEST(McpHttp, ManyConnectionsAreServedPastASmallSoftLimit) {
  auto prlimit = findProgram("prlimit");
  if (!prlimit) GTEST_SKIP() << "prlimit is not installed (util-linux)";
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_max != RLIM_INFINITY && own.rlim_max < 512) GTEST_SKIP() << "the hard limit is " << own.rlim_max;
  const std::string hard = own.rlim_max == RLIM_INFINITY ? "unlimited" : std::to_string(own.rlim_max);
  auto s = HttpServer::start({}, {}, {*prlimit, "--nofile=64:" + hard});
  ASSERT_TRUE(s);
  std::vector<std::unique_ptr<Conn>> open;
  for (int i = 0; i < 200; ++i) {
    open.push_back(std::make_unique<Conn>(s->port));
    ASSERT_TRUE(open.back()->ok()) << i;
  }
  const std::string request =
      s->text(Req{.headers = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}},
                  .body = modernBody("1", "tools/list")});
  for (auto& c : open) ASSERT_TRUE(c->send(request));
  int served = 0;
  for (auto& c : open) served += c->readUntil("\"tools\"", 10s) && c->got().starts_with("HTTP/1.1 200") ? 1 : 0;
  EXPECT_EQ(served, 200);
  open.clear();
  s->expectCleanExit();
}

// ---------------------------------------------------------------- with the service

class McpHttpWithEmulator : public ::testing::Test {
 protected:
  void SetUp() override {
    auto e = EmulatorProcess::start(EmulatorOptions{}.withStateFile().withToken("Sekrit-Token-4711"));
    ASSERT_TRUE(e) << e.error();
    emulator = std::move(*e);
    server = HttpServer::start(emulator->clientEnvironment());
    ASSERT_TRUE(server);
  }
  void TearDown() override {
    if (server && server->process) {
      server->expectCleanExit();
    }
  }
  std::unique_ptr<EmulatorProcess> emulator;
  std::unique_ptr<HttpServer> server;
};

json::object callResult(const std::string& body) {
  json::value v = json::parse(body);
  EXPECT_TRUE(v.as_object().contains("result")) << body;
  return v.as_object().contains("result") ? v.at("result").as_object() : json::object{};
}

// tools/list and a run to its end in both eras, each a POST of its own; the
// legacy host initializes once and is then served sessionless.
TEST_F(McpHttpWithEmulator, BothErasListAndRunToCompletion) {
  HttpAnswer list = server->modern("1", "tools/list");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(callResult(list.body).at("tools").as_array().size(), 5u);
  HttpAnswer run = server->modern(
      "2", "tools/call", R"("name":"run_task","arguments":{"goal":"add 2 and 2","mode":"quick"},)", "run_task");
  ASSERT_EQ(run.status, 200);
  std::string final = run.body;
  if (run.headers["content-type"] == "text/event-stream") final = json::serialize(events(run.body).back());
  json::object done = callResult(final);
  EXPECT_EQ(done.at("structuredContent").at("ok"), true) << final;
  EXPECT_EQ(done.at("structuredContent").at("status"), "completed") << final;

  const std::vector<std::pair<std::string, std::string>> legacy = {{"MCP-Protocol-Version", "2025-11-25"}};
  HttpAnswer init = server->exchange(Req{
      .body =
          R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})"});
  ASSERT_EQ(init.status, 200);
  EXPECT_EQ(
      server->exchange(Req{.headers = legacy, .body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})"})
          .status,
      202);
  HttpAnswer llist =
      server->exchange(Req{.headers = legacy, .body = R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"});
  ASSERT_EQ(llist.status, 200);
  EXPECT_FALSE(callResult(llist.body).contains("resultType"));
  HttpAnswer lrun = server->exchange(Req{
      .headers = legacy,
      .body =
          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"run_task","arguments":{"goal":"add 2 and 2","mode":"quick"},"_meta":{"progressToken":"p"}}})"});
  ASSERT_EQ(lrun.status, 200);
  // With a progress token: a stream of its progress, then the answer.
  EXPECT_EQ(lrun.headers["content-type"], "text/event-stream");
  EXPECT_EQ(lrun.headers["cache-control"], "no-cache");
  EXPECT_EQ(lrun.headers["x-accel-buffering"], "no");
  EXPECT_TRUE(lrun.complete);
  std::vector<json::value> ev = events(lrun.body);
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev.front().at("method"), "notifications/progress");
  EXPECT_EQ(ev.back().at("id"), 3);
  EXPECT_EQ(ev.back().at("result").at("structuredContent").at("status"), "completed");
}

// What the client's Accept admits decides the form of the answer: with both
// (or no Accept) as above; with JSON alone one body once the call ends, even
// with a progress token; with the stream alone a stream, even for an answer
// ready at once; with neither 406 before anything runs. Refusals,
// notifications and the health check keep their one form.
TEST_F(McpHttpWithEmulator, AcceptDecidesTheFormOfTheAnswer) {
  using H = std::vector<std::pair<std::string, std::string>>;
  const H list = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}};
  const H call = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "list_devices"}};
  const H run = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "run_task"}};
  const std::string listBody = modernBody("1", "tools/list");
  const std::string callBody = modernBody("2", "tools/call", R"("name":"list_devices","arguments":{},)");
  const std::string runBody =
      modernBody("3", "tools/call", R"("name":"run_task","arguments":{"goal":"add 2 and 2","mode":"quick"},)");
  struct Case {
    std::string name;
    std::string accept;  // "" for none
    H headers;
    std::string body;
    int status;
    std::string type;  // the answer's Content-Type
    int code;          // the JSON-RPC error, 0 for a result
  };
  const std::string json = "application/json", sse = "text/event-stream";
  auto with = [](H h, H more) {
    h.insert(h.end(), more.begin(), more.end());
    return h;
  };
  const std::vector<Case> cases = {
      {"no Accept", "", list, listBody, 200, json, 0},
      {"both", "application/json, text/event-stream", list, listBody, 200, json, 0},
      {"anything", "*/*", list, listBody, 200, json, 0},
      {"JSON only", "application/json", list, listBody, 200, json, 0},
      {"the stream only", "text/event-stream", list, listBody, 200, sse, 0},
      {"the stream only, through a wildcard", "application/json;q=0, */*", list, listBody, 200, sse, 0},
      {"the stream only, a tool call", "text/event-stream", call, callBody, 200, sse, 0},
      {"two Accept headers are one list", "text/html", with(list, {{"Accept", "text/event-stream"}}), listBody, 200,
       sse, 0},
      {"neither", "text/html", list, listBody, 406, json, -32600},
      {"both ruled out", "application/json;q=0, text/event-stream;q=0", list, listBody, 406, json, -32600},
      {"neither, a run", "image/png", run, runBody, 406, json, -32600},
      {"the stream only, a refusal",
       "text/event-stream",
       {{"MCP-Protocol-Version", "2026-07-28"}},
       listBody,
       400,
       json,
       -32020},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpAnswer a = server->exchange(Req{.headers = c.headers, .body = c.body, .accept = c.accept});
    EXPECT_EQ(a.status, c.status) << a.body;
    EXPECT_EQ(a.headers["content-type"], c.type);
    std::string message = a.body;
    if (c.type == sse) {
      // Its one event is the answer, and the stream ends with it.
      EXPECT_TRUE(a.complete);
      std::vector<json::value> ev = events(a.body);
      ASSERT_EQ(ev.size(), 1u) << a.body;
      message = json::serialize(ev[0]);
    }
    json::object m = json::parse(message).as_object();
    EXPECT_EQ(m.at("id"), json::parse(c.body).at("id")) << message;
    if (c.code == 0) {
      EXPECT_TRUE(m.contains("result")) << message;
    } else {
      EXPECT_EQ(errorCode(message), c.code) << message;
    }
    if (c.status == 406) {
      EXPECT_EQ(m.at("error").at("message"),
                "Not Acceptable: the client must accept both application/json and text/event-stream");
    }
  }
  EXPECT_EQ(emulator->requestsTo("/api/v1/tasks"), 0u);  // the refused run never started

  // With JSON alone a run with a progress token, which would stream its
  // progress at once, is one body once the run has ended.
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"progressToken":9})";
  HttpAnswer quiet = server->exchange(
      Req{.headers = run,
          .body = modernBody("4", "tools/call",
                             R"("name":"run_task","arguments":{"goal":"add 2 and 2","mode":"quick"},)", meta),
          .accept = "application/json"},
      60s);
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_EQ(quiet.headers["content-type"], json);
  EXPECT_TRUE(quiet.headers.contains("content-length"));
  EXPECT_TRUE(quiet.complete);
  EXPECT_EQ(quiet.body.find("notifications/progress"), std::string::npos) << quiet.body;
  EXPECT_EQ(callResult(quiet.body).at("structuredContent").at("status"), "completed") << quiet.body;

  // A notification and the health check, whatever the Accept.
  EXPECT_EQ(server
                ->exchange(Req{.headers = {{"MCP-Protocol-Version", "2025-11-25"}},
                               .body = R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                               .accept = "text/html"})
                .status,
            202);
  EXPECT_EQ(
      server->exchange(Req{.method = "GET", .path = "/healthz", .headers = {{"Accept", "text/html"}}, .json = false})
          .status,
      200);
}

// A legacy host cannot be asked anything over sessionless HTTP: a run that
// needs an approval is refused before any task exists.
TEST_F(McpHttpWithEmulator, LegacyApprovalIsRefusedBeforeAnyTask) {
  HttpAnswer a = server->exchange(Req{
      .body =
          R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"run_task","arguments":{"goal":"add 2 and 2","require_approval":true}}})"});
  ASSERT_EQ(a.status, 200);
  json::object r = callResult(a.body);
  EXPECT_EQ(r.at("isError"), true);
  EXPECT_EQ(r.at("structuredContent").at("error"),
            "require_approval needs a host that can show its user a form, and a 2025-11-25 host over HTTP cannot be "
            "asked anything: use the 2026-07-28 revision, or stdio");
  EXPECT_EQ(emulator->requestsTo("/api/v1/tasks"), 0u);
}

// The history id of a run that waits at "confirming" (process mode), from a
// run_task that stops following it after a second.
std::string startWaitingRun(const HttpServer& s) {
  HttpAnswer a =
      s.modern("1", "tools/call", R"("name":"run_task","arguments":{"goal":"wait","mode":"process","timeout":"1s"},)",
               "run_task");
  std::string final = a.body;
  if (a.headers["content-type"] == "text/event-stream") final = json::serialize(events(a.body).back());
  json::object r = callResult(final);
  EXPECT_EQ(r.at("structuredContent").at("timedOut"), true) << final;
  return std::string(r.at("structuredContent").at("historyId").as_string());
}

// A stream closed during a watch ends the watch: the service sees its history
// reads stop, and the task goes on. `open` sends the request on a connection
// and returns what closes it.
void checkClosedStreamEndsTheWatch(HttpServer& server, EmulatorProcess& emulator,
                                   const std::function<std::function<void()>(const std::string&)>& open) {
  const std::string history = startWaitingRun(server);
  ASSERT_FALSE(history.empty());
  const std::string args = R"("name":"watch_task","arguments":{"history_id":")" + history + R"(","timeout":"2m"},)";
  std::function<void()> close = open(server.text(
      Req{.headers = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "watch_task"}},
          .body = modernBody("2", "tools/call", args)}));
  const std::size_t before = emulator.requestsTo("/api/v1/history/");
  const auto until = Clock::now() + 10s;
  while (emulator.requestsTo("/api/v1/history/") < before + 2 && Clock::now() < until)
    std::this_thread::sleep_for(50ms);
  ASSERT_GE(emulator.requestsTo("/api/v1/history/"), before + 2) << "the watch never read the history";
  close();
  std::this_thread::sleep_for(500ms);
  const std::size_t atClose = emulator.requestsTo("/api/v1/history/");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(emulator.requestsTo("/api/v1/history/"), atClose);
  EXPECT_EQ(emulator.receivedMessages("STOP_TASK").size(), 0u);
  // The server's line for it says the peer went.
  auto line =
      server.process->readUntil([](const std::string& l) { return l.find("closedByPeer") != std::string::npos; });
  ASSERT_FALSE(line.empty());
  EXPECT_NE(line.back().find(R"("mcpName":"watch_task")"), std::string::npos) << line.back();
}

TEST_F(McpHttpWithEmulator, ClosedStreamEndsTheWatch) {
  auto c = std::make_shared<Conn>(server->port);
  checkClosedStreamEndsTheWatch(*server, *emulator, [&c](const std::string& request) {
    EXPECT_TRUE(c->send(request));
    return std::function<void()>([c] { c->close(); });
  });
}

// Past its bound of running calls (--max-calls) one more tool call is
// answered at once with a tool error that says why, over HTTP as over stdio;
// the running ones go on.
TEST_F(McpHttpWithEmulator, CallsPastTheBoundAreRefusedAtOnce) {
  server->expectCleanExit();
  server = HttpServer::start(emulator->clientEnvironment(), {"--max-calls", "4"});
  ASSERT_TRUE(server);
  std::vector<std::unique_ptr<Conn>> running;
  const std::string args = R"("name":"run_task","arguments":{"goal":"wait","mode":"process","timeout":"2m"},)";
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"progressToken":1})";
  for (int i = 1; i <= 4; ++i) {
    running.push_back(std::make_unique<Conn>(server->port));
    ASSERT_TRUE(running.back()->send(server->text(
        Req{.headers = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "run_task"}},
            .body = modernBody(std::to_string(i), "tools/call", args, meta)})));
  }
  // Each has its stream open: its call runs.
  for (auto& c : running) ASSERT_TRUE(c->readUntil("text/event-stream", 15s)) << c->got();
  HttpAnswer refused = server->modern("5", "tools/call", R"("name":"list_devices","arguments":{},)", "list_devices");
  ASSERT_EQ(refused.status, 200);
  json::object r = callResult(refused.body);
  EXPECT_EQ(r.at("isError"), true);
  EXPECT_NE(
      std::string(r.at("structuredContent").at("error").as_string()).find("too many tool calls at once: at most 4"),
      std::string::npos)
      << refused.body;
  EXPECT_EQ(server->modern("6", "tools/list").status, 200);
  running.clear();
}

// A call without a progress token that has not answered within a second
// gets a stream, and a quiet stream a comment every 10 seconds (beside the
// one that opens it), so that no proxy takes it for dead; the answer ends it.
TEST_F(McpHttpWithEmulator, QuietStreamGetsKeepAliveComments) {
  const std::string history = startWaitingRun(*server);
  ASSERT_FALSE(history.empty());
  HttpAnswer a = server->modern(
      "3", "tools/call", R"("name":"watch_task","arguments":{"history_id":")" + history + R"(","timeout":"12s"},)",
      "watch_task");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.headers["content-type"], "text/event-stream");
  EXPECT_TRUE(a.complete);
  std::size_t comments = 0;
  for (std::size_t p = 0; (p = a.body.find(":\n\n", p)) != std::string::npos; p += 3) {
    if (p == 0 || a.body[p - 1] == '\n') ++comments;
  }
  EXPECT_GE(comments, 2u) << a.body;
  std::vector<json::value> ev = events(a.body);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].at("result").at("structuredContent").at("timedOut"), true);
}

// SIGTERM during a streamed call: the stream ends with the call's record
// ("context canceled"), the server exits 0 within its grace, the task runs on.
TEST_F(McpHttpWithEmulator, SigtermEndsAStreamedCallWithItsRecord) {
  Conn c(server->port);
  const std::string args = R"("name":"run_task","arguments":{"goal":"wait","mode":"process","timeout":"2m"},)";
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{},"progressToken":7})";
  ASSERT_TRUE(c.send(server->text(
      Req{.headers = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "run_task"}},
          .body = modernBody("5", "tools/call", args, meta)})));
  ASSERT_TRUE(c.readUntil(": confirming", 15s)) << c.got();
  server->process->signal(SIGTERM);
  const std::string raw = c.readAll(10s);
  auto status = server->process->wait(10s);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, ExitStatus::exitedWith(0));
  EXPECT_EQ(server->process->stderrText(), "");
  server->process.reset();
  HttpAnswer a = parseAnswer(raw);
  EXPECT_TRUE(a.complete) << raw;
  std::vector<json::value> ev = events(a.body);
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back().at("id"), 5);
  json::value record = ev.back().at("result").at("structuredContent");
  EXPECT_EQ(record.at("error"), "context canceled") << json::serialize(record);
  EXPECT_TRUE(record.as_object().contains("taskId")) << json::serialize(record);
  EXPECT_EQ(emulator->receivedMessages("STOP_TASK").size(), 0u);
}

// ---------------------------------------------------------------- behind nginx

// nginx where a distribution or Homebrew puts it, or on PATH.
std::optional<std::string> nginxPath() {
  std::vector<std::string> places{"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/opt/homebrew/bin/nginx",
                                  "/usr/local/bin/nginx"};
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const std::size_t colon = std::min(rest.find(':'), rest.size());
      if (colon > 0) places.push_back(std::string(rest.substr(0, colon)) + "/nginx");
      rest.remove_prefix(std::min(colon + 1, rest.size()));
    }
  }
  for (const std::string& p : places) {
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

// A loopback port nobody listens on now.
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

// Replaces the one `from` in `text`; false when it is not there exactly once.
bool replaceOnce(std::string& text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos || text.find(from, at + 1) != std::string::npos) return false;
  text.replace(at, from.size(), to);
  return true;
}

// The mcpMethod of each request line a replica logged until it went quiet.
std::vector<std::string> loggedMethods(McpProcess& p) {
  std::vector<std::string> out;
  while (auto line = p.readLine(1500ms)) {
    json::value v = json::parse(*line);
    if (const json::value* m = v.as_object().if_contains("mcpMethod")) out.emplace_back(m->as_string());
  }
  return out;
}

// Two replicas sharing the configuration and the handle key behind nginx
// with the shipped example site (only its ports changed): the replicas serve
// one task in turn, the one that created it dies, and the host sees it to
// its end; then many hosts at once, none refused.
TEST(McpHttpBehindNginx, ReplicasServeOneTaskAndManyHosts) {
  const std::optional<std::string> nginx = nginxPath();
  if (!nginx) GTEST_SKIP() << "nginx is not installed (scripts/install-deps installs it)";
  std::ifstream in(std::string(HALVO_SOURCE_DIR) + "/docs/examples/nginx-halvo-cua-mcp.conf");
  std::string site((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(site.empty());

  auto e = EmulatorProcess::start(
      EmulatorOptions{}.withStateFile().withToken("Sekrit-Token-4711").withScenario(R"({"task":{"step_ms":1500}})"));
  ASSERT_TRUE(e) << e.error();
  std::unique_ptr<EmulatorProcess> emulator = std::move(*e);
  const std::string dir = tempDir();
  std::string key(32, '\0');
  std::random_device random;
  for (char& c : key) c = static_cast<char>(random() & 0xff);
  std::vector<std::string> env = emulator->clientEnvironment();
  env.push_back("HALVO_MCP_KEY_FILE=" + writeFile(dir, "key", key, 0600));
  std::unique_ptr<HttpServer> replicas[2] = {HttpServer::start(env), HttpServer::start(env)};
  ASSERT_TRUE(replicas[0] && replicas[1]);

  const int port = freePort();
  ASSERT_TRUE(
      replaceOnce(site, "server 127.0.0.1:8801;", "server 127.0.0.1:" + std::to_string(replicas[0]->port) + ";"));
  ASSERT_TRUE(
      replaceOnce(site, "server 127.0.0.1:8802;", "server 127.0.0.1:" + std::to_string(replicas[1]->port) + ";"));
  ASSERT_TRUE(replaceOnce(site, "listen 127.0.0.1:8808;", "listen 127.0.0.1:" + std::to_string(port) + ";"));
  writeFile(dir, "site.conf", site, 0600);
  std::string conf = "daemon off;\nmaster_process off;\npid " + dir + "/pid;\nerror_log " + dir +
                     "/error.log;\nevents { worker_connections 1024; }\nhttp {\n  access_log off;\n";
  for (std::string_view t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += "  " + std::string(t) + "_temp_path " + dir + "/" + std::string(t) + ";\n";
  }
  conf += "  include " + dir + "/site.conf;\n}\n";
  writeFile(dir, "nginx.conf", conf, 0600);
  auto started = McpProcess::start({}, {*nginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/stderr.log"});
  ASSERT_TRUE(started) << started.error();
  std::unique_ptr<McpProcess> proxy = std::move(*started);
  // nginx through its own port, as the hosts reach it.
  const std::unique_ptr<HttpServer> proxied = HttpServer::at(port);
  const HttpServer& front = *proxied;
  const auto until = Clock::now() + 10s;
  while (!Conn(port).ok()) {
    ASSERT_LT(Clock::now(), until) << "nginx did not listen";
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(front.exchange(Req{.method = "GET", .path = "/healthz", .json = false}).status, 200);

  const std::string tasks =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28",)"
      R"("io.modelcontextprotocol/clientCapabilities":{"extensions":{"io.modelcontextprotocol/tasks":{}}}})";
  auto withTasks = [&](std::string_view id, std::string_view method, std::string_view params) {
    Req r{.headers = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", std::string(method)}},
          .body = modernBody(id, method, params, tasks)};
    if (method == "tools/call") r.headers.emplace_back("Mcp-Name", "run_task");
    return front.exchange(r, 30s);
  };
  HttpAnswer created =
      withTasks("1", "tools/call", R"("name":"run_task","arguments":{"goal":"add 2 and 2","mode":"ultra"},)");
  ASSERT_EQ(created.status, 200) << created.body;
  json::object task = callResult(created.body);
  ASSERT_EQ(task["resultType"], "task") << created.body;
  const std::string get = R"("taskId":)" + json::serialize(task.at("taskId")) + ",";
  for (int i = 0; i < 4; ++i) {
    HttpAnswer a = withTasks(std::to_string(10 + i), "tasks/get", get);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(callResult(a.body)["status"], "working") << a.body;
  }
  // Each replica served tasks/get; the one that created the task dies.
  std::vector<std::string> logged[2] = {loggedMethods(*replicas[0]->process), loggedMethods(*replicas[1]->process)};
  for (const auto& l : logged) EXPECT_NE(std::find(l.begin(), l.end(), "tasks/get"), l.end());
  const int creator = std::find(logged[0].begin(), logged[0].end(), "tools/call") != logged[0].end() ? 0 : 1;
  ASSERT_NE(std::find(logged[creator].begin(), logged[creator].end(), "tools/call"), logged[creator].end());
  replicas[creator]->process->signal(SIGKILL);
  ASSERT_TRUE(replicas[creator]->process->wait());
  json::object last;
  const auto end = Clock::now() + 40s;
  for (int i = 0; Clock::now() < end; ++i) {
    HttpAnswer a = withTasks(std::to_string(100 + i), "tasks/get", get);
    ASSERT_EQ(a.status, 200) << a.body;
    last = callResult(a.body);
    if (last["status"] != "working") break;
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_EQ(last["status"], "completed") << json::serialize(last);
  EXPECT_EQ(last.at("result").at("structuredContent").at("status"), "completed") << json::serialize(last);

  // Many hosts at once, each on its own connection, through the one left.
  constexpr int kClients = 200;
  std::latch ready(kClients);
  std::vector<int> status(kClients, 0);
  std::vector<std::size_t> toolCount(kClients, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      ready.arrive_and_wait();
      HttpAnswer a = front.modern(std::to_string(i + 1), "tools/list");
      status[i] = a.status;
      if (a.status == 200) toolCount[i] = callResult(a.body).at("tools").as_array().size();
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(std::count(status.begin(), status.end(), 200), kClients);
  EXPECT_EQ(std::count(toolCount.begin(), toolCount.end(), 5u), kClients);

  proxy->signal(SIGTERM);
  EXPECT_TRUE(proxy->wait());
  const int other = 1 - creator;
  replicas[other]->expectCleanExit();
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------- over TLS

// A server with --tls-cert and --tls-key made by a throw-away CA that only
// this test's clients trust; the service behind it as above.
class McpHttpTls : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = emulator::generateTlsMaterial();
    ASSERT_TRUE(m) << m.error();
    material = std::move(*m);
    dir = tempDir();
    cert = writeFile(dir, "cert.pem", material.cert_chain_pem, 0644);
    key = writeFile(dir, "key.pem", material.key_pem, 0600);
    auto e = EmulatorProcess::start(EmulatorOptions{}.withStateFile().withToken("Sekrit-Token-4711"));
    ASSERT_TRUE(e) << e.error();
    emulator = std::move(*e);
    server = HttpServer::start(emulator->clientEnvironment(), {"--tls-cert", cert, "--tls-key", key});
    ASSERT_TRUE(server);
    server->caPem = material.ca_pem;
  }
  void TearDown() override {
    if (server && server->process) {
      server->expectCleanExit();
      EXPECT_EQ(server->process->stdoutSoFar().find(material.key_pem.substr(40, 40)), std::string::npos);
    }
    std::filesystem::remove_all(dir);
  }
  emulator::TlsMaterial material;
  std::string dir;
  std::string cert;  // the server's certificate and key files
  std::string key;
  std::unique_ptr<EmulatorProcess> emulator;
  std::unique_ptr<HttpServer> server;
};

// The listening line says https; tools/list and a run to its end through a
// client that verifies the certificate against the CA and the address; a
// client that trusts another CA, or expects another address, gets no
// connection; the server's own https origin is allowed, its http one not.
TEST_F(McpHttpTls, HttpsListsAndRunsToCompletionWithAVerifiedCertificate) {
  EXPECT_TRUE(server->tls);
  HttpAnswer list = server->modern("1", "tools/list");
  ASSERT_EQ(list.status, 200) << list.body;
  ASSERT_TRUE(json::parse(list.body).as_object().contains("result")) << list.body;
  EXPECT_EQ(callResult(list.body).at("tools").as_array().size(), 5u);
  HttpAnswer run = server->modern(
      "2", "tools/call", R"("name":"run_task","arguments":{"goal":"add 2 and 2","mode":"quick"},)", "run_task");
  ASSERT_EQ(run.status, 200);
  std::string final = run.body;
  if (run.headers["content-type"] == "text/event-stream") final = json::serialize(events(run.body).back());
  EXPECT_EQ(callResult(final).at("structuredContent").at("status"), "completed") << final;

  const std::string port = std::to_string(server->port);
  EXPECT_EQ(server->modern("3", "tools/list", "", "", {{"Origin", "https://127.0.0.1:" + port}}).status, 200);
  EXPECT_EQ(server->modern("4", "tools/list", "", "", {{"Origin", "http://127.0.0.1:" + port}}).status, 403);

  auto stranger = emulator::generateTlsMaterial();
  ASSERT_TRUE(stranger);
  TlsConn untrusted(server->port, stranger->ca_pem);
  EXPECT_FALSE(untrusted.ok());
  EXPECT_EQ(untrusted.verifyResult(), X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN);
  TlsConn elsewhere(server->port, material.ca_pem, "127.0.0.2");
  EXPECT_FALSE(elsewhere.ok());
  EXPECT_EQ(elsewhere.verifyResult(), X509_V_ERR_IP_ADDRESS_MISMATCH);
  EXPECT_EQ(server->modern("5", "tools/list").status, 200);
}

// Over TLS too, though the peer's close_notify is a byte waiting unread when
// it closes.
TEST_F(McpHttpTls, ClosedStreamEndsTheWatch) {
  auto c = std::make_shared<TlsConn>(server->port, material.ca_pem);
  ASSERT_TRUE(c->ok());
  checkClosedStreamEndsTheWatch(*server, *emulator, [&c](const std::string& request) {
    EXPECT_TRUE(c->send(request));
    return std::function<void()>([c] { c->close(); });
  });
}

// What is not TLS gets nothing: plain HTTP to the port is dropped without an
// answer, a connection that never sends its hello is dropped once the time
// for headers is up, and a connection past the bound is closed at once;
// others are served meanwhile and afterwards.
TEST_F(McpHttpTls, PlainAndSilentPeersAreDroppedWhileOthersAreServed) {
  server->expectCleanExit();
  server = HttpServer::start(emulator->clientEnvironment(),
                             {"--tls-cert", cert, "--tls-key", key, "--max-connections", "8"});
  ASSERT_TRUE(server);
  server->caPem = material.ca_pem;
  std::vector<std::unique_ptr<Conn>> idle;
  for (int i = 0; i < 8; ++i) {
    idle.push_back(std::make_unique<Conn>(server->port));
    ASSERT_TRUE(idle.back()->ok());
  }
  Conn extra(server->port);
  ASSERT_TRUE(extra.ok());
  EXPECT_TRUE(extra.closedWithin(5s));
  EXPECT_EQ(extra.got(), "");
  idle.resize(1);  // one silent peer stays
  std::this_thread::sleep_for(200ms);
  const auto silentSince = Clock::now();

  Conn plain(server->port);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(
      plain.send(server->text(Req{.headers = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}},
                                  .body = modernBody("1", "tools/list")})));
  EXPECT_TRUE(plain.closedWithin(5s));
  EXPECT_EQ(plain.got().find("HTTP/1."), std::string::npos) << plain.got();
  EXPECT_EQ(plain.got().find("tools"), std::string::npos);

  EXPECT_EQ(server->modern("2", "tools/list").status, 200);
  EXPECT_TRUE(idle.front()->closedWithin(15s));
  EXPECT_GE(Clock::now() - silentSince, 9s);  // not before the header time
  EXPECT_EQ(idle.front()->got(), "");
  EXPECT_EQ(server->modern("3", "tools/list").status, 200);
}

}  // namespace
}  // namespace halvo::testing
