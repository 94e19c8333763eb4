#include "halvo/mcp/stdio_server.hpp"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include "halvo/mcp/channel.hpp"
#include "halvo/mcp/message.hpp"

namespace halvo::mcp {

namespace {

std::string asLine(std::string message) {
  // json::Writer keeps room for the line feed: the text is not moved for it.
  message.push_back('\n');
  return message;
}

// The way back for one request: its lines in the one queue, all dropped
// together should the request be cancelled. A closed queue (the shutdown)
// is a peer gone.
class StdioSink final : public Sink {
 public:
  explicit StdioSink(Outbox& out) : out_(out) {}

  Delivery notify(std::string message) override {
    // Never waits for the client: a worker here may hold a connection to the
    // service. Past the bound, progress is lost rather than waited for.
    if (drop_->load()) return Delivery::Dropped;
    return out_.offerWithinBound(asLine(std::move(message)), drop_) ? Delivery::Sent : Delivery::Dropped;
  }
  Delivery ask(std::string message) override {
    return out_.send(asLine(std::move(message)), drop_) ? Delivery::Sent : Delivery::Gone;
  }
  Delivery finish(Outcome outcome) override {
    return out_.send(asLine(takeMessage(outcome)), drop_) ? Delivery::Sent : Delivery::Gone;
  }
  void abandon() override { out_.dropQueued(drop_); }

 private:
  Outbox& out_;
  Outbox::DropFlag drop_ = std::make_shared<std::atomic<bool>>(false);
};

// The signal watcher cancels the root context: the wake pipe ends the wait
// for input at once. The pipe is closed by whoever lets go of it last, the
// reading loop or the cancellation callback, so a late callback never writes
// to a descriptor that was closed (and perhaps reused).
struct WakePipe {
  int fds[2] = {-1, -1};
  WakePipe() {
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) fds[0] = fds[1] = -1;
  }
  ~WakePipe() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

class StdioEdge {
 public:
  StdioEdge(const Context& root, Output& out, StdioOptions opts)
      : root_(root), outbox_(out), maxLine_(opts.maxLineBytes), core_(root, std::move(opts.core)) {}

  void serve(int inFd);
  // Whether a call or the writer was still busy when the shutdown gave up.
  bool stuck() const { return stuck_; }

 private:
  void read(int inFd, int wakeFd);
  void handleLine(std::string_view line);
  // The reader's own lines never wait for room: a reader that waited could
  // not see the end of its input. Past four times the bound the client has
  // stopped reading, and they are dropped.
  void reply(Outcome outcome) {
    if (outcome.kind == Outcome::Kind::Reply || outcome.kind == Outcome::Kind::Error) {
      (void)outbox_.offer(asLine(takeMessage(outcome)));
    }
  }
  void shutdown();

  Context root_;
  Outbox outbox_;
  std::size_t maxLine_;
  Core core_;  // after the queue its sinks write to: ends before it
  Origin peer_;
  bool stuck_ = false;
};

void StdioEdge::serve(int inFd) {
  core_.learnSecrets();
  peer_ = core_.open(Origin::Kind::Peer);
  auto wake = std::make_shared<WakePipe>();
  const std::uint64_t hook = root_.onCancel([wake] {
    if (wake->fds[1] >= 0) {
      char b = 1;
      [[maybe_unused]] ssize_t n = ::write(wake->fds[1], &b, 1);
    }
  });
  try {
    read(inFd, wake->fds[0]);
  } catch (const std::exception&) {
    // Out of memory (or threads) in the loop itself: leave in order, as at
    // the end of the input.
  }
  shutdown();
  root_.removeCallback(hook);
}

void StdioEdge::read(int inFd, int wakeFd) {
  LineReader reader(inFd, wakeFd, maxLine_);
  for (;;) {
    LineReader::Item item = reader.next();
    if (item.status == LineReader::Status::End || item.status == LineReader::Status::Woken) return;
    if (item.status == LineReader::Status::TooLong) {
      reply(Outcome::failed(RequestId::null(), kInvalidRequest,
                            "Invalid Request: message longer than " + std::to_string(maxLine_) + " bytes"));
    } else {
      handleLine(item.line);
    }
  }
}

void StdioEdge::handleLine(std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;  // blank lines carry nothing
  ParsedLine parsed = parseMessage(line);
  if (parsed.rejection) {
    Rejection& r = *parsed.rejection;
    return reply(Outcome::failed(std::move(r.id), r.code, std::move(r.message)));
  }
  const Message& m = *parsed.message;
  std::shared_ptr<Sink> sink;
  if (m.kind == Message::Kind::Request) sink = std::make_shared<StdioSink>(outbox_);
  reply(core_.handle(peer_, m, sink));
}

void StdioEdge::shutdown() {
  const auto deadline = std::chrono::steady_clock::now() + kShutdownGrace;
  (void)core_.stop(deadline);
  (void)outbox_.drain(deadline);
  // Whatever is still queued now will not be read in time: dropped, and
  // every sender waiting for room is let go.
  outbox_.close();
  const bool callsEnded = core_.stop(std::chrono::steady_clock::now() + std::chrono::milliseconds(200));
  stuck_ = !callsEnded || !outbox_.writerEnded(std::chrono::milliseconds(100));
}

}  // namespace

int serve(const Context& ctx, int inFd, Output& out, StdioOptions options) {
  auto edge = std::make_unique<StdioEdge>(ctx, out, std::move(options));
  edge->serve(inFd);
  // A call or the writer stuck past the grace still uses the edge: it stays,
  // and the process ends with them.
  if (edge->stuck()) (void)edge.release();
  return 0;
}

}  // namespace halvo::mcp
