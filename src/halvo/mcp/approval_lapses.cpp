#include "halvo/mcp/approval_lapses.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "halvo/mcp/task_handle.hpp"

namespace halvo::mcp {

ApprovalLapses::ApprovalLapses(StopFunc stop) : stop_(std::move(stop)), scope_(withCancel(Context::background())) {}

ApprovalLapses::~ApprovalLapses() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
  }
  scope_.second.cancel();  // a stop under way returns
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ApprovalLapses::watch(LapsingTask task) {
  std::lock_guard lock(mu_);
  if (ending_) return;
  auto [it, added] = open_.try_emplace(task.historyID, task);
  if (!added) it->second.deadlineMillis = std::max(it->second.deadlineMillis, task.deadlineMillis);
  // The watcher starts with the first approval asked: a server that never
  // asks runs no thread for it.
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  wake_.notify_all();
}

void ApprovalLapses::settled(const std::string& historyID) {
  std::lock_guard lock(mu_);
  open_.erase(historyID);
}

void ApprovalLapses::lapseNow(const std::string& historyID) {
  std::lock_guard lock(mu_);
  auto it = open_.find(historyID);
  if (it == open_.end()) return;
  it->second.deadlineMillis = 0;
  wake_.notify_all();
}

std::size_t ApprovalLapses::open() const {
  std::lock_guard lock(mu_);
  return open_.size();
}

void ApprovalLapses::stopAll(const Context& ctx) {
  std::vector<LapsingTask> all;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, task] : open_) all.push_back(std::move(task));
    open_.clear();
  }
  for (const LapsingTask& task : all) {
    if (ctx.done()) return;
    stop_(ctx, task);
  }
  // A stop the watcher took before us ends too before the server does. The
  // wait wakes when that stop ends or `ctx` is cancelled, else at its
  // deadline.
  const std::uint64_t woken = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    stopped_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    const auto until = ctx.deadline();
    auto idle = [&] { return stopping_ == 0 || ctx.done(); };
    if (until) {
      stopped_.wait_until(lock, *until, idle);
    } else {
      stopped_.wait(lock, idle);
    }
  }
  ctx.removeCallback(woken);
}

std::vector<LapsingTask> ApprovalLapses::takeDue(std::int64_t now) {
  std::vector<LapsingTask> due;
  for (auto it = open_.begin(); it != open_.end();) {
    if (it->second.deadlineMillis <= now) {
      due.push_back(std::move(it->second));
      it = open_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

void ApprovalLapses::run() {
  std::unique_lock lock(mu_);
  while (!ending_) {
    std::vector<LapsingTask> due = takeDue(nowMillis());
    if (!due.empty()) {
      // The stops read and write to the service: never under the lock.
      stopping_ += due.size();
      lock.unlock();
      for (const LapsingTask& task : due) {
        stop_(scope_.first, task);
        std::lock_guard done(mu_);
        --stopping_;
        stopped_.notify_all();
      }
      lock.lock();
      continue;
    }
    if (open_.empty()) {
      wake_.wait(lock);
      continue;
    }
    std::int64_t next = open_.begin()->second.deadlineMillis;
    for (const auto& [id, task] : open_) next = std::min(next, task.deadlineMillis);
    wake_.wait_until(lock, std::chrono::system_clock::time_point(std::chrono::milliseconds(next)));
  }
}

}  // namespace halvo::mcp
