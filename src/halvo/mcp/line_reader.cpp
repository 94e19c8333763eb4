#include "halvo/mcp/line_reader.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace halvo::mcp {

namespace {
constexpr std::size_t kChunk = 64 * 1024;
}

LineReader::LineReader(int fd, int wakeFd, std::size_t maxLine) : fd_(fd), wakeFd_(wakeFd), maxLine_(maxLine) {}

// A line is handed out by moving start_ past it: the bytes behind it move
// only once per read, however many lines a read brought.
bool LineReader::takeLine(std::string& line) {
  std::size_t nl = buf_.find('\n', start_ + scanned_);
  if (nl == std::string::npos) {
    // Counted from start_, so compact() leaves it valid and a line arriving over many reads is
    // searched only once.
    scanned_ = buf_.size() - start_;
    return false;
  }
  std::size_t end = nl;
  // For an empty line nl equals start_, and the byte before it belongs to the line already handed
  // out.
  if (end > start_ && buf_[end - 1] == '\r') --end;
  line.assign(buf_, start_, end - start_);
  start_ = nl + 1;
  scanned_ = 0;
  return true;
}

void LineReader::compact() {
  if (start_ == 0) return;
  buf_.erase(0, start_);
  start_ = 0;
}

bool LineReader::waitReadable() {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
  const nfds_t n = wakeFd_ >= 0 ? 2 : 1;
  for (;;) {
    int rc = ::poll(fds, n, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return true;  // the read below reports the failure
    // Checked first, so a wake wins when input is ready as well.
    if (n == 2 && fds[1].revents != 0) return false;
    return true;
  }
}

LineReader::Item LineReader::next() {
  for (;;) {
    if (skipping_) {
      std::size_t nl = buf_.find('\n', start_);
      if (nl != std::string::npos) {
        start_ = nl + 1;
        scanned_ = 0;
        skipping_ = false;
        continue;
      }
      buf_.clear();
      start_ = scanned_ = 0;
    } else {
      std::string line;
      if (takeLine(line)) {
        if (line.size() > maxLine_) return {Status::TooLong, {}};
        return {Status::Line, std::move(line)};
      }
      // A CR just past the limit may be the start of the line's CR LF.
      const std::size_t held = buf_.size() - start_;
      if (held > maxLine_ && !(held == maxLine_ + 1 && buf_.back() == '\r')) {
        // Only the start of the line is here: drop it and skip the rest.
        buf_.clear();
        start_ = scanned_ = 0;
        skipping_ = true;
        return {Status::TooLong, {}};
      }
    }
    if (ended_) {
      if (skipping_ || buf_.size() == start_) return {Status::End, {}};
      std::string last = buf_.substr(start_);
      buf_.clear();
      start_ = scanned_ = 0;
      if (!last.empty() && last.back() == '\r') last.pop_back();
      return {Status::Line, std::move(last)};
    }
    if (!waitReadable()) return {Status::Woken, {}};
    compact();
    const std::size_t old = buf_.size();
    buf_.resize(old + kChunk);
    ssize_t n = ::read(fd_, buf_.data() + old, kChunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      buf_.resize(old);
      continue;
    }
    buf_.resize(old + static_cast<std::size_t>(n > 0 ? n : 0));
    if (n <= 0) ended_ = true;
  }
}

}  // namespace halvo::mcp
