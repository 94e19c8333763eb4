// Arbitrary bytes as a server's answer to the REST client. A loopback server
// (a thread of this process) writes them to every connection the client
// opens, closes its side and reads what the client sent until the client
// closes. The client talks to it directly, and through it as an HTTP proxy
// for every other host a redirect may name, so nothing leaves the machine.
//
// Input: the first byte picks the call (GetUsers, ListDevices, CreateTask,
// GetHistory); the rest is the answer, or several answers separated by
// kNextAnswer, the n-th for the n-th connection (the last one repeats).
//
// The same answers are read twice: through the APIClient call, whose 2xx
// body streams into its record's decoder, and through a bare HttpClient
// exchange that collects the body as text. The call must end as the
// exchange implies: its failure with the call's prefix; a 2xx body as the
// whole body decodes; any other status as "request <path> failed: " and the
// trimmed body or else the status text. Besides:
// - the token is in no error text (the server may echo it anywhere);
// - the status is a final one (three digits, never 1xx but 101) and the
//   status text starts with its number;
// - the Authorization header goes to the origin only, never to another host
//   a redirect names, and no exchange makes more requests than ten redirects
//   and a retry of each allow;
// - an input leaves no descriptor and no thread behind.

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <sys/socket.h>

#include "halvo/api_client.hpp"
#include "halvo/base/redact.hpp"
#include "halvo/base/text.hpp"
#include "halvo/net/http_client.hpp"
#include "support.hpp"

namespace {

using halvo::fuzz::check;
using halvo::fuzz::kToken;
using halvo::fuzz::LoopbackServer;
using halvo::fuzz::withoutOffset;

constexpr std::string_view kNextAnswer = "\n--next answer--\n";
constexpr auto kLimit = std::chrono::seconds(10);

std::vector<std::string> splitAnswers(std::string_view rest) {
  std::vector<std::string> answers;
  for (;;) {
    std::size_t at = rest.find(kNextAnswer);
    answers.emplace_back(rest.substr(0, at));
    if (at == std::string_view::npos || answers.size() == 4) break;
    rest.remove_prefix(at + kNextAnswer.size());
  }
  return answers;
}

// What the server saw: the bytes of each connection, in order.
struct Seen {
  std::mutex mu;
  std::vector<std::string> connections;
};

std::shared_ptr<Seen> serve(LoopbackServer& server, const std::vector<std::string>& answers) {
  auto seen = std::make_shared<Seen>();
  server.setHandler([answers, seen](int fd) {
    std::size_t n;
    {
      std::lock_guard lock(seen->mu);
      n = seen->connections.size();
      seen->connections.emplace_back();
    }
    halvo::fuzz::writeAll(fd, answers[std::min(n, answers.size() - 1)]);
    ::shutdown(fd, SHUT_WR);
    std::string got = halvo::fuzz::readToEnd(fd);
    std::lock_guard lock(seen->mu);
    seen->connections[n] = std::move(got);
  });
  return seen;
}

halvo::net::EnvLookup environment(const std::string& self) {
  return [self](const std::string& name) -> std::pair<std::string, bool> {
    if (name == "HTTP_PROXY" || name == "HTTPS_PROXY") return {"http://" + self, true};
    if (name == "NO_PROXY") return {self, true};
    return {"", false};
  };
}

// The request a connection began with: its Host and Authorization, if it
// was an HTTP request at all (a TLS hello is not).
void checkCredentials(const std::string& bytes, const std::string& self) {
  std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos) return;
  std::string_view head(bytes.data(), end + 2);
  auto authorization = halvo::fuzz::headerValue(head, "Authorization");
  if (!authorization) return;
  auto host = halvo::fuzz::headerValue(head, "Host");
  check(host && *host == self, "the Authorization header went to another host", head);
  check(*authorization == "Bearer " + std::string(kToken), "the Authorization header", *authorization);
}

template <class T>
struct Call;

template <>
struct Call<halvo::User> {
  static constexpr const char* method = "GET";
  static std::string path() { return "/api/v1/auth/users"; }
  static std::optional<std::string> body() { return std::nullopt; }
  static auto run(halvo::APIClient& c, const halvo::Context& ctx) { return c.GetUsers(ctx); }
  static auto decode(std::string_view b) { return halvo::decodeUserResponse(b); }
  static std::string describe(const halvo::User& u) { return u.ID; }
};

template <>
struct Call<std::vector<halvo::Device>> {
  static constexpr const char* method = "GET";
  static std::string path() { return "/api/v1/devices"; }
  static std::optional<std::string> body() { return std::nullopt; }
  static auto run(halvo::APIClient& c, const halvo::Context& ctx) { return c.ListDevices(ctx); }
  static auto decode(std::string_view b) { return halvo::decodeDevicesResponse(b); }
  static std::string describe(const std::vector<halvo::Device>& list) {
    std::string out;
    for (const auto& d : list) {
      out += d.Code + "|" + d.Name + "|" + d.DeviceName + "|" + (d.IsOnline ? "1" : "0") + "|" + d.Status + "|" +
             d.ExecutionStatus + "|" + d.Settings.PlanConfirmation + "|" + d.Settings.UsePlan + ";";
    }
    return out;
  }
};

halvo::CreateTaskRequest taskRequest() {
  return halvo::CreateTaskRequest{"open the calculator", "device-1", true, "ultra", "web"};
}

template <>
struct Call<halvo::CreateTaskData> {
  static constexpr const char* method = "POST";
  static std::string path() { return "/api/v1/tasks/meta"; }
  static std::optional<std::string> body() { return halvo::encodeCreateTaskRequest(taskRequest()); }
  static auto run(halvo::APIClient& c, const halvo::Context& ctx) { return c.CreateTask(ctx, taskRequest()); }
  static auto decode(std::string_view b) { return halvo::decodeCreateTaskResponse(b); }
  static std::string describe(const halvo::CreateTaskData& d) { return d.ID + "|" + d.ChatHistoryID; }
};

template <>
struct Call<halvo::History> {
  static constexpr const char* method = "GET";
  static std::string path() { return "/api/v1/history/h-1"; }
  static std::optional<std::string> body() { return std::nullopt; }
  static auto run(halvo::APIClient& c, const halvo::Context& ctx) { return c.GetHistory(ctx, " h-1 "); }
  static auto decode(std::string_view b) { return halvo::decodeHistoryResponse(b); }
  static std::string describe(const halvo::History& h) {
    std::string out = h.ID + "|";
    for (const auto& v : h.Content) out += halvo::json::toText(v, halvo::json::Writer::Style::Compact) + ";";
    return out;
  }
};

// A connection the peer reset, or one it closed while we wrote, may end
// either exchange early; the two are then not comparable.
bool raced(std::string_view text) {
  return text.find("reset by peer") != std::string_view::npos || text.find("Broken pipe") != std::string_view::npos;
}

template <class T>
void exercise(const std::vector<std::string>& answers) {
  using C = Call<T>;
  LoopbackServer& server = LoopbackServer::instance();
  const std::string self = "127.0.0.1:" + std::to_string(server.port());
  const std::string path = C::path();
  const auto ctx = halvo::Context::background();

  // The call, its body streamed into the decoder.
  auto seenByCall = serve(server, answers);
  std::optional<std::string> callResult;
  std::string callError;
  {
    halvo::APIClient api("http://" + self, std::string(kToken), kLimit, environment(self));
    auto r = C::run(api, ctx);
    if (r) {
      callResult = C::describe(*r);
    } else {
      callError = r.error().message();
    }
  }
  server.quiesce();

  // The same answers as a bare exchange, the body kept as text.
  auto seenByExchange = serve(server, answers);
  std::expected<halvo::net::HttpResponse, halvo::net::HttpFailure> raw =
      std::unexpected(halvo::net::HttpFailure{halvo::net::HttpFailure::Stage::Send, halvo::Error("not sent")});
  {
    halvo::APIClient api("http://" + self, std::string(kToken), kLimit, environment(self));
    auto req = api.newRequest(C::method, path, C::body());
    check(req.has_value(), "the request");
    halvo::net::HttpClient http(kLimit, environment(self));
    raw = http.send(ctx, *req);
  }
  server.quiesce();

  for (const auto& seen : {seenByCall, seenByExchange}) {
    std::lock_guard lock(seen->mu);
    check(seen->connections.size() <= 22, "more requests than redirects and retries allow");
    for (const std::string& bytes : seen->connections) checkCredentials(bytes, self);
  }

  check(!halvo::fuzz::containsSecret(callError, kToken), "the token is in an error text", callError);

  // What the exchange says the call must give.
  std::optional<std::string> wantResult;
  std::string wantError;
  if (!raw) {
    const auto& f = raw.error();
    check(f.stage != halvo::net::HttpFailure::Stage::Sink, "a sink failed without a sink");
    wantError = f.stage == halvo::net::HttpFailure::Stage::Send
                    ? "request " + std::string(C::method) + " " + path + " failed: " + f.error.message()
                    : "read response " + path + " failed: " + f.error.message();
  } else {
    const int status = raw->status;
    check(status >= 0 && status <= 999 && (status < 100 || status >= 200 || status == 101), "the final status",
          std::to_string(status));
    check(raw->statusText == std::to_string(status) || raw->statusText.starts_with(std::to_string(status) + " "),
          "the status text", raw->statusText);
    if (status >= 200 && status <= 299) {
      auto decoded = C::decode(raw->body);
      if (decoded) {
        wantResult = C::describe(decoded->Data);
      } else {
        wantError = "decode response " + path + " failed: " + decoded.error().message();
      }
    } else {
      std::string message = halvo::trimSpace(raw->body);
      if (message.empty()) message = raw->statusText;
      wantError = "request " + path + " failed: " + message;
    }
  }
  if (raced(wantError) || raced(callError) || wantError.find("out of memory") != std::string::npos) return;
  wantError = halvo::redactSecret(wantError, kToken);
  check(callResult == wantResult, "the call's record differs from the exchange's body",
        callResult.value_or("(failed) " + callError));
  check(withoutOffset(callError) == withoutOffset(wantError), "the call's error differs from the exchange's",
        callError + "\n  instead of\n" + wantError);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  LoopbackServer& server = LoopbackServer::instance();
  server.quiesce();
  const halvo::fuzz::Resources before = halvo::fuzz::countResources();

  auto answers = splitAnswers(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
  switch (data[0] & 3) {
    case 0:
      exercise<halvo::User>(answers);
      break;
    case 1:
      exercise<std::vector<halvo::Device>>(answers);
      break;
    case 2:
      exercise<halvo::CreateTaskData>(answers);
      break;
    default:
      exercise<halvo::History>(answers);
      break;
  }

  server.setHandler({});
  const halvo::fuzz::Resources after = halvo::fuzz::countResources();
  check(after.descriptors == before.descriptors, "an input leaves a descriptor open",
        std::to_string(before.descriptors) + " -> " + std::to_string(after.descriptors));
  check(after.threads == before.threads, "an input leaves a thread running",
        std::to_string(before.threads) + " -> " + std::to_string(after.threads));
  return 0;
}
