// The MCP server's way out: one writer thread owning a real pipe, fed by a
// bounded queue, and the lines it writes.

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "halvo/mcp/channel.hpp"
#include "halvo/output.hpp"

namespace halvo::mcp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(McpChannel, LinesAreCompactJsonRpcWithTheIdAsWritten) {
  struct Case {
    std::string line, want;
  };
  const auto object = [](json::Writer& w) {
    w.beginObject();
    w.key("a");
    w.string("x\n");
    w.endObject();
  };
  const std::vector<Case> cases = {
      {resultLine({RequestId::Kind::Number, "1e400"}, object),
       "{\"jsonrpc\":\"2.0\",\"id\":1e400,\"result\":{\"a\":\"x\\n\"}}\n"},
      {resultLine({RequestId::Kind::String, "a\"b"}, [](json::Writer& w) { w.null(); }),
       "{\"jsonrpc\":\"2.0\",\"id\":\"a\\\"b\",\"result\":null}\n"},
      {errorLine(RequestId::null(), kParseError, "Parse error: x"),
       "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse error: x\"}}\n"},
      {errorLine({RequestId::Kind::Number, "9007199254740993"}, kInvalidParams, "bad", object),
       "{\"jsonrpc\":\"2.0\",\"id\":9007199254740993,\"error\":{\"code\":-32602,\"message\":\"bad\",\"data\":{\"a\":"
       "\"x\\n\"}}}\n"},
      {notificationLine("notifications/progress", object),
       "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{\"a\":\"x\\n\"}}\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.line, c.want);
}

// Waits (a few seconds at most) until `done` holds.
template <class F>
bool eventually(F done) {
  const auto deadline = steady_clock::now() + seconds(20);
  while (!done()) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

// A pipe as standard output, with the smallest buffer the system allows,
// and a peer that reads it only when told to.
class StdoutPipe {
 public:
  StdoutPipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << errno;
    capacity_ = ::fcntl(fds_[1], F_SETPIPE_SZ, 4096);
    EXPECT_GT(capacity_, 0);
    out_.emplace(fds_[1]);
  }
  ~StdoutPipe() {
    stopPeer();
    if (fds_[0] >= 0) ::close(fds_[0]);
  }
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;

  Output& out() { return *out_; }
  // Fills the pipe with a line the writer cannot finish: from then on it is
  // inside a write until the peer reads.
  void stickWriter(Outbox& box) {
    ASSERT_TRUE(box.send(stuckLine()));
    ASSERT_TRUE(eventually([&] { return pending() == capacity_; }));
  }
  std::string stuckLine() const { return std::string(static_cast<std::size_t>(capacity_) * 4, 's') + "\n"; }

  // The peer starts reading, everything until the end of input.
  void startPeer() {
    peer_ = std::thread([this] {
      char buf[8192];
      for (;;) {
        ssize_t n = ::read(fds_[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        received_.append(buf, static_cast<std::size_t>(n));
      }
    });
  }
  // Ends the input (the outbox must be gone) and returns what the peer read.
  std::string stopPeer() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
    if (peer_.joinable()) peer_.join();
    return received_;
  }
  // The peer goes away.
  void closePeer() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }

 private:
  // Bytes in the pipe that the peer has not read.
  int pending() const {
    int n = 0;
    return ::ioctl(fds_[0], FIONREAD, &n) == 0 ? n : -1;
  }

  int fds_[2] = {-1, -1};
  int capacity_ = 0;
  std::optional<FdOutput> out_;
  std::thread peer_;
  std::string received_;
};

// SIGPIPE is ignored, as the server ignores it, so that a peer that went
// away is an EPIPE.
class McpOutbox : public ::testing::Test {
 protected:
  void SetUp() override {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe_), 0);
  }
  void TearDown() override { ::sigaction(SIGPIPE, &oldPipe_, nullptr); }

 private:
  struct sigaction oldPipe_ {};
};

// A line of exactly `size` bytes, newline included, that names its sender
// and its place.
std::string lineOf(int sender, int n, std::size_t size) {
  std::string head = "s" + std::to_string(sender) + " n" + std::to_string(n) + " ";
  const std::size_t pad = size > head.size() + 1 ? size - head.size() - 1 : 0;
  return head + std::string(pad, static_cast<char>('a' + sender % 26)) + "\n";
}

// Many senders at once: every line arrives whole, each sender's in the order
// it sent them, lines far larger than the pipe among them.
TEST_F(McpOutbox, LinesArriveWholeAndInOrder) {
  struct Case {
    int senders, lines;
    std::size_t size;
  };
  const std::vector<Case> cases = {{1, 200, 10}, {4, 100, 300}, {3, 4, 200'000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.senders) + " senders of " + std::to_string(c.lines) + " lines of " +
                 std::to_string(c.size));
    StdoutPipe pipe;
    pipe.startPeer();
    {
      Outbox box(pipe.out(), 64 * 1024);
      std::vector<std::thread> senders;
      for (int s = 0; s < c.senders; ++s) {
        senders.emplace_back([&box, &c, s] {
          for (int n = 0; n < c.lines; ++n) EXPECT_TRUE(box.send(lineOf(s, n, c.size)));
        });
      }
      for (std::thread& t : senders) t.join();
      EXPECT_TRUE(box.drain(steady_clock::now() + seconds(30)));
    }
    const std::string got = pipe.stopPeer();
    std::vector<int> next(static_cast<std::size_t>(c.senders), 0);
    std::size_t at = 0, lines = 0;
    while (at < got.size()) {
      const std::size_t nl = got.find('\n', at);
      ASSERT_NE(nl, std::string::npos) << "a line without its end";
      const std::string line = got.substr(at, nl + 1 - at);
      const int sender = std::stoi(line.substr(1));
      ASSERT_TRUE(sender >= 0 && sender < c.senders) << line.substr(0, 40);
      EXPECT_EQ(line, lineOf(sender, next[static_cast<std::size_t>(sender)]++, c.size));
      at = nl + 1;
      ++lines;
    }
    EXPECT_EQ(lines, static_cast<std::size_t>(c.senders * c.lines));
  }
}

// send takes lines while they fit the bound (or the queue is empty), then
// waits for room; it returns as soon as the peer reads.
TEST_F(McpOutbox, SendWaitsForRoom) {
  struct Case {
    std::size_t size;
    int takenAtOnce;
  };
  const std::vector<Case> cases = {{100, 10}, {400, 2}, {1000, 1}, {3000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("lines of " + std::to_string(c.size));
    StdoutPipe pipe;
    std::string want = pipe.stuckLine();
    {
      Outbox box(pipe.out(), 1000);
      pipe.stickWriter(box);
      std::atomic<int> sent{0};
      std::thread sender([&] {
        for (int n = 0; n <= c.takenAtOnce; ++n) {
          EXPECT_TRUE(box.send(lineOf(0, n, c.size)));
          ++sent;
        }
      });
      for (int n = 0; n <= c.takenAtOnce; ++n) want += lineOf(0, n, c.size);
      EXPECT_TRUE(eventually([&] { return sent == c.takenAtOnce; }));
      std::this_thread::sleep_for(milliseconds(100));
      EXPECT_EQ(sent, c.takenAtOnce) << "a line past the bound was taken without waiting";
      pipe.startPeer();
      sender.join();
      EXPECT_TRUE(box.drain(steady_clock::now() + seconds(30)));
    }
    EXPECT_TRUE(pipe.stopPeer() == want) << "the lines arrived otherwise";
  }
}

// offer never waits: while the peer does not read, it takes lines up to four
// times the bound (any one line into an empty queue), and drops the rest.
TEST_F(McpOutbox, OfferDropsPastFourTimesTheBound) {
  struct Case {
    std::size_t size;
    int taken;
  };
  const std::vector<Case> cases = {{100, 40}, {999, 4}, {1000, 4}, {1001, 3}, {5000, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE("lines of " + std::to_string(c.size));
    StdoutPipe pipe;
    std::string want = pipe.stuckLine();
    {
      Outbox box(pipe.out(), 1000);
      pipe.stickWriter(box);
      int taken = 0;
      for (int n = 0; n < c.taken + 3; ++n) {
        if (box.offer(lineOf(1, n, c.size))) {
          EXPECT_EQ(n, taken) << "a line taken after one was dropped";
          want += lineOf(1, n, c.size);
          ++taken;
        }
      }
      EXPECT_EQ(taken, c.taken);
      pipe.startPeer();
      EXPECT_TRUE(box.drain(steady_clock::now() + seconds(30)));
    }
    EXPECT_TRUE(pipe.stopPeer() == want) << "the lines arrived otherwise";
  }
}

// The lines of a cancelled call that wait in the queue are never written;
// the others are.
TEST_F(McpOutbox, DroppedLinesAreNotWritten) {
  StdoutPipe pipe;
  std::string want = pipe.stuckLine();
  {
    Outbox box(pipe.out());
    pipe.stickWriter(box);
    Outbox::DropFlag cancelled = std::make_shared<std::atomic<bool>>(false);
    EXPECT_TRUE(box.send("a\n", cancelled));
    EXPECT_TRUE(box.send("b\n"));
    EXPECT_TRUE(box.send("c\n", cancelled));
    box.dropQueued(cancelled);
    EXPECT_TRUE(box.send("d\n", cancelled));
    EXPECT_TRUE(box.offer("e\n"));
    want += "b\ne\n";
    pipe.startPeer();
    EXPECT_TRUE(box.drain(steady_clock::now() + seconds(30)));
  }
  EXPECT_TRUE(pipe.stopPeer() == want);
}

// A peer that stops reading holds the writer inside its write, and nobody
// else: drain and writerEnded give up at their limits, close() releases a
// sender waiting for room and refuses more, and what was queued is never
// written once the peer reads again.
TEST_F(McpOutbox, APeerThatStopsReadingBlocksOnlyTheWriter) {
  StdoutPipe pipe;
  {
    Outbox box(pipe.out(), 1000);
    pipe.stickWriter(box);
    ASSERT_TRUE(box.send(std::string(999, 'q') + "\n"));  // the queue is full
    std::atomic<int> waiting{-1};
    std::thread sender([&] { waiting = box.send("w\n") ? 1 : 0; });
    EXPECT_FALSE(box.drain(steady_clock::now() + milliseconds(50)));
    std::this_thread::sleep_for(milliseconds(50));
    EXPECT_EQ(waiting, -1) << "send did not wait for room";
    box.close();
    sender.join();
    EXPECT_EQ(waiting, 0);
    EXPECT_FALSE(box.send("x\n"));
    EXPECT_FALSE(box.offer("y\n"));
    EXPECT_FALSE(box.writerEnded(milliseconds(50)));
    pipe.startPeer();
    EXPECT_TRUE(box.writerEnded(seconds(30)));
  }
  EXPECT_TRUE(pipe.stopPeer() == pipe.stuckLine()) << "a line queued before close() was written";
}

// A peer that went away, before or in the middle of a line: each write fails
// with EPIPE, the process lives on, and the queue drains.
TEST_F(McpOutbox, APeerThatWentAwayDoesNotStopTheWriter) {
  for (bool midLine : {false, true}) {
    SCOPED_TRACE(midLine ? "in the middle of a line" : "before the first line");
    StdoutPipe pipe;
    Outbox box(pipe.out(), 1000);
    if (midLine) pipe.stickWriter(box);
    pipe.closePeer();
    for (int n = 0; n < 5; ++n) EXPECT_TRUE(box.send(lineOf(2, n, 600)));
    EXPECT_TRUE(box.offer("last\n"));
    EXPECT_TRUE(box.drain(steady_clock::now() + seconds(30)));
    box.close();
    EXPECT_TRUE(box.writerEnded(seconds(30)));
  }
}

}  // namespace
}  // namespace halvo::mcp
