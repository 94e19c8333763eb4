// Arbitrary bytes as the request state a client sends back with the next
// round of a call that waits for a plan approval, and as the fields of a
// state the server makes.
//
// - The input as a state verifies with the key only when it was signed
//   with it (the seeds hold some, and some signed payloads that are no
//   state the encoder writes): then what it decodes to encodes to a state
//   that decodes the same. It never reads as a task handle, nor with
//   another key or none.
// - Fields taken from the input encode to a state that decodes to the same
//   fields (strings as a JSON string of them reads: invalid UTF-8 replaced),
//   unless it is longer than the states the server reads, or names no task
//   or no history, which no state may; with another key, or with any one
//   byte changed, cut or added, it never verifies.

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/jsonio.hpp"
#include "halvo/mcp/approval.hpp"
#include "halvo/mcp/task_handle.hpp"
#include "support.hpp"

namespace {

using halvo::fuzz::check;
using halvo::fuzz::kHandleKey;
using halvo::mcp::ApprovalState;

constexpr std::string_view kOtherKey = "fuzz-handle-key-5e8a0c3f91b3";
// Times are milliseconds since the epoch, which a double holds exactly.
constexpr std::int64_t kTimeLimit = std::int64_t{1} << 53;

// What the string reads as once written as a JSON string.
std::string asJsonReads(const std::string& s) {
  auto v = halvo::json::parse(halvo::json::toText(halvo::json::Value(s), halvo::json::Writer::Style::Wire));
  check(v && v->asString() != nullptr, "a JSON string does not read");
  return *v->asString();
}

std::string describe(const ApprovalState& s) {
  std::string out;
  for (const std::string* f : {&s.taskID, &s.historyID, &s.deviceID, &s.planKey, &s.request}) {
    out += std::to_string(f->size()) + ":" + *f + ";";
  }
  return out + std::to_string(s.expiresAtMillis);
}

void neverVerifies(const std::string& text, const char* what) {
  check(!halvo::mcp::decodeApprovalState(text, kHandleKey), what, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto s = halvo::mcp::decodeApprovalState(input, kHandleKey)) {
    // Signed with the key, but perhaps not by the encoder (a seed may be):
    // what it decodes to encodes to a text that decodes the same.
    const auto again = halvo::mcp::decodeApprovalState(halvo::mcp::encodeApprovalState(*s, kHandleKey), kHandleKey);
    check(again && describe(*again) == describe(*s), "a state decoded encodes otherwise", describe(*s));
  }
  check(!halvo::mcp::decodeApprovalState(input, kOtherKey) || !halvo::mcp::decodeApprovalState(input, kHandleKey),
        "a state verifies with two keys");
  check(!halvo::mcp::decodeApprovalState(input, ""), "a state verifies without a key");
  check(!halvo::mcp::decodeTaskHandle(input, kHandleKey) || !halvo::mcp::decodeApprovalState(input, kHandleKey),
        "a state reads as a task handle");

  halvo::fuzz::ByteReader in(input);
  ApprovalState s;
  s.taskID = in.text(80);
  s.historyID = in.text(80);
  s.deviceID = in.text(80);
  s.planKey = in.text(80);
  s.request = in.text(80);
  s.expiresAtMillis = in.number(kTimeLimit);
  // Now and then a field long enough to pass the bound.
  if (in.flag()) s.deviceID += in.text(4000);
  const std::uint8_t flip = static_cast<std::uint8_t>(in.byte() | 1);
  const std::size_t cut = in.byte();
  const std::size_t pick = std::size_t{in.byte()} << 8 | in.byte();

  const std::string text = halvo::mcp::encodeApprovalState(s, kHandleKey);
  check(text.starts_with("hcua-approval1."), "a state's prefix", text);
  const auto back = halvo::mcp::decodeApprovalState(text, kHandleKey);
  ApprovalState want = s;
  for (std::string* f : {&want.taskID, &want.historyID, &want.deviceID, &want.planKey, &want.request}) {
    *f = asJsonReads(*f);
  }
  if (text.size() > halvo::mcp::kMaxApprovalStateBytes || want.taskID.empty() || want.historyID.empty()) {
    check(!back, "a state too long or without a task or history decodes", describe(want));
    return 0;
  }
  check(back.has_value(), "a state does not decode", describe(want));
  check(describe(*back) == describe(want), "a state decodes to other fields", describe(*back));
  // Bytes that are no UTF-8 were replaced on the way: what decoded encodes
  // to the same text only when there were none.
  if (describe(want) == describe(s)) {
    check(halvo::mcp::encodeApprovalState(*back, kHandleKey) == text, "a state decoded encodes otherwise");
  }

  check(!halvo::mcp::decodeApprovalState(text, kOtherKey), "a state verifies with another key");
  check(!halvo::mcp::decodeTaskHandle(text, kHandleKey), "a state reads as a task handle");
  // A byte changed: where the input says, at both ends and around each
  // dot, and at points spread over the text (every byte would make a run
  // far slower, for little: over many runs the input picks every place).
  std::vector<std::size_t> places = {pick % text.size(), 0, text.size() - 1};
  for (std::size_t dot = text.find('.'); dot != std::string::npos; dot = text.find('.', dot + 1)) {
    places.insert(places.end(), {dot - 1, dot, std::min(dot + 1, text.size() - 1)});
  }
  for (std::size_t i = 1; i < 16; ++i) places.push_back(text.size() * i / 16);
  std::string changed = text;
  for (std::size_t i : places) {
    changed[i] = static_cast<char>(changed[i] ^ flip);
    neverVerifies(changed, "a state with a byte changed verifies");
    changed[i] = text[i];
  }
  neverVerifies(text.substr(0, cut % text.size()), "a cut state verifies");
  neverVerifies(text + static_cast<char>(flip), "a state with a byte added verifies");
  neverVerifies(static_cast<char>(flip) + text, "a state with a byte put in front verifies");
  return 0;
}
