#include "halvo/api_client.hpp"

#include <chrono>
#include <functional>

#include "halvo/base/text.hpp"

namespace halvo {

// ------------------------------------------------------------ tokens and ids

std::string ensureBearerToken(std::string_view token) {
  std::string_view t = trimView(token);
  if (t.empty()) return "";
  if (toLower(t.substr(0, std::min<std::size_t>(t.size(), 16))).starts_with("bearer ")) {
    return "Bearer " + trimSpace(t.substr(7));
  }
  return "Bearer " + std::string(t);
}

std::string stripBearerToken(std::string_view token) {
  std::string_view t = trimView(token);
  if (toLower(t.substr(0, std::min<std::size_t>(t.size(), 16))).starts_with("bearer ")) return trimSpace(t.substr(7));
  return std::string(t);
}

std::string newRequestID() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  return "halvo-cua-" + std::to_string(ns.count());
}

// ------------------------------------------------------------ encoding

std::string encodeCreateTaskRequest(const CreateTaskRequest& req) {
  json::Writer w(json::Writer::Style::Wire);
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

// ------------------------------------------------------------ decoding

namespace {

Error wrongKind(const json::Value& v, const std::string& where, std::string_view want) {
  return Error("cannot decode " + std::string(json::kindName(v)) + " into \"" + where + "\" of type " +
               std::string(want));
}

// One field of a record: its key and how a value is applied to it.
struct Field {
  std::string_view key;
  std::function<MaybeError(const json::Value&, const std::string& where)> apply;
};

// Applies each member of an object, in document order, to the field its key
// names: the exactly spelled key first, else one that differs only in letter
// case. Unknown keys are ignored; null leaves a record as it is.
MaybeError applyObject(const json::Value& v, const std::string& where, const std::vector<Field>& fields) {
  if (v.isNull()) return std::nullopt;
  const json::Object* obj = v.asObject();
  if (obj == nullptr) return wrongKind(v, where, "object");
  for (const auto& [key, value] : obj->members()) {
    const Field* match = nullptr;
    for (const Field& f : fields) {
      if (f.key == key) match = &f;
    }
    if (match == nullptr) {
      std::string lower = toLower(key);
      for (const Field& f : fields) {
        if (match == nullptr && toLower(f.key) == lower) match = &f;
      }
    }
    if (match == nullptr) continue;
    std::string path = where.empty() ? std::string(match->key) : where + "." + std::string(match->key);
    if (auto err = match->apply(value, path)) return err;
  }
  return std::nullopt;
}

Field text(std::string_view key, std::string& out) {
  return {key, [&out](const json::Value& v, const std::string& where) -> MaybeError {
            if (v.isNull()) return std::nullopt;
            if (const std::string* s = v.asString()) {
              out = *s;
              return std::nullopt;
            }
            return wrongKind(v, where, "string");
          }};
}

Field boolean(std::string_view key, bool& out) {
  return {key, [&out](const json::Value& v, const std::string& where) -> MaybeError {
            if (v.isNull()) return std::nullopt;
            if (v.isBool()) {
              out = std::get<bool>(v.v);
              return std::nullopt;
            }
            return wrongKind(v, where, "boolean");
          }};
}

std::vector<Field> deviceFields(Device& d) {
  return {text("code", d.Code),
          text("name", d.Name),
          text("device_name", d.DeviceName),
          boolean("is_online", d.IsOnline),
          text("status", d.Status),
          text("execution_status", d.ExecutionStatus),
          {"settings", [&d](const json::Value& v, const std::string& where) {
             return applyObject(
                 v, where,
                 {text("plan_confirmation", d.Settings.PlanConfirmation), text("use_plan", d.Settings.UsePlan)});
           }}};
}

// Parses a whole body and applies the envelope with `data` applied by fn.
template <class T>
Result<Response<T>> decodeEnvelope(std::string_view body,
                                   const std::function<MaybeError(const json::Value&, const std::string&, T&)>& data) {
  auto doc = json::parse(body);
  if (!doc) return std::unexpected(doc.error());
  Response<T> r;
  auto err =
      applyObject(*doc, "", {text("message", r.Message), {"data", [&](const json::Value& v, const std::string& where) {
                                                            return data(v, where, r.Data);
                                                          }}});
  if (err) return std::unexpected(*err);
  return r;
}

}  // namespace

Result<Response<User>> decodeUserResponse(std::string_view body) {
  return decodeEnvelope<User>(body, [](const json::Value& v, const std::string& where, User& u) {
    return applyObject(v, where, {text("id", u.ID)});
  });
}

Result<Response<std::vector<Device>>> decodeDevicesResponse(std::string_view body) {
  return decodeEnvelope<std::vector<Device>>(
      body, [](const json::Value& v, const std::string& where, std::vector<Device>& out) -> MaybeError {
        out.clear();
        if (v.isNull()) return std::nullopt;
        const json::Array* list = v.asArray();
        if (list == nullptr) return wrongKind(v, where, "array");
        for (const json::Value& e : *list) {
          Device d;
          if (auto err = applyObject(e, where, deviceFields(d))) return err;
          out.push_back(std::move(d));
        }
        return std::nullopt;
      });
}

Result<Response<CreateTaskData>> decodeCreateTaskResponse(std::string_view body) {
  return decodeEnvelope<CreateTaskData>(body, [](const json::Value& v, const std::string& where, CreateTaskData& d) {
    return applyObject(v, where, {text("id", d.ID), text("chat_history_id", d.ChatHistoryID)});
  });
}

Result<Response<History>> decodeHistoryResponse(std::string_view body) {
  return decodeEnvelope<History>(body, [](const json::Value& v, const std::string& where, History& h) {
    return applyObject(v, where,
                       {text("id", h.ID), {"content", [&h](const json::Value& c, const std::string& at) -> MaybeError {
                                             h.Content.clear();
                                             if (c.isNull()) return std::nullopt;
                                             const json::Array* list = c.asArray();
                                             if (list == nullptr) return wrongKind(c, at, "array");
                                             for (const json::Value& e : *list) {
                                               if (!e.isNull() && !e.isObject()) return wrongKind(e, at, "object");
                                               h.Content.push_back(e);
                                             }
                                             return std::nullopt;
                                           }}});
  });
}

// ------------------------------------------------------------ the client

namespace {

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
                                              std::move(env))) {}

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

Result<std::string> APIClient::exchange(const Context& ctx, std::string_view method, std::string_view path,
                                        std::optional<std::string> body) {
  auto req = newRequest(method, path, std::move(body));
  if (!req) return std::unexpected(req.error());
  auto res = http_->send(ctx, *req);
  std::string p(path);
  if (!res) {
    const net::HttpFailure& f = res.error();
    if (f.stage == net::HttpFailure::Stage::ReadBody)
      return std::unexpected(Error::wrap("read response " + p + " failed: ", f.error));
    return std::unexpected(Error::wrap("request " + std::string(method) + " " + p + " failed: ", f.error));
  }
  if (res->status >= 200 && res->status <= 299) return std::move(res->body);
  std::string message = trimSpace(res->body);
  if (message.empty()) message = res->statusText;
  // The service may quote the credential back in an error page; it never
  // reaches our output.
  std::string bare = stripBearerToken(token_);
  if (bare.size() >= 8) {
    for (std::size_t at = message.find(bare); at != std::string::npos; at = message.find(bare, at + 3)) {
      message.replace(at, bare.size(), "***");
    }
  }
  return std::unexpected(Error("request " + p + " failed: " + message));
}

Result<User> APIClient::GetUsers(const Context& ctx) {
  auto r = doJSON<User>(ctx, "GET", "/api/v1/auth/users", std::nullopt, decodeUserResponse);
  if (!r) return std::unexpected(r.error());
  return std::move(r->Data);
}

Result<std::vector<Device>> APIClient::ListDevices(const Context& ctx) {
  auto r = doJSON<std::vector<Device>>(ctx, "GET", "/api/v1/devices", std::nullopt, decodeDevicesResponse);
  if (!r) return std::unexpected(r.error());
  return std::move(r->Data);
}

Result<CreateTaskData> APIClient::CreateTask(const Context& ctx, const CreateTaskRequest& req) {
  auto r =
      doJSON<CreateTaskData>(ctx, "POST", "/api/v1/tasks/meta", encodeCreateTaskRequest(req), decodeCreateTaskResponse);
  if (!r) return std::unexpected(r.error());
  return std::move(r->Data);
}

Result<History> APIClient::GetHistory(const Context& ctx, std::string_view historyID) {
  std::string path = "/api/v1/history/" + trimSpace(historyID);
  auto r = doJSON<History>(ctx, "GET", path, std::nullopt, decodeHistoryResponse);
  if (!r) return std::unexpected(r.error());
  return std::move(r->Data);
}

}  // namespace halvo
