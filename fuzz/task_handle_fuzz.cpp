// Arbitrary bytes as a task handle a client sends back, and as the fields
// of a handle the server makes.
//
// - The input as a handle verifies with the key only when it was signed
//   with it (the seeds hold some, and some signed payloads that are no
//   handle the encoder writes): then what it decodes to encodes to a handle
//   that decodes the same. It never reads as a request state, nor with
//   another key or none.
// - Fields taken from the input encode to a handle that decodes to the same
//   fields (strings as a JSON string of them reads: invalid UTF-8 replaced;
//   a goal that would not fit cut to a start of it, and marked cut), unless
//   its ids alone make it longer than the handles the server reads, or it
//   names no history, which no handle may; with another key, or with any
//   one byte changed, cut or added, it never verifies.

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
using halvo::mcp::TaskHandle;

constexpr std::string_view kOtherKey = "fuzz-handle-key-5e8a0c3f91b3";
// Times are milliseconds since the epoch, which a double holds exactly.
constexpr std::int64_t kTimeLimit = std::int64_t{1} << 53;

// What the string reads as once written as a JSON string.
std::string asJsonReads(const std::string& s) {
  auto v = halvo::json::parse(halvo::json::toText(halvo::json::Value(s), halvo::json::Writer::Style::Wire));
  check(v && v->asString() != nullptr, "a JSON string does not read");
  return *v->asString();
}

std::string describe(const TaskHandle& h) {
  std::string out = "run;";
  for (const std::string* s : {&h.taskID, &h.historyID, &h.deviceID, &h.mode, &h.goal}) {
    out += std::to_string(s->size()) + ":" + *s + ";";
  }
  out += std::to_string(h.goalCut) + std::to_string(h.approval) + ";" + std::to_string(h.createdAtMillis) + ";";
  if (h.approval) out += std::to_string(h.expiresAtMillis);
  return out;
}

void neverVerifies(const std::string& text, const char* what) {
  check(!halvo::mcp::decodeTaskHandle(text, kHandleKey), what, text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto h = halvo::mcp::decodeTaskHandle(input, kHandleKey)) {
    // Signed with the key, but perhaps not by the encoder (a seed may be):
    // what it decodes to encodes to a text that decodes the same.
    const auto again = halvo::mcp::decodeTaskHandle(halvo::mcp::encodeTaskHandle(*h, kHandleKey), kHandleKey);
    check(again && describe(*again) == describe(*h), "a handle decoded encodes otherwise", describe(*h));
  }
  check(!halvo::mcp::decodeTaskHandle(input, kOtherKey) || !halvo::mcp::decodeTaskHandle(input, kHandleKey),
        "a handle verifies with two keys");
  check(!halvo::mcp::decodeTaskHandle(input, ""), "a handle verifies without a key");
  check(!halvo::mcp::decodeApprovalState(input, kHandleKey) || !halvo::mcp::decodeTaskHandle(input, kHandleKey),
        "a handle reads as a request state");

  halvo::fuzz::ByteReader in(input);
  TaskHandle h;
  (void)in.flag();  // the byte that once chose the kind: the seeds keep their fields
  h.kind = TaskHandle::Kind::Run;
  h.taskID = in.text(80);
  h.historyID = in.text(80);
  h.deviceID = in.text(80);
  h.mode = in.text(16);
  h.goalCut = in.flag();
  h.approval = in.flag();
  h.createdAtMillis = in.number(kTimeLimit);
  if (h.approval) h.expiresAtMillis = in.number(kTimeLimit);
  h.goal = in.text(halvo::mcp::kMaxHandleGoalBytes + 200);
  const std::uint8_t flip = static_cast<std::uint8_t>(in.byte() | 1);
  const std::size_t cut = in.byte();
  const std::size_t pick = std::size_t{in.byte()} << 8 | in.byte();

  const std::string text = halvo::mcp::encodeTaskHandle(h, kHandleKey);
  check(text.starts_with("hcua1."), "a handle's prefix", text);
  const auto back = halvo::mcp::decodeTaskHandle(text, kHandleKey);
  TaskHandle want = h;
  for (std::string* s : {&want.taskID, &want.historyID, &want.deviceID, &want.mode, &want.goal}) *s = asJsonReads(*s);
  if (text.size() > halvo::mcp::kMaxTaskHandleBytes || want.historyID.empty()) {
    check(!back, "a handle too long or without a history decodes", describe(want));
    return 0;
  }
  check(back.has_value(), "a handle does not decode", describe(want));
  if (back->goal != want.goal) {
    // A goal that would make the handle too long is cut, in whole characters.
    check(back->goalCut && back->goal.size() < want.goal.size() && want.goal.starts_with(back->goal),
          "a goal cut to fit the handle", back->goal);
    want.goal = back->goal;
    want.goalCut = true;
  }
  check(describe(*back) == describe(want), "a handle decodes to other fields", describe(*back));
  // What decoded encodes again to a handle of the same fields (never the
  // same text: the goal is sealed under a fresh nonce each time).
  const auto again = halvo::mcp::decodeTaskHandle(halvo::mcp::encodeTaskHandle(*back, kHandleKey), kHandleKey);
  check(again && describe(*again) == describe(*back), "a handle decoded encodes otherwise", describe(*back));
  check(halvo::mcp::encodeTaskHandle(*back, kHandleKey) != text || back->goal.empty(),
        "a sealed goal came out the same twice", text);

  check(!halvo::mcp::decodeTaskHandle(text, kOtherKey), "a handle verifies with another key");
  check(!halvo::mcp::decodeApprovalState(text, kHandleKey), "a handle reads as a request state");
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
    neverVerifies(changed, "a handle with a byte changed verifies");
    changed[i] = text[i];
  }
  neverVerifies(text.substr(0, cut % text.size()), "a cut handle verifies");
  neverVerifies(text + static_cast<char>(flip), "a handle with a byte added verifies");
  neverVerifies(static_cast<char>(flip) + text, "a handle with a byte put in front verifies");
  return 0;
}
