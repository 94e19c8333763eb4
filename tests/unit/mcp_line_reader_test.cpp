// The MCP server's standard input: bounded message lines read from a real
// pipe, however the bytes are cut between reads.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "chunkings.hpp"
#include "halvo/mcp/line_reader.hpp"

namespace halvo::mcp {
namespace {

using Status = LineReader::Status;

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    if (::pipe2(fds, O_CLOEXEC) != 0) ADD_FAILURE() << "pipe2: " << errno;
  }
  ~Pipe() {
    closeRead();
    closeWrite();
  }
  int readFd() const { return fds[0]; }
  int writeFd() const { return fds[1]; }
  void closeRead() {
    if (fds[0] >= 0) ::close(fds[0]);
    fds[0] = -1;
  }
  void closeWrite() {
    if (fds[1] >= 0) ::close(fds[1]);
    fds[1] = -1;
  }
};

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Bytes written and not read yet.
int pending(int fd) {
  int n = 0;
  return ::ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

// One item as the test writes it: "L:<line>", "TooLong" or "End".
std::string show(const LineReader::Item& item) {
  switch (item.status) {
    case Status::Line:
      return "L:" + item.line;
    case Status::TooLong:
      return item.line.empty() ? "TooLong" : "TooLong with text " + item.line;
    case Status::End:
      return item.line.empty() ? "End" : "End with text " + item.line;
    case Status::Woken:
      break;
  }
  return "Woken";
}

// Everything the reader makes of the chunks, each written once the reader
// has read all of the one before, so that every read sees one chunk at most
// (a pipe write this small is atomic); then end of input.
std::vector<std::string> readChunks(const std::vector<std::string_view>& chunks, std::size_t maxLine) {
  Pipe pipe;
  std::thread writer([&] {
    for (std::string_view chunk : chunks) {
      if (chunk.empty()) continue;
      while (pending(pipe.writeFd()) > 0) std::this_thread::yield();
      if (!writeAll(pipe.writeFd(), chunk)) break;
    }
    pipe.closeWrite();
  });
  LineReader reader(pipe.readFd(), -1, maxLine);
  std::vector<std::string> items;
  for (;;) {
    LineReader::Item item = reader.next();
    items.push_back(show(item));
    if (item.status != Status::Line && item.status != Status::TooLong) break;
  }
  writer.join();
  // Once ended, the reader stays ended.
  items.push_back(show(reader.next()));
  return items;
}

// What each input reads as, with a bound of four bytes, for every way of
// cutting it between reads.
TEST(McpLineReader, LinesAreTheSameHoweverTheInputIsCut) {
  struct Case {
    std::string name, input;
    std::vector<std::string> items;  // End (twice) follows
  };
  const std::vector<Case> cases = {
      {"lines", "a\nbc\ndef\n", {"L:a", "L:bc", "L:def"}},
      {"crlf", "a\r\nbc\r\n", {"L:a", "L:bc"}},
      {"one cr taken", "ab\r\r\n", {"L:ab\r"}},
      {"lone cr kept", "a\rb\n", {"L:a\rb"}},
      {"empty lines", "\n\r\n\nx\n", {"L:", "L:", "L:", "L:x"}},
      {"at the bound", "abcd\nwxyz\n", {"L:abcd", "L:wxyz"}},
      // The CR of a CR LF is no part of the line, even when the LF comes in
      // a later read.
      {"at the bound, crlf", "abcd\r\nwxyz\r\n", {"L:abcd", "L:wxyz"}},
      {"at the bound, cr at the end of input", "abcd\r", {"L:abcd"}},
      {"past the bound, cr", "abcd\r\r\nok\n", {"TooLong", "L:ok"}},
      {"past the bound", "abcde\nok\n", {"TooLong", "L:ok"}},
      {"far past the bound, then lines", "abcdefghijklmnop\nok\nfine\n", {"TooLong", "L:ok", "L:fine"}},
      {"two long lines in a row", "abcdef\nghijklm\nx\n", {"TooLong", "TooLong", "L:x"}},
      {"long line at the end of input", "ok\nabcdefgh", {"L:ok", "TooLong"}},
      {"last line without its newline", "ab\ncd", {"L:ab", "L:cd"}},
      {"last line without its newline, cr", "ab\ncd\r", {"L:ab", "L:cd"}},
      {"last line at the bound without its newline", "abcd", {"L:abcd"}},
      {"nothing", "", {}},
      {"bytes as they are", std::string("\xff\xfe\0\x80\n\xc3\n", 7), {std::string("L:\xff\xfe\0\x80", 6), "L:\xc3"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> want = c.items;
    want.insert(want.end(), {"End", "End"});
    for (const halvo::testing::Chunking& chunking : halvo::testing::chunkingsOf(c.input, 6)) {
      SCOPED_TRACE(c.name + ", " + chunking.name);
      EXPECT_EQ(readChunks(chunking.chunks, 4), want);
    }
  }
}

// The server's own bound, with the pipe's reads as they come: a line of
// exactly the bound is read, one byte more is refused and skipped, and the
// line after it is read again.
TEST(McpLineReader, TheServersBoundIsOneMebibyteAndTheReaderResyncs) {
  const std::string atBound(kMaxLineBytes, 'a');
  const std::string past(kMaxLineBytes + 1, 'b');
  const std::string input = atBound + "\n" + past + "\r\n{\"ok\":1}\n" + past;
  Pipe pipe;
  std::thread writer([&] {
    // In pieces of varying size, as a host writes.
    std::size_t at = 0;
    for (std::size_t n = 1; at < input.size(); n = n * 3 % 100'003 + 1) {
      std::string_view piece = std::string_view(input).substr(at, n);
      if (!writeAll(pipe.writeFd(), piece)) break;
      at += piece.size();
    }
    pipe.closeWrite();
  });
  LineReader reader(pipe.readFd(), -1);
  LineReader::Item first = reader.next();
  EXPECT_EQ(first.status, Status::Line);
  EXPECT_TRUE(first.line == atBound) << first.line.size();
  EXPECT_EQ(show(reader.next()), "TooLong");
  EXPECT_EQ(show(reader.next()), "L:{\"ok\":1}");
  EXPECT_EQ(show(reader.next()), "TooLong");
  EXPECT_EQ(show(reader.next()), "End");
  writer.join();
}

// The wake descriptor ends a wait for input, and only a wait: lines already
// read come first.
TEST(McpLineReader, TheWakeDescriptorEndsAWait) {
  Pipe input, wake;
  LineReader reader(input.readFd(), wake.readFd(), 16);
  ASSERT_TRUE(writeAll(input.writeFd(), "one\ntwo\n"));
  EXPECT_EQ(show(reader.next()), "L:one");
  ASSERT_TRUE(writeAll(wake.writeFd(), "x"));
  EXPECT_EQ(show(reader.next()), "L:two");
  EXPECT_EQ(show(reader.next()), "Woken");
  // The line that was cut by the wake is still whole when it comes.
  ASSERT_TRUE(writeAll(input.writeFd(), "thr"));
  EXPECT_EQ(show(reader.next()), "Woken");
  char drained;
  ASSERT_EQ(::read(wake.readFd(), &drained, 1), 1);
  ASSERT_TRUE(writeAll(input.writeFd(), "ee\n"));
  EXPECT_EQ(show(reader.next()), "L:three");
}

// A descriptor that cannot be read is the end of input.
TEST(McpLineReader, AReadErrorEndsTheInput) {
  const int dir = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // read fails with EISDIR
  ASSERT_GE(dir, 0);
  LineReader reader(dir, -1, 16);
  EXPECT_EQ(show(reader.next()), "End");
  EXPECT_EQ(show(reader.next()), "End");
  ::close(dir);
}

}  // namespace
}  // namespace halvo::mcp
