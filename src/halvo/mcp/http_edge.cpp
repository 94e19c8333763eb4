/*
 * Serves the protocol over HTTP: reads the command line, checks each request's Host, Origin, token
 * and headers, hands its message to the Core and turns the Outcome into a JSON body or an event
 * stream. readHttpFlags makes the HttpOptions that serveHttp then runs with until its context is
 * cancelled. Edge::serve makes the checks that need no body, and Edge::post those of the message;
 * a message that passes gets an origin of its own, which is closed after its answer. A call that
 * is still running answers later through its HttpSink.
 */
#include "halvo/mcp/http_edge.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "halvo/base/redact.hpp"
#include "halvo/mcp/accept.hpp"
#include "halvo/mcp/channel.hpp"
#include "halvo/mcp/eras.hpp"
#include "halvo/mcp/message.hpp"
#include "halvo/mcp/rpc_text.hpp"
#include "halvo/mcp/stdio_server.hpp"

namespace halvo::mcp {

namespace {

constexpr int kHeaderMismatch = -32020;
constexpr std::string_view kMetaVersion = "io.modelcontextprotocol/protocolVersion";
// readTokenFile writes this number out in its error text, so the two change together.
constexpr std::size_t kMaxTokenFileBytes = 4096;
// What --max-connections and --max-calls take: each call runs on a thread
// of its own, which holds a service connection only while it reads.
constexpr std::size_t kDefaultMaxConnections = 1024;
constexpr std::size_t kDefaultMaxCalls = 1024;
// Five digits long, which the length check in boundValue relies on.
constexpr std::size_t kMaxBound = 65536;

// A bound as given on the command line: 1 to kMaxBound, digits only.
std::optional<std::size_t> boundValue(std::string_view text) {
  // At most five digits reach stoul, so it cannot overflow and throw. "99999" passes here and
  // fails the range check below; "0" fails there too.
  if (text.empty() || text.size() > 5 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  const std::size_t n = std::stoul(std::string(text));
  if (n < 1 || n > kMaxBound) return std::nullopt;
  return n;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: tolower is undefined for the negative values that bytes
  // above 0x7f have where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The result is a view into the argument, so the text behind it must outlive it. Blank input gives
// an empty view.
std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

// Compares two secrets in time that depends on their lengths only.
bool sameSecret(std::string_view a, std::string_view b) {
  // The loop runs over the longer of the two and never stops early; each difference is gathered in
  // diff.
  const std::size_t n = std::max(a.size(), b.size());
  // Unequal lengths count as a difference from the start. The shorter text is padded with zeros
  // below, so without this a text and the same text with a zero byte after it would compare equal.
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

// Strict base64 (the standard alphabet, padded): nullopt when malformed.
std::optional<std::string> decodeBase64(std::string_view in) {
  // Padded base64 comes in groups of four. Empty input passes and decodes to an empty string.
  if (in.size() % 4 != 0) return std::nullopt;
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = in[i + static_cast<std::size_t>(k)];
      // Padding is taken only in the last two places of the last group. An ordinary character
      // after it, as in "QQ=A", is refused by the check that follows.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;
      v[k] = value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four values of six bits make three bytes, less one for each pad. "QUI=" gives 16, 20, 8 and
    // 0, together 0x414200, of which the first two bytes, "AB", are kept.
    const unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                          (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    out.push_back(static_cast<char>((bits >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((bits >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(bits & 0xff));
  }
  return out;
}

// A header value as sent: printable ASCII, space and tab only.
bool plainHeaderValue(std::string_view v) {
  // Bytes above 0x7e fall out, so a name with UTF-8 letters cannot be sent plainly; headerMismatch
  // takes such a name in base64.
  return std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u == '\t' || (u >= 0x20 && u < 0x7f);
  });
}

net::Response jsonResponse(int status, std::string body, net::Headers more = {}) {
  net::Response r;
  r.status = status;
  r.headers = std::move(more);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

net::Response empty(int status, net::Headers more = {}) {
  net::Response r;
  r.status = status;
  r.headers = std::move(more);
  return r;
}

std::string hostForUrl(std::string_view host) {
  // A colon in the host means an IPv6 address, which needs brackets before a port can follow:
  // "::1" becomes "[::1]".
  return host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]" : std::string(host);
}

std::string nowText() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  // The part below a second, which strftime cannot print; 7 ms comes out as ".007". gmtime_r gives
  // UTC, as the closing Z says.
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  char out[48];
  std::snprintf(out, sizeof out, "%.*s.%03dZ", static_cast<int>(n), buf, static_cast<int>(ms));
  return out;
}

// The HTTP status of an answer the core gave at once: the errors of a request
// that cannot be served as sent are 400, an unknown method 404 at the
// stateless revision; everything else, errors about the call included, 200.
int statusOf(const Outcome& o, bool modern) {
  if (o.kind != Outcome::Kind::Error) return 200;
  switch (o.error.code) {
    case kHeaderMismatch:
    case kMissingRequiredClientCapability:
    case kUnsupportedProtocolVersion:
    case kParseError:
    case kInvalidRequest:
      return 400;
    case kMethodNotFound:
      return modern ? 404 : 200;
    default:
      return 200;
  }
}

// The way back for one request: its events on the request's stream, its
// answer as the stream's last event or as the whole body. A client that
// takes no stream gets no events, only the answer. Once the answer is handed
// over the request's origin is forgotten.
class HttpSink final : public Sink {
 public:
  // The sink keeps a reference to the Core, so the Core must outlive each sink it was given.
  HttpSink(std::shared_ptr<net::Exchange> ex, Core& core, Origin origin, bool streams)
      : ex_(std::move(ex)), core_(core), origin_(origin), streams_(streams) {}

  Delivery notify(std::string message) override {
    // Without a stream the event is not even tried, and the client is told apart from one that
    // left: Dropped means it is still there and waits for the answer, Gone that nobody does.
    if (streams_ && ex_->event(std::move(message), true)) return Delivery::Sent;
    return ex_->gone() ? Delivery::Gone : Delivery::Dropped;
  }
  // Without a session nobody could answer a request of ours: the core asks
  // only hosts that said they can, and a sessionless one never says so.
  Delivery ask(std::string) override { return Delivery::Gone; }
  Delivery finish(Outcome outcome) override {
    // The origin is closed whether or not the answer got through. The onGone callback set in
    // Edge::post may close the same origin as well.
    const bool sent = ex_->finish(takeMessage(outcome));
    core_.close(origin_);
    return sent ? Delivery::Sent : Delivery::Gone;
  }
  void abandon() override {}

 private:
  std::shared_ptr<net::Exchange> ex_;
  Core& core_;
  Origin origin_;
  const bool streams_;
};

class Edge final : public net::Handler {
 public:
  // core_ is built from opts_.core, not from the parameter, which has been moved from by then.
  // This works because opts_ is declared before core_; swapping the two members would break it.
  Edge(const Context& root, HttpOptions opts, Outbox& log)
      : opts_(std::move(opts)), core_(root, opts_.core), log_(log) {}

  Core& core() { return core_; }
  // Fills the lists that refuseHost and refuseOrigin read without a lock, so it must run once and
  // before the server starts. It cannot run in the constructor, because with port 0 the real port
  // is known only after listening.
  void setPort(std::uint16_t port) {
    port_ = port;
    const std::string p = std::to_string(port);
    const std::string scheme = opts_.tls ? "https://" : "http://";
    ownOrigins_.push_back(scheme + lower(hostForUrl(opts_.host)) + ":" + p);
    hosts_.push_back(lower(hostForUrl(opts_.host)));
    if (opts_.loopback) {
      for (std::string_view h : {"localhost", "127.0.0.1", "[::1]"}) {
        ownOrigins_.push_back(scheme + std::string(h) + ":" + p);
        hosts_.emplace_back(h);
      }
    }
    // Lowered because refuseOrigin lowers the header before it compares.
    for (const std::string& o : opts_.allowedOrigins) ownOrigins_.push_back(lower(o));
  }

  void serve(net::Request req, const std::shared_ptr<net::Exchange>& ex) override;
  void served(const net::Served& s) override;

 private:
  bool refuseHost(const net::Request& req, net::Exchange& ex);
  bool refuseOrigin(const net::Request& req, net::Exchange& ex);
  bool authorized(const net::Request& req) const;
  void post(const net::Request& req, const std::shared_ptr<net::Exchange>& ex);
  std::optional<std::string> headerMismatch(const net::Request& req, const Message& m, bool modern) const;

  HttpOptions opts_;
  Core core_;
  Outbox& log_;
  std::uint16_t port_ = 0;
  std::vector<std::string> ownOrigins_;
  std::vector<std::string> hosts_;
};

std::string_view pathOf(std::string_view target) {
  // Without a question mark find gives npos and the whole target is kept. The query thus plays no
  // part in choosing the path and is left out of the log line.
  return target.substr(0, target.find('?'));
}

// The name part of a Host header ("name", "name:port", "[v6]:port"), or
// nothing when what follows the name is not a port.
std::optional<std::string> hostName(std::string_view host) {
  // The result keeps the brackets of an IPv6 address, as hosts_ does: "[::1]:8080" gives "[::1]"
  // and "LOCALHOST:80" gives "localhost". "localhost:80a" and "[::1]x" give nothing.
  std::size_t end = 0;
  if (host.starts_with('[')) {
    end = host.find(']');
    if (end == std::string_view::npos) return std::nullopt;
    ++end;
  } else {
    end = std::min(host.find(':'), host.size());
  }
  std::string_view rest = host.substr(end);
  if (!rest.empty()) {
    // Takes off the character that should be the colon; whether it was one is tested through
    // host[end] on the next line. A colon with no digits after it is accepted.
    rest.remove_prefix(1);
    if (host[end] != ':' || rest.size() > 5 ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  return lower(host.substr(0, end));
}

// A loopback server is reached only by a loopback name: a page whose name was
// pointed at 127.0.0.1 (DNS rebinding) sends its own name. Any port is
// accepted, since a proxy in front of it on the same machine names its own.
bool Edge::refuseHost(const net::Request& req, net::Exchange& ex) {
  // Elsewhere the server may be reached by names it does not know, so no Host is checked there;
  // readHttpFlags demands a token for such an address instead.
  if (!opts_.loopback) return false;
  const std::optional<std::string_view> host = req.header("host");
  if (!host || req.count("host") != 1) {
    ex.respond(jsonResponse(400, errorTextWithoutId(kInvalidRequest, "Bad Request: one Host header is required")));
    return true;
  }
  const std::optional<std::string> h = hostName(trim(*host));
  if (!h || std::find(hosts_.begin(), hosts_.end(), *h) == hosts_.end()) {
    ex.respond(jsonResponse(403, errorTextWithoutId(kInvalidRequest, "Forbidden: the Host header names another host")));
    return true;
  }
  return false;
}

bool Edge::refuseOrigin(const net::Request& req, net::Exchange& ex) {
  const std::optional<std::string_view> origin = req.header("origin");
  // Browsers put Origin on cross-site POSTs, while other clients usually send none, so its absence
  // is no reason to refuse.
  if (!origin) return false;
  const std::string o = lower(trim(*origin));
  if (req.count("origin") != 1 || std::find(ownOrigins_.begin(), ownOrigins_.end(), o) == ownOrigins_.end()) {
    ex.respond(jsonResponse(403, errorTextWithoutId(kInvalidRequest, "Forbidden: the Origin is not allowed")));
    return true;
  }
  // An allowed page may read the answers, and the challenge.
  ex.addHeader("Access-Control-Allow-Origin", std::string(trim(*origin)));
  // The answer differs by Origin, so a cache must not give one page's answer to another.
  ex.addHeader("Vary", "Origin");
  ex.addHeader("Access-Control-Expose-Headers", "WWW-Authenticate");
  return false;
}

bool Edge::authorized(const net::Request& req) const {
  // readHttpFlags lets a server go without a token on loopback only.
  if (!opts_.token) return true;
  // Several Authorization headers are refused rather than choosing one. The count of exactly one
  // also makes the dereference on the next line valid.
  if (req.count("authorization") != 1) return false;
  std::string_view v = trim(*req.header("authorization"));
  constexpr std::string_view kScheme = "bearer ";
  // The scheme is compared without regard to case. The value is already trimmed, so a bare
  // "Bearer" with nothing after it is too short and is refused.
  if (v.size() <= kScheme.size() || lower(v.substr(0, kScheme.size())) != kScheme) return false;
  return sameSecret(trim(v.substr(kScheme.size())), *opts_.token);
}

void Edge::serve(net::Request req, const std::shared_ptr<net::Exchange>& ex) {
  // These run before any path is looked at, so they cover /healthz and the preflight too.
  // refuseOrigin adds the CORS headers as it passes, which is why a 401 further down can still be
  // read by an allowed page.
  if (refuseHost(req, *ex) || refuseOrigin(req, *ex)) return;
  const std::string_view path = pathOf(req.target);
  // Answered before the token check: a health probe needs no credentials and learns nothing but
  // that the server runs.
  if (path == "/healthz") {
    if (req.method == "GET") return ex->respond(jsonResponse(200, R"({"ok":true})"));
    return ex->respond(empty(405, {{"Allow", "GET"}}));
  }
  if (path != "/mcp") return ex->respond(empty(404));
  if (req.method == "OPTIONS") {
    // A browser's preflight carries no credentials: it learns what it may
    // send, and only an allowed Origin got the CORS headers above.
    return ex->respond(empty(204, {{"Allow", "POST, OPTIONS"},
                                   {"Access-Control-Allow-Methods", "POST, OPTIONS"},
                                   {"Access-Control-Allow-Headers",
                                    "Authorization, Content-Type, Accept, MCP-Protocol-Version, Mcp-Method, Mcp-Name"},
                                   {"Access-Control-Max-Age", "600"}}));
  }
  if (!authorized(req)) {
    return ex->respond(
        jsonResponse(401, errorTextWithoutId(kInvalidRequest, "Unauthorized: a valid bearer token is required"),
                     {{"WWW-Authenticate", R"(Bearer realm="halvo-cua-mcp")"}}));
  }
  if (req.method != "POST") return ex->respond(empty(405, {{"Allow", "POST, OPTIONS"}}));
  const std::string type = lower(trim(req.header("content-type").value_or("")));
  // "application/json; charset=utf-8" passes, "application/jsonp" does not; hence the semicolon in
  // the prefix.
  if (type != "application/json" && !type.starts_with("application/json;")) {
    return ex->respond(jsonResponse(
        415, errorTextWithoutId(kInvalidRequest, "Unsupported Media Type: the body must be application/json")));
  }
  post(req, ex);
}

// The MCP headers a request must carry and what they must say: at the
// stateless revision all of them, matching the body; before it, none is
// needed, but one that names the stateless revision needs its _meta.
std::optional<std::string> Edge::headerMismatch(const net::Request& req, const Message& m, bool modern) const {
  // This holds in both eras: a repeated header or one with odd bytes is refused even where none is
  // required.
  for (std::string_view h : {"mcp-protocol-version", "mcp-method", "mcp-name"}) {
    if (req.count(h) > 1) return "Header mismatch: more than one " + std::string(h) + " header";
    if (auto v = req.header(h); v && !plainHeaderValue(*v)) {
      return "Header mismatch: the " + std::string(h) + " header holds characters a header may not";
    }
  }
  const std::optional<std::string_view> version = req.header("mcp-protocol-version");
  if (!modern) {
    if (version && trim(*version) == kModernVersion) {
      return "Header mismatch: MCP-Protocol-Version names " + std::string(kModernVersion) +
             " but the body carries no _meta protocol version";
    }
    return std::nullopt;
  }
  if (!version) return "Header mismatch: the MCP-Protocol-Version header is required";
  // The pointers are followed without checks because modern is true only when post found params,
  // an object _meta and the version key in it. Another caller would have to ensure the same.
  const json::Value* meta = m.params.asObject()->find("_meta");
  const std::string* bodyVersion = meta->asObject()->find(kMetaVersion)->asString();
  // A body version that is not a string is not compared here; readEra is what turns it down.
  if (bodyVersion != nullptr && trim(*version) != *bodyVersion) {
    return "Header mismatch: the MCP-Protocol-Version header does not match the body";
  }
  // A notification needs the version header only; the method and name checks below are for
  // requests.
  if (m.kind != Message::Kind::Request) return std::nullopt;
  const std::optional<std::string_view> method = req.header("mcp-method");
  if (!method) return "Header mismatch: the Mcp-Method header is required";
  if (trim(*method) != m.method) return "Header mismatch: the Mcp-Method header does not match the body";
  const std::optional<std::string_view> name = req.header("mcp-name");
  const bool named = m.method == "tools/call" || m.method == "prompts/get" || m.method == "resources/read";
  if (!named) return std::nullopt;
  const json::Value* source = m.params.asObject()->find(m.method == "resources/read" ? "uri" : "name");
  const std::string* bodyName = source != nullptr ? source->asString() : nullptr;
  // With no name in the body there is nothing to compare, so only a header that claims one is a
  // mismatch.
  if (bodyName == nullptr) {
    if (name) return "Header mismatch: an Mcp-Name header but no name in the body";
    return std::nullopt;
  }
  if (!name) return "Header mismatch: the Mcp-Name header is required";
  std::string_view sent = trim(*name);
  std::string decoded(sent);
  constexpr std::string_view kOpen = "=?base64?", kClose = "?=";
  // The length test comes first because the two markers can overlap: "=?base64?=" begins with the
  // one and ends with the other, yet has 10 characters where both need 11, and the subtraction
  // below would wrap around. Such a value is compared as plain text. "=?base64?QUI=?=" has four
  // characters between the markers and decodes to "AB".
  if (sent.size() >= kOpen.size() + kClose.size() && sent.starts_with(kOpen) && sent.ends_with(kClose)) {
    std::optional<std::string> d = decodeBase64(sent.substr(kOpen.size(), sent.size() - kOpen.size() - kClose.size()));
    if (!d) return "Header mismatch: the Mcp-Name header is not valid base64";
    decoded = std::move(*d);
  }
  if (decoded != *bodyName) return "Header mismatch: the Mcp-Name header does not match the body";
  return std::nullopt;
}

void Edge::post(const net::Request& req, const std::shared_ptr<net::Exchange>& ex) {
  ParsedLine parsed = parseMessage(req.body);
  if (parsed.rejection) {
    Rejection& r = *parsed.rejection;
    return ex->respond(jsonResponse(400, errorText(r.id, r.code, r.message)));
  }
  const Message& m = *parsed.message;
  // A client may spread its types over several Accept headers, so all are gathered. The views
  // point into req, which lives through this method.
  std::vector<std::string_view> accept;
  for (const auto& [name, value] : req.headers) {
    if (name == "accept") accept.push_back(value);
  }
  const AnswerForms forms = acceptedForms(accept);
  // Only a request is held to this; a notification is answered with 202 and no body.
  if (m.kind == Message::Kind::Request && !forms.json && !forms.stream) {
    return ex->respond(jsonResponse(
        406, errorText(m.id, kInvalidRequest,
                       "Not Acceptable: the client must accept both application/json and text/event-stream")));
  }
  const json::Object* params = m.params.asObject();
  const json::Value* meta = params != nullptr ? params->find("_meta") : nullptr;
  // The same test as in readEra, the presence of the version key and not its value, so the header
  // checks and the era chosen for the message agree.
  const bool modern = meta != nullptr && meta->asObject() != nullptr && meta->asObject()->contains(kMetaVersion);
  if (std::optional<std::string> mismatch = headerMismatch(req, m, modern)) {
    // A notification has no id, so its error is written without one.
    const std::string body = m.kind == Message::Kind::Request ? errorText(m.id, kHeaderMismatch, *mismatch)
                                                              : errorTextWithoutId(kHeaderMismatch, *mismatch);
    return ex->respond(jsonResponse(400, body));
  }
  if (!modern && m.kind == Message::Kind::Request) {
    // A legacy host names the revision it initialized with; one this server
    // never offers cannot be served.
    if (auto v = req.header("mcp-protocol-version")) {
      const std::string_view sent = trim(*v);
      // The stateless revision cannot get this far in a legacy request, since headerMismatch has
      // already refused it. A request without the header passes.
      const bool known =
          std::find(std::begin(kProtocolVersions), std::end(kProtocolVersions), sent) != std::end(kProtocolVersions);
      if (!known) {
        return ex->respond(jsonResponse(
            400, errorText(m.id, kUnsupportedProtocolVersion, "Unsupported protocol version",
                           R"({"supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"]})")));
      }
    }
  }
  // Opened only after all the refusals above, so none of those early returns has an origin to
  // close.
  const Origin origin = core_.open(Origin::Kind::Request);
  if (m.kind != Message::Kind::Request) {
    // Over HTTP the closed stream is a request's cancellation: a
    // notifications/cancelled names an id of another request's origin and
    // finds nothing to cancel.
    (void)core_.handle(origin, m, nullptr);
    core_.close(origin);
    return ex->respond(empty(202));
  }
  // A client that takes only one form gets that one: the answer waits for
  // the end of a call that takes no stream, and one that takes only a stream
  // gets it at once, even for an answer that is ready now.
  auto sink = std::make_shared<HttpSink>(ex, core_, origin, forms.stream);
  // Set before the message is handled, so that a client who leaves while handle still runs is
  // noticed. The id is copied because the parsed message ends with this method, while the callback
  // may come long after it.
  ex->onGone([this, origin, id = m.id] {
    core_.cancel(origin, id);
    core_.close(origin);
  });
  Outcome outcome = core_.handle(origin, m, sink);
  // The call goes on elsewhere and answers through the sink, which also closes the origin. It must
  // not be closed here, or the running call would lose it.
  if (outcome.kind == Outcome::Kind::Running) {
    if (!forms.stream) return;  // one body, once the call ends
    // The stream opens at once for a client that takes nothing else or has asked for progress.
    // Otherwise streamAfter is the wait, which leaves a call that ends soon the chance to answer
    // with one JSON body.
    ex->openStream(!forms.json || m.progressToken ? std::chrono::milliseconds(0) : opts_.streamAfter);
    return;
  }
  // An answer that is ready now does not pass through the sink, so the origin is closed here
  // instead.
  core_.close(origin);
  if (outcome.kind == Outcome::Kind::Accepted) return ex->respond(empty(202));
  const int status = statusOf(outcome, modern);
  if (status == 200 && !forms.json) {
    // A refusal (400, 404) stays one JSON body, as the transport's others do.
    ex->openStream(std::chrono::milliseconds(0));
    ex->finish(takeMessage(outcome));
    return;
  }
  ex->respond(jsonResponse(status, takeMessage(outcome)));
}

void Edge::served(const net::Served& s) {
  // One line of JSON for each request served. It names the method, path and MCP headers but holds
  // neither the body nor the Authorization header.
  json::Writer w(json::Writer::Style::Compact);
  w.beginObject();
  w.key("time");
  w.string(nowText());
  w.key("method");
  w.string(s.request.method);
  w.key("path");
  w.string(pathOf(s.request.target));
  if (auto v = s.request.header("mcp-method")) {
    w.key("mcpMethod");
    w.string(*v);
  }
  if (auto v = s.request.header("mcp-name")) {
    w.key("mcpName");
    w.string(*v);
  }
  w.key("status");
  w.number(s.status);
  if (s.peerGone) {
    w.key("closedByPeer");
    w.boolean(true);
  }
  w.key("durationMs");
  // The integer division drops the last two digits before the rest is scaled to one decimal: a
  // count of 12345 is written as 12.3.
  w.number(static_cast<double>(s.duration.count() / 100) / 10.0);
  w.endObject();
  std::string line = w.take();
  line.push_back('\n');
  (void)log_.offer(std::move(line));
}

std::string errorLineText(std::string_view message) {
  json::Writer w(json::Writer::Style::Compact);
  w.beginObject();
  w.key("ok");
  w.boolean(false);
  w.key("error");
  w.string(message);
  w.endObject();
  std::string line = w.take();
  line.push_back('\n');
  return line;
}

Result<std::string> readTokenFile(const std::string& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the next
  // check refuses. Unlike the handle key file, a symbolic link is followed.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(Error("--auth-token-file: cannot open " + path));
  struct stat st {};
  std::string text;
  std::optional<std::string> problem;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = "--auth-token-file: " + path + " is not a regular file";
  } else if ((st.st_mode & (S_IROTH | S_IWOTH)) != 0) {
    // Group access is allowed here, so 0640 passes and 0644 does not; the TLS key is held to a
    // stricter rule.
    problem = "--auth-token-file: " + path + " is readable or writable by others (chmod o-rw)";
  } else if (st.st_size > static_cast<off_t>(kMaxTokenFileBytes)) {
    problem = "--auth-token-file: " + path + " is larger than 4096 bytes";
  } else {
    char buf[kMaxTokenFileBytes + 1];
    ssize_t n = 0;
    while (text.size() <= kMaxTokenFileBytes && (n = ::read(fd, buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    if (n < 0) problem = "--auth-token-file: cannot read " + path;
  }
  ::close(fd);
  if (problem) return std::unexpected(Error(*problem));
  // Takes off the newline that most editors leave at the end of a file. The view points into text
  // and is copied on return.
  const std::string_view token = trim(text);
  if (token.empty()) return std::unexpected(Error("--auth-token-file: " + path + " is empty"));
  // A blank or control character inside the token is refused at the start, as is any byte above
  // 0x7e.
  if (!std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
    return std::unexpected(Error("--auth-token-file: the token must be printable ASCII without spaces"));
  }
  return std::string(token);
}

// A PEM file named by --tls-cert or --tls-key, read whole. The key's must
// be a regular file that neither its group nor others can read or write.
Result<std::string> readPemFile(const std::string& flag, const std::string& path, bool secret) {
  // 1 << 20 is 1048576 bytes, the 1 MiB of the error text.
  constexpr off_t kMaxPemBytes = 1 << 20;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(Error(flag + ": cannot open " + path + ": " + std::strerror(errno)));
  struct stat st {};
  std::string text;
  std::optional<std::string> problem;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    problem = flag + ": " + path + " is not a regular file";
  } else if (secret && (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    // Checked for the private key alone: a certificate is public, and its file may be readable by
    // anyone.
    problem = flag + ": " + path + " is readable or writable by its group or others (chmod go-rw)";
  } else if (st.st_size > kMaxPemBytes) {
    problem = flag + ": " + path + " is larger than 1 MiB";
  } else {
    char buf[16384];
    ssize_t n = 0;
    while (text.size() <= static_cast<std::size_t>(kMaxPemBytes) && (n = ::read(fd, buf, sizeof buf)) > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    }
    // The buffer still holds the last piece of the key, so it is wiped whether or not the read
    // went well.
    if (secret) OPENSSL_cleanse(buf, sizeof buf);
    if (n < 0) problem = flag + ": cannot read " + path;
  }
  ::close(fd);
  if (problem) {
    // Part of the key may have been gathered before the failure. On success the text goes to the
    // caller, and readHttpFlags wipes it once the TLS setup is made.
    if (secret) OPENSSL_cleanse(text.data(), text.size());
    return std::unexpected(Error(*problem));
  }
  return text;
}

bool validOrigin(std::string_view o) {
  const auto scheme = o.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string s = lower(o.substr(0, scheme));
  if (s != "http" && s != "https") return false;
  const std::string_view rest = o.substr(scheme + 3);
  // A path is refused, even a lone trailing slash: an Origin header has none, so such an entry
  // could never match.
  return !rest.empty() && rest.find_first_of("/?#@ \t") == std::string_view::npos;
}

}  // namespace

// The loop only gathers the flags; what depends on several of them is checked after it, so their
// order on the command line does not matter. --allowed-origin may be repeated, and the others are
// refused when given twice.
Result<HttpOptions> readHttpFlags(const std::vector<std::string>& args) {
  HttpOptions opts;
  std::optional<std::string> listen, tokenFile, certFile, keyFile;
  std::optional<std::size_t> maxConnections, maxCalls;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> value;
    // Split at the first equals sign, so a value may contain more of them. "--listen=" gives an
    // empty value, not a missing one, and fails later as no HOST:PORT.
    if (auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const bool known = name == "--listen" || name == "--auth-token-file" || name == "--allowed-origin" ||
                       name == "--tls-cert" || name == "--tls-key" || name == "--max-connections" ||
                       name == "--max-calls";
    if (!known) return std::unexpected(Error("unknown argument: " + name));
    if (!value) {
      if (i + 1 >= args.size()) return std::unexpected(Error(name + " needs a value"));
      // The next argument is taken as the value whatever it looks like, even when it begins with
      // two dashes. The index moves on so it is not read again as a flag.
      value = args[++i];
    }
    if (name == "--tls-cert") {
      if (certFile) return std::unexpected(Error("--tls-cert given twice"));
      certFile = *value;
    } else if (name == "--tls-key") {
      if (keyFile) return std::unexpected(Error("--tls-key given twice"));
      keyFile = *value;
    } else if (name == "--max-connections" || name == "--max-calls") {
      const bool calls = name == "--max-calls";
      if (calls ? maxCalls.has_value() : maxConnections.has_value()) {
        return std::unexpected(Error(name + " given twice"));
      }
      const std::optional<std::size_t> n = boundValue(*value);
      if (!n)
        return std::unexpected(Error(name + ": " + *value + " is not a number from 1 to " + std::to_string(kMaxBound)));
      (calls ? maxCalls : maxConnections) = *n;
    } else if (name == "--listen") {
      if (listen) return std::unexpected(Error("--listen given twice"));
      listen = *value;
    } else if (name == "--auth-token-file") {
      if (tokenFile) return std::unexpected(Error("--auth-token-file given twice"));
      tokenFile = *value;
    } else {
      if (!validOrigin(*value)) {
        return std::unexpected(Error("--allowed-origin: " + *value + " is not an origin (scheme://host[:port])"));
      }
      opts.allowedOrigins.push_back(*value);
    }
  }
  if (!listen) return std::unexpected(Error("--listen HOST:PORT is required"));
  opts.limits.maxConnections = maxConnections.value_or(kDefaultMaxConnections);
  opts.core.maxCalls = maxCalls.value_or(kDefaultMaxCalls);
  const std::string& l = *listen;
  // The last colon splits host from port, so "[::1]:8080" gives "[::1]" and "8080". Without
  // brackets "::1:8080" would leave the host "::1", which is ambiguous and refused below.
  const auto colon = l.rfind(':');
  if (colon == std::string::npos || colon + 1 == l.size()) {
    return std::unexpected(Error("--listen: " + l + " is not HOST:PORT"));
  }
  std::string host = l.substr(0, colon);
  const std::string port = l.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return std::unexpected(Error("--listen: an IPv6 address goes in brackets: [" + host + "]:" + port));
  }
  // The length is tested before stoul, which therefore cannot overflow; 70000 is still refused by
  // the range. Port 0 passes, and the system then picks a free one, which serveHttp prints.
  if (port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      std::stoul(port) > 65535) {
    return std::unexpected(Error("--listen: " + port + " is not a port"));
  }
  opts.port = static_cast<std::uint16_t>(std::stoul(port));
  if (lower(host) == "localhost") {
    // The name is not looked up: it is bound to the IPv4 loopback address, while the host shown
    // and compared stays "localhost".
    opts.bindIp = "127.0.0.1";
    host = "localhost";
  } else if (net::isNumericAddress(host)) {
    opts.bindIp = host;
  } else {
    return std::unexpected(Error("--listen: the host must be a numeric address or localhost, not " + host));
  }
  opts.host = host;
  opts.loopback = net::isLoopbackHost(host);
  // Anyone who reaches the port can drive the computers through the tools, so beyond this machine
  // a token is a must.
  if (!opts.loopback && !tokenFile) {
    return std::unexpected(Error("--listen on " + host + ", which is not loopback, needs --auth-token-file"));
  }
  if (certFile.has_value() != keyFile.has_value()) {
    return std::unexpected(Error(certFile ? "--tls-cert needs --tls-key" : "--tls-key needs --tls-cert"));
  }
  if (certFile) {
    Result<std::string> cert = readPemFile("--tls-cert", *certFile, false);
    if (!cert) return std::unexpected(cert.error());
    Result<std::string> key = readPemFile("--tls-key", *keyFile, true);
    if (!key) return std::unexpected(key.error());
    Result<std::shared_ptr<net::ServerTls>> tls = net::makeServerTls(*cert, *key, *certFile, *keyFile);
    // Wiped before the result is looked at, so the key's text does not stay behind when the setup
    // failed.
    OPENSSL_cleanse(key->data(), key->size());
    if (!tls) return std::unexpected(tls.error());
    opts.tls = std::move(*tls);
  }
  if (tokenFile) {
    Result<std::string> token = readTokenFile(*tokenFile);
    if (!token) return std::unexpected(token.error());
    registerSecret(*token);
    opts.token = std::move(*token);
  }
  return opts;
}

namespace {

// Each connection takes a descriptor and each call reading from the service
// a few more, past the soft limit many systems start with (1024): it goes up
// to the hard limit. What cannot be had shows as connections refused.
void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  const rlim_t before = limit.rlim_cur;
  // With an unlimited hard limit the soft one goes to 65536, or stays where it is when that is
  // higher, so it is never lowered. A refusal by the system is ignored and the old limit stays.
  limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? std::max<rlim_t>(before, 65536) : limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int serveHttp(const Context& ctx, Output& out, HttpOptions options) {
  // One allowance of 2.5 seconds for the whole shutdown: ending calls, draining connections and
  // writing the log share a single deadline.
  const auto grace = std::chrono::milliseconds(2500);
  raiseDescriptorLimit();
  auto log = std::make_unique<Outbox>(out);
  // What is needed after this is copied out first, because options is moved into the Edge below.
  const std::string ip = options.bindIp;
  const std::uint16_t port = options.port;
  const net::ServerLimits limits = options.limits;
  const std::string shownHost = hostForUrl(options.host);
  const std::shared_ptr<net::ServerTls> tls = options.tls;
  auto edge = std::make_unique<Edge>(ctx, std::move(options), *log);
  Result<std::unique_ptr<net::HttpServer>> listening = net::HttpServer::listen(ip, port, *edge, limits, tls);
  if (!listening) {
    (void)log->send(errorLineText(listening.error().message()));
    (void)log->drain(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    // The one failing exit status; once the server listens, the function returns 0 however it
    // ends.
    return 1;
  }
  std::unique_ptr<net::HttpServer> server = std::move(*listening);
  // Must come before start: requests read the lists it fills without a lock.
  edge->setPort(server->port());
  edge->core().learnSecrets();
  (void)log->send(std::string(R"({"listening":")") + (tls ? "https://" : "http://") + shownHost + ":" +
                  std::to_string(server->port()) + "/mcp\"}\n");
  server->start();

  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  // The callback refers to local variables, so it is removed before they go out of scope. The flag
  // keeps a cancellation that comes before the wait from being missed.
  const std::uint64_t hook = ctx.onCancel([&] {
    std::lock_guard lock(mu);
    cancelled = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return cancelled; });
  }
  ctx.removeCallback(hook);

  const auto deadline = std::chrono::steady_clock::now() + grace;
  // No new connections from here on. The calls are ended first, so that their last answers are
  // there for the server to drain, and the log goes last to take the lines those requests still
  // write.
  server->stopAccepting();
  const bool callsEnded = edge->core().stop(deadline);
  const bool drained = server->drain(deadline);
  (void)log->drain(deadline);
  if (!callsEnded || !drained) {
    // What is still stuck uses the edge and the server: they stay, and the
    // process ends with them.
    (void)server.release();
    (void)edge.release();
    (void)log.release();
    return 0;
  }
  // The server's thread has ended before the core goes, and the core (whose
  // sinks hold exchanges of the server's) before the server.
  server->stop();
  edge.reset();
  server.reset();
  // The Edge writes to the log through a reference, so the log is destroyed after it.
  log.reset();
  return 0;
}

}  // namespace halvo::mcp
