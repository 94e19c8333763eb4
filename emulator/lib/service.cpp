/*
 * Answers the REST requests and drives each task's lifecycle over the task channel, following the
 * scenario. A request passes routing, then the token check, then gets a scripted or a normal
 * answer; creating a task leaves it queued until a PLAN_TASK message or the auto-start timer moves
 * it on. From there delayed steps lead through planning, confirming and running to the final
 * status, and setStatus records, logs and sends each change. A connection must pass checkUpgrade,
 * which notes its account, before its messages can reach a task. All state sits in unlocked
 * members, so calls and timer callbacks must share one thread.
 */
#include "service.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>

namespace halvo::emulator {
namespace json = boost::json;

namespace {

constexpr std::string_view kTaskChannelPath = "/api/v1/ws/global";
constexpr std::string_view kHistoryPrefix = "/api/v1/history/";

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts matter: tolower is undefined for negative values, which a plain char above
           // 127 can have.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view pathOf(std::string_view target) {
  // Without a '?' find returns npos, and substr then gives the whole target.
  return target.substr(0, target.find('?'));
}

// The first match wins. The pointer refers into headers and is valid only as long as they are.
const std::string* findHeader(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return &v;
  return nullptr;
}

// The token of "Bearer <token>": the scheme in any letter case, exactly one
// space; nullopt for any other header or none.
std::optional<std::string_view> bearerToken(const std::string* header) {
  if (header == nullptr) return std::nullopt;
  std::string_view v = *header;
  // "bearer " has 7 characters, so a header of 7 or fewer holds no token. With two spaces after
  // the scheme, the second one becomes part of the token.
  if (v.size() <= 7 || !iequals(v.substr(0, 7), "bearer ")) return std::nullopt;
  return v.substr(7);
}

// The statuses in which STOP_TASK still has an effect; in any other status the task is left as it
// is.
bool isInFlight(std::string_view status) {
  static constexpr std::string_view kInFlight[] = {"queued",  "pending",  "planning", "confirming",
                                                   "planned", "prepared", "running"};
  return std::find(std::begin(kInFlight), std::end(kInFlight), status) != std::end(kInFlight);
}

bool is2xx(int status) {
  return status >= 200 && status < 300;
}

json::object envelope(std::string_view message, json::value data) {
  return json::object{{"message", message}, {"data", std::move(data)}};
}

HttpReply jsonReply(int status, const json::object& body) {
  HttpReply r;
  r.status = status;
  r.body = json::serialize(body);
  return r;
}

HttpReply errorReply(int status, std::string_view message) {
  return jsonReply(status, json::object{{"message", message}, {"data", nullptr}, {"error", message}});
}

// Pads the envelope's message so the serialized body reaches `size` bytes.
std::string padEnvelope(json::object env, std::int64_t size) {
  std::string body = json::serialize(env);
  // Also covers a size of 0, meaning no padding, and bodies that are already large enough, which
  // are not shortened.
  if (static_cast<std::int64_t>(body.size()) >= size) return body;
  std::string msg = env["message"].is_string() ? std::string(env["message"].as_string()) : std::string();
  // Each x adds exactly one byte, as it needs no escaping. The body
  // {"message":"success","data":null} has 33 bytes; for size 50 the message gets 17 x's and the
  // result has 50.
  msg.append(static_cast<std::size_t>(size) - body.size(), 'x');
  env["message"] = msg;
  return json::serialize(env);
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // The search goes on after the inserted text, so a replacement that contains the placeholder is
  // not expanded again and the loop ends. from must not be empty.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

std::string fillPlaceholders(std::string s, std::string_view task_id, std::string_view history_id) {
  replaceAll(s, "${task_id}", task_id);
  replaceAll(s, "${history_id}", history_id);
  return s;
}

// Rebuilds the value recursively. Only string values are filled in; object keys stay as written,
// and numbers, booleans and null are copied.
json::value fillPlaceholders(const json::value& v, std::string_view task_id, std::string_view history_id) {
  if (v.is_string()) return json::value(fillPlaceholders(std::string(v.as_string()), task_id, history_id));
  if (v.is_array()) {
    json::array out;
    for (const auto& e : v.as_array()) out.push_back(fillPlaceholders(e, task_id, history_id));
    return out;
  }
  if (v.is_object()) {
    json::object out;
    for (const auto& kv : v.as_object()) out[kv.key()] = fillPlaceholders(kv.value(), task_id, history_id);
    return out;
  }
  return v;
}

// A received value as text: strings as such, anything else as its JSON.
std::string asText(const json::value* v) {
  // A missing field and an empty string look the same to callers. A number is accepted as text: 7
  // becomes "7".
  if (v == nullptr) return {};
  if (v->is_string()) return std::string(v->as_string());
  return json::serialize(*v);
}

json::array headersJson(const Headers& headers) {
  json::array out;
  for (const auto& [k, v] : headers) {
    json::array pair;
    pair.emplace_back(k);
    // JSON text has to be UTF-8, so any other value is logged in its base64 form.
    if (isValidUtf8(v)) {
      pair.emplace_back(v);
    } else {
      json::object tmp;
      putText(tmp, "v", v);
      pair.emplace_back(tmp["v_base64"]);
    }
    out.push_back(std::move(pair));
  }
  return out;
}

}  // namespace

// rule_fired_ holds one flag per rule. Its size is read from the member, as the parameter has been
// moved from, so scenario_ must be declared before rule_fired_.
Service::Service(Scenario scenario, EventLog& log, Scheduler& scheduler)
    : scenario_(std::move(scenario)), log_(log), scheduler_(scheduler), rule_fired_(scenario_.ws_rules.size(), false) {}

// ---- REST ----------------------------------------------------------------

std::optional<int> Service::accountOf(std::string_view token) const {
  // An empty token matches no account, even if a list in the scenario contains one. Callers must
  // test whether the result is set, not its value, because 0 is the main account and 1 the second.
  if (token.empty()) return std::nullopt;
  if (token == scenario_.token) return 0;
  const auto has = [&](const std::vector<std::string>& list) {
    return std::find(list.begin(), list.end(), token) != list.end();
  };
  if (has(scenario_.more_tokens)) return 0;
  if (has(scenario_.other_account_tokens)) return 1;
  return std::nullopt;
}

std::optional<int> Service::authorized(const Headers& headers) const {
  const auto token = bearerToken(findHeader(headers, "Authorization"));
  return token ? accountOf(*token) : std::nullopt;
}

// The endpoint name for a request, or nullopt with `error` filled (404, 405).
std::optional<std::string> Service::route(const HttpRequest& req, std::string& history_id, HttpReply& error) const {
  struct Route {
    std::string_view path, endpoint, method;
  };
  static constexpr Route kRoutes[] = {{"/api/v1/auth/users", kEndpointUsers, "GET"},
                                      {"/api/v1/devices", kEndpointDevices, "GET"},
                                      {"/api/v1/tasks/meta", kEndpointTasks, "POST"}};
  const std::string_view path = pathOf(req.target);
  std::optional<Route> found;
  for (const auto& r : kRoutes)
    if (r.path == path) found = r;
  // Takes exactly one non-empty segment after the prefix: /api/v1/history/history-1 gives
  // "history-1", while /api/v1/history/ and /api/v1/history/a/b get 404. The id is not
  // percent-decoded.
  if (!found && path.starts_with(kHistoryPrefix) && path.size() > kHistoryPrefix.size() &&
      path.find('/', kHistoryPrefix.size()) == std::string_view::npos) {
    found = Route{path, kEndpointHistory, "GET"};
    history_id = std::string(path.substr(kHistoryPrefix.size()));
  }
  if (!found) {
    error = errorReply(404, "not found");
    return std::nullopt;
  }
  // Checked after the path, so an unknown path gets 404 with any method, and 405 names the one
  // method that works.
  if (req.method != found->method) {
    error = errorReply(405, "method not allowed");
    error.headers.emplace_back("Allow", std::string(found->method));
    return std::nullopt;
  }
  return std::string(found->endpoint);
}

HttpReply Service::handleHttp(std::uint64_t /*conn*/, const HttpRequest& req) {
  std::string history_id;
  HttpReply error;
  const auto endpoint = route(req, history_id, error);
  // Routing comes before the token check, so an unknown path gets 404 even without a token.
  // Neither this answer nor the 401 below uses up a scripted response.
  if (!endpoint) return error;
  const std::optional<int> account = authorized(req.headers);
  if (!account) {
    HttpReply r = errorReply(401, "unauthorized: missing or invalid bearer token");
    r.endpoint = *endpoint;
    return r;
  }
  // Starts the clock for online_after_ms at the first authorized device request, even if a
  // scripted response then answers it.
  if (*endpoint == kEndpointDevices && !first_device_list_) first_device_list_ = std::chrono::steady_clock::now();
  const ScriptedResponse* scripted = nextScripted(*endpoint);
  HttpReply r = buildReply(scripted, *endpoint, history_id, req, *account);
  r.endpoint = *endpoint;
  return r;
}

// The scripted answer for this request of the endpoint, if the scenario has one left.
const ScriptedResponse* Service::nextScripted(const std::string& endpoint) {
  const std::vector<ScriptedResponse>* list = nullptr;
  if (endpoint == "ws_upgrade") {
    list = &scenario_.ws_upgrade;
  } else if (auto it = scenario_.responses.find(endpoint); it != scenario_.responses.end()) {
    list = &it->second;
  }
  // Counts every request of the endpoint, including those past the end of the list.
  const std::size_t n = request_counts_[endpoint]++;
  if (list == nullptr) return nullptr;
  std::size_t seen = 0;
  for (const auto& r : *list) {
    // seen is the running total of times. With entries of times 2 and 1, requests 0 and 1 get the
    // first, request 2 the second, and request 3 gets nullptr and so the normal answer.
    seen += static_cast<std::size_t>(r.times);
    if (n < seen) return &r;
  }
  return nullptr;
}

HttpReply Service::buildReply(const ScriptedResponse* s, const std::string& endpoint, const std::string& history_id,
                              const HttpRequest& req, int account) {
  if (s == nullptr) return normalReply(endpoint, history_id, req, account);
  HttpReply r;
  r.status = s->status;
  const std::string message = s->message.value_or(is2xx(s->status) ? "success" : "request failed");
  switch (s->body) {
    case ScriptedResponse::Body::Normal:
      // With a 2xx status the normal answer is really produced, including its effects: a scripted
      // 201 still creates the task. With any other status nothing is run, so a scripted 500
      // creates none.
      if (is2xx(s->status)) {
        r = normalReply(endpoint, history_id, req, account);
        // Keeps a genuine failure: a request without a command stays a 400 even if the script says
        // 201.
        if (is2xx(r.status)) r.status = s->status;
        // The finished body is parsed again only if the script changes its message or size.
        if (s->message || s->large_bytes > 0) {
          boost::system::error_code ec;
          json::value env = json::parse(r.body, ec);
          if (!ec && env.is_object()) {
            if (s->message) env.as_object()["message"] = *s->message;
            r.body = padEnvelope(env.as_object(), s->large_bytes);
          }
        }
      } else {
        r.body = padEnvelope(envelope(message, nullptr), s->large_bytes);
      }
      break;
    case ScriptedResponse::Body::Data:
      r.body = padEnvelope(envelope(message, s->data), s->large_bytes);
      break;
    case ScriptedResponse::Body::Json:
      r.body = json::serialize(s->data);
      break;
    case ScriptedResponse::Body::Raw:
      r.body = s->raw;
      break;
    case ScriptedResponse::Body::Empty:
      r.body.clear();
      break;
  }
  r.delay_ms = s->delay_ms;
  // A negative value means half the body, rounded down: 101 bytes give 50. This has to follow the
  // switch, which settles the body.
  if (s->truncate) r.truncate = *s->truncate < 0 ? static_cast<std::int64_t>(r.body.size() / 2) : *s->truncate;
  r.close = s->close;
  r.headers.insert(r.headers.end(), s->headers.begin(), s->headers.end());
  return r;
}

HttpReply Service::normalReply(const std::string& endpoint, const std::string& history_id, const HttpRequest& req,
                               int account) {
  if (endpoint == kEndpointUsers) return jsonReply(200, envelope("success", scenario_.user));
  if (endpoint == kEndpointDevices) return jsonReply(200, envelope("success", listDevices()));
  if (endpoint == kEndpointTasks) return createTask(req, account);
  // Reached for every endpoint but the three above. The lookup in tasks_ below cannot miss, as
  // createTask stores both entries together and nothing here removes either.
  auto it = history_to_task_.find(history_id);
  // Another account's history is none of this one's business.
  if (it == history_to_task_.end() || tasks_.at(it->second).account != account) {
    return errorReply(404, "history not found");
  }
  const Task& t = tasks_.at(it->second);
  return jsonReply(200, envelope("success", json::object{{"id", t.history_id}, {"content", t.content}}));
}

json::array Service::listDevices() {
  json::array out;
  const auto now = std::chrono::steady_clock::now();
  for (const auto& d : scenario_.devices) {
    bool online = d.online;
    // Adds to online and never takes it away. With online false and online_after_ms 500, a listing
    // 200 ms after the first says false, and one at 500 ms or later says true.
    if (d.online_after_ms && first_device_list_)
      online = online || now - *first_device_list_ >= std::chrono::milliseconds(*d.online_after_ms);
    json::object rec = d.record;
    // Overwrites any is_online value the scenario's record carries.
    rec["is_online"] = online;
    out.push_back(std::move(rec));
  }
  return out;
}

HttpReply Service::createTask(const HttpRequest& req, int account) {
  boost::system::error_code ec;
  json::value body = json::parse(req.body, ec);
  if (ec || !body.is_object()) return errorReply(400, "request body must be a JSON object");
  const json::object& o = body.as_object();
  for (std::string_view key : {"command", "device_id", "mode", "source"}) {
    const json::value* v = o.if_contains(key);
    // A missing key is fine, but an explicit null is refused, since it is not a string.
    if (v != nullptr && !v->is_string()) return errorReply(400, std::string(key) + " must be a string");
  }
  const json::value* enable_plan = o.if_contains("enable_plan");
  if (enable_plan != nullptr && !enable_plan->is_bool()) return errorReply(400, "enable_plan must be a boolean");
  const std::string command = asText(o.if_contains("command"));
  const std::string device_id = asText(o.if_contains("device_id"));
  if (command.empty()) return errorReply(400, "command is required");
  // Only the device's code is compared, so a task for an offline device is accepted.
  const bool known = std::any_of(scenario_.devices.begin(), scenario_.devices.end(), [&](const DeviceSetup& d) {
    const json::value* code = d.record.if_contains("code");
    return code != nullptr && code->is_string() && code->as_string() == device_id;
  });
  if (!known) return errorReply(400, "device not found: " + device_id);

  // Taken after all checks, so refused requests leave no gap in the numbering. The task and its
  // history share the number, as in task-3 and history-3.
  const std::uint64_t n = next_task_++;
  Task t;
  t.id = "task-" + std::to_string(n);
  t.history_id = "history-" + std::to_string(n);
  t.command = command;
  t.device_id = device_id;
  t.mode = asText(o.if_contains("mode"));
  t.source = asText(o.if_contains("source"));
  t.enable_plan = enable_plan == nullptr || enable_plan->as_bool();
  t.account = account;
  // Must come before the next line, which moves t away. From then on only the stored task may be
  // used.
  history_to_task_[t.history_id] = t.id;
  Task& task = tasks_.emplace(t.id, std::move(t)).first->second;
  setStatus(task, "queued");
  // A PLAN_TASK message may come first; startPlanning then ignores the timer.
  if (scenario_.task.auto_start_ms) later(task, *scenario_.task.auto_start_ms, [this](Task& x) { startPlanning(x); });
  return jsonReply(
      200, envelope("success",
                    json::object{{"id", task.id}, {"chat_history_id", task.history_id}, {"status", task.status}}));
}

// ---- Task engine ---------------------------------------------------------

Service::Task* Service::findTask(std::string_view id) {
  auto it = tasks_.find(std::string(id));
  return it == tasks_.end() ? nullptr : &it->second;
}

// Runs fn later unless the task's lifecycle was ended (stopped) meanwhile.
void Service::later(Task& t, std::int64_t ms, std::function<void(Task&)> fn) {
  // Captures the id and the generation instead of the Task reference. A step scheduled at
  // generation 0 does nothing if a stop has since made it 1. The callback uses this, so the
  // service must still exist whenever the scheduler runs one.
  scheduler_.after(ms, [this, id = t.id, gen = t.generation, fn = std::move(fn)] {
    Task* task = findTask(id);
    if (task != nullptr && task->generation == gen) fn(*task);
  });
}

void Service::startPlanning(Task& t) {
  // planning is never reset, so the lifecycle starts at most once, whether by message or by timer.
  if (t.planning) return;
  t.planning = true;
  setStatus(t, "planning");
  if (!t.enable_plan) {
    t.running = true;  // no plan to confirm: straight on to running
    later(t, scenario_.task.step_ms, [this](Task& x) { startRunning(x); });
    return;
  }
  later(t, scenario_.task.step_ms, [this](Task& x) { proposePlan(x); });
}

void Service::proposePlan(Task& t) {
  const TaskSettings& settings = scenario_.task;
  // Set before any status change, because historyEntry includes the plan only when this flag is
  // on.
  t.plan_proposed = true;
  // This flag decides whether clients see "confirming" ahead of the plan or after it. The status
  // is set once either way, here or below after_plan.
  if (settings.confirming_before_plan) setStatus(t, "confirming");
  fire("before_plan", &t, taskTargets(t));
  if (settings.send_plan)
    sendToTask(t, "TASK_PLAN_UPDATE", json::object{{"task_id", t.id}, {settings.plan_key, settings.plan}});
  fire("after_plan", &t, taskTargets(t));
  if (!settings.confirming_before_plan) setStatus(t, "confirming");
  if (settings.replan_after_ms) {
    later(t, *settings.replan_after_ms, [this](Task& x) {
      // The new plan comes too late once the task was confirmed: running is set as soon as
      // maybeRun lets it go, one step before the status changes.
      if (x.running || x.status != "confirming") return;
      // The scenario must set replan whenever it sets replan_after_ms.
      x.replanned = *scenario_.task.replan;
      // Drops the plan confirmed so far, so the history shows the new one. The count in confirms
      // stays: with two needed, one given before the replan still counts.
      x.confirmed_plan.reset();
      sendToTask(x, "TASK_PLAN_UPDATE", json::object{{"task_id", x.id}, {scenario_.task.plan_key, *x.replanned}});
      setStatus(x, "confirming");
    });
  }
  if (settings.auto_confirm_ms) {
    later(t, *settings.auto_confirm_ms, [this](Task& x) {
      // Raises the count to what is needed, but never lowers a higher one.
      x.confirms = std::max(x.confirms, scenario_.task.confirms_needed);
      maybeRun(x);
    });
  }
  // Confirmations are counted in any status, so enough of them may have arrived before the plan;
  // without this call such a task would wait for another.
  maybeRun(t);
}

// Confirmed often enough while "confirming": the task moves on.
void Service::maybeRun(Task& t) {
  if (t.running || t.status != "confirming" || t.confirms < scenario_.task.confirms_needed) return;
  // Set at once, not when the step fires, so a further confirmation within step_ms cannot schedule
  // a second start.
  t.running = true;
  later(t, scenario_.task.step_ms, [this](Task& x) { startRunning(x); });
}

void Service::startRunning(Task& t) {
  setStatus(t, "running");
  later(t, scenario_.task.step_ms, [this](Task& x) { setStatus(x, scenario_.task.final_status); });
}

json::object Service::historyEntry(const Task& t) const {
  // seq is the size before this entry is added, so the first one gets 0. That entry stands for the
  // user's command; all later ones are the assistant's.
  json::object e{{"id", t.id}, {"seq", t.content.size()}, {"status", t.status}};
  if (t.content.empty()) {
    e["role"] = "user";
    e["command"] = t.command;
    e["device_id"] = t.device_id;
    e["mode"] = t.mode;
    return e;
  }
  e["role"] = "assistant";
  if (t.plan_proposed) {
    // The plan a client confirmed comes first, then the replacement, then the scenario's original.
    json::value plan = t.confirmed_plan.value_or(t.replanned.value_or(scenario_.task.plan));
    if (scenario_.task.history_plan_key == "agent_context") {
      e["agent_context"] = json::object{{"plan", std::move(plan)}};
    } else {
      e["user_plan"] = std::move(plan);
    }
  }
  return e;
}

void Service::setStatus(Task& t, const std::string& status) {
  // The order matters: historyEntry reads t.status, and the entry is stored before the update is
  // sent, so a client that reacts to the update finds it in the history. Rules for the status fire
  // last, behind the update itself.
  t.status = status;
  t.content.push_back(historyEntry(t));
  log_.write("task_status", 0, {{"task_id", t.id}, {"history_id", t.history_id}, {"status", status}});
  sendToTask(t, "TASK_STATUS_UPDATE", json::object{{"task_id", t.id}, {"status", status}});
  fire("status", &t, taskTargets(t), status);
}

// ---- Task channel --------------------------------------------------------

bool Service::isTaskChannelPath(std::string_view target) {
  return pathOf(target) == kTaskChannelPath;
}

std::optional<HttpReply> Service::checkUpgrade(std::uint64_t conn, const HttpRequest& req) {
  json::object fields{{"target", req.target}, {"headers", headersJson(req.headers)}};
  json::object query;
  std::optional<int> account;
  std::optional<std::string> query_token;  // the last one counts
  auto url = boost::urls::parse_origin_form(req.target);
  std::optional<HttpReply> refusal;
  if (!url) {
    refusal = errorReply(400, "malformed request target");
  } else {
    fields["query_raw"] = std::string(url->encoded_query());
    for (auto p : url->params()) {
      // A repeated key keeps its last value, just as query_token does.
      query[p.key] = p.value;
      if (p.key == "token") query_token = p.value;
    }
  }
  fields["query"] = query;
  // The query token is tried first. If it is missing or unknown, the Authorization header below
  // still gets its chance.
  if (query_token) account = accountOf(*query_token);
  if (!refusal && !account) {
    if (const auto token = bearerToken(findHeader(req.headers, "Authorization"))) account = accountOf(*token);
  }
  if (!refusal && !account) refusal = errorReply(401, "unauthorized: missing or invalid token");
  if (!refusal) channel_account_[conn] = *account;
  if (!refusal) {
    // Only a request with a known account uses up an entry here. Any entry, whatever its status,
    // is sent instead of the upgrade.
    if (const ScriptedResponse* s = nextScripted("ws_upgrade"); s != nullptr)
      refusal = buildReply(s, "ws_upgrade", "", req);
  }
  fields["accepted"] = !refusal;
  fields["status"] = refusal ? refusal->status : 101;
  log_.write("ws_upgrade", conn, fields);
  if (refusal) refusal->endpoint = "ws_upgrade";
  return refusal;
}

void Service::channelOpened(const std::shared_ptr<Channel>& ch) {
  channels_[ch->connId()] = ch;
  // Counts connections in the order they open and never reuses a number: the third is 3 even if
  // the first two have closed. A rule's connection is compared with this.
  channel_ordinal_[ch->connId()] = ++channels_seen_;
  fire("connect", nullptr, {ch->connId()});
}

void Service::channelClosed(std::uint64_t conn) {
  channels_.erase(conn);
  channel_account_.erase(conn);
}

std::shared_ptr<Channel> Service::channel(std::uint64_t conn) const {
  auto it = channels_.find(conn);
  // lock gives null if the connection object is already gone, so callers must check the result
  // even for a number still in the map.
  return it == channels_.end() ? nullptr : it->second.lock();
}

std::string Service::nextMessageID() {
  return "emu-" + std::to_string(next_message_++);
}

void Service::sendEnvelope(std::uint64_t conn, std::string_view type, json::object payload) {
  auto ch = channel(conn);
  // A message for a closed connection is dropped without using up a message id.
  if (!ch) return;
  std::string id = nextMessageID();
  // Remembered so that an ACK naming only the id can be logged with the type it answers.
  sent_types_[id] = std::string(type);
  json::object env{{"type", type}, {"message_id", id}, {"payload", std::move(payload)}};
  ch->push(OutFrame{OutFrame::Kind::Text, json::serialize(env)});
}

std::vector<std::uint64_t> Service::taskTargets(const Task& t) const {
  std::vector<std::uint64_t> out;
  // Broadcast reaches every open channel, whatever its account and whether or not it has named the
  // task. Otherwise only connections that sent a message for this task get its updates, and closed
  // ones are skipped.
  if (scenario_.ws_broadcast) {
    for (const auto& [id, ch] : channels_) out.push_back(id);
  } else {
    for (auto id : t.subscribers)
      if (channels_.contains(id)) out.push_back(id);
  }
  return out;
}

void Service::sendToTask(Task& t, std::string_view type, json::object payload) {
  // Each connection gets its own copy of the payload and its own message id.
  for (auto conn : taskTargets(t)) sendEnvelope(conn, type, payload);
}

void Service::sendError(std::uint64_t conn, std::string message) {
  sendEnvelope(conn, "ERROR", json::object{{"message", message}, {"error", message}});
}

// Runs the scenario's rules for a trigger on the given connections.
void Service::fire(std::string_view trigger, Task* t, const std::vector<std::uint64_t>& targets,
                   std::string_view status) {
  // The "connect" trigger has no task, so placeholders in its actions become empty text.
  const std::string task_id = t ? t->id : std::string();
  const std::string history_id = t ? t->history_id : std::string();
  for (std::size_t i = 0; i < scenario_.ws_rules.size(); ++i) {
    const WsRule& rule = scenario_.ws_rules[i];
    if (rule.on != trigger || (rule_fired_[i] && !rule.repeat)) continue;
    if (rule.status && *rule.status != status) continue;
    std::vector<std::shared_ptr<Channel>> chosen;
    for (auto conn : targets) {
      // A target that does not match is only left out; the rule can still run on the others.
      if (rule.connection && channel_ordinal_[conn] != *rule.connection) continue;
      if (auto ch = channel(conn)) chosen.push_back(std::move(ch));
    }
    if (chosen.empty()) continue;  // not yet: the rule waits for a connection it applies to
    // Marked only once a connection was found. A rule without repeat therefore fires a single
    // time, but on all connections chosen in that round.
    rule_fired_[i] = true;
    for (const auto& ch : chosen)
      for (const WsAction& a : rule.actions) ch->push(actionFrame(a, task_id, history_id));
  }
}

// The frame for one scripted action, placeholders filled in.
OutFrame Service::actionFrame(const WsAction& a, const std::string& task_id, const std::string& history_id) {
  OutFrame f;
  switch (a.kind) {
    case WsAction::Kind::Send: {
      json::value msg = fillPlaceholders(a.message, task_id, history_id);
      // The scripted message has to be a JSON object; as_object throws for anything else.
      json::object& obj = msg.as_object();
      // An id written in the scenario is kept, and its type is recorded below as well, so
      // acknowledgements of scripted messages can be matched too.
      if (!a.omit_message_id && !obj.contains("message_id")) obj["message_id"] = nextMessageID();
      if (const auto* id = obj.if_contains("message_id"); id && id->is_string())
        sent_types_[std::string(id->as_string())] = asText(obj.if_contains("type"));
      f.text = json::serialize(msg);
      break;
    }
    case WsAction::Kind::Raw:
      f.text = fillPlaceholders(a.text, task_id, history_id);
      break;
    case WsAction::Kind::Ping:
      // Ping and close texts are sent as written, without filling placeholders.
      f.kind = OutFrame::Kind::Ping;
      f.text = a.text;
      break;
    case WsAction::Kind::Close:
      f.kind = OutFrame::Kind::Close;
      f.text = a.text;
      f.close_code = a.close_code;
      break;
    case WsAction::Kind::Drop:
      f.kind = OutFrame::Kind::Drop;
      break;
    case WsAction::Kind::Delay:
      // The wait is a frame of its own, so it keeps its place among the rule's other actions.
      f.kind = OutFrame::Kind::Delay;
      f.delay_ms = a.delay_ms;
      break;
  }
  return f;
}

void Service::channelMessage(std::uint64_t conn, std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) {
    const std::string why = ec ? "invalid JSON: " + ec.message() : std::string("message must be a JSON object");
    log_.write("ws_bad_message", conn, {{"error", why}});
    // The client gets an ERROR message, and the channel is not closed here.
    sendError(conn, "invalid message: " + why);
    return;
  }
  onClientMessage(conn, v.as_object());
}

void Service::onClientMessage(std::uint64_t conn, const json::object& env) {
  const std::string type = asText(env.if_contains("type"));
  const json::value* pv = env.if_contains("payload");
  // A named object, so that payload can refer to it when the message has none or one that is not
  // an object; the fields then read as missing.
  const json::object empty;
  const json::object& payload = pv != nullptr && pv->is_object() ? pv->as_object() : empty;
  // Handled before the task lookup, as an ACK names a message and not a task. An unknown id is
  // logged with a null type, and no reply is sent.
  if (type == "ACK") {
    const std::string acked = asText(payload.if_contains("acked_message_id"));
    auto it = sent_types_.find(acked);
    log_.write("ack", conn,
               {{"acked_message_id", acked},
                {"acked_type", it == sent_types_.end() ? json::value() : json::value(it->second)}});
    return;
  }
  if (type != "PLAN_TASK" && type != "CONFIRM_PLAN" && type != "STOP_TASK") {
    sendError(conn, "unknown message type: " + type);
    return;
  }
  const std::string task_id = asText(payload.if_contains("task_id"));
  Task* t = findTask(task_id);
  const auto account = channel_account_.find(conn);
  // A task of another account gets the same answer as one that does not exist, so the client
  // cannot tell the two apart.
  if (t == nullptr || account == channel_account_.end() || account->second != t->account) {
    sendError(conn, "task not found: " + task_id);
    return;
  }
  // Any of the three messages subscribes the connection. Doing it first means the status updates
  // caused by this very message reach it too.
  t->subscribers.insert(conn);
  const auto& acks = scenario_.ws_ack_types;
  // Sent before the message takes effect, so the client sees the ACK ahead of any resulting status
  // update.
  if (std::find(acks.begin(), acks.end(), type) != acks.end())
    sendEnvelope(conn, "ACK", json::object{{"acked_message_id", asText(env.if_contains("message_id"))}});
  if (type == "PLAN_TASK") {
    fire("plan_task", t, {conn});
    // A repeated PLAN_TASK still subscribes and can fire rules, but does not restart the task.
    if (t->status == "queued") startPlanning(*t);
  } else if (type == "CONFIRM_PLAN") {
    fire("confirm_plan", t, {conn});
    // Counts in every status; proposePlan picks up confirmations that came early.
    ++t->confirms;
    const json::value* plan = payload.if_contains("user_plan");
    // Which plan each confirmation carried, and at which status it came.
    log_.write("plan_confirmed", conn,
               {{"task_id", t->id},
                {"history_id", t->history_id},
                {"status", t->status},
                {"plan", plan != nullptr ? *plan : json::value()}});
    // The latest plan wins. An explicit null counts as a plan too, while a message without the key
    // leaves the earlier one in place.
    if (plan != nullptr) t->confirmed_plan = *plan;
    maybeRun(*t);
  } else {
    fire("stop_task", t, {conn});
    // A task that has already ended keeps its status, though the ACK and the stop_task rules above
    // have still gone out.
    if (isInFlight(t->status)) {
      ++t->generation;  // pending steps of the lifecycle lapse
      setStatus(*t, scenario_.task.stop_status);
    }
  }
}

}  // namespace halvo::emulator
