// Arbitrary bytes as the MCP server's standard input, through its line
// reader with a small bound, delivered in reads of the sizes the input
// chooses.
//
//   byte 0          the bound, 0 to 15 bytes
//   byte 1          how many read sizes follow (at most 32)
//   that many bytes the sizes of the reads, 1 to 256 bytes each, used in turn
//   the rest        the stream (at most 16 KiB of it)
//
// The reads go over a SOCK_SEQPACKET socket pair, each one record, so that
// every read(2) of the reader returns exactly one of them however fast the
// reader runs, without a second thread.
//
// - The items are exactly those of the stream split at its line feeds: each
//   line without its newline and without one CR before it, a line past the
//   bound as TooLong (and nothing of it), a last line without its newline
//   too, then End, and End again on every later call, whatever the reads.

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "halvo/mcp/line_reader.hpp"
#include "support.hpp"

namespace {

using halvo::fuzz::check;
using halvo::mcp::LineReader;

constexpr std::size_t kMaxStream = 16 * 1024;
constexpr std::size_t kMaxReads = 64;  // the last one takes the rest

std::string show(LineReader::Status status, const std::string& line) {
  switch (status) {
    case LineReader::Status::Line:
      return "L" + std::to_string(line.size()) + ":" + line;
    case LineReader::Status::TooLong:
      return line.empty() ? "TooLong" : "TooLong with text";
    case LineReader::Status::End:
      return line.empty() ? "End" : "End with text";
    case LineReader::Status::Woken:
      break;
  }
  return "Woken";
}

// What the reader must make of the stream.
std::vector<std::string> expected(std::string_view stream, std::size_t bound) {
  std::vector<std::string> items;
  auto add = [&](std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    items.push_back(line.size() > bound ? "TooLong" : show(LineReader::Status::Line, std::string(line)));
  };
  std::size_t at = 0;
  for (std::size_t nl; (nl = stream.find('\n', at)) != std::string_view::npos; at = nl + 1) {
    add(stream.substr(at, nl - at));
  }
  if (at < stream.size()) add(stream.substr(at));
  items.insert(items.end(), {"End", "End"});
  return items;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  halvo::fuzz::ByteReader in(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::size_t bound = in.byte() % 16;
  std::vector<std::size_t> sizes(std::min<std::size_t>(in.byte(), 32));
  for (std::size_t& s : sizes) s = std::size_t{in.byte()} + 1;
  if (sizes.empty()) sizes.push_back(kMaxStream);
  const std::string_view stream = in.rest().substr(0, kMaxStream);

  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  // Every record is queued before the reader starts: the writing end must
  // never wait (the records fit the socket's buffer; a full one is a fault
  // of this target, not of the reader).
  check(::fcntl(fds[1], F_SETFL, O_NONBLOCK) == 0, "O_NONBLOCK");
  std::size_t at = 0;
  for (std::size_t n = 0; at < stream.size(); ++n) {
    const std::size_t len = n + 1 == kMaxReads ? stream.size() - at : sizes[n % sizes.size()];
    const std::string_view record = stream.substr(at, len);
    const ssize_t wrote = ::send(fds[1], record.data(), record.size(), MSG_NOSIGNAL);
    check(wrote == static_cast<ssize_t>(record.size()), "a read's record was not queued whole",
          std::to_string(wrote) + " errno " + std::to_string(errno));
    at += record.size();
  }
  ::close(fds[1]);  // the end of input

  LineReader reader(fds[0], -1, bound);
  std::vector<std::string> got;
  const std::vector<std::string> want = expected(stream, bound);
  while (got.size() < want.size()) {
    LineReader::Item item = reader.next();
    got.push_back(show(item.status, item.line));
    check(got.back() == want[got.size() - 1], "the reader's item", got.back() + " for " + want[got.size() - 1]);
  }
  ::close(fds[0]);
  return 0;
}
