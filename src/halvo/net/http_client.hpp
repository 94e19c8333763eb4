#pragma once
// A small HTTP/1.1 client for the REST API: one kept connection, requests
// bound to a cancellation context and a total time limit each, redirects
// (at most 10), proxies from the environment, TLS always verified.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "halvo/base/context.hpp"
#include "halvo/base/error.hpp"
#include "halvo/net/proxy.hpp"
#include "halvo/net/url.hpp"

namespace halvo::net {

struct HttpRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

struct HttpResponse {
  int status = 0;
  std::string statusText;  // "404 Not Found"
  std::string body;        // empty when a sink took the body
  bool toSink = false;     // the body went to the sink, whole
};

// Receives a response body as it arrives, so that a large answer is never
// held as text as well as in the form its reader builds.
class BodySink {
 public:
  virtual ~BodySink() = default;
  // Called once the header is read: whether this sink takes the body of an
  // answer with this status (otherwise the body is collected as text).
  virtual bool accepts(int status) = 0;
  // A piece of the body. An error stops the handing on; the rest of the
  // body is still read and dropped, so that a failed read is what counts.
  [[nodiscard]] virtual MaybeError write(std::string_view chunk) = 0;
};

// Where an exchange failed: before a response arrived, reading its body, or
// in the sink that took the body.
struct HttpFailure {
  enum class Stage { Send, ReadBody, Sink };
  Stage stage;
  Error error;
};

// Header values go on the wire as they are: one with a control byte other
// than tab could end the header early and add others. The error names the
// header, never its value.
[[nodiscard]] MaybeError checkHeaderValues(const std::vector<std::pair<std::string, std::string>>& headers);
[[nodiscard]] MaybeError checkHeaderValue(std::string_view name, std::string_view value);

// A request sent many times, as a wait's polls are: its URL parsed, its
// header values checked and its bytes for a direct connection laid out once,
// when it is prepared. One header, `fresh`, takes a new value at each send
// (a request id). A hop for which the layout would be stale (through a
// proxy, after a redirect) is built at send time from the request, as any
// request's is; so is every hop of a request whose URL or headers would fail.
class PreparedRequest {
 public:
  PreparedRequest(HttpRequest req, std::string_view fresh);

  // The request as given; the fresh header's value in it is not sent.
  const HttpRequest& request() const { return req_; }
  // The request with the fresh header's value set: what a send without the
  // layout sends.
  HttpRequest with(std::string_view freshValue) const;

 private:
  friend class HttpClient;
  HttpRequest req_;
  std::size_t fresh_;  // the fresh header's index in req_.headers, or npos
  bool laidOut_ = false;
  URLParts target_;
  std::string origin_;  // scheme://host:port
  std::string head_;    // the bytes before the fresh header's value
  std::string tail_;    // the bytes after it, the body included
};

class HttpClient {
 public:
  // timeout is the whole exchange's limit, connecting to the last body byte.
  explicit HttpClient(Duration timeout, EnvLookup env = processEnv());
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  // One exchange, redirects followed. With a sink, the final answer's body
  // goes to it when it accepts the status.
  [[nodiscard]] std::expected<HttpResponse, HttpFailure> send(const Context& ctx, const HttpRequest& req,
                                                              BodySink* sink = nullptr);
  // The same for a prepared request, its fresh header set to freshValue.
  [[nodiscard]] std::expected<HttpResponse, HttpFailure> send(const Context& ctx, const PreparedRequest& req,
                                                              std::string_view freshValue, BodySink* sink = nullptr);
  Duration timeout() const;

 private:
  struct Impl;
  [[nodiscard]] std::expected<HttpResponse, HttpFailure> sendWith(const Context& ctx, const HttpRequest& req,
                                                                  const PreparedRequest* prepared,
                                                                  std::string_view freshValue, BodySink* sink);
  std::unique_ptr<Impl> impl_;
};

// From now on every client of this process shares its kept connections: an
// exchange takes an idle connection to its target when there is one and
// gives its connection back when it ends, so that many calls that poll, each
// with a client of its own, hold a few connections between them rather than
// one each. At most `maxConnections` exist at once, in use or idle; an
// exchange past that waits for one to come back, within its context and
// limit (an idle connection to another target is closed to make room). A
// program that runs many calls at once turns this on before the first.
void shareConnections(std::size_t maxConnections);

}  // namespace halvo::net
