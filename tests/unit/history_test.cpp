// The status vocabulary, the history readers and the default text rendering
// of JSON values.

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <ostream>
#include <string>

#include "halvo/history.hpp"

namespace halvo {
namespace {

// Reads JSON that a test takes to be valid. A parse failure marks the running test as failed and
// yields a null value, so the caller can go on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  // EXPECT is used because the fatal ASSERT form can only stand in a function that returns void.
  EXPECT_TRUE(v) << text << ": " << v.error().message();
  return v ? *v : json::Value{};
}

// ------------------------------------------------------------ statuses

struct StatusCase {
  // The name also becomes part of the test's name, so it must be unique within the table and made
  // of letters, digits or underscores.
  std::string name;
  std::string status;
  // In this table every success is terminal too, but not the reverse: "stopped" and "failed" end a
  // run without success.
  bool terminal;
  bool success;
};

// Failure messages name the case rather than dumping its bytes.
void PrintTo(const StatusCase& c, std::ostream* os) {
  *os << c.name;
}

class HistoryStatusWordTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(HistoryStatusWordTest, TerminalAndSuccess) {
  const StatusCase& c = GetParam();
  EXPECT_EQ(isTerminalStatus(c.status), c.terminal) << '"' << c.status << '"';
  EXPECT_EQ(isSuccessStatus(c.status), c.success) << '"' << c.status << '"';
}

INSTANTIATE_TEST_SUITE_P(
    Words, HistoryStatusWordTest,
    ::testing::Values(
        StatusCase{"Empty", "", false, false}, StatusCase{"OnlyWhiteSpace", " \t\u00a0\u3000 ", false, false},
        StatusCase{"Queued", "queued", false, false}, StatusCase{"Pending", "pending", false, false},
        StatusCase{"Planning", "planning", false, false}, StatusCase{"Confirming", "confirming", false, false},
        StatusCase{"Planned", "planned", false, false}, StatusCase{"Prepared", "prepared", false, false},
        StatusCase{"RunningPadded", " running ", false, false}, StatusCase{"RunningCapitals", "RUNNING", false, false},
        StatusCase{"RunningUnicodeSpace", "\u2003running\u00a0", false, false},
        StatusCase{"Success", "success", true, true}, StatusCase{"CompletedCapitalised", "Completed", true, true},
        StatusCase{"Stopped", "stopped", true, false}, StatusCase{"Failed", "failed", true, false},
        StatusCase{"NumberAsText", "3", true, false},
        // A word near a member is not a member.
        StatusCase{"RunningWithInnerSpace", "run ning", true, false},
        StatusCase{"SuccessWithZeroWidthSpace", "success\u200b", true, false}),
    [](const auto& info) { return info.param.name; });

// ------------------------------------------------------------ readers

struct ReaderCase {
  std::string name;
  std::string content;  // the history's "content" list as JSON
  std::string status;
  // The expected ID comes from the last entry's "id" member, not from the history's own ID.
  std::string taskID;
  std::string plan;  // the expected user plan as JSON
};

void PrintTo(const ReaderCase& c, std::ostream* os) {
  *os << c.name;
}

class HistoryReaderTest : public ::testing::TestWithParam<ReaderCase> {};

// The status is trimmed and lower-cased, while the ID is only trimmed: " RUNNING " gives "running"
// and "  ABC\t" gives "ABC". A null, a missing member and the literal text "<nil>" all come out as
// empty.
TEST_P(HistoryReaderTest, ReadsTheLastEntry) {
  const ReaderCase& c = GetParam();
  json::Value content = parsed(c.content);
  // This must stop the test, because the next line dereferences asArray(), which gives an array
  // only if the value is one.
  ASSERT_TRUE(content.isArray()) << c.content;
  // The ID "h-1" appears in none of the expected results, so a reader that fell back to it would
  // be caught.
  History h{"h-1", *content.asArray()};
  EXPECT_EQ(extractHistoryStatus(&h), c.status);
  EXPECT_EQ(extractHistoryTaskID(&h), c.taskID);
  // The plan is compared as a value, so the spacing of the expected JSON plays no part.
  json::Value plan = extractHistoryUserPlan(&h);
  EXPECT_EQ(plan, parsed(c.plan)) << "got " << json::toText(plan, json::Writer::Style::Compact);
}

// The plan is chosen in steps: a "user_plan" that is not null, then "plan" inside an
// "agent_context" object, then an empty list. Only null falls through. In UserPlanFalseKept the
// value false wins over the plan [1] behind it, whereas NullUserPlanFallsBackToAgentContext yields
// that [1]. An agent context that is text, a list or null is passed over.
INSTANTIATE_TEST_SUITE_P(
    Histories, HistoryReaderTest,
    ::testing::Values(
        ReaderCase{"EmptyContent", R"([])", "", "", "[]"},
        ReaderCase{"NullLastEntry", R"([{"status":"running","id":"t1","user_plan":[1]},null])", "", "", "[]"},
        ReaderCase{"EmptyLastEntry", R"([{}])", "", "", "[]"},
        ReaderCase{"PlainEntry", R"([{"status":"running","id":"t1","user_plan":{"steps":["a"]}}])", "running", "t1",
                   R"({"steps":["a"]})"},
        ReaderCase{"EarlierEntriesNeverRead", R"([{"status":"running","id":"t0","user_plan":[1]},{"x":1}])", "", "",
                   "[]"},
        ReaderCase{"StatusLowerCasedIdCaseKept", R"([{"status":" RUNNING ","id":"  ABC\t"}])", "running", "ABC", "[]"},
        ReaderCase{"NullStatusAndId", R"([{"status":null,"id":null}])", "", "", "[]"},
        ReaderCase{"NilTextStatusAndId", R"([{"status":" <nil> ","id":"<nil>"}])", "", "", "[]"},
        ReaderCase{"BlankStatusAndId", R"([{"status":" ","id":"\u00a0"}])", "", "", "[]"},
        ReaderCase{"NumericStatus", R"([{"status":3}])", "3", "", "[]"},
        ReaderCase{"NumericIdInExponentForm", R"([{"id":1234567}])", "", "1.234567e+06", "[]"},
        ReaderCase{"SmallNumericId", R"([{"id":42}])", "", "42", "[]"},
        ReaderCase{"BooleanStatus", R"([{"status":true}])", "true", "", "[]"},
        ReaderCase{"ListStatusRendered", R"([{"status":["A",null]}])", "[a <nil>]", "", "[]"},
        ReaderCase{"LastOfDuplicateKeysCounts", R"([{"status":"running","id":"a","status":"Success","id":"b"}])",
                   "success", "b", "[]"},
        ReaderCase{"UserPlanFalseKept", R"([{"user_plan":false,"agent_context":{"plan":[1]}}])", "", "", "false"},
        ReaderCase{"UserPlanZeroKept", R"([{"user_plan":0}])", "", "", "0"},
        ReaderCase{"UserPlanEmptyTextKept", R"([{"user_plan":""}])", "", "", R"("")"},
        ReaderCase{"NullUserPlanFallsBackToAgentContext", R"([{"user_plan":null,"agent_context":{"plan":[1]}}])", "",
                   "", "[1]"},
        ReaderCase{"AgentContextPlanWithoutUserPlan", R"([{"agent_context":{"plan":{"a":[true]},"x":1}}])", "", "",
                   R"({"a":[true]})"},
        ReaderCase{"AgentContextNullPlan", R"([{"agent_context":{"plan":null}}])", "", "", "[]"},
        ReaderCase{"AgentContextText", R"([{"agent_context":"plan"}])", "", "", "[]"},
        ReaderCase{"AgentContextList", R"([{"agent_context":[{"plan":[1]}]}])", "", "", "[]"},
        ReaderCase{"AgentContextNull", R"([{"agent_context":null}])", "", "", "[]"},
        ReaderCase{"LastUserPlanNullOverridesEarlier", R"([{"user_plan":[1],"user_plan":null}])", "", "", "[]"}),
    [](const auto& info) { return info.param.name; });

TEST(HistoryReaderAbsentTest, AbsentHistoryGivesEmptyResults) {
  EXPECT_EQ(extractHistoryStatus(nullptr), "");
  EXPECT_EQ(extractHistoryTaskID(nullptr), "");
  // The absent plan is an empty list and not null, so it is written as [] and callers need no
  // special case for it.
  EXPECT_EQ(extractHistoryUserPlan(nullptr), json::Value(json::Array{}));
}

TEST(HistoryFieldTextTest, RendersAndTrims) {
  json::Value obj = parsed(R"({"s":"  a b \n","n":1234567,"z":null,"o":{"k":" v "},"sp":"\u00a0"})");
  // The pointer leads into obj, which has to outlive every use of it below.
  const json::Object* o = obj.asObject();
  EXPECT_EQ(fieldText(o, "s"), "a b");
  EXPECT_EQ(fieldText(o, "n"), "1.234567e+06");
  // A null member and a missing one give the same text, so the result cannot tell them apart.
  EXPECT_EQ(fieldText(o, "z"), "<nil>");
  EXPECT_EQ(fieldText(o, "missing"), "<nil>");
  EXPECT_EQ(fieldText(o, "o"), "map[k: v ]");  // only the outer ends are trimmed
  // A lone no-break space is trimmed to an empty text, which differs from the "<nil>" of an absent
  // value.
  EXPECT_EQ(fieldText(o, "sp"), "");
  // A null object pointer acts like an object without the member, so callers can pass on
  // asObject() of a value that is not an object.
  EXPECT_EQ(fieldText(nullptr, "s"), "<nil>");
}

// ------------------------------------------------------------ rendering

struct RenderCase {
  std::string name;
  std::optional<std::string> json;  // nullopt: the key is absent
  std::string text;
};

void PrintTo(const RenderCase& c, std::ostream* os) {
  *os << c.name;
}

class HistoryRenderTest : public ::testing::TestWithParam<RenderCase> {};

// Strings come out raw, without quotes or escapes. Lists put one space between elements, so ["a
// b", " c"] becomes [a b  c] with two spaces in the middle.
TEST_P(HistoryRenderTest, Renders) {
  const RenderCase& c = GetParam();
  // An absent key is passed as a null pointer, whereas a JSON null is passed as a pointer to a
  // null value. Both render as <nil>.
  if (!c.json) {
    EXPECT_EQ(renderValue(nullptr), c.text);
    return;
  }
  json::Value v = parsed(*c.json);
  EXPECT_EQ(renderValue(&v), c.text) << *c.json;
}

INSTANTIATE_TEST_SUITE_P(
    Values, HistoryRenderTest,
    ::testing::Values(
        RenderCase{"Absent", std::nullopt, "<nil>"}, RenderCase{"Null", "null", "<nil>"},
        RenderCase{"String", R"("a b")", "a b"}, RenderCase{"StringKeepsItsSpaces", R"(" x ")", " x "},
        RenderCase{"EmptyString", R"("")", ""}, RenderCase{"StringLooksLikeJson", R"("{\"a\":1}")", R"({"a":1})"},
        RenderCase{"True", "true", "true"}, RenderCase{"False", "false", "false"}, RenderCase{"Zero", "0", "0"},
        RenderCase{"NegativeZero", "-0", "-0"}, RenderCase{"Integer", "42", "42"}, RenderCase{"Negative", "-42", "-42"},
        RenderCase{"HundredThousand", "100000", "100000"}, RenderCase{"SixDigits", "123456", "123456"},
        RenderCase{"LargestPlain", "999999", "999999"}, RenderCase{"Million", "1000000", "1e+06"},
        RenderCase{"SevenDigits", "1234567", "1.234567e+06"},
        RenderCase{"NegativeSevenDigits", "-1234567", "-1.234567e+06"},
        RenderCase{"PlainFraction", "123456.789", "123456.789"},
        RenderCase{"FractionJustBelowMillion", "999999.9999999999", "999999.9999999999"},
        RenderCase{"TenThousandth", "0.0001", "0.0001"}, RenderCase{"HundredThousandth", "0.00001", "1e-05"},
        RenderCase{"NegativeSmall", "-0.000012", "-1.2e-05"}, RenderCase{"SmallPlain", "0.000123", "0.000123"},
        RenderCase{"ShortestDigits", "0.1", "0.1"},
        RenderCase{"ShortestSum", "0.30000000000000004", "0.30000000000000004"}, RenderCase{"Fraction", "-1.5", "-1.5"},
        RenderCase{"ExponentInput", "1.5E3", "1500"},
        RenderCase{"LargeInteger", "12345678901234567890", "1.2345678901234567e+19"},
        RenderCase{"BeyondExactIntegers", "9007199254740993", "9.007199254740992e+15"},
        RenderCase{"JsonWriterThresholdDoesNotApply", "1e21", "1e+21"},
        RenderCase{"ThreeDigitExponent", "1e100", "1e+100"},
        RenderCase{"LargestDouble", "1.7976931348623157e308", "1.7976931348623157e+308"},
        RenderCase{"SmallestSubnormal", "5e-324", "5e-324"}, RenderCase{"EmptyList", "[]", "[]"},
        RenderCase{"List", R"([1, "x", null])", "[1 x <nil>]"},
        RenderCase{"ListOfTextsWithSpaces", R"(["a b", " c"])", "[a b  c]"},
        RenderCase{"NestedLists", R"([[1, [2, 1e6]], [], {}])", "[[1 [2 1e+06]] [] map[]]"},
        RenderCase{"EmptyObject", "{}", "map[]"}, RenderCase{"Object", R"({"b": "x", "a": 1})", "map[a:1 b:x]"},
        RenderCase{"ObjectKeysInByteOrder", R"({"b":1,"B":2,"\u00e9":3,"a":4,"":5})", "map[:5 B:2 a:4 b:1 \u00e9:3]"},
        RenderCase{"ObjectDuplicateKeysLastCounts", R"({"a":1,"b":2,"a":3,"c":null,"c":[true]})",
                   "map[a:3 b:2 c:[true]]"},
        RenderCase{"NestedObjects", R"({"a":{"c":[1,{"e":false,"d":0.5}],"b":null},"z":[]})",
                   "map[a:map[b:<nil> c:[1 map[d:0.5 e:false]]] z:[]]"}),
    [](const auto& info) { return info.param.name; });

// The parser never yields them, but a value built in code can hold them.
TEST(HistoryRenderNonFiniteTest, InfinitiesAndNaN) {
  // The values need names because renderValue takes a pointer.
  json::Value inf(std::numeric_limits<double>::infinity());
  json::Value negInf(-std::numeric_limits<double>::infinity());
  json::Value nan(std::numeric_limits<double>::quiet_NaN());
  // Infinity carries its sign even when positive, unlike finite numbers; NaN has none.
  EXPECT_EQ(renderValue(&inf), "+Inf");
  EXPECT_EQ(renderValue(&negInf), "-Inf");
  EXPECT_EQ(renderValue(&nan), "NaN");
}

}  // namespace
}  // namespace halvo
