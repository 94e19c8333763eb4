/*
 * Turns scenario JSON text into a Scenario by laying the given keys over a default one.
 * parseScenario starts from defaultScenario and hands the document to readTop, which passes the
 * larger sections to a reader each; those go down through lists and objects to small typed
 * readers. An absent optional key leaves its field as it was, so defaults need no special
 * handling. The first error ends the whole parse and travels up as a Status whose text starts with
 * the place of the fault, such as ws.script[2].actions[0]. A half-filled Scenario is never
 * returned.
 */
#include "scenario.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <initializer_list>

namespace halvo::emulator {
namespace json = boost::json;

namespace {

using Status = std::expected<void, std::string>;

std::string describe(std::string_view where, std::string_view what) {
  return std::string(where) + ": " + std::string(what);
}

// Rejects keys outside the allowed set: a misspelt key must not pass silently.
Status checkKeys(const json::object& obj, std::string_view where, std::initializer_list<std::string_view> allowed) {
  for (const auto& kv : obj) {
    bool known = false;
    for (auto a : allowed) known = known || kv.key() == a;
    if (!known) return std::unexpected(describe(where, "unknown key \"" + std::string(kv.key()) + "\""));
  }
  return {};
}

// An absent key succeeds and leaves out alone, so callers load out with the default first. Null,
// strings and numbers with a fraction are refused: 5.0 is a double to Boost.JSON, not an integer.
Status readInt(const json::object& obj, std::string_view key, std::string_view where, std::int64_t& out) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr) return {};
  // A number above INT64_MAX, such as 9223372036854775808, arrives as uint64 and is refused, since
  // the cast would turn it negative.
  if (v->is_int64()) {
    out = v->as_int64();
  } else if (v->is_uint64() && v->as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    out = static_cast<std::int64_t>(v->as_uint64());
  } else {
    return std::unexpected(describe(where, "\"" + std::string(key) + "\" must be an integer"));
  }
  if (out < 0) return std::unexpected(describe(where, "\"" + std::string(key) + "\" must not be negative"));
  return {};
}

// Null means the same as an absent key: out keeps what it had and is not reset. An explicit 0 does
// set it, so a delay of 0 and no delay stay distinct.
Status readOptInt(const json::object& obj, std::string_view key, std::string_view where,
                  std::optional<std::int64_t>& out) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr || v->is_null()) return {};
  std::int64_t n = 0;
  if (auto st = readInt(obj, key, where, n); !st) return st;
  out = n;
  return {};
}

// Only the JSON literals count; 0, 1, "true" and null are errors.
Status readBool(const json::object& obj, std::string_view key, std::string_view where, bool& out) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr) return {};
  if (!v->is_bool()) return std::unexpected(describe(where, "\"" + std::string(key) + "\" must be true or false"));
  out = v->as_bool();
  return {};
}

Status readString(const json::object& obj, std::string_view key, std::string_view where, std::string& out) {
  const json::value* v = obj.if_contains(key);
  if (v == nullptr) return {};
  if (!v->is_string()) return std::unexpected(describe(where, "\"" + std::string(key) + "\" must be a string"));
  out = std::string(v->as_string());
  return {};
}

// On success out points into v rather than at a copy, so it is valid only while the parsed
// document lives. parseScenario keeps the document until the readers are done.
Status readObject(const json::value& v, std::string_view where, const json::object*& out) {
  if (!v.is_object()) return std::unexpected(describe(where, "must be an object"));
  out = &v.as_object();
  return {};
}

Status readArray(const json::value& v, std::string_view where, const json::array*& out) {
  if (!v.is_array()) return std::unexpected(describe(where, "must be a list"));
  out = &v.as_array();
  return {};
}

// Returns from the enclosing function when expr fails, which a helper function could not do; that
// function must return Status. The do/while makes the expansion one statement, so it can follow an
// if without braces.
#define HALVO_TRY(expr)                      \
  do {                                       \
    if (auto st_ = (expr); !st_) return st_; \
  } while (0)

// Each source found sets the body and adds one to sources; a later one overwrites an earlier one,
// which does not matter because two or more are refused at the end. With "data" and "empty": true
// the count is 2 and the parse fails. With none of the four, the body stays Normal. A null under
// "data" or "json" still counts as given.
Status readBodySource(const json::object& o, std::string_view where, ScriptedResponse& r) {
  int sources = 0;
  if (const auto* v = o.if_contains("data")) {
    r.body = ScriptedResponse::Body::Data;
    r.data = *v;
    ++sources;
  }
  if (const auto* v = o.if_contains("json")) {
    r.body = ScriptedResponse::Body::Json;
    r.data = *v;
    ++sources;
  }
  if (o.contains("body")) {
    r.body = ScriptedResponse::Body::Raw;
    ++sources;
    HALVO_TRY(readString(o, "body", where, r.raw));
  }
  bool empty = false;
  HALVO_TRY(readBool(o, "empty", where, empty));
  // Unlike the other three, "empty" counts by its value: "json" together with "empty": false gives
  // one source and passes.
  if (empty) {
    r.body = ScriptedResponse::Body::Empty;
    ++sources;
  }
  if (sources > 1)
    return std::unexpected(describe(where, "give at most one of \"data\", \"json\", \"body\", \"empty\""));
  return {};
}

Status readResponse(const json::value& v, std::string_view where, ScriptedResponse& r) {
  const json::object* o = nullptr;
  HALVO_TRY(readObject(v, where, o));
  HALVO_TRY(checkKeys(*o, where,
                      {"status", "times", "data", "json", "body", "empty", "message", "large_bytes", "delay_ms",
                       "truncate", "close", "headers"}));
  // The number stays 64 bits wide until its range is checked. Cast to a 32-bit int first,
  // 4294967496 would wrap to 200 and pass as a valid status.
  std::int64_t n = r.status;
  HALVO_TRY(readInt(*o, "status", where, n));
  if (n < 100 || n > 999) return std::unexpected(describe(where, "\"status\" must be between 100 and 999"));
  r.status = static_cast<int>(n);
  n = r.times;
  HALVO_TRY(readInt(*o, "times", where, n));
  if (n < 1 || n > 1000000) return std::unexpected(describe(where, "\"times\" must be between 1 and 1000000"));
  r.times = static_cast<int>(n);
  HALVO_TRY(readBodySource(*o, where, r));
  // emplace() creates the string before readString runs, so the test for the key is what keeps the
  // optional unset when no message was given.
  if (o->contains("message")) HALVO_TRY(readString(*o, "message", where, r.message.emplace()));
  HALVO_TRY(readInt(*o, "large_bytes", where, r.large_bytes));
  // Must follow readBodySource, which settles r.body. A "large_bytes" of 0 asks for no padding and
  // so goes with any body.
  if (r.large_bytes > 0 && r.body != ScriptedResponse::Body::Normal && r.body != ScriptedResponse::Body::Data)
    return std::unexpected(
        describe(where, "\"large_bytes\" pads the envelope; it cannot go with \"json\", \"body\" or \"empty\""));
  HALVO_TRY(readInt(*o, "delay_ms", where, r.delay_ms));
  if (const auto* t = o->if_contains("truncate")) {
    // Either a boolean or a byte count. The -1 for true cannot clash with a count, because
    // readOptInt refuses negative numbers; false and null leave truncate unset, while 0 sets it
    // and means no body bytes at all.
    if (t->is_bool()) {
      if (t->as_bool()) r.truncate = -1;  // half of the body, decided when it is known
    } else {
      HALVO_TRY(readOptInt(*o, "truncate", where, r.truncate));
    }
  }
  HALVO_TRY(readBool(*o, "close", where, r.close));
  if (const auto* h = o->if_contains("headers")) {
    const json::object* ho = nullptr;
    HALVO_TRY(readObject(*h, std::string(where) + ".headers", ho));
    for (const auto& kv : *ho) {
      if (!kv.value().is_string()) return std::unexpected(describe(where, "header values must be strings"));
      r.headers.emplace_back(std::string(kv.key()), std::string(kv.value().as_string()));
    }
  }
  return {};
}

// Appends the entries to out in file order. The index is zero-based, so a bad second entry for
// users is reported under http.responses.users[1].
Status readResponseList(const json::value& v, std::string_view where, std::vector<ScriptedResponse>& out) {
  const json::array* a = nullptr;
  HALVO_TRY(readArray(v, where, a));
  for (std::size_t i = 0; i < a->size(); ++i) {
    ScriptedResponse r;
    HALVO_TRY(readResponse((*a)[i], std::string(where) + "[" + std::to_string(i) + "]", r));
    out.push_back(std::move(r));
  }
  return {};
}

// There is no checkKeys here because unlisted keys are data, copied into the record with whatever
// type they have. A misspelt "online" therefore ends up in the record instead of failing.
Status readDevice(const json::value& v, std::string_view where, DeviceSetup& d) {
  const json::object* o = nullptr;
  HALVO_TRY(readObject(v, where, o));
  for (const auto& kv : *o) {
    if (kv.key() == "online") {
      HALVO_TRY(readBool(*o, "online", where, d.online));
    } else if (kv.key() == "online_after_ms") {
      HALVO_TRY(readOptInt(*o, "online_after_ms", where, d.online_after_ms));
    } else {
      d.record[kv.key()] = kv.value();  // every other key is part of the listed record
    }
  }
  if (!d.record.contains("code")) return std::unexpected(describe(where, "a device needs a \"code\""));
  return {};
}

Status readTask(const json::value& v, TaskSettings& t) {
  const std::string where = "task";
  const json::object* o = nullptr;
  HALVO_TRY(readObject(v, where, o));
  HALVO_TRY(checkKeys(
      *o, where,
      {"step_ms", "plan", "plan_key", "history_plan_key", "send_plan", "confirming_before_plan", "confirms_needed",
       "auto_confirm_ms", "auto_start_ms", "replan", "replan_after_ms", "final_status", "stop_status"}));
  HALVO_TRY(readInt(*o, "step_ms", where, t.step_ms));
  if (const auto* p = o->if_contains("plan")) t.plan = *p;
  HALVO_TRY(readString(*o, "plan_key", where, t.plan_key));
  // Checked even when the key was absent, so the default in TaskSettings has to stay one of the
  // accepted words. The same holds for history_plan_key below.
  if (t.plan_key != "plan" && t.plan_key != "user_plan")
    return std::unexpected(describe(where, "\"plan_key\" must be \"plan\" or \"user_plan\""));
  HALVO_TRY(readString(*o, "history_plan_key", where, t.history_plan_key));
  if (t.history_plan_key != "user_plan" && t.history_plan_key != "agent_context")
    return std::unexpected(describe(where, "\"history_plan_key\" must be \"user_plan\" or \"agent_context\""));
  HALVO_TRY(readBool(*o, "send_plan", where, t.send_plan));
  HALVO_TRY(readBool(*o, "confirming_before_plan", where, t.confirming_before_plan));
  std::int64_t n = t.confirms_needed;
  HALVO_TRY(readInt(*o, "confirms_needed", where, n));
  if (n < 1 || n > 1000) return std::unexpected(describe(where, "\"confirms_needed\" must be between 1 and 1000"));
  t.confirms_needed = static_cast<int>(n);
  HALVO_TRY(readOptInt(*o, "auto_confirm_ms", where, t.auto_confirm_ms));
  HALVO_TRY(readOptInt(*o, "auto_start_ms", where, t.auto_start_ms));
  if (const auto* p = o->if_contains("replan")) t.replan = *p;
  HALVO_TRY(readOptInt(*o, "replan_after_ms", where, t.replan_after_ms));
  // Both or neither. A null "replan_after_ms" counts as absent, whereas a null "replan" counts as
  // given, so "replan": null alone fails here.
  if (t.replan.has_value() != t.replan_after_ms.has_value())
    return std::unexpected(describe(where, "\"replan\" and \"replan_after_ms\" go together"));
  HALVO_TRY(readString(*o, "final_status", where, t.final_status));
  return readString(*o, "stop_status", where, t.stop_status);
}

// An object may set the code, the reason or both; what it leaves out keeps the defaults of
// WsAction, 1000 and an empty text. "close": true is the short form for both defaults.
Status readCloseAction(const json::value& v, std::string_view where, WsAction& a) {
  a.kind = WsAction::Kind::Close;
  if (v.is_bool()) return {};
  const json::object* o = nullptr;
  HALVO_TRY(readObject(v, where, o));
  HALVO_TRY(checkKeys(*o, where, {"code", "reason"}));
  std::int64_t code = a.close_code;
  HALVO_TRY(readInt(*o, "code", where, code));
  if (code < 1000 || code > 4999) return std::unexpected(describe(where, "close \"code\" must be 1000-4999"));
  a.close_code = static_cast<int>(code);
  return readString(*o, "reason", where, a.text);
}

// The kind is the first of send, raw, ping, close and drop that is present, in that order; when
// none is, the action is a delay. Each branch returns, so the fields read are those of the chosen
// kind.
Status readAction(const json::value& v, std::string_view where, WsAction& a) {
  const json::object* o = nullptr;
  HALVO_TRY(readObject(v, where, o));
  HALVO_TRY(checkKeys(*o, where, {"send", "omit_message_id", "raw", "ping", "close", "drop", "delay_ms"}));
  if (o->size() == 0)
    return std::unexpected(describe(where, "an action needs one of send, raw, ping, close, drop, delay_ms"));
  if (const auto* s = o->if_contains("send")) {
    if (!s->is_object()) return std::unexpected(describe(where, "\"send\" must be an object"));
    a.kind = WsAction::Kind::Send;
    a.message = *s;
    return readBool(*o, "omit_message_id", where, a.omit_message_id);
  }
  if (o->contains("raw")) {
    a.kind = WsAction::Kind::Raw;
    return readString(*o, "raw", where, a.text);
  }
  if (o->contains("ping")) {
    a.kind = WsAction::Kind::Ping;
    return readString(*o, "ping", where, a.text);
  }
  if (const auto* c = o->if_contains("close")) return readCloseAction(*c, std::string(where) + ".close", a);
  if (o->contains("drop")) {
    a.kind = WsAction::Kind::Drop;
    return {};
  }
  a.kind = WsAction::Kind::Delay;
  return readInt(*o, "delay_ms", where, a.delay_ms);
}

Status readRule(const json::value& v, std::string_view where, WsRule& r) {
  const json::object* o = nullptr;
  HALVO_TRY(readObject(v, where, o));
  HALVO_TRY(checkKeys(*o, where, {"on", "status", "connection", "repeat", "actions"}));
  HALVO_TRY(readString(*o, "on", where, r.on));
  static constexpr std::string_view kTriggers[] = {"connect",      "plan_task", "before_plan", "after_plan",
                                                   "confirm_plan", "stop_task", "status"};
  // A missing "on" leaves r.on empty, which matches no trigger, so the key is required without a
  // separate test.
  bool known = false;
  for (auto t : kTriggers) known = known || r.on == t;
  if (!known) return std::unexpected(describe(where, "unknown trigger \"on\": \"" + r.on + "\""));
  if (o->contains("status")) HALVO_TRY(readString(*o, "status", where, r.status.emplace()));
  std::optional<std::int64_t> conn;
  HALVO_TRY(readOptInt(*o, "connection", where, conn));
  if (conn) r.connection = static_cast<int>(*conn);
  HALVO_TRY(readBool(*o, "repeat", where, r.repeat));
  const json::value* acts = o->if_contains("actions");
  if (acts == nullptr) return std::unexpected(describe(where, "a rule needs \"actions\""));
  const json::array* a = nullptr;
  HALVO_TRY(readArray(*acts, std::string(where) + ".actions", a));
  for (std::size_t i = 0; i < a->size(); ++i) {
    WsAction act;
    HALVO_TRY(readAction((*a)[i], std::string(where) + ".actions[" + std::to_string(i) + "]", act));
    r.actions.push_back(std::move(act));
  }
  return {};
}

Status readHttp(const json::value& v, Scenario& sc) {
  const json::object* o = nullptr;
  HALVO_TRY(readObject(v, "http", o));
  HALVO_TRY(checkKeys(*o, "http", {"idle_close_ms", "responses"}));
  HALVO_TRY(readOptInt(*o, "idle_close_ms", "http", sc.idle_close_ms));
  if (const auto* r = o->if_contains("responses")) {
    const json::object* ro = nullptr;
    HALVO_TRY(readObject(*r, "http.responses", ro));
    HALVO_TRY(checkKeys(*ro, "http.responses", {kEndpointUsers, kEndpointDevices, kEndpointTasks, kEndpointHistory}));
    for (const auto& kv : *ro) {
      // operator[] creates the entry before the list is read, so an endpoint given as [] ends up
      // in the map with an empty vector: finding the name there does not prove that an answer
      // exists.
      auto& list = sc.responses[std::string(kv.key())];
      HALVO_TRY(readResponseList(kv.value(), "http.responses." + std::string(kv.key()), list));
    }
  }
  return {};
}

Status readWs(const json::value& v, Scenario& sc) {
  const json::object* o = nullptr;
  HALVO_TRY(readObject(v, "ws", o));
  HALVO_TRY(checkKeys(*o, "ws", {"broadcast", "ack_types", "upgrade", "script"}));
  HALVO_TRY(readBool(*o, "broadcast", "ws", sc.ws_broadcast));
  if (const auto* a = o->if_contains("ack_types")) {
    const json::array* arr = nullptr;
    HALVO_TRY(readArray(*a, "ws.ack_types", arr));
    // A given list replaces the default STOP_TASK instead of adding to it; [] leaves no types at
    // all.
    sc.ws_ack_types.clear();
    for (const auto& t : *arr) {
      if (!t.is_string()) return std::unexpected(describe("ws.ack_types", "entries must be strings"));
      sc.ws_ack_types.emplace_back(t.as_string());
    }
  }
  if (const auto* u = o->if_contains("upgrade")) HALVO_TRY(readResponseList(*u, "ws.upgrade", sc.ws_upgrade));
  if (const auto* s = o->if_contains("script")) {
    const json::array* arr = nullptr;
    HALVO_TRY(readArray(*s, "ws.script", arr));
    for (std::size_t i = 0; i < arr->size(); ++i) {
      WsRule rule;
      HALVO_TRY(readRule((*arr)[i], "ws.script[" + std::to_string(i) + "]", rule));
      sc.ws_rules.push_back(std::move(rule));
    }
  }
  return {};
}

// Each section may be absent. "user" and "devices" replace their defaults whole, while "task",
// "http" and "ws" are overlaid key by key: a task with just "step_ms" keeps the default plan, but
// a user with just "name" has no id.
Status readTop(const json::object& o, Scenario& sc) {
  HALVO_TRY(checkKeys(o, "scenario", {"token", "user", "devices", "task", "http", "ws"}));
  HALVO_TRY(readString(o, "token", "scenario", sc.token));
  if (const auto* u = o.if_contains("user")) {
    const json::object* uo = nullptr;
    HALVO_TRY(readObject(*u, "user", uo));
    sc.user = *uo;
  }
  if (const auto* d = o.if_contains("devices")) {
    const json::array* arr = nullptr;
    HALVO_TRY(readArray(*d, "devices", arr));
    // Cleared so that the default device does not stay beside the listed ones; [] gives a scenario
    // without devices.
    sc.devices.clear();
    for (std::size_t i = 0; i < arr->size(); ++i) {
      DeviceSetup dev;
      HALVO_TRY(readDevice((*arr)[i], "devices[" + std::to_string(i) + "]", dev));
      sc.devices.push_back(std::move(dev));
    }
  }
  if (const auto* t = o.if_contains("task")) HALVO_TRY(readTask(*t, sc.task));
  if (const auto* h = o.if_contains("http")) HALVO_TRY(readHttp(*h, sc));
  if (const auto* w = o.if_contains("ws")) HALVO_TRY(readWs(*w, sc));
  return {};
}

#undef HALVO_TRY

}  // namespace

// token and device_id are copied, so the views need not outlive the call. What is not set here,
// such as the 20 ms step and the device's online flag, comes from the member initialisers in
// scenario.hpp.
Scenario defaultScenario(std::string_view token, std::string_view device_id) {
  Scenario sc;
  sc.token = std::string(token);
  sc.user = {{"id", kDefaultUserID}, {"name", "Emulator User"}};
  DeviceSetup dev;
  dev.record = {{"code", device_id},
                {"name", "emulator"},
                {"device_name", kDefaultDeviceName},
                {"status", "idle"},
                {"execution_status", "idle"},
                {"settings", {{"plan_confirmation", "manual"}, {"use_plan", "true"}}}};
  sc.devices.push_back(std::move(dev));
  sc.task.plan = json::array{json::object{{"step", 1}, {"action", "open the application"}},
                             json::object{{"step", 2}, {"action", "carry out the goal"}}};
  return sc;
}

// token and device_id feed the defaults alone, so a "token" or "devices" key in the text takes
// precedence over them. The text {} yields the plain defaults.
std::expected<Scenario, std::string> parseScenario(std::string_view text, std::string_view token,
                                                   std::string_view device_id) {
  Scenario sc = defaultScenario(token, device_id);
  boost::system::error_code ec;
  // The overload with ec reports bad syntax, empty text or trailing characters through the code
  // instead of throwing. The readers copy what they keep, so doc may go out of scope on return.
  json::value doc = json::parse(text, ec);
  if (ec) return std::unexpected("scenario is not valid JSON: " + ec.message());
  if (!doc.is_object()) return std::unexpected(std::string("scenario must be a JSON object"));
  if (auto st = readTop(doc.as_object(), sc); !st) return std::unexpected(st.error());
  return sc;
}

}  // namespace halvo::emulator
