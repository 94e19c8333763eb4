/*
 * Builds the client's HTTP requests, sends them and turns every failure into an error text that
 * names the step and the path or method concerned. Each endpoint method hands a verb, a path and
 * perhaps an encoded body to doJSON and returns the Data part of the decoded reply. Below that,
 * exchange calls send and passes its errors through redacted. Requests with a body are built
 * afresh by newRequest, while those without one share a single prepared request and id buffer,
 * both guarded by the mutex in repeated_.
 */
#include "halvo/api_client.hpp"

#include <charconv>
#include <chrono>
#include <functional>
#include <iterator>

#include "halvo/base/redact.hpp"
#include "halvo/base/text.hpp"
#include "halvo/net/url.hpp"

namespace halvo {

// ------------------------------------------------------------ tokens and ids

std::string ensureBearerToken(std::string_view token) {
  // An empty or blank token stays empty, which later leaves out the Authorization header. An
  // existing scheme in any letter case is replaced, not doubled: " bearer  abc " and "abc" both
  // become "Bearer abc". Lowering the first 16 characters is enough to compare the 7 of the
  // prefix.
  std::string_view t = trimView(token);
  if (t.empty()) return "";
  if (toLower(t.substr(0, std::min<std::size_t>(t.size(), 16))).starts_with("bearer ")) {
    return "Bearer " + trimSpace(t.substr(7));
  }
  return "Bearer " + std::string(t);
}

void newRequestID(std::string& out) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  // A signed 64-bit count takes at most 20 characters, sign included, so the conversion fits.
  char digits[24];
  auto end = std::to_chars(std::begin(digits), std::end(digits), ns.count()).ptr;
  // Overwrites the caller's string, so a buffer passed in again can reuse its storage.
  out.assign("halvo-cua-");
  out.append(digits, end);
}

std::string newRequestID() {
  std::string out;
  newRequestID(out);
  return out;
}

// ------------------------------------------------------------ encoding

std::string encodeCreateTaskRequest(const CreateTaskRequest& req) {
  json::Writer w(json::Writer::Style::Wire);
  // All five keys are written, even for empty or false fields, in a fixed order, so equal requests
  // encode to equal bytes.
  w.beginObject();
  w.key("command");
  w.string(req.Command);
  w.key("device_id");
  w.string(req.DeviceID);
  w.key("enable_plan");
  w.boolean(req.EnablePlan);
  w.key("mode");
  w.string(req.Mode);
  w.key("source");
  w.string(req.Source);
  w.endObject();
  return w.take();
}

// ------------------------------------------------------------ the client

namespace {

// Accepts the characters HTTP allows in a method name. A space or line break is refused, since it
// would split the request line.
bool isToken(std::string_view method) {
  if (method.empty()) return false;
  for (char c : method) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

}  // namespace

APIClient::APIClient(std::string baseURL, std::string token, Duration timeout, net::EnvLookup env)
    : baseURL_(stripTrailingSlashes(trimView(baseURL))),
      token_(ensureBearerToken(token)),
      http_(std::make_unique<net::HttpClient>(timeout > Duration::zero() ? timeout : std::chrono::seconds(15),
                                              std::move(env))),
      repeated_(std::make_unique<Repeated>()) {}

APIClient NewAPIClient(std::string_view baseURL, std::string_view token, Duration timeout) {
  return APIClient(std::string(baseURL), std::string(token), timeout);
}

Result<net::HttpRequest> APIClient::newRequest(std::string_view method, std::string_view path,
                                               std::optional<std::string> body) const {
  net::HttpRequest req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  if (!isToken(method)) {
    return std::unexpected(Error::wrap("create request failed: ", Error("invalid method " + quote(method))));
  }
  // The parse only validates; the request keeps the URL as the joined string, which isFor compares
  // later.
  if (auto parsed = net::parseURL(req.url); !parsed) {
    return std::unexpected(Error::wrap("create request failed: ", parsed.error()));
  }
  req.body = std::move(body);
  req.headers = {{"Accept", "application/json"},
                 {"Content-Type", "application/json"},
                 {"User-Agent", "Halvo-Client"},
                 {"X-Request-Id", newRequestID()}};
  if (!trimView(token_).empty()) req.headers.emplace_back("Authorization", token_);
  return req;
}

Error APIClient::redacted(const Error& err) const {
  // Short tokens would garble ordinary text; the service's are far longer.
  std::string bare = stripBearerToken(token_);
  // The unchanged error is also returned when the text doesn't contain the token, so wrapping
  // happens only if something was masked.
  if (bare.size() < 8) return err;
  std::string text = redactSecret(err.message(), bare);
  if (text == err.message()) return err;
  return Error::withCause(std::move(text), err);
}

Result<std::string> APIClient::exchange(const Context& ctx, std::string_view method, std::string_view path,
                                        std::optional<std::string> body, net::BodySink* sink) {
  auto res = send(ctx, method, path, std::move(body), sink);
  if (!res) return std::unexpected(redacted(res.error()));
  return std::move(*res);
}

namespace {

// Compares without joining the strings. With the length equal to the sum of both, prefix and
// suffix meet exactly: a base of 20 and a path of 10 characters match only a URL of 30.
bool isFor(const net::PreparedRequest& prepared, std::string_view method, std::string_view baseURL,
           std::string_view path) {
  const net::HttpRequest& r = prepared.request();
  return r.method == method && r.url.size() == baseURL.size() + path.size() && r.url.starts_with(baseURL) &&
         r.url.ends_with(path);
}

}  // namespace

Result<std::string> APIClient::send(const Context& ctx, std::string_view method, std::string_view path,
                                    std::optional<std::string> body, net::BodySink* sink) {
  std::expected<net::HttpResponse, net::HttpFailure> res;
  if (body) {
    auto req = newRequest(method, path, std::move(body));
    if (!req) return std::unexpected(req.error());
    res = http_->send(ctx, *req, sink);
  } else {
    // A request without a body is the kind a wait repeats: built once, then
    // sent again with a fresh request id each time.
    std::lock_guard lock(repeated_->mu);
    // The lock is held until the send returns, because the request and the id buffer are in use
    // throughout; sends without a body therefore run one after another. Only the latest target is
    // kept, so alternating between two paths rebuilds the request each time.
    std::optional<net::PreparedRequest>& prepared = repeated_->request;
    if (!prepared || !isFor(*prepared, method, baseURL_, path)) {
      // Dropped before building, so a failed build leaves no request for another target behind.
      prepared.reset();
      auto req = newRequest(method, path, std::nullopt);
      if (!req) return std::unexpected(req.error());
      prepared.emplace(std::move(*req), "X-Request-Id");
    }
    newRequestID(repeated_->requestID);
    res = http_->send(ctx, *prepared, repeated_->requestID, sink);
  }
  if (!res) {
    std::string p(path);
    const net::HttpFailure& f = res.error();
    // The stage picks the wording: the connection failed, the body broke off, or the sink refused
    // what it was given.
    switch (f.stage) {
      case net::HttpFailure::Stage::ReadBody:
        return std::unexpected(Error::wrap("read response " + p + " failed: ", f.error));
      case net::HttpFailure::Stage::Sink:
        return std::unexpected(Error::wrap("decode response " + p + " failed: ", f.error));
      case net::HttpFailure::Stage::Send:
        break;
    }
    return std::unexpected(Error::wrap("request " + std::string(method) + " " + p + " failed: ", f.error));
  }
  // Any 2xx counts as success, even with an empty body; every other status becomes an error.
  if (res->status >= 200 && res->status <= 299) return std::move(res->body);
  std::string message = trimSpace(res->body);
  // A blank error body falls back to the status text. Only 404 gets the NotFound kind, which lets
  // callers tell a missing item from other failures without reading the message.
  if (message.empty()) message = res->statusText;
  // The service may quote the credential back in an error page; like every
  // error text, this one is redacted before it leaves the client.
  return std::unexpected(Error("request " + std::string(path) + " failed: " + message,
                               res->status == 404 ? ErrorKind::NotFound : ErrorKind::Other));
}

Result<User> APIClient::GetUsers(const Context& ctx) {
  auto r = doJSON<User>(ctx, "GET", "/api/v1/auth/users", std::nullopt);
  if (!r) return std::unexpected(r.error());
  return std::move(r->Data);
}

Result<std::vector<Device>> APIClient::ListDevices(const Context& ctx) {
  auto r = doJSON<std::vector<Device>>(ctx, "GET", "/api/v1/devices", std::nullopt);
  if (!r) return std::unexpected(r.error());
  return std::move(r->Data);
}

Result<CreateTaskData> APIClient::CreateTask(const Context& ctx, const CreateTaskRequest& req) {
  auto r = doJSON<CreateTaskData>(ctx, "POST", "/api/v1/tasks/meta", encodeCreateTaskRequest(req));
  if (!r) return std::unexpected(r.error());
  return std::move(r->Data);
}

Result<History> APIClient::GetHistory(const Context& ctx, std::string_view historyID) {
  // The id names one history, nothing else: whatever it holds stays inside
  // its path segment.
  std::string path = "/api/v1/history/";
  // Trimmed before encoding, so that blanks around the id don't become part of the segment.
  path.append(net::pathSegment(trimView(historyID)));
  auto r = doJSON<History>(ctx, "GET", path, std::nullopt);
  if (!r) return std::unexpected(r.error());
  return std::move(r->Data);
}

}  // namespace halvo
