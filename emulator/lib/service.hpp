#pragma once
// The emulated service itself: REST answers, the task engine and the task
// channel's messages. It knows nothing of sockets; the network layer hands it
// requests and messages and carries out what it answers. Everything runs on
// one thread (the server's event loop), so nothing here takes a lock.

#include "event_log.hpp"
#include "scenario.hpp"

#include <boost/json/value.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halvo::emulator {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;
  Headers headers;  // in received order
  std::string body;
};

// What to answer, and how (the faults of the scenario included).
struct HttpReply {
  int status = 200;
  std::string body;
  Headers headers;  // besides Content-Type, Content-Length and Connection
  std::int64_t delay_ms = 0;
  std::optional<std::int64_t> truncate;  // body bytes actually sent; the rest never comes
  bool close = false;
  std::string endpoint;  // for the log
};

// One outgoing item on a task-channel connection. Items go out strictly in order.
struct OutFrame {
  enum class Kind { Text, Ping, Close, Drop, Delay } kind = Kind::Text;
  std::string text;  // message, ping payload or close reason
  int close_code = 1000;
  std::int64_t delay_ms = 0;
};

// A task-channel connection as the service sees it.
class Channel {
 public:
  virtual ~Channel() = default;
  virtual std::uint64_t connId() const = 0;
  virtual void push(OutFrame frame) = 0;
};

// Runs a function later on the service's thread.
class Scheduler {
 public:
  virtual ~Scheduler() = default;
  virtual void after(std::int64_t ms, std::function<void()> fn) = 0;
};

class Service {
 public:
  Service(Scenario scenario, EventLog& log, Scheduler& scheduler);

  HttpReply handleHttp(std::uint64_t conn, const HttpRequest& req);

  // Whether a request on this path asks for the task channel.
  static bool isTaskChannelPath(std::string_view target);
  // nullopt: accept the upgrade; otherwise the answer that refuses it.
  std::optional<HttpReply> checkUpgrade(std::uint64_t conn, const HttpRequest& req);

  void channelOpened(const std::shared_ptr<Channel>& ch);
  void channelClosed(std::uint64_t conn);
  void channelMessage(std::uint64_t conn, std::string_view text);

  const Scenario& scenario() const { return scenario_; }

 private:
  struct Task {
    std::string id, history_id, command, device_id, mode, source;
    bool enable_plan = true;
    std::string status;
    bool planning = false, plan_proposed = false, running = false;
    int confirms = 0;
    std::optional<boost::json::value> confirmed_plan;
    std::optional<boost::json::value> replanned;  // the plan that replaced the scenario's
    boost::json::array content;
    std::set<std::uint64_t> subscribers;
    std::uint64_t generation = 0;  // bumped by a stop: pending steps of the old lifecycle lapse
    int account = 0;               // who created it: 0 the scenario's token, 1 another account
  };

  // REST
  std::optional<std::string> route(const HttpRequest& req, std::string& history_id, HttpReply& error) const;
  // The account a token belongs to (0 or 1), or nullopt for no valid token.
  std::optional<int> accountOf(std::string_view token) const;
  std::optional<int> authorized(const Headers& headers) const;
  const ScriptedResponse* nextScripted(const std::string& endpoint);
  HttpReply normalReply(const std::string& endpoint, const std::string& history_id, const HttpRequest& req,
                        int account);
  HttpReply createTask(const HttpRequest& req, int account);
  boost::json::array listDevices();
  HttpReply buildReply(const ScriptedResponse* scripted, const std::string& endpoint, const std::string& history_id,
                       const HttpRequest& req, int account = 0);

  // Task engine
  Task* findTask(std::string_view id);
  void startPlanning(Task& t);
  void proposePlan(Task& t);
  void maybeRun(Task& t);
  void startRunning(Task& t);
  void setStatus(Task& t, const std::string& status);
  void later(Task& t, std::int64_t ms, std::function<void(Task&)> fn);
  boost::json::object historyEntry(const Task& t) const;

  // Task channel
  void onClientMessage(std::uint64_t conn, const boost::json::object& env);
  void sendEnvelope(std::uint64_t conn, std::string_view type, boost::json::object payload);
  void sendToTask(Task& t, std::string_view type, boost::json::object payload);
  void sendError(std::uint64_t conn, std::string message);
  void fire(std::string_view trigger, Task* t, const std::vector<std::uint64_t>& targets, std::string_view status = {});
  OutFrame actionFrame(const WsAction& a, const std::string& task_id, const std::string& history_id);
  std::vector<std::uint64_t> taskTargets(const Task& t) const;
  std::shared_ptr<Channel> channel(std::uint64_t conn) const;
  std::string nextMessageID();

  Scenario scenario_;
  EventLog& log_;
  Scheduler& scheduler_;
  std::map<std::string, std::size_t> request_counts_;  // per endpoint, for scripted sequences
  std::optional<std::chrono::steady_clock::time_point> first_device_list_;
  std::map<std::string, Task> tasks_;  // by task id
  std::map<std::string, std::string> history_to_task_;
  std::uint64_t next_task_ = 1;
  std::map<std::uint64_t, std::weak_ptr<Channel>> channels_;
  std::map<std::uint64_t, int> channel_ordinal_;  // 1 for the first task-channel connection
  std::map<std::uint64_t, int> channel_account_;  // the account each upgrade's token belongs to
  int channels_seen_ = 0;
  std::uint64_t next_message_ = 1;
  std::map<std::string, std::string> sent_types_;  // message id -> type, to match ACKs
  std::vector<bool> rule_fired_;
};

}  // namespace halvo::emulator
