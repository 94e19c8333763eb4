#pragma once
// A small HTTP/1.1 client for the REST API: one kept connection, requests
// bound to a cancellation context and a total time limit each, redirects
// (at most 10), proxies from the environment, TLS always verified.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halvo/base/context.hpp"
#include "halvo/base/error.hpp"
#include "halvo/net/proxy.hpp"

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
  std::string body;
};

// Where an exchange failed: before a response arrived, or reading its body.
struct HttpFailure {
  enum class Stage { Send, ReadBody };
  Stage stage;
  Error error;
};

class HttpClient {
 public:
  // timeout is the whole exchange's limit, connecting to the last body byte.
  explicit HttpClient(Duration timeout, EnvLookup env = processEnv());
  ~HttpClient();
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;

  std::expected<HttpResponse, HttpFailure> send(const Context& ctx, const HttpRequest& req);
  Duration timeout() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace halvo::net
