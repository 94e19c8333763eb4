// The task channel against services no polite server imitates: close frames
// that are never followed by the end of the connection, frames the client
// must refuse, the end of the connection right behind a plan, messages past
// the size limit, and upgrade answers that pick what the client never
// offered. Each server is a raw socket speaking WebSocket by hand.
//
// A server here keeps the connection open far longer than the handshake's
// own limit, so a handshake that waited for the peer to end the connection
// would end with its timeout text instead of the one a case expects.

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "halvo/ws_client.hpp"
#include "support/raw_server.hpp"
#include "support/raw_websocket.hpp"

namespace halvo {
namespace {

using namespace std::chrono_literals;
using testing::closeFrame;
using testing::frameHeader;
using testing::serverFrame;
using testing::textFrame;

net::EnvLookup noEnv() {
  return [](const std::string&) -> std::pair<std::string, bool> { return {"", false}; };
}

const std::string kPlanning =
    textFrame(R"({"type":"TASK_STATUS_UPDATE","message_id":"m-1","payload":{"task_id":"task-1","status":"planning"}})");
const std::string kPlanUpdate =
    textFrame(R"({"type":"TASK_PLAN_UPDATE","message_id":"m-2","payload":{"task_id":"task-1","plan":[{"step":1}]}})");

// Fragments of 1 MiB that add up to more than the 64 MiB a message may hold;
// each one alone is small.
std::string fragmentsPastTheLimit() {
  const std::string piece(1 << 20, 'x');
  std::string frames = serverFrame(0x1, "[\"", false);
  for (int i = 0; i < 65; ++i) frames += serverFrame(0x0, piece, false);
  return frames + serverFrame(0x0, "\"]", true);
}

struct HostileCase {
  const char* name;
  std::string frames;
  std::chrono::milliseconds stall;  // how long the server keeps the connection open afterwards
  bool stop;                        // StopTask instead of PlanTask
  const char* error;                // nullptr: success
  bool confirms;                    // CONFIRM_PLAN must have reached the server
  // Builds large frames when the test runs rather than when it is registered,
  // which happens in every process of the test binary.
  std::string (*buildFrames)() = nullptr;
};

void PrintTo(const HostileCase& c, std::ostream* os) {
  *os << c.name;
}

class HostileTaskChannel : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileTaskChannel, EndsAtOnceAsTheHandshakeTableSays) {
  const HostileCase& c = GetParam();
  testing::RawServer server(testing::rawWebSocket({"", c.buildFrames ? c.buildFrames() : c.frames, c.stall}));
  WSClient ws("ws://" + server.address() + "/api/v1/ws/global", "token-of-the-hostile-test", noEnv());
  ASSERT_FALSE(ws.Connect(Context::background()));
  const auto start = Clock::now();
  MaybeError err;
  std::optional<json::Object> plan;
  if (c.stop) {
    err = ws.StopTask(Context::background(), "task-1", 30s, nullptr);
  } else {
    auto planned = ws.PlanTask(Context::background(), "task-1", 30s, nullptr);
    if (planned) {
      plan = std::move(*planned);
    } else {
      err = planned.error();
    }
  }
  const auto took = Clock::now() - start;
  ws.Close();
  if (c.error != nullptr) {
    ASSERT_TRUE(err) << "succeeded";
    EXPECT_EQ(err->message(), c.error);
  } else {
    ASSERT_FALSE(err) << err->message();
    if (!c.stop) {
      ASSERT_TRUE(plan);
      EXPECT_EQ(json::canonicalText(json::Value(*plan)),
                R"({"message_id":"m-2","payload":{"plan":[{"step":1}],"task_id":"task-1"},"type":"TASK_PLAN_UPDATE"})");
    }
  }
  // The stop handshake succeeds on its timer as well: only the time tells
  // that the close frame ended it, well before its 30 s.
  if (c.stop) {
    EXPECT_LT(took, 15s);
  }
  if (c.confirms) {
    // The server records what it read; give it the time to read the rest.
    auto confirmed = [&] {
      auto received = server.received();
      if (received.empty()) return false;
      auto texts = testing::clientTexts(received[0]);
      return std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find(R"("type":"CONFIRM_PLAN")") != std::string::npos &&
               t.find(R"("user_plan":[{"step":1}])") != std::string::npos;
      });
    };
    for (int i = 0; i < 500 && !confirmed(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(confirmed()) << "no CONFIRM_PLAN with the plan reached the server";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileTaskChannel,
    ::testing::Values(
        HostileCase{"CloseFrameBeforeThePlan", kPlanning + closeFrame(1000), 60s, false,
                    "receive websocket message failed: websocket: close 1000", false},
        HostileCase{"CloseFrameWithAReason", closeFrame(4001, "go away"), 60s, false,
                    "receive websocket message failed: websocket: close 4001 go away", false},
        HostileCase{"CloseCode999", closeFrame(999), 60s, false,
                    "receive websocket message failed: The WebSocket close frame reason code was invalid", false},
        HostileCase{"CloseCode1005OnTheWire", closeFrame(1005), 60s, false,
                    "receive websocket message failed: The WebSocket close frame reason code was invalid", false},
        HostileCase{"CloseWithAOneBytePayload", serverFrame(0x8, "\x03"), 60s, false,
                    "receive websocket message failed: The WebSocket close frame payload size was invalid", false},
        HostileCase{"TextThatIsNotUTF8", textFrame("\xff\xfe"), 60s, false,
                    "receive websocket message failed: The WebSocket frame payload was not valid utf8", false},
        HostileCase{"UnknownOpcode", serverFrame(0x3, "x"), 60s, false,
                    "receive websocket message failed: The WebSocket frame contained an illegal opcode", false},
        HostileCase{"MessageDeclaredPastTheLimit", frameHeader(0x1, (std::uint64_t{64} << 20) + 1), 60s, false,
                    "receive websocket message failed: websocket: message larger than the 64 MiB limit", false},
        HostileCase{"FragmentsPastTheLimit", "", 60s, false,
                    "receive websocket message failed: websocket: message larger than the 64 MiB limit", false,
                    fragmentsPastTheLimit},
        HostileCase{"PlanUpdateThenCloseFrame", kPlanUpdate + closeFrame(1000), 60s, false, nullptr, true},
        HostileCase{"PlanUpdateThenTheEndOfTheConnection", kPlanUpdate, 0s, false, nullptr, false},
        HostileCase{"PlanUpdateThenAFrameRefused", kPlanUpdate + textFrame("\xff"), 60s, false, nullptr, true},
        HostileCase{"StopAnsweredWithACloseFrame", closeFrame(1000), 60s, true, nullptr, false},
        HostileCase{"StopAnsweredWithAFrameRefused", serverFrame(0x3, "x"), 60s, true, nullptr, false}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return std::string(info.param.name); });

TEST(HostileTaskChannelUpgrade, AnAnswerThatPicksWhatWasNotOfferedIsRefused) {
  struct Case {
    const char* name;
    const char* headers;
    const char* error;  // nullptr: connects
  } cases[] = {
      {"PlainAnswer", "", nullptr},
      {"Compression", "Sec-WebSocket-Extensions: permessage-deflate\r\n",
       "connect websocket failed: websocket: bad handshake"},
      {"Subprotocol", "Sec-WebSocket-Protocol: chat\r\n", "connect websocket failed: websocket: bad handshake"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::RawServer server(testing::rawWebSocket({c.headers, "", 10s}));
    WSClient ws("ws://" + server.address() + "/api/v1/ws/global", "token", noEnv());
    MaybeError err = ws.Connect(Context::background());
    if (c.error == nullptr) {
      EXPECT_FALSE(err) << err->message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->message(), c.error);
      EXPECT_FALSE(ws.connected());
    }
  }
}

}  // namespace
}  // namespace halvo
