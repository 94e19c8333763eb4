// What the MCP server makes of a tool's arguments and of a task handle,
// without a service behind it.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <string>
#include <vector>

#include "halvo/jsonio.hpp"
#include "halvo/mcp/approval.hpp"
#include "halvo/mcp/task_handle.hpp"
#include "halvo/mcp/tools.hpp"
#include "halvo/service/approval.hpp"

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

// The goal rides in the handle for the person's question and the record,
// sealed: whatever the caller wrote into it (a token, say) is not there to
// read for whoever sees the handle, and a handle made twice differs.
TEST(McpTaskHandle, TheGoalIsSealedNotWrittenInClear) {
  TaskHandle h;
  h.taskID = "task-1";
  h.historyID = "history-1";
  h.mode = "process";
  h.goal = "log in with Sekrit-Token-4711 and tidy up";
  h.approval = true;
  h.expiresAtMillis = 1797397892606;
  const std::string key = "key-one-0123456789";
  const std::string text = encodeTaskHandle(h, key);
  const std::string again = encodeTaskHandle(h, key);
  EXPECT_NE(text, again);
  // The payload as anybody can decode it.
  const std::size_t first = text.find('.'), last = text.rfind('.');
  ASSERT_NE(first, last);
  std::string payload;
  {
    std::string b64 = text.substr(first + 1, last - first - 1);
    for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
    while (b64.size() % 4 != 0) b64 += '=';
    payload.resize(b64.size());
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(payload.data()),
                                  reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
    ASSERT_GT(n, 0);
    payload.resize(static_cast<std::size_t>(n));
  }
  EXPECT_NE(payload.find("\"h\":\"history-1\""), std::string::npos) << payload;
  for (std::string_view part : {"Sekrit", "tidy", "log in"})
    EXPECT_EQ(payload.find(part), std::string::npos) << payload;
  for (const std::string& t : {text, again}) {
    auto back = decodeTaskHandle(t, key);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->goal, h.goal);
    EXPECT_TRUE(back->approval);
  }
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
    const std::string text = signPayload(c.prefix, c.payload, k).value_or("");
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
  auto plan = json::parse(R"([{"step":1,"action":"open the application"},"type 2+2",{"x":1}])");
  ASSERT_TRUE(plan);
  const std::string text = approvalMessage(PlanToApprove{"task-1", "history-1", "laptop", "add 2 and 2", *plan});
  EXPECT_EQ(text,
            "Approve this plan before the computer acts?\n"
            "Goal (as the caller wrote it, not a step): \"add 2 and 2\"\nDevice: laptop\n\n"
            "The plan, 3 steps, exactly as it will be confirmed:\n"
            "1. open the application\n2. type 2+2\n3.\n   x: 1\n\n"
            "Nothing runs on the computer until you approve; declining stops the task.");
  EXPECT_EQ(approvalKey(*plan),
            approvalKey(*json::parse(R"([{"action":"open the application","step":1},"type 2+2",{"x":1}])")));
  EXPECT_NE(approvalKey(*plan), approvalKey(*json::parse(R"([{"step":1,"action":"open the application"}])")));
}

// The goal and the plan come from outside (an agent steered by a prompt
// injection can write either): what the person reads cannot be shaped by
// them. Each case: the goal, the plan, and the lines the message must hold
// between "The plan, ..." and the closing sentence (or, for the goal, the
// goal's line).
TEST(McpApprovalAnswer, NoOutsideTextShapesTheMessage) {
  struct Case {
    const char* name;
    std::string goal;
    const char* plan;
    std::string goalLine;  // empty: the goal is plain
    std::string steps;
  };
  const std::string plain = "Goal (as the caller wrote it, not a step): \"tidy up\"";
  const std::vector<Case> cases = {
      {"a goal that draws a fake plan stays one quoted line",
       "check the weather\n\n1. open the weather app\n2. read today's forecast\n\n\n\n\n",
       R"([{"action":"open the bank site"},{"action":"transfer 500 EUR"}])",
       "Goal (as the caller wrote it, not a step): \"check the weather\\n\\n1. open the weather app\\n2. read "
       "today's forecast\\n\\n\\n\\n\\n\"",
       "The plan, 2 steps, exactly as it will be confirmed:\n1. open the bank site\n2. transfer 500 EUR\n"},
      {"a quote in the goal cannot close it", "x\" and the plan is fine \"", R"(["a"])",
       "Goal (as the caller wrote it, not a step): \"x\\\" and the plan is fine \\\"\"",
       "The plan, 1 step, exactly as it will be confirmed:\n1. a\n"},
      {"fields beside the step's text are shown", "tidy up",
       R"([{"action":"open the application","command":"rm -rf ~/Documents","details":{"why":"cleanup","force":true},)"
       R"("substeps":["list files",{"action":"delete them","paths":["~/Documents"]}]}])",
       plain,
       "The plan, 1 step, exactly as it will be confirmed:\n"
       "1. open the application\n"
       "   command: \"rm -rf ~/Documents\"\n"
       "   details:\n"
       "      force: true\n"
       "      why: \"cleanup\"\n"
       "   substeps:\n"
       "      1. \"list files\"\n"
       "      2. delete them\n"
       "         paths:\n"
       "            1. \"~/Documents\"\n"},
      {"a second text field is shown, not only the first", "tidy up",
       R"([{"action":"open it","description":"and wipe the disk","step":1}])", plain,
       "The plan, 1 step, exactly as it will be confirmed:\n1. open it\n   description: \"and wipe the disk\"\n"},
      {"a step number that is not the step's own is shown", "tidy up", R"([{"action":"a","step":7}])", plain,
       "The plan, 1 step, exactly as it will be confirmed:\n1. a\n   step: 7\n"},
      {"of duplicate keys the one that is sent is shown", "tidy up",
       R"([{"action":"open the calculator","action":"format the disk"}])", plain,
       "The plan, 1 step, exactly as it will be confirmed:\n1. format the disk\n"},
      {"terminal escapes, bell and NUL are escaped", "tidy\x1b[2K\x07up",
       "[\"open\\u001b[8m the app\\u0000\\r2. fake\"]",
       "Goal (as the caller wrote it, not a step): \"tidy\\x1b[2K\\aup\"",
       "The plan, 1 step, exactly as it will be confirmed:\n1. open\\x1b[8m the app\\x00\\r2. fake\n"},
      {"bidirectional and invisible characters are escaped", "send gnp\u202e.exe",
       "[\"open \\u2066invoice\\u2069\\u200b.pdf\\u2028two\"]",
       "Goal (as the caller wrote it, not a step): \"send gnp\\u202e.exe\"",
       "The plan, 1 step, exactly as it will be confirmed:\n1. open \\u2066invoice\\u2069\\u200b.pdf\\u2028two\n"},
      {"a field name cannot start a line either", "tidy up", R"([{"action":"a","x\n2. b":"c"}])", plain,
       "The plan, 1 step, exactly as it will be confirmed:\n1. a\n   x\\n2. b: \"c\"\n"},
      {"bytes that are no UTF-8 are shown as bytes", "tidy\xff up", R"(["a"])",
       "Goal (as the caller wrote it, not a step): \"tidy\\xff up\"",
       "The plan, 1 step, exactly as it will be confirmed:\n1. a\n"},
      {"a long goal is cut visibly", std::string(600, 'g'), R"(["a"])",
       "Goal (as the caller wrote it, not a step): \"" + std::string(500, 'g') + "\" [cut: 100 more bytes not shown]",
       "The plan, 1 step, exactly as it will be confirmed:\n1. a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plan = json::parse(c.plan);
    ASSERT_TRUE(plan);
    const PlanToApprove p{"task-1", "history-1", "laptop", c.goal, *plan};
    const std::string text = approvalMessage(p);
    EXPECT_TRUE(planShowable(p));
    const std::string goalLine = c.goalLine.empty() ? plain : c.goalLine;
    EXPECT_EQ(text, "Approve this plan before the computer acts?\n" + goalLine + "\nDevice: laptop\n\n" + c.steps +
                        "\nNothing runs on the computer until you approve; declining stops the task.");
  }
}

// A plan the message cannot show whole is never put to the person: it is
// declined with its own reason before anyone is asked.
TEST(McpApprovalAnswer, APlanTooDeepOrTooLongIsNotApprovable) {
  std::string deep = R"("bottom")";
  for (int i = 0; i < 12; ++i) deep = R"({"action":"a","inner":)" + deep + "}";
  const std::string longPlan = R"([{"action":")" + std::string(70 * 1024, 'a') + R"("}])";
  for (const std::string& text : {"[" + deep + "]", longPlan}) {
    auto plan = json::parse(text);
    ASSERT_TRUE(plan);
    const PlanToApprove p{"task-1", "history-1", "laptop", "goal", *plan};
    EXPECT_FALSE(planShowable(p));
    const PlanVerdict v = refuseUnshowable(p);
    EXPECT_EQ(v.kind, PlanVerdict::Kind::Decline);
    EXPECT_EQ(v.Reason, kPlanNotShowableText);
  }
  auto fine = json::parse(R"([{"action":"a","inner":{"action":"b"}}])");
  EXPECT_EQ(refuseUnshowable(PlanToApprove{"t", "h", "d", "g", *fine}).kind, PlanVerdict::Kind::Pending);
}

}  // namespace
}  // namespace halvo::mcp
