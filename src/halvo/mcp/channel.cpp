/*
 * Builds JSON-RPC lines and passes them through a bounded queue to one writer thread. Senders and
 * the writer share the queue, its byte count and the state flags under one mutex, and a single
 * condition variable signals every change. The writer takes a line under the lock, writes it
 * unlocked, then reports back, which is what drain and writerEnded wait for.
 */
#include "halvo/mcp/channel.hpp"

#include <utility>

namespace halvo::mcp {

namespace {

void head(json::Writer& w, const RequestId& id) {
  w.beginObject();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  w.verbatim(id.json());
}

// Closes the object the caller left open and moves the text out, so the writer is spent
// afterwards.
std::string finish(json::Writer& w) {
  w.endObject();
  w.lineEnd();
  return w.take();
}

}  // namespace

std::string resultLine(const RequestId& id, const WriteValue& result) {
  json::Writer w(json::Writer::Style::Compact);
  head(w, id);
  w.key("result");
  result(w);
  return finish(w);
}

std::string errorLine(const RequestId& id, int code, std::string_view message, const WriteValue& data) {
  json::Writer w(json::Writer::Style::Compact);
  head(w, id);
  w.key("error");
  w.beginObject();
  w.key("code");
  w.number(code);
  w.key("message");
  w.string(message);
  if (data) {
    w.key("data");
    data(w);
  }
  w.endObject();
  return finish(w);
}

std::string notificationLine(std::string_view method, const WriteValue& params) {
  json::Writer w(json::Writer::Style::Compact);
  w.beginObject();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("method");
  w.string(method);
  w.key("params");
  params(w);
  return finish(w);
}

Outbox::Outbox(Output& out, std::size_t maxBytes) : out_(out), maxBytes_(maxBytes) {
  writer_ = std::thread([this] { writerLoop(); });
}

Outbox::~Outbox() {
  close();
  writer_.join();
}

// The caller must hold mu_. The size is counted before the move empties the line.
bool Outbox::queue(std::string& line, DropFlag& drop) {
  if (closed_) return false;
  bytes_ += line.size();
  queue_.push_back({std::move(line), std::move(drop)});
  changed_.notify_all();
  return true;
}

bool Outbox::send(std::string line, DropFlag drop) {
  std::unique_lock lock(mu_);
  // An empty queue admits a line of any size; otherwise one larger than maxBytes_ would wait until
  // close.
  changed_.wait(lock, [&] { return closed_ || queue_.empty() || bytes_ + line.size() <= maxBytes_; });
  return queue(line, drop);
}

bool Outbox::offer(std::string line) {
  std::lock_guard lock(mu_);
  // With the default bound of 16 MiB, this refuses lines past 64 MiB.
  if (!queue_.empty() && bytes_ + line.size() > 4 * maxBytes_) return false;
  DropFlag none;
  return queue(line, none);
}

void Outbox::dropQueued(const DropFlag& drop) {
  std::lock_guard lock(mu_);
  // The writer tests the flag under this same lock as it takes a line, so no line can slip between
  // test and store.
  drop->store(true);
}

bool Outbox::drain(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // An empty queue is not enough, because the line being written has already left it.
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
      // Discarding a line frees room too, so waiting senders must be woken.
      changed_.notify_all();
      continue;
    }
    writing_ = true;
    // Holding the lock during a slow write would block senders and close().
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
