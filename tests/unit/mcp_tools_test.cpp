// What the MCP server makes of a tool's arguments and of a task handle,
// without a service behind it.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "halvo/jsonio.hpp"
#include "halvo/mcp/approval.hpp"
#include "halvo/mcp/task_handle.hpp"
#include "halvo/mcp/tools.hpp"

namespace halvo::mcp {
namespace {

using std::chrono::seconds;

json::Object args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v && v->asObject()) << text;
  return v && v->asObject() ? *v->asObject() : json::Object{};
}

// A wait of zero or less would be the service's default of ten minutes, far
// past a host's call limit: it keeps the tool's own default instead, while a
// positive one is taken as given.
TEST(McpTools, WaitLimitsOfZeroOrLessKeepTheToolsDefaults) {
  struct Case {
    std::string tool, args;
    Duration timeout, planTimeout;
  };
  const std::vector<Case> cases = {
      {"run_task", R"({"goal":"g"})", seconds(50), seconds(30)},
      {"run_task", R"({"goal":"g","timeout":"0s","plan_timeout":"0"})", seconds(50), seconds(30)},
      {"run_task", R"({"goal":"g","timeout":"-1s","plan_timeout":"-5m"})", seconds(50), seconds(30)},
      {"run_task", R"({"goal":"g","timeout":"2m","plan_timeout":"1s"})", seconds(120), seconds(1)},
      {"watch_task", R"({"history_id":"h","timeout":"0s"})", seconds(50), {}},
      {"watch_task", R"({"history_id":"h","timeout":"90s"})", seconds(90), {}},
      {"stop_task", R"({"history_id":"h","timeout":"-1h"})", seconds(50), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    ToolRequest req = toolRequest(*findTool(c.tool), args(c.args));
    if (const auto* run = std::get_if<RunToolRequest>(&req)) {
      EXPECT_EQ(run->request.Timeout, c.timeout);
      EXPECT_EQ(run->request.PlanTimeout, c.planTimeout);
    } else if (const auto* watch = std::get_if<WatchRequest>(&req)) {
      EXPECT_EQ(watch->Timeout, c.timeout);
    } else if (const auto* stop = std::get_if<StopRequest>(&req)) {
      EXPECT_EQ(stop->Timeout, c.timeout);
    } else {
      ADD_FAILURE() << "no request";
    }
  }
}

// A handle resolves with the key that signed it and with no other; any
// change to its text, however small, makes it no handle at all.
TEST(McpTaskHandle, ResolvesOnlyAsSignedWithTheSameKey) {
  TaskHandle h;
  h.taskID = "task-1";
  h.historyID = "history/../1?x";
  h.deviceID = "device \"one\"";
  h.mode = "ultra";
  h.createdAtMillis = 1797397892606;
  const std::string text = encodeTaskHandle(h, "key-one-0123456789");
  auto back = decodeTaskHandle(text, "key-one-0123456789");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->kind, TaskHandle::Kind::Run);
  EXPECT_EQ(back->taskID, h.taskID);
  EXPECT_EQ(back->historyID, h.historyID);
  EXPECT_EQ(back->deviceID, h.deviceID);
  EXPECT_EQ(back->mode, h.mode);
  EXPECT_EQ(back->createdAtMillis, h.createdAtMillis);
  EXPECT_EQ(text.find("key-one"), std::string::npos);

  EXPECT_FALSE(decodeTaskHandle(text, "key-two-0123456789"));
  EXPECT_FALSE(decodeTaskHandle(text, ""));
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (char c : {'A', 'z', '.', '=', '\0'}) {
      if (text[i] == c) continue;
      std::string changed = text;
      changed[i] = c;
      EXPECT_FALSE(decodeTaskHandle(changed, "key-one-0123456789")) << i << " " << c;
    }
  }
  EXPECT_FALSE(decodeTaskHandle(text + "A", "key-one-0123456789"));
  EXPECT_FALSE(decodeTaskHandle(text.substr(0, text.size() - 1), "key-one-0123456789"));
  EXPECT_FALSE(decodeTaskHandle(std::string(kMaxTaskHandleBytes + 1, 'A'), "key-one-0123456789"));
}

// A run's handle carries its goal cut to kMaxHandleGoalBytes, and must still
// be a handle the server reads back: a goal of characters the handle escapes
// (six bytes each) is cut further, in whole characters, until it fits.
TEST(McpTaskHandle, TheLongestGoalStillMakesAHandleThatReads) {
  const std::string k = "key-one-0123456789";
  const std::string ids(80, 'i');
  struct Case {
    std::string name, goal;
  };
  const std::vector<Case> cases = {
      {"plain", std::string(kMaxHandleGoalBytes, 'g')},
      {"quotes", std::string(kMaxHandleGoalBytes, '"')},
      {"html", std::string(kMaxHandleGoalBytes, '<')},
      {"controls", std::string(kMaxHandleGoalBytes, '\x01')},
      {"wide characters",
       [] {
         std::string s;
         while (s.size() + 3 <= kMaxHandleGoalBytes) s += "\xe6\x96\x87";
         return s;
       }()},
      {"escapes then wide characters",
       std::string(400, '&') + "\xf0\x9f\x98\x80\xf0\x9f\x98\x80" + std::string(596, '&')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskHandle h;
    h.taskID = h.historyID = h.deviceID = ids;
    h.mode = "ultra";
    h.goal = c.goal;
    h.goalCut = true;
    h.approval = true;
    h.createdAtMillis = h.expiresAtMillis = 1797397892606;
    const std::string text = encodeTaskHandle(h, k);
    EXPECT_LE(text.size(), kMaxTaskHandleBytes);
    auto back = decodeTaskHandle(text, k);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->historyID, ids);
    EXPECT_TRUE(back->goalCut);
    EXPECT_TRUE(c.goal.starts_with(back->goal));
    EXPECT_GT(back->goal.size(), kMaxHandleGoalBytes / 3);
    // Whole characters only: a cut one would not read back from JSON as it is.
    auto reread = json::parse(json::toText(json::Value(back->goal), json::Writer::Style::Compact));
    ASSERT_TRUE(reread && reread->asString());
    EXPECT_TRUE(*reread->asString() == back->goal);
  }
  // A goal that fits is kept whole, and not marked cut.
  TaskHandle whole;
  whole.historyID = "h";
  whole.goal = std::string(300, '<');
  auto back = decodeTaskHandle(encodeTaskHandle(whole, k), k);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->goal, whole.goal);
  EXPECT_FALSE(back->goalCut);
}

// What a handle or a request state holds is read with care even under a
// good signature: a time no double holds exactly (nor, maybe, the integer it
// is read into) makes it no handle and no state.
TEST(McpTaskHandle, SignedTimesOutOfRangeAreRefused) {
  const std::string k = "key-one-0123456789";
  struct Case {
    std::string prefix, payload;
    bool reads;
  };
  const std::vector<Case> cases = {
      {"hcua1.", R"({"c":1797397892606,"d":"","g":"","h":"h","k":"run","m":"","t":""})", true},
      {"hcua1.", R"({"c":-9007199254740992,"d":"","g":"","h":"h","k":"run","m":"","t":""})", true},
      {"hcua1.", R"({"c":1e300,"d":"","g":"","h":"h","k":"run","m":"","t":""})", false},
      {"hcua1.", R"({"c":-1e19,"d":"","g":"","h":"h","k":"run","m":"","t":""})", false},
      {"hcua1.", R"({"a":true,"c":1,"d":"","g":"","h":"h","k":"run","m":"","t":"","x":1e300})", false},
      {"hcua1.", R"({"a":true,"c":1,"d":"","g":"","h":"h","k":"run","m":"","t":"","x":9007199254740994})", false},
      {"hcua-approval1.", R"({"d":"","h":"h","p":"p","r":"r","t":"t","x":1797397892606})", true},
      {"hcua-approval1.", R"({"d":"","h":"h","p":"p","r":"r","t":"t","x":1e300})", false},
      {"hcua-approval1.", R"({"d":"","h":"h","p":"p","r":"r","t":"t","x":-1e19})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const std::string text = signPayload(c.prefix, c.payload, k);
    const bool reads =
        c.prefix == "hcua1." ? decodeTaskHandle(text, k).has_value() : decodeApprovalState(text, k).has_value();
    EXPECT_EQ(reads, c.reads);
  }
}

TEST(McpTaskHandle, TimesAreIsoUtcWithMilliseconds) {
  EXPECT_EQ(isoTime(0), "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(isoTime(1797397892606), "2026-12-16T05:11:32.606Z");
}

}  // namespace
}  // namespace halvo::mcp

namespace halvo::mcp {
namespace {

// What the person's answer means: only an explicit approval approves; an
// answer that says nothing is no answer.
TEST(McpApprovalAnswer, OnlyAnExplicitApprovalApproves) {
  struct Case {
    std::string answer;
    PlanVerdict::Kind kind;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {R"({"action":"accept","content":{"approve":true}})", PlanVerdict::Kind::Approve, ""},
      {R"({"action":"accept","content":{"approve":false}})", PlanVerdict::Kind::Decline, "the plan was declined"},
      {R"({"action":"decline"})", PlanVerdict::Kind::Decline, "the plan was declined"},
      {R"({"action":"cancel"})", PlanVerdict::Kind::Decline, "the plan approval was dismissed"},
      {R"({"action":"accept"})", PlanVerdict::Kind::Pending, ""},
      {R"({"action":"accept","content":{"approve":"true"}})", PlanVerdict::Kind::Pending, ""},
      {R"({"action":"accept","content":{}})", PlanVerdict::Kind::Pending, ""},
      {R"({"action":"ACCEPT","content":{"approve":true}})", PlanVerdict::Kind::Pending, ""},
      {R"({"content":{"approve":true}})", PlanVerdict::Kind::Pending, ""},
      {R"("accept")", PlanVerdict::Kind::Pending, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    auto v = json::parse(c.answer);
    ASSERT_TRUE(v);
    PlanVerdict verdict = verdictOf(*v);
    EXPECT_EQ(verdict.kind, c.kind);
    EXPECT_EQ(verdict.Reason, c.reason);
  }
}

// The person reads the plan as numbered steps, whatever shape its steps have.
TEST(McpApprovalAnswer, TheMessageNumbersThePlansSteps) {
  auto plan = json::parse(R"([{"step":1,"action":"open the\napplication"},"type 2+2",{"x":1}])");
  ASSERT_TRUE(plan);
  const std::string text = approvalMessage(PlanToApprove{"task-1", "history-1", "laptop", "add 2 and 2", *plan});
  EXPECT_EQ(text,
            "Approve this plan before the computer acts?\nGoal: add 2 and 2\nDevice: laptop\n\n"
            "1. open the application\n2. type 2+2\n3. {\"x\":1}\n\n"
            "Nothing runs on the computer until you approve; declining stops the task.");
  EXPECT_EQ(approvalKey(*plan),
            approvalKey(*json::parse(R"([{"action":"open the\napplication","step":1},"type 2+2",{"x":1}])")));
  EXPECT_NE(approvalKey(*plan), approvalKey(*json::parse(R"([{"step":1,"action":"open the application"}])")));
}

}  // namespace
}  // namespace halvo::mcp
