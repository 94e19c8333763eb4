// The field-table decoder: records from JSON text that arrives in chunks.
// Every document is fed whole, byte by byte, split in two at every point and
// at random points, and must give the same record or the same error.

#include "halvo/decode.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "chunkings.hpp"
#include "halvo/api_records.hpp"
#include "halvo/base/text.hpp"

namespace halvo {
namespace {

using decode::Field;
using decode::Slot;
using testing::chunkingsOf;

// ------------------------------------------------------------ a record of every slot kind

struct Inner {
  // The two fields let a test tell merging from replacing: after {"s":"x"} and then {"b":true}, a
  // merged record has both values and a replaced one has just the flag.
  std::string S;
  bool B = false;
};

struct Outer {
  std::string Link;
  bool Flag = false;
  Inner In;
  // Keeps a record that never came apart from one that came empty: describe prints "absent" for
  // the first and {"" false} for the second.
  std::optional<Inner> Opt;
  // A sorted map, so the description does not depend on the order of names in the document; "A"
  // comes before "a".
  std::map<std::string, Inner> Named;
  std::vector<Inner> List;
  json::Value Any;
};

// Handed to Slot::record as a template argument, so the table has to be a constant with static
// storage. Each entry pairs a key with a function that points the decoder at the member to fill.
constexpr Field<Inner> kInnerFields[] = {
    {"s", [](Inner& r) { return Slot::text(r.S); }},
    {"b", [](Inner& r) { return Slot::boolean(r.B); }},
};

// Map and list slots take a function that makes the slot of one element, where a record slot takes
// the field table itself. This function wraps the table for them.
Slot innerSlot(Inner& r) {
  return Slot::record<kInnerFields>(r);
}

// One entry for each kind of slot, so the cases below reach them through a single document.
constexpr Field<Outer> kOuterFields[] = {
    {"link", [](Outer& r) { return Slot::text(r.Link); }},
    {"flag", [](Outer& r) { return Slot::boolean(r.Flag); }},
    {"in", [](Outer& r) { return Slot::record<kInnerFields>(r.In); }},
    {"opt", [](Outer& r) { return Slot::optionalRecord<kInnerFields>(r.Opt); }},
    {"named", [](Outer& r) { return Slot::map<innerSlot>(r.Named); }},
    {"list", [](Outer& r) { return Slot::list<innerSlot>(r.List); }},
    {"any", [](Outer& r) { return Slot::value(r.Any); }},
};

// Supplies the wording of wrong-kind errors to decode::Document. Joining the three parts with bars
// keeps them separate in the expected text: a number at named.k.s gives "named.k.s|string|number".
Error kindText(std::string_view path, std::string_view want, std::string_view got) {
  return Error(std::string(path) + "|" + std::string(want) + "|" + std::string(got));
}

std::string describe(const Inner& r) {
  return "{" + quote(r.S) + (r.B ? " true" : " false") + "}";
}

std::string describe(const Outer& r) {
  std::string out = "link=" + quote(r.Link) + " flag=" + (r.Flag ? "true" : "false") + " in=" + describe(r.In) +
                    " opt=" + (r.Opt ? describe(*r.Opt) : "absent") + " named={";
  // Entries end with a comma, the last one included, so the expected texts contain endings such as
  // `{"2" false},}`.
  for (const auto& [name, inner] : r.Named) out += quote(name) + ":" + describe(inner) + ",";
  out += "} list=[";
  for (const Inner& inner : r.List) out += describe(inner) + ",";
  return out + "] any=" + json::toText(r.Any, json::Writer::Style::Compact);
}

// Feeds the chunks, checks that every write after the first error repeats
// it and that finish reports it, and describes the record or the error.
template <class Describe>
std::string feed(const std::vector<std::string_view>& chunks, auto& decoder, Describe finish) {
  // Holds the first error a write returned, and stays empty while the writes succeed.
  MaybeError first;
  for (std::string_view chunk : chunks) {
    // Feeding goes on after an error on purpose, to show that later chunks neither clear the error
    // nor change it.
    MaybeError err = decoder.write(chunk);
    if (first) {
      EXPECT_TRUE(err.has_value() && err->message() == first->message()) << "a write after an error read on";
    } else {
      // Reached just while no error has been kept, so an earlier error is not overwritten by a
      // later one.
      first = std::move(err);
    }
  }
  // Runs after the last chunk, since some errors can be known only then: a document cut short may
  // have had no failing write. Such an error comes back in the returned text and is checked by the
  // caller.
  std::string got = finish();
  if (first) {
    EXPECT_EQ(got, "error: " + first->message());
  }
  return got;
}

std::string decodeOuter(const std::vector<std::string_view>& chunks, decode::Nulls nulls) {
  Outer out;
  // The slot refers to out, so the record must be declared first and outlive the document. The
  // values are written into it while chunks arrive.
  decode::Document doc(Slot::record<kOuterFields>(out), {nulls, kindText});
  return feed(chunks, doc, [&]() -> std::string {
    // The record is described only when finish reports no error, so a partly filled record never
    // reaches a comparison.
    if (MaybeError err = doc.finish()) return "error: " + err->message();
    return describe(out);
  });
}

struct OuterCase {
  const char* name;
  std::string text;
  std::string keep;   // with nulls that keep
  // An empty text can stand for "same as keep" because a real expectation starts with "link=" or
  // "error: ".
  std::string empty;  // with nulls that empty; "" when the same as keep
};

// The description of a record no field was written to; a document that is just null must give it
// too.
const std::string kBlank = "link=\"\" flag=false in={\"\" false} opt=absent named={} list=[] any=null";

// With nulls that keep, a null leaves texts, flags and records as they were, but still clears a
// map, a list and a free-form value. A repeated "in" or "opt" merges into the record. A repeated
// "named" keeps its other entries and replaces "a" whole, so {"s":"1"} followed by {"b":true}
// gives {"" true}. A repeated "list" starts over. Error paths include a map's name but no list
// index: "named.k.s", yet "list.b".
const OuterCase kOuterCases[] = {
    {"NullAfterEachKind",
     R"({"link":"a","link":null,"flag":true,"flag":null,"in":{"s":"x","b":true},"in":null,"opt":{"s":"o"},)"
     R"("opt":null,"named":{"k":{"s":"1"}},"named":null,"list":[{"s":"l"}],"list":null,"any":[1],"any":null})",
     R"(link="a" flag=true in={"x" true} opt={"o" false} named={} list=[] any=null)", kBlank},
    {"RepeatedRecordsMergeAndNamesReplaceTheirEntry",
     R"({"in":{"s":"x"},"IN":{"b":true},"opt":{"s":"o"},"Opt":{"b":true},)"
     R"("named":{"a":{"s":"1"},"b":{"s":"2"}},"named":{"a":{"b":true},"A":null},"list":[{"s":"1"}],"list":[null,{}]})",
     R"(link="" flag=false in={"x" true} opt={"o" true} named={"A":{"" false},"a":{"" true},"b":{"2" false},})"
     R"( list=[{"" false},{"" false},] any=null)",
     ""},
    {"FreeFormValueKeepsItsNumbersAndRepairsItsText",
     "{\"any\":{\"n\":[1e-400,-0,1.5e300,123456789012345678901234567890],\"s\":\"\\ud800x\\ud83d\\ude00\","
     "\"k\xff\":\"a\xe2\x82\",\"o\":{\"t\":true,\"f\":false,\"z\":null}}}",
     "link=\"\" flag=false in={\"\" false} opt=absent named={} list=[] any="
     "{\"k\xef\xbf\xbd\":\"a\xef\xbf\xbd\xef\xbf\xbd\",\"n\":[0,-0,1.5e+300,1.2345678901234568e+29],"
     "\"o\":{\"f\":false,\"t\":true,\"z\":null},\"s\":\"\xef\xbf\xbdx\xf0\x9f\x98\x80\"}",
     ""},
    {"FreeFormScalars", R"({"any":"\u00e9","any":12.5,"any":true})",
     "link=\"\" flag=false in={\"\" false} opt=absent named={} list=[] any=true", ""},
    {"UnknownKeysAreSkippedWhateverTheyHold",
     "{\"x\":1e400,\"y\":{\"z\":[1e400,\"\xff\",{\"link\":5},[[[]]]],\"in\":[]},\"link\":\"kept\",\"w\":-1e99999}",
     "link=\"kept\" flag=false in={\"\" false} opt=absent named={} list=[] any=null", ""},
    {"KeysMatchInAnyCaseUnicodeIncluded",
     // U+212A KELVIN SIGN lower-cases to "k": a key longer than the field's.
     "{\"LIN\\u212A\":\"kelvin\",\"FLAG\":true,\"Named\":{\"Mixed Case\":{\"S\":\"v\"}}}",
     "link=\"kelvin\" flag=true in={\"\" false} opt=absent named={\"Mixed Case\":{\"v\" false},} list=[] any=null", ""},
    {"LongUnknownKeys",
     "{\"" + std::string(300, 'k') + "\":{\"link\":1},\"" + std::string(13, 'l') + "\":1e400,\"link\":\"x\"}",
     "link=\"x\" flag=false in={\"\" false} opt=absent named={} list=[] any=null", ""},
    {"DocumentNull", " null ", kBlank, ""},
    {"WrongKindsNameTheirPath", R"({"named":{"k":{"s":5}}})", "error: named.k.s|string|number", ""},
    {"WrongKindInAListElement", R"({"list":[{"s":"a"},{"b":"x"}]})", "error: list.b|boolean|string", ""},
    {"WrongKindForAnOptionalRecord", R"({"opt":[]})", "error: opt|object|array", ""},
    {"WrongKindForTheDocument", R"([{"link":"x"}])", "error: |object|array", ""},
    {"WrongKindForAMap", R"({"named":"x"})", "error: named|object|string", ""},
    {"WrongKindForAList", R"({"list":{}})", "error: list|array|object", ""},
    {"WrongKindForAText", R"({"link":{"deep":[1]}})", "error: link|string|object", ""},
    {"WrongKindForABoolean", R"({"flag":1})", "error: flag|boolean|number", ""},
    {"AnEmptyNameKeepsItsPlaceInThePath", R"({"named":{"":{"s":true}}})", "error: named..s|string|boolean", ""},
    {"ANumberTooLargeWhereAFieldReadsIt", R"({"link":1e400})", "error: number 1e400 does not fit a double", ""},
    {"ANumberTooLargeInAFreeFormValue", R"({"any":{"a":[1,-2e308]}})", "error: number -2e308 does not fit a double",
     ""},
};

void PrintTo(const OuterCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeOuter : public ::testing::TestWithParam<OuterCase> {};

TEST_P(DecodeOuter, SameRecordForEveryChunking) {
  // An out-of-range number is an error just where it is read: 1e400 under an unknown key is
  // skipped, while under "link" it is reported as too large, ahead of the wrong kind. A number
  // that is too small, such as 1e-400, becomes 0.
  const OuterCase& c = GetParam();
  for (auto nulls : {decode::Nulls::Keep, decode::Nulls::Empty}) {
    // Falls back to the keep text when the case gives no separate one for nulls that empty.
    const std::string& want = nulls == decode::Nulls::Empty && !c.empty.empty() ? c.empty : c.keep;
    // The expected text is the same for each split, so a cut inside an escape, a number or a
    // multi-byte character must not change the record or the error.
    for (const auto& chunking : chunkingsOf(c.text)) {
      EXPECT_EQ(decodeOuter(chunking.chunks, nulls), want)
          << chunking.name << (nulls == decode::Nulls::Empty ? ", nulls empty" : ", nulls keep");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Decode, DecodeOuter, ::testing::ValuesIn(kOuterCases),
                         [](const ::testing::TestParamInfo<OuterCase>& info) { return info.param.name; });

TEST(DecodeLimits, DepthIsLimitedInsideSkippedValues) {
  // The outer object takes one level itself, so kMaxDepth arrays inside it go one level too deep.
  // They stand under an unknown key, which shows that skipped values are counted as well.
  std::string deep = R"({"skip":)" + std::string(json::kMaxDepth, '[') + std::string(json::kMaxDepth, ']') + "}";
  for (const auto& chunks : {std::vector<std::string_view>{deep}, testing::chunkingsOf(deep, 0)[1].chunks}) {
    // Looks for the error prefix alone, leaving the wording of the depth error open.
    EXPECT_NE(decodeOuter(chunks, decode::Nulls::Keep).find("error: "), std::string::npos);
  }
  // One array fewer reaches the limit exactly and must pass. The "link" after it shows that the
  // decoder is back at the right level once the skipped value closes.
  std::string fits =
      R"({"skip":)" + std::string(json::kMaxDepth - 1, '[') + std::string(json::kMaxDepth - 1, ']') + R"(,"link":"x"})";
  EXPECT_EQ(decodeOuter({fits}, decode::Nulls::Keep),
            "link=\"x\" flag=false in={\"\" false} opt=absent named={} list=[] any=null");
}

// ------------------------------------------------------------ the service's answers

std::string describe(const Device& d) {
  // Texts are quoted so that spaces kept from the input stay visible, as in the code " d1 ".
  return "{code=" + quote(d.Code) + " name=" + quote(d.Name) + " device_name=" + quote(d.DeviceName) +
         " online=" + (d.IsOnline ? "true" : "false") + " status=" + quote(d.Status) +
         " execution=" + quote(d.ExecutionStatus) + " settings=" + quote(d.Settings.PlanConfirmation) + "/" +
         quote(d.Settings.UsePlan) + "}";
}

std::string describe(const Response<User>& r) {
  return "message=" + quote(r.Message) + " id=" + quote(r.Data.ID);
}

std::string describe(const Response<std::vector<Device>>& r) {
  std::string out = "message=" + quote(r.Message) + " devices=[";
  for (const Device& d : r.Data) out += describe(d);
  return out + "]";
}

std::string describe(const Response<CreateTaskData>& r) {
  return "message=" + quote(r.Message) + " id=" + quote(r.Data.ID) + " history=" + quote(r.Data.ChatHistoryID);
}

std::string describe(const Response<History>& r) {
  std::string out = "message=" + quote(r.Message) + " id=" + quote(r.Data.ID) + " content=[";
  // Content entries are free-form values, so they are compared as compact JSON, each closed by a
  // semicolon.
  for (const json::Value& v : r.Data.Content) out += json::toText(v, json::Writer::Style::Compact) + ";";
  return out + "]";
}

template <class T>
std::string decodeAnswer(const std::vector<std::string_view>& chunks) {
  // Unlike decode::Document, which fills a record owned by the caller, this decoder hands its
  // record over from finish, as a result that holds either the answer or the error.
  ResponseDecoder<T> decoder;
  return feed(chunks, decoder, [&]() -> std::string {
    Result<Response<T>> r = decoder.finish();
    return r ? describe(*r) : "error: " + r.error().message();
  });
}

struct AnswerCase {
  const char* name;
  // A pointer to one instantiation of decodeAnswer, which lets answers of different types share
  // one table.
  std::string (*decode)(const std::vector<std::string_view>&);
  std::string body;
  std::string want;
};

// Offsets count bytes from zero over the whole body, not within a chunk: in "{}{}" the second
// brace pair begins at 2, and a body cut after 20 bytes reports 20. A string of the wrong kind is
// read to its end before its kind is reported, so the bad escape at offset 37 wins over the wrong
// kind in WrongKindStringMalformedFurtherOn. Nulls keep earlier values here: "u-1", "u-2", null
// leaves "u-2".
const AnswerCase kAnswerCases[] = {
    {"Devices", decodeAnswer<std::vector<Device>>,
     "{\"message\":\"ok \\u00e9\",\"data\":[\n"
     " {\"code\":\" d1 \",\"Name\":\"n\\u00e9\\ud83d\\ude00\",\"DEVICE_NAME\":\"caf\xc3\xa9 \xf0\x9f\x98\x80\","
     "\"is_online\":true,\"status\":null,\"extra\":{\"x\":[1e400,-1e999,{\"deep\":[\"\\ud800\"]}],\"s\":\"\xff\"},"
     "\"big\":123456789012345678901234567890e400,"
     "\"settings\":{\"plan_confirmation\":\"auto\",\"Use_Plan\":\"y\\\"e\\\\s\\/"
     "\"},\"settings\":{\"use_plan\":\"2\"}},\n"
     " null,\n"
     " {\"code\":\"a\",\"CODE\":\"lone \\udc00 \\ud83d end\",\"name\":\"a\xff"
     "b\xe2\x82"
     "c\",\"is_online\":false,\"execution_status\":\"idle\"}\n"
     "]}\n",
     "message=\"ok \u00e9\" devices=["
     "{code=\" d1 \" name=\"n\u00e9\U0001F600\" device_name=\"caf\u00e9 \U0001F600\" online=true status=\"\""
     " execution=\"\" settings=\"auto\"/\"2\"}"
     "{code=\"\" name=\"\" device_name=\"\" online=false status=\"\" execution=\"\" settings=\"\"/\"\"}"
     "{code=\"lone \uFFFD \uFFFD end\" name=\"a\uFFFDb\uFFFD\uFFFDc\" device_name=\"\" online=false status=\"\""
     " execution=\"idle\" settings=\"\"/\"\"}]"},
    {"AnUnknownKeyWithATooLargeNumber", decodeAnswer<std::vector<Device>>, R"({"data":[{"code":"a","extra":1e400}]})",
     "message=\"\" devices=[{code=\"a\" name=\"\" device_name=\"\" online=false status=\"\" execution=\"\""
     " settings=\"\"/\"\"}]"},
    {"History", decodeAnswer<History>,
     // Only the last entry is kept; the ones before it are read and dropped.
     "{\"data\":{\"id\":\"h\\u0031\",\"content\":[{\"user_plan\":[{\"step\":1}]},null,{\"status\":\"running\","
     "\"n\":3,\"tiny\":1e-400,\"big\":1.5e300,"
     "\"long\":123456789012345678901234567890,\"k\xff\\ud800\":\"v\xed\xa0\x80\",\"nested\":{\"a\":[true,false,null,"
     "\"x\\ud83d\\ude00\"]}}],\"extra\":[1e400]}}",
     "message=\"\" id=\"h1\" content=["
     "{\"big\":1.5e+300,\"k\uFFFD\uFFFD\":\"v\uFFFD\uFFFD\uFFFD\",\"long\":1.2345678901234568e+29,\"n\":3,"
     "\"nested\":{\"a\":[true,false,null,\"x\U0001F600\"]},\"status\":\"running\",\"tiny\":0};]"},
    {"User", decodeAnswer<User>, R"({"MESSAGE":"hi","data":{"ID":"u-1","Id":"u-2","id":null}})",
     "message=\"hi\" id=\"u-2\""},
    {"CreateTask", decodeAnswer<CreateTaskData>,
     " \r\n\t{\"data\":{\"id\":\"t1\",\"chat_history_id\":\"c1\",\"Chat_History_ID\":null}} \n",
     "message=\"\" id=\"t1\" history=\"c1\""},
    {"NullBody", decodeAnswer<std::vector<Device>>, "null", "message=\"\" devices=[]"},
    {"WrongKindInADevice", decodeAnswer<std::vector<Device>>,
     R"({"data":[{"code":"a","extra":1e400},{"is_online":"yes"}]})",
     "error: cannot decode string into \"data.is_online\" of type boolean"},
    {"HistoryEntryWithATooLargeNumber", decodeAnswer<History>, R"({"data":{"id":"h","content":[{"n":1e400}]}})",
     "error: number 1e400 does not fit a double"},
    {"HistoryEntryThatIsNoObject", decodeAnswer<History>, R"({"data":{"content":[{},"x"]}})",
     "error: cannot decode string into \"data.content\" of type object"},
    {"WrongKindStringMalformedFurtherOn", decodeAnswer<History>, R"({"data":{"content":["a string, then \x"]}})",
     "error: syntax error at offset 37"},
    {"TextAfterTheValue", decodeAnswer<std::vector<Device>>, "{\"data\":[]} \n x",
     "error: invalid character after top-level value at offset 14"},
    {"SecondValue", decodeAnswer<User>, "{}{}", "error: invalid character after top-level value at offset 2"},
    {"CutShort", decodeAnswer<std::vector<Device>>, R"({"data":[{"code":"a")", "error: incomplete JSON at offset 20"},
    {"Malformed", decodeAnswer<std::vector<Device>>, R"({"data":[{"code":"a",}]})", "error: syntax error at offset 21"},
    {"BlankBody", decodeAnswer<User>, " \n\t ", "error: unexpected end of JSON input"},
    {"NumberBody", decodeAnswer<User>, "42", "error: cannot decode number into \"\" of type object"},
};

void PrintTo(const AnswerCase& c, std::ostream* os) {
  *os << c.name;
}

class DecodeAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(DecodeAnswers, SameRecordForEveryChunking) {
  const AnswerCase& c = GetParam();
  // The chunking's name goes into the failure message, since the case name alone would not tell
  // which split failed.
  for (const auto& chunking : chunkingsOf(c.body)) EXPECT_EQ(c.decode(chunking.chunks), c.want) << chunking.name;
}

INSTANTIATE_TEST_SUITE_P(Decode, DecodeAnswers, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& info) { return info.param.name; });

TEST(DecodeAnswersWhole, EmptyBodyAndTheWrappersAgreeWithTheDecoder) {
  // One empty chunk must give the same message as a body of blanks.
  EXPECT_EQ(decodeAnswer<User>({""}), "error: unexpected end of JSON input");
  ResponseDecoder<History> decoder;
  // No write has happened at all, and finish must still fail rather than return an empty answer.
  EXPECT_FALSE(decoder.finish().has_value());

  // The out-of-range number sits under an unknown key, so the whole-body function has to skip it
  // just as the chunked decoder does.
  const std::string body = R"({"data":[{"code":"a","extra":1e400}]})";
  Result<Response<std::vector<Device>>> whole = decodeDevicesResponse(body);
  // This check and the size check below are ASSERTs because the lines after them read the result
  // and its first device.
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  ASSERT_EQ(whole->Data.size(), 1u);
  EXPECT_EQ(whole->Data[0].Code, "a");
}

}  // namespace
}  // namespace halvo
