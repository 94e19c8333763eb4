#include "halvo/mcp/task_state.hpp"

#include <utility>

#include "halvo/mcp/handle_key.hpp"

namespace halvo::mcp {

namespace {
// Past this many tasks the oldest notes are forgotten: a note only spares the
// service a second CONFIRM_PLAN within the retry time.
constexpr std::size_t kMaxResendNotes = 1024;
}  // namespace

bool ConfirmResends::due(const std::string& historyID, Duration every) {
  std::lock_guard lock(mu_);
  const auto now = Clock::now();
  if (auto it = last_.find(historyID); it != last_.end() && now - it->second < every) return false;
  if (last_.size() >= kMaxResendNotes) {
    for (auto it = last_.begin(); it != last_.end();) {
      it = now - it->second >= every ? last_.erase(it) : std::next(it);
    }
    if (last_.size() >= kMaxResendNotes) {
      // The oldest note goes, not the one whose id sorts first.
      auto oldest = last_.begin();
      for (auto it = last_.begin(); it != last_.end(); ++it) {
        if (it->second < oldest->second) oldest = it;
      }
      last_.erase(oldest);
    }
  }
  last_[historyID] = now;
  return true;
}

namespace {
// Notes a value; past the bound the note taken longest ago is forgotten (not
// the one whose id sorts first).
template <class Map, class Value>
void boundedPut(Map& m, std::uint64_t& serial, const std::string& key, Value value) {
  if (m.size() >= kMaxResendNotes && !m.contains(key)) {
    auto oldest = m.begin();
    for (auto it = m.begin(); it != m.end(); ++it) {
      if (it->second.first < oldest->second.first) oldest = it;
    }
    m.erase(oldest);
  }
  m[key] = {++serial, std::move(value)};
}
}  // namespace

void ApprovalNotes::approved(const std::string& historyID, std::string planKey) {
  std::lock_guard lock(mu_);
  boundedPut(approved_, serial_, historyID, Approved{std::move(planKey), Clock::now()});
}

std::optional<ApprovalNotes::Approved> ApprovalNotes::approvedPlan(const std::string& historyID) {
  std::lock_guard lock(mu_);
  auto it = approved_.find(historyID);
  if (it == approved_.end()) return std::nullopt;
  return it->second.second;
}

void ApprovalNotes::stopped(const std::string& historyID, std::string reason) {
  std::lock_guard lock(mu_);
  boundedPut(reasons_, serial_, historyID, std::move(reason));
}

std::optional<std::string> ApprovalNotes::stopReason(const std::string& historyID) {
  std::lock_guard lock(mu_);
  auto it = reasons_.find(historyID);
  if (it == reasons_.end()) return std::nullopt;
  return it->second.second;
}

TaskTurns::Turn::~Turn() {
  if (owner_ == nullptr) return;
  std::lock_guard lock(owner_->mu_);
  owner_->busy_.erase(historyID_);
  owner_->free_.notify_all();
}

std::optional<TaskTurns::Turn> TaskTurns::take(const std::string& historyID, const Context& ctx) {
  const std::uint64_t woken = ctx.onCancel([this] {
    std::lock_guard lock(mu_);
    free_.notify_all();
  });
  std::optional<Turn> turn;
  {
    std::unique_lock lock(mu_);
    auto ready = [&] { return !busy_.contains(historyID) || ctx.done(); };
    if (const auto until = ctx.deadline()) {
      free_.wait_until(lock, *until, ready);
    } else {
      free_.wait(lock, ready);
    }
    if (!ctx.done()) {
      busy_.insert(historyID);
      turn.emplace(this, historyID);
    }
  }
  ctx.removeCallback(woken);
  return turn;
}

std::string handleKey(const Service& service) {
  // Also the server's first look at its configuration, at start: a server
  // that is never asked for a task writes no key file.
  Result<std::string> key = handleKeyFor(service, false);
  return key ? std::move(*key) : std::string();
}

MaybeError findTask(const Service& service, const Context& ctx, const TaskHandle& handle) {
  // One read and nothing else: no plan is confirmed on the way.
  Result<TaskReadOutput> read =
      service.ReadTask(ctx, TaskReadRequest{handle.taskID, handle.historyID, handle.deviceID, Duration{0}, nullptr});
  if (!read) return read.error();
  return std::nullopt;
}

Result<TaskView> readTask(const Service& service, const Context& ctx, const TaskHandle& handle,
                          ConfirmResends& resends) {
  TaskReadRequest req{handle.taskID, handle.historyID, handle.deviceID,
                      std::chrono::milliseconds(nowMillis() - handle.createdAtMillis), nullptr};
  // A plan that needs a person's approval is never confirmed unasked.
  if (!handle.approval && handle.mode == "ultra") {
    req.ResendDue = [&](Duration every) { return resends.due(handle.historyID, every); };
  }
  Result<TaskReadOutput> read = service.ReadTask(ctx, std::move(req));
  if (!read) return std::unexpected(read.error());
  TaskView view;
  view.statusMessage = read->Status;
  if (!read->Terminal) {
    if (view.statusMessage.empty()) view.statusMessage = "starting";
    view.plan = std::move(read->Plan);
    return view;
  }
  // A task whose plan was not approved ends with the run's record, which says
  // why; any other stopped task shows as cancelled.
  if (read->Status == "stopped" && !handle.approval) {
    view.status = TaskView::Status::Cancelled;
    return view;
  }
  view.status = TaskView::Status::Completed;
  view.result = ToolResult{std::move(read->Record)};
  return view;
}

}  // namespace halvo::mcp
