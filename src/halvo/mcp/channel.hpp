#pragma once
// The server's one way out: whole JSON-RPC lines on standard output, written
// by one thread that owns it, fed by a bounded queue. Whoever has a line to
// send queues it and never writes itself, so no lock is ever held across a
// write, and a client that stops reading blocks nobody but that thread (and,
// once the queue is full, the senders until the shutdown closes it).
// Every line is built with json::Writer in its compact style.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "halvo/jsonio.hpp"
#include "halvo/mcp/message.hpp"
#include "halvo/mcp/rpc_text.hpp"
#include "halvo/output.hpp"

namespace halvo::mcp {

// The texts of rpc_text.hpp as lines.
// A response line: {"jsonrpc":"2.0","id":<id>,"result":<value>}.
std::string resultLine(const RequestId& id, const WriteValue& result);
// An error response line with the code and message, and `data` when given.
std::string errorLine(const RequestId& id, int code, std::string_view message, const WriteValue& data = nullptr);
// A notification line: {"jsonrpc":"2.0","method":<method>,"params":<value>}.
std::string notificationLine(std::string_view method, const WriteValue& params);

// How many bytes of lines may wait for the writer. One line larger than this
// is still taken when the queue is empty.
inline constexpr std::size_t kMaxQueuedBytes = 16u << 20;

class Outbox {
 public:
  // A flag that, once set, drops the lines queued with it that the writer has
  // not taken yet (those of a call the client cancelled).
  using DropFlag = std::shared_ptr<std::atomic<bool>>;

  explicit Outbox(Output& out, std::size_t maxBytes = kMaxQueuedBytes);
  // Closes the queue and joins the writer: only once it is not stuck in a
  // write (writerEnded), or the destructor waits for that write.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // Queues one line (newline included), to be written whole. Waits while the
  // queue is full; false when the queue is closed (the line is dropped).
  bool send(std::string line, DropFlag drop = nullptr);
  // Queues one line without ever waiting: past four times the bound, with a
  // client that has not read that much, the line is dropped (false).
  bool offer(std::string line);
  // Queues one line only when it fits within the bound now (or the queue is
  // empty), never waiting: false when it was dropped. For what may be lost
  // when the client does not keep up (progress), so that its sender, which
  // may hold a connection to the service, never waits for the client.
  bool offerWithinBound(std::string line, DropFlag drop = nullptr);
  // Sets `drop` under the queue's lock: a line queued with it is never
  // written after this returns, unless the writer had already taken it.
  void dropQueued(const DropFlag& drop);

  // Waits until every queued line is written or `deadline` passes; true
  // when all were written.
  bool drain(std::chrono::steady_clock::time_point deadline);
  // Drops what is queued and refuses more; the writer ends after the line it
  // is writing, if that write ever ends.
  void close();
  // Waits at most `timeout` for the writer to end after close(); false while
  // it is still inside a write.
  bool writerEnded(std::chrono::milliseconds timeout);

 private:
  bool queue(std::string& line, DropFlag& drop);
  struct Line {
    std::string text;
    DropFlag drop;
  };
  void writerLoop();

  Output& out_;
  std::size_t maxBytes_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Line> queue_;
  std::size_t bytes_ = 0;
  bool closed_ = false;
  bool writing_ = false;
  bool writerEnded_ = false;
  std::thread writer_;
};

}  // namespace halvo::mcp
