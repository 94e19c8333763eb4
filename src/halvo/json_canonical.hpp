#pragma once
// The canonical text behind json::Raw values, built as a document streams
// in: the reader's own business, shared by jsonio.cpp and json_raw.cpp.

#include <string>
#include <string_view>
#include <vector>

namespace halvo::json {

// Builds the canonical text of one container from reading events: compact,
// each object's keys in ascending byte order with the last of duplicates
// kept. Members that arrive in order, as they nearly always do, are written
// once and never moved.
class CanonicalBuilder {
 public:
  void beginObject();
  void beginArray();
  // Ends the innermost container; true when that was the outermost one.
  bool endContainer();
  void key(std::string_view decoded);
  void string(std::string_view decoded);
  // A number in its shortest form, true, false or null.
  void scalar(std::string_view text);
  std::string take() { return std::move(text_); }

 private:
  struct Frame {
    bool object;
    std::size_t start;  // where its bracket is in text_
    std::size_t count = 0;
    bool ordered = true;  // keys so far in strictly ascending order
    std::string lastKey;
    std::vector<std::size_t> members;  // where each member's key starts
  };
  void beforeValue();
  void reorder(const Frame& f);

  std::string text_;
  std::vector<Frame> stack_;
};

// The text of a canonical string between its quotes, escapes resolved.
std::string unescapeCanonical(std::string_view content);

}  // namespace halvo::json
