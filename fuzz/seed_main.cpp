// Writes the seeds of the targets that read signed texts: task handles and
// request states made by the server's own encoders with the targets' key
// (support.hpp), some signed payloads no encoder writes, and hostile
// variants of them, into fuzz/corpus/<target>/. Run again only when the
// handles' format changes:
//
//   build/test-asan/fuzz/fuzz_seeds fuzz/corpus

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "halvo/mcp/approval.hpp"
#include "halvo/mcp/task_handle.hpp"
#include "support.hpp"

namespace {

using halvo::fuzz::kHandleKey;
using halvo::mcp::ApprovalState;
using halvo::mcp::TaskHandle;

// Set once by main from its argument before the first put, which builds each path under it.
std::filesystem::path root;

// Creates the target's directory when it is missing and replaces a file of the same name, so a
// rerun overwrites old seeds but leaves files under other names alone. Binary mode keeps the bytes
// exactly as given.
void put(const std::string& target, const std::string& name, std::string_view text) {
  const std::filesystem::path dir = root / target;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary) << text;
}

// A line that carries the text where the server reads it.
std::string taskGet(std::string_view handle) {
  // The text is spliced in without JSON escaping, so it must hold no quote, backslash or control
  // character.
  return R"({"jsonrpc":"2.0","id":41,"method":"tasks/get","params":{"taskId":")" + std::string(handle) + "\"}}";
}
// Builds a next-round call whose name, arguments and requestState are the members readParams of
// the message target looks up. The state goes in unescaped, as in taskGet.
std::string callRound(std::string_view state) {
  return R"({"jsonrpc":"2.0","id":"r2","method":"tools/call","params":{"name":"run_task","arguments":{"goal":"g",)"
         R"("require_approval":true},"requestState":")" +
         std::string(state) +
         R"(","inputResponses":{"approve-plan-x":{"action":"accept","content":{"approve":true}}}}})";
}

}  // namespace

// Builds each record once and derives its variants from copies or from the encoded text; runText
// and stateText are reused across corpora. Times are constants, not the clock, so they do not vary
// between runs.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
    return 2;
  }
  root = argv[1];

  TaskHandle run;
  run.taskID = "task-8d1f";
  run.historyID = "history-51c2";
  run.deviceID = "device-laptop";
  run.mode = "ultra";
  run.goal = "open the calculator and add 2 and 2";
  run.createdAtMillis = 1797397892606;
  // Sets only a history and a creation time; the other fields keep their defaults.
  TaskHandle watch;
  watch.historyID = "history-77";
  watch.createdAtMillis = 1797397900000;
  TaskHandle approval = run;
  approval.approval = true;
  // Ten minutes in milliseconds: 1797397892606 + 600000 = 1797398492606, the expiry the request
  // state below also uses.
  approval.expiresAtMillis = run.createdAtMillis + 600000;
  // Quotes, markup characters and UTF-8 sequences of three and four bytes.
  approval.goal = "write \"<b>&</b>\" in \xe6\x96\x87\xe6\x9c\xac and \xf0\x9f\x98\x80";
  TaskHandle cut = run;
  // Exactly at the goal limit; goalCut is set by hand because nothing is cut here.
  cut.goal = std::string(halvo::mcp::kMaxHandleGoalBytes, 'g');
  cut.goalCut = true;

  TaskHandle escapes = run;
  // As many bytes as in cut, but a writer that escapes '<' makes a much longer payload of them.
  escapes.goal = std::string(halvo::mcp::kMaxHandleGoalBytes, '<');
  escapes.goalCut = true;

  const std::string runText = halvo::mcp::encodeTaskHandle(run, kHandleKey);
  put("task_handle_fuzz", "goal-escapes", halvo::mcp::encodeTaskHandle(escapes, kHandleKey));
  put("task_handle_fuzz", "run", runText);
  put("task_handle_fuzz", "watch", halvo::mcp::encodeTaskHandle(watch, kHandleKey));
  put("task_handle_fuzz", "approval", halvo::mcp::encodeTaskHandle(approval, kHandleKey));
  put("task_handle_fuzz", "goal-cut", halvo::mcp::encodeTaskHandle(cut, kHandleKey));
  put("task_handle_fuzz", "other-key", halvo::mcp::encodeTaskHandle(run, "another-key"));
  std::string flipped = runText;
  // The replacement always differs from the old character: 'A' becomes 'B', anything else becomes
  // 'A'.
  flipped.back() = flipped.back() == 'A' ? 'B' : 'A';
  put("task_handle_fuzz", "mac-changed", flipped);
  // The + 1 keeps the last dot, so "a.b.c" would give "a.b." with nothing after it.
  put("task_handle_fuzz", "no-mac", runText.substr(0, runText.rfind('.') + 1));
  put("task_handle_fuzz", "padded", runText + "=");
  // The six-byte prefix takes this past the limit by six bytes.
  put("task_handle_fuzz", "too-long", std::string("hcua1.") + std::string(halvo::mcp::kMaxTaskHandleBytes, 'A'));
  // Signed with the key, but nothing the encoder writes: the decoder still
  // reads them with care.
  const std::pair<const char*, const char*> signedPayloads[] = {
      {"signed-not-object", R"(["k","run"])"},
      {"signed-no-history", R"({"c":1,"d":"","g":"","h":"","k":"run","m":"","t":""})"},
      {"signed-other-kind", R"({"c":1,"d":"","g":"","h":"h","k":"walk","m":"","t":""})"},
      {"signed-number-for-text", R"({"c":1,"d":5,"g":"","h":"h","k":"run","m":"","t":""})"},
      {"signed-approval-without-expiry", R"({"a":true,"c":1,"d":"","g":"","h":"h","k":"run","m":"","t":""})"},
      {"signed-huge-times", R"({"a":true,"c":1e300,"d":"","g":"","h":"h","k":"run","m":"","t":"","x":-1e300})"},
      {"signed-fractional-time", R"({"c":0.5,"d":"","g":"","h":"h","k":"watch","m":"","t":"","z":[1]})"},
      {"signed-not-json", "hcua1."},
  };
  for (const auto& [name, payload] : signedPayloads) {
    // Signing the raw payload bypasses the encoder, so the decoder's checks of the fields are
    // reached. If signing fails, the seed is an empty file.
    put("task_handle_fuzz", name, halvo::mcp::signPayload("hcua1.", payload, kHandleKey).value_or(""));
  }

  // Positional initialisation: the expiry comes before the request digest, so reordering the
  // struct's members would break this.
  ApprovalState state{"task-8d1f",     "history-51c2",
                      "device-laptop", "approve-plan-0123456789abcdefghij_-",
                      1797398492606,   halvo::mcp::sha256Digest("run_task").value_or("")};
  const std::string stateText = halvo::mcp::encodeApprovalState(state, kHandleKey);
  put("request_state_fuzz", "state", stateText);
  ApprovalState odd = state;
  odd.deviceID = "\"<&>\"\n";
  // One millisecond before the epoch, to cover a negative time.
  odd.expiresAtMillis = -1;
  put("request_state_fuzz", "escapes", halvo::mcp::encodeApprovalState(odd, kHandleKey));
  put("request_state_fuzz", "other-key", halvo::mcp::encodeApprovalState(state, "another-key"));
  // Signed with the same key but as the other kind, for the target's check that no text reads as
  // both.
  put("request_state_fuzz", "a-task-handle", runText);
  std::string stateFlipped = stateText;
  // Flips the lowest bit, so the character always changes: 'B' becomes 'C', 'A' becomes '@'.
  stateFlipped[stateFlipped.size() / 2] ^= 1;
  put("request_state_fuzz", "payload-changed", stateFlipped);
  put("request_state_fuzz", "too-long",
      std::string("hcua-approval1.") + std::string(halvo::mcp::kMaxApprovalStateBytes, 'A'));
  // Payloads with an empty task, an expiry of the wrong type, one that fits a double but no 64-bit
  // integer, and JSON that is no object.
  const std::pair<const char*, const char*> signedStates[] = {
      {"signed-no-task", R"({"d":"","h":"h","p":"p","r":"r","t":"","x":1})"},
      {"signed-text-expiry", R"({"d":"","h":"h","p":"p","r":"r","t":"t","x":"1"})"},
      {"signed-huge-expiry", R"({"d":"","h":"h","p":"p","r":"r","t":"t","x":1e300})"},
      {"signed-null", "null"},
  };
  for (const auto& [name, payload] : signedStates) {
    put("request_state_fuzz", name, halvo::mcp::signPayload("hcua-approval1.", payload, kHandleKey).value_or(""));
  }

  put("mcp_message_fuzz", "task-get-handle", taskGet(runText));
  // Each kind of text is also put in the other's field, here and in the last seed, so that both
  // decoders meet a correctly signed text of the wrong kind.
  put("mcp_message_fuzz", "task-get-state-as-handle", taskGet(stateText));
  put("mcp_message_fuzz", "call-round-state", callRound(stateText));
  put("mcp_message_fuzz", "call-round-handle-as-state", callRound(runText));
  return 0;
}
