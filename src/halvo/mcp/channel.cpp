/*
 * Builds JSON-RPC lines and passes them through a bounded queue to one writer thread. send, offer
 * and offerWithinBound differ in how much may wait and in what happens past that; each adds its
 * line through queue, and writerLoop takes lines from the front and writes them with the lock
 * released. One condition variable serves blocked senders, drain, writerEnded and the writer, so
 * it is signalled with notify_all.
 */
#include "halvo/mcp/channel.hpp"

#include <utility>

namespace halvo::mcp {

namespace {

std::string asLine(std::string text) {
  // json::Writer keeps room for the line feed: the text is not moved for it.
  text.push_back('\n');
  return text;
}

}  // namespace

std::string resultLine(const RequestId& id, const WriteValue& result) {
  return asLine(resultText(id, result));
}

std::string errorLine(const RequestId& id, int code, std::string_view message, const WriteValue& data) {
  return asLine(errorText(id, code, message, data ? valueText(data) : std::string()));
}

std::string notificationLine(std::string_view method, const WriteValue& params) {
  return asLine(notificationText(method, params));
}

Outbox::Outbox(Output& out, std::size_t maxBytes) : out_(out), maxBytes_(maxBytes) {
  writer_ = std::thread([this] { writerLoop(); });
}

Outbox::~Outbox() {
  close();
  writer_.join();
}

// The caller holds mu_. The size is counted before the move, which leaves the line's length
// unspecified.
bool Outbox::queue(std::string& line, DropFlag& drop) {
  if (closed_) return false;
  bytes_ += line.size();
  queue_.push_back({std::move(line), std::move(drop)});
  changed_.notify_all();
  return true;
}

bool Outbox::send(std::string line, DropFlag drop) {
  std::unique_lock lock(mu_);
  // With the default bound of 16 MiB and 15 MiB queued, a 2 MiB line waits until the writer has
  // taken at least 1 MiB.
  changed_.wait(lock, [&] { return closed_ || queue_.empty() || bytes_ + line.size() <= maxBytes_; });
  return queue(line, drop);
}

bool Outbox::offer(std::string line) {
  std::lock_guard lock(mu_);
  // By default this allows 4 x 16 = 64 MiB.
  if (!queue_.empty() && bytes_ + line.size() > 4 * maxBytes_) return false;
  DropFlag none;
  return queue(line, none);
}

bool Outbox::offerWithinBound(std::string line, DropFlag drop) {
  std::lock_guard lock(mu_);
  if (!queue_.empty() && bytes_ + line.size() > maxBytes_) return false;
  return queue(line, drop);
}

void Outbox::dropQueued(const DropFlag& drop) {
  std::lock_guard lock(mu_);
  // Unlike in send, drop must not be null here. writerLoop tests the flag under the same lock.
  drop->store(true);
}

bool Outbox::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // The line being written has already left queue_, so an empty queue alone does not mean
  // everything is out.
  return changed_.wait_until(lock, deadline, [&] { return (queue_.empty() && !writing_) || writerEnded_; }) &&
         queue_.empty() && !writing_;
}

void Outbox::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  queue_.clear();
  bytes_ = 0;
  changed_.notify_all();
}

bool Outbox::writerEnded(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return writerEnded_; });
}

void Outbox::writerLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (queue_.empty()) break;  // closed and nothing left
    Line line = std::move(queue_.front());
    queue_.pop_front();
    bytes_ -= line.text.size();
    if (line.drop && line.drop->load()) {
      // The dropped line's bytes are already subtracted, so a blocked sender may fit now, or drain
      // may be done.
      changed_.notify_all();
      continue;
    }
    writing_ = true;
    lock.unlock();
    out_.write(line.text);
    lock.lock();
    writing_ = false;
    changed_.notify_all();
  }
  writerEnded_ = true;
  changed_.notify_all();
}

}  // namespace halvo::mcp
