#pragma once
// Standard input as newline-delimited messages, with a bound on the length of
// one line so that a peer that never sends a newline cannot grow our memory.

#include <cstddef>
#include <string>

namespace halvo::mcp {

// The longest message line the server reads (the newline not counted).
inline constexpr std::size_t kMaxLineBytes = 1 << 20;

class LineReader {
 public:
  enum class Status {
    Line,     // `line` holds one message line, without its newline (or CR LF)
    TooLong,  // a line passed the limit: what came of it is dropped, the rest is skipped
    End,      // the input has ended (or failed)
    Woken,    // the wake descriptor became readable
  };
  struct Item {
    Status status;
    std::string line;
  };

  // Reads `fd`; `wakeFd` (or -1) ends a wait as soon as it is readable.
  LineReader(int fd, int wakeFd, std::size_t maxLine = kMaxLineBytes);

  // The next line or event. A last line without its newline still counts.
  Item next();

 private:
  // The next complete line already in the buffer, if any.
  bool takeLine(std::string& line);
  // Waits for input or the wake descriptor; false when woken.
  bool waitReadable();

  int fd_;
  int wakeFd_;
  std::size_t maxLine_;
  // Moves the unread bytes to the front of buf_, before a read.
  void compact();

  std::string buf_;
  std::size_t start_ = 0;    // bytes of buf_ already handed out
  std::size_t scanned_ = 0;  // bytes of buf_ from start_ on known to hold no newline
  bool skipping_ = false;    // inside a line that passed the limit
  bool ended_ = false;
};

}  // namespace halvo::mcp
