#pragma once
// The service's REST API: authenticated JSON requests whose answers come in
// the envelope {"message", "data"}. The records and their decoding are in
// api_records.hpp.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/api_records.hpp"
#include "halvo/base/context.hpp"
#include "halvo/base/error.hpp"
#include "halvo/base/redact.hpp"  // stripBearerToken
#include "halvo/jsonio.hpp"
#include "halvo/net/http_client.hpp"

namespace halvo {

// The "Authorization" value for a token: "Bearer " and the token, a leading
// "bearer " in any letter case replaced; empty for a blank token.
std::string ensureBearerToken(std::string_view token);
// "halvo-cua-" and the wall-clock time in nanoseconds since 1970.
std::string newRequestID();
// The same into out, replacing what it held (its capacity is kept).
void newRequestID(std::string& out);

// The request body of CreateTask: every key present, in field order, compact.
std::string encodeCreateTaskRequest(const CreateTaskRequest& req);

// One client per operation: its requests share one kept connection. Calls
// are serialised; the client is not changed by them.
class APIClient {
 public:
  APIClient(std::string baseURL, std::string token, Duration timeout, net::EnvLookup env = net::processEnv());

  Result<User> GetUsers(const Context& ctx);
  Result<std::vector<Device>> ListDevices(const Context& ctx);
  Result<CreateTaskData> CreateTask(const Context& ctx, const CreateTaskRequest& req);
  Result<History> GetHistory(const Context& ctx, std::string_view historyID);

  Result<net::HttpRequest> newRequest(std::string_view method, std::string_view path,
                                      std::optional<std::string> body) const;
  // One exchange: send, and decode a 2xx answer's body into its envelope as
  // it arrives, so that the body is never held as text as well.
  template <class T>
  [[nodiscard]] Result<Response<T>> doJSON(const Context& ctx, std::string_view method, std::string_view path,
                                           std::optional<std::string> body);

  const std::string& baseURL() const { return baseURL_; }
  const std::string& authorization() const { return token_; }
  Duration timeout() const { return http_->timeout(); }

 private:
  // One exchange; every error text comes back with the token redacted, in
  // case the server echoed it (in a body, a Location, a scheme).
  [[nodiscard]] Result<std::string> exchange(const Context& ctx, std::string_view method, std::string_view path,
                                             std::optional<std::string> body, net::BodySink* sink = nullptr);
  [[nodiscard]] Result<std::string> send(const Context& ctx, std::string_view method, std::string_view path,
                                         std::optional<std::string> body, net::BodySink* sink);
  [[nodiscard]] Error redacted(const Error& err) const;

  std::string baseURL_;
  std::string token_;  // the whole Authorization value, or empty
  std::unique_ptr<net::HttpClient> http_;
  // The last request without a body, prepared for the next poll of the same
  // path, with the buffer its request ids are written into; one send at a
  // time uses them.
  struct Repeated {
    std::mutex mu;
    std::optional<net::PreparedRequest> request;
    std::string requestID;
  };
  std::unique_ptr<Repeated> repeated_;
};

APIClient NewAPIClient(std::string_view baseURL, std::string_view token, Duration timeout);

template <class T>
Result<Response<T>> APIClient::doJSON(const Context& ctx, std::string_view method, std::string_view path,
                                      std::optional<std::string> body) {
  struct Sink : net::BodySink {
    ResponseDecoder<T> decoder;
    bool accepts(int status) override { return status >= 200 && status <= 299; }
    MaybeError write(std::string_view chunk) override { return decoder.write(chunk); }
  } sink;
  auto raw = exchange(ctx, method, path, std::move(body), &sink);
  if (!raw) return std::unexpected(raw.error());
  // Also for a 2xx answer without a body, which is no envelope.
  auto decoded = sink.decoder.finish();
  if (!decoded) {
    return std::unexpected(
        redacted(Error::wrap("decode response " + std::string(path) + " failed: ", decoded.error())));
  }
  return decoded;
}

}  // namespace halvo
