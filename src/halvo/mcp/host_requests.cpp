/*
 * Pairs a request sent to a peer with the answer that comes back later, often on another thread.
 * open files a slot under origin and id, deliver fills it, and wait sleeps on it and then takes it
 * out of the map. mu_ guards the map and the serial, a slot's own mutex its answer.
 */
#include "halvo/mcp/host_requests.hpp"

#include <condition_variable>

namespace halvo::mcp {

struct HostRequests::Slot {
  std::mutex mu;
  std::condition_variable changed;
  std::optional<HostAnswer> answer;
};

HostRequests::Ticket HostRequests::open(const Origin& origin) {
  auto slot = std::make_shared<Slot>();
  std::lock_guard lock(mu_);
  RequestId id{RequestId::Kind::String, "halvo-cua-approval-" + std::to_string(++serial_)};
  open_[{origin.serial, id.key()}] = slot;
  return Ticket{std::move(id), std::move(slot)};
}

bool HostRequests::deliver(const Origin& origin, const RequestId& id, HostAnswer answer) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = open_.find({origin.serial, id.key()});
    if (it == open_.end()) return false;
    slot = it->second;
  }
  std::lock_guard lock(slot->mu);
  // The first answer stays; a second one for the same id is dropped, though the call still returns
  // true.
  if (!slot->answer) slot->answer = std::move(answer);
  slot->changed.notify_all();
  return true;
}

std::optional<HostAnswer> HostRequests::wait(const Origin& origin, const Ticket& ticket, const Context& ctx) {
  const std::shared_ptr<Slot> slot = ticket.slot;
  // The callback may run on any thread, also after this returns: it holds
  // the slot, never this object.
  const std::uint64_t hook = ctx.onCancel([slot] {
    std::lock_guard lock(slot->mu);
    slot->changed.notify_all();
  });
  std::optional<HostAnswer> answer;
  {
    std::unique_lock lock(slot->mu);
    // Tested before the first sleep too, so an answer delivered between open and wait is not
    // missed.
    const auto ready = [&] { return slot->answer.has_value() || ctx.done(); };
    if (const auto deadline = ctx.deadline()) {
      (void)slot->changed.wait_until(lock, *deadline, ready);
    } else {
      slot->changed.wait(lock, ready);
    }
    answer = std::move(slot->answer);
  }
  ctx.removeCallback(hook);
  std::lock_guard lock(mu_);
  open_.erase({origin.serial, ticket.id.key()});
  return answer;
}

void HostRequests::closeOrigin(const Origin& origin) {
  std::lock_guard lock(mu_);
  std::erase_if(open_, [&](const auto& entry) { return entry.first.first == origin.serial; });
}

}  // namespace halvo::mcp
