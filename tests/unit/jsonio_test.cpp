// The JSON reader (free-form values, numbers as finite doubles) and the exact
// writers behind every byte of standard output and of the wire.

#include "halvo/jsonio.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <string>

#include "chunkings.hpp"
#include "halvo/base/text.hpp"

namespace halvo::json {
namespace {

// Unwraps a parse result that should be a number. On failure it returns NaN, which equals nothing,
// so the caller's comparison fails as well and no missing value is read.
double numberOf(const Result<Value>& r) {
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  if (!r || !r->isNumber()) return std::nan("");
  // Numbers are held as double whatever their spelling, so this is the one alternative to ask for
  // once isNumber() holds.
  return std::get<double>(r->v);
}

TEST(JsonParse, ReadsFreeFormValues) {
  auto r =
      parse(R"( {"z": 1, "a": [true, false, null, "x"], "o": {"d": -2.5, "e": {}}, "s": "\u00e9\ud83d\ude00\n"} )");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const Object* o = r->asObject();
  // The later lines follow this pointer, so a value that is not an object has to end the test
  // here.
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(o->size(), 4u);
  EXPECT_EQ(o->members()[0].first, "z");  // document order is kept
  // A value built from the integer 1 equals the parsed 1, because both are held as doubles.
  EXPECT_EQ(*o->find("z"), Value(1));
  EXPECT_EQ(*o->find("a"), Value(Array{true, false, nullptr, "x"}));
  EXPECT_EQ(*o->find("o"), Value(Object{{"d", -2.5}, {"e", Object{}}}));
  EXPECT_EQ(*o->find("s")->asString(), "\u00E9\U0001F600\n");
  EXPECT_EQ(o->find("missing"), nullptr);
}

TEST(JsonParse, KeepsDuplicateKeysInOrderAndFindsTheLast) {
  auto r = parse(R"({"k": 1, "other": 2, "k": 3})");
  ASSERT_TRUE(r.has_value());
  const Object* o = r->asObject();
  // Both members named "k" are kept and counted. Only find prefers the later one, so code that
  // walks members() meets the old value first.
  ASSERT_EQ(o->size(), 3u);
  EXPECT_EQ(o->members()[0].second, Value(1));
  EXPECT_EQ(*o->find("k"), Value(3));
}

TEST(JsonParse, NumbersAreTheNearestFiniteDouble) {
  EXPECT_EQ(numberOf(parse("42")), 42.0);
  EXPECT_EQ(numberOf(parse("0.1")), 0.1);
  EXPECT_EQ(numberOf(parse("-2.5E+3")), -2500.0);
  // 9007199254740993 is 2^53 + 1 and lies exactly between two doubles. The tie goes to the one
  // with the even mantissa, 9007199254740992.
  EXPECT_EQ(numberOf(parse("9007199254740993")), 9007199254740992.0);
  EXPECT_EQ(numberOf(parse("18446744073709551616")), 18446744073709551616.0);
  // One below -2^63 would not fit a 64-bit integer, but as a double it simply rounds to -2^63.
  EXPECT_EQ(numberOf(parse("-9223372036854775809")), -9223372036854775808.0);
  EXPECT_EQ(numberOf(parse("123456789012345678901234567890")), 1.2345678901234568e29);
  EXPECT_EQ(numberOf(parse("1.7976931348623157e308")), std::numeric_limits<double>::max());
  EXPECT_EQ(numberOf(parse("5e-324")), std::numeric_limits<double>::denorm_min());
  double negZero = numberOf(parse("-0"));
  EXPECT_EQ(negZero, 0.0);
  // Negative zero compares equal to zero, so the sign needs its own check.
  EXPECT_TRUE(std::signbit(negZero));
}

// The smallest positive double is about 4.94e-324, and what lies below half of it rounds to zero.
// 2e-324 is under that half, whereas 5e-324 in the test above still gives the smallest double.
TEST(JsonParse, TinyNumbersUnderflowToZeroInsteadOfFailing) {
  // The nearest double of these is zero: a finite value, so the document is fine.
  for (const char* text : {"1e-400", "2e-324", "0.1e-330", "-1e-999999"}) {
    auto r = parse(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
    EXPECT_EQ(numberOf(r), 0.0) << text;
  }
  // The sign outlives the underflow, so the result is -0 and not plain 0.
  EXPECT_TRUE(std::signbit(numberOf(parse("-1e-400"))));
  auto inObject = parse(R"({"tiny": 1e-400, "next": 1})");
  ASSERT_TRUE(inObject.has_value());
  // The reader must carry on after a number that underflowed, so the member behind it is checked
  // too.
  EXPECT_EQ(*inObject->asObject()->find("next"), Value(1));
}

TEST(JsonParse, NumbersBeyondADoubleFail) {
  // The largest double is about 1.798e308, so 2e308 and 1e309 are already too big. One such number
  // fails the whole document, however deep it is nested.
  for (const char* text : {"1e400", "-1e400", "[1, 1e309]", R"({"a": {"b": 2e308}})", "1e99999999999999999999"}) {
    auto r = parse(text);
    EXPECT_FALSE(r.has_value()) << text;
  }
}

TEST(JsonParse, InvalidUTF8BecomesReplacementCharacters) {
  // The literal is cut after \xFF and \x82 because a hex escape takes in all hex digits that
  // follow, and "b" and "c" are hex digits.
  auto r = parse(
      "{\"k\xFF\": \"a\xFF"
      "b\xE2\x82"
      "c\xED\xA0\x80\"}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Keys are repaired like strings. In the value, E2 82 is a three-byte character cut short and
  // gives two replacements, while ED A0 80 encodes a surrogate, which UTF-8 forbids, and gives
  // three.
  const auto& m = r->asObject()->members()[0];
  EXPECT_EQ(m.first, "k\uFFFD");
  // One replacement for each byte that does not start a valid sequence.
  EXPECT_EQ(*m.second.asString(),
            "a\uFFFD"
            "b\uFFFD\uFFFD"
            "c\uFFFD\uFFFD\uFFFD");
}

TEST(JsonParse, LoneSurrogateEscapesBecomeReplacementCharacters) {
  struct Case {
    const char* text;
    std::string want;
  };
  const Case cases[] = {
      {R"("\ud800")", "\uFFFD"},
      {R"("a\udc00b")", "a\uFFFDb"},
      {R"("\uD83D\uDE00\ud83d")", "\U0001F600\uFFFD"},  // a pair, then half of one
      {R"("\ud800\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ude00\ud83d")", "\uFFFD\uFFFD"},  // halves in the wrong order
      {R"("\\ud800")", "\\ud800"},            // an escaped backslash, not an escape
      {R"("\"\ud800")", "\"\uFFFD"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r.has_value()) << c.text << ": " << r.error().message();
    ASSERT_TRUE(r->isString()) << c.text;
    EXPECT_EQ(*r->asString(), c.want) << c.text;
  }
  auto key = parse(R"({"k\udfff": ["\udbff"]})");
  ASSERT_TRUE(key.has_value());
  // Writing the value out shows that the repair reached both the key and the string inside the
  // array.
  EXPECT_EQ(toText(*key, Writer::Style::Compact), "{\"k\uFFFD\":[\"\uFFFD\"]}");
  EXPECT_FALSE(parse(R"("\ud800)").has_value());  // still unterminated
}

TEST(JsonParse, RejectsMalformedText) {
  const char* cases[] = {
      "",         "   ",     "{",        "[1,]",     R"({"a":1,})", "01",     "1 2", R"({"a":1}x)",
      "nul",      "'a'",     "NaN",      "Infinity", "-",           "1.",     ".5",  "/* c */ 1",
      "[1] // c", R"("\x")", "\"a\nb\"", "{a:1}",    R"({"a" 1})",  "\"open", "[}",  "+1",
  };
  for (const char* text : cases) {
    auto r = parse(text);
    EXPECT_FALSE(r.has_value()) << quote(text);
    if (!r) {
      // A failure must say something, since the message is passed on to callers.
      EXPECT_FALSE(r.error().message().empty());
    }
  }
}

// parseFirst stops at the end of the first value and does not judge what comes after it. parse
// accepts only white space there.
TEST(JsonParse, ParseFirstIgnoresWhatFollows) {
  auto r = parseFirst(R"({"a":1} trailing {garbage)");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, Value(Object{{"a", 1}}));
  EXPECT_FALSE(parse(R"({"a":1} trailing)").has_value());
  EXPECT_TRUE(parse(" \n\t{\"a\":1}\r\n ").has_value());
}

TEST(JsonParse, DeepNestingFailsWithoutExhaustingTheStack) {
  std::string ok(kMaxDepth, '[');
  ok.append(kMaxDepth, ']');
  // kMaxDepth itself is still allowed, and the limit falls between this text and the next, which
  // has one more level.
  EXPECT_TRUE(parse(ok).has_value());
  std::string deep(kMaxDepth + 1, '[');
  deep.append(kMaxDepth + 1, ']');
  EXPECT_FALSE(parse(deep).has_value());
  // This text is never closed, so an error is certain. What counts is that the million brackets
  // return one instead of overflowing the call stack.
  std::string huge(1'000'000, '[');
  EXPECT_FALSE(parse(huge).has_value());
}

// The streaming reader gives parse's answer, value or error text (offsets
// included), however the text is cut into chunks.
std::string readInChunks(const std::vector<std::string_view>& chunks, StreamReader::Rest rest) {
  ValueBuilder builder;
  StreamReader reader(builder, rest);
  // Holds the first error. From then on every write, and finish too, must return the same message,
  // so a caller may check late without losing the cause.
  MaybeError first;
  for (std::string_view chunk : chunks) {
    MaybeError err = reader.write(chunk);
    if (first) {
      EXPECT_TRUE(err.has_value() && err->message() == first->message()) << "a write after an error read on";
    } else {
      first = std::move(err);
    }
  }
  // finish is required even when all writes went well: only it knows that the text is over, which
  // completes a bare number and exposes an open bracket.
  MaybeError end = reader.finish();
  if (first) {
    EXPECT_TRUE(end.has_value() && end->message() == first->message());
  }
  // Checking end alone is enough, because finish repeats an earlier write error.
  if (end) return "error: " + end->message();
  // The value is taken from the builder only after finish has succeeded, when it is complete.
  return toText(builder.take(), Writer::Style::Compact);
}

// Puts a whole-text result into the same form as readInChunks, so that values and errors compare
// as plain strings.
std::string described(const Result<Value>& r) {
  return r ? toText(*r, Writer::Style::Compact) : "error: " + r.error().message();
}

TEST(JsonStream, EveryChunkingReadsLikeTheWholeText) {
  const std::string texts[] = {
      R"( {"z": 1, "a": [true, false, null, "x"], "o": {"d": -2.5, "e": {}}, "s": "\u00e9\ud83d\ude00\n"} )",
      "{\"k\xFF\": \"a\xFF"
      "b\xE2\x82"
      "c\xED\xA0\x80\xF0\x9F\x98\x80\xC3\xA9\"}",
      R"(["\ud800", "a\udc00b", "\uD83D\uDE00\ud83d", "\ud800\ud83d\ude00", "\ude00\ud83d", "\\ud800", "\"\ud800"])",
      R"({"k\udfff": ["\udbff"], "\ud83d": "\ud83d\u0041"})",
      R"([1e-400, -0, 9007199254740993, 18446744073709551616, 5e-324, 1.7976931348623157e308, -2.5E+3])",
      "12345.678e-2",
      "\"just a string \\u00e9\"",
      "  true  ",
      "null",
      R"([1, 1e309])",
      R"({"a": {"b": 2e308}})",
      R"({"a":1} trailing)",
      "1 2",
      R"("\ud800)",
      "[1,]",
      "\xEF\xBB\xBF{}",
      R"({"a":"b\x"})",
      "\"a\nb\"",
      "[",
      "",
      " \n ",
  };
  for (const std::string& text : texts) {
    // The expected answers come from the whole-text functions and are not written out here, so the
    // table fixes agreement between the two ways of reading, not particular values.
    const std::string want = described(parse(text));
    const std::string wantFirst = described(parseFirst(text));
    for (const auto& chunking : testing::chunkingsOf(text)) {
      // Rest::Fail has to match parse and Rest::Ignore has to match parseFirst. The two differ for
      // a text such as {"a":1} trailing, where the first is an error and the second a value.
      EXPECT_EQ(readInChunks(chunking.chunks, StreamReader::Rest::Fail), want) << quote(text) << ", " << chunking.name;
      EXPECT_EQ(readInChunks(chunking.chunks, StreamReader::Rest::Ignore), wantFirst)
          << quote(text) << ", " << chunking.name;
    }
  }
}

// Offsets count from zero over all chunks. The object takes bytes 0 to 6, the second chunk bytes 7
// to 9, the empty one adds nothing, and the last has its space at 10 and its x at 11.
TEST(JsonStream, TextAfterTheValueFailsInALaterChunkWithItsOffset) {
  EXPECT_EQ(readInChunks({R"({"a":1})", "  \n", "", " x"}, StreamReader::Rest::Fail),
            "error: invalid character after top-level value at offset 11");
  EXPECT_EQ(readInChunks({R"({"a":1})", "  \n", "", " x"}, StreamReader::Rest::Ignore), R"({"a":1})");
  // White space alone is no value, so the failure shows only at finish.
  EXPECT_EQ(readInChunks({"", " ", ""}, StreamReader::Rest::Fail), "error: unexpected end of JSON input");
  EXPECT_EQ(readInChunks({"4", "2"}, StreamReader::Rest::Fail), "42");  // the end of text ends the number
}

// A character can be cut between two chunks, so the appender has to keep its first bytes until the
// next call. The third text also covers overlong, surrogate and out-of-range sequences, and one
// that is still open at the end.
TEST(JsonUtf8Appender, EverySplitRepairsLikeTheWholeString) {
  const std::string texts[] = {
      "plain",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",  // two, three and four bytes
      "a\xFF"
      "b\xE2\x82"
      "c\xED\xA0\x80\xC0\xAF\xF4\x90\x80\x80\xF0\x9F\x98",
      "\xE2\x82",
      "\xF0",
  };
  for (const std::string& text : texts) {
    std::string whole;
    // The reference result comes from a single call, marked as the last one.
    Utf8Appender().append(whole, text, true);
    for (const auto& chunking : testing::chunkingsOf(text)) {
      std::string got;
      Utf8Appender appender;
      for (std::size_t i = 0; i < chunking.chunks.size(); ++i) {
        // The last argument is true for the final chunk only. It tells the appender that no more
        // bytes will come, so an unfinished sequence has to be replaced and not held back.
        appender.append(got, chunking.chunks[i], i + 1 == chunking.chunks.size());
      }
      EXPECT_EQ(got, whole) << quote(text) << ", " << chunking.name;
    }
  }
  std::string out;
  Utf8Appender().append(out,
                        "a\xFF"
                        "b\xE2\x82",
                        true);
  // The two bytes left open at the end become two replacements, one for each.
  EXPECT_EQ(out, "a\uFFFDb\uFFFD\uFFFD");
}

// Plain notation covers magnitudes from 1e-6 up to, but not including, 1e21. Outside that range an
// exponent is used, with a sign and no padding: 1e-7 and 1e+21. This differs from renderValue,
// which switches at 1e6 and writes 1e+06.
TEST(JsonNumber, ShortestRoundTripWithTheExponentRule) {
  struct Case {
    double in;
    const char* want;
  };
  // Only the shortest digits that identify the double are written, and zeros fill the rest. 2^60
  // is 1152921504606846976, but 1152921504606847 is enough to find it again, so the text ends in
  // 000.
  const Case cases[] = {
      {42, "42"},
      {3, "3"},
      {0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-42.5, "-42.5"},
      {123456789.125, "123456789.125"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},  // shortest digits, then zeros
      {1152921504606846976.0, "1152921504606847000"},      // 2^60
      {1.2345678901234568e20, "123456789012345680000"},
      {-0.0000015, "-0.0000015"},
      {0.00001, "0.00001"},
      {1234.5678, "1234.5678"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {9007199254740992.0, "9007199254740992"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {1e-100, "1e-100"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatNumber(c.in), c.want);
    double back = 0;
    std::string text = formatNumber(c.in);
    std::from_chars(text.data(), text.data() + text.size(), back);
    // Reading the text back must give the same double, which shows that the short form lost
    // nothing. For -0 this comparison cannot see the sign, so there the text check has to.
    EXPECT_EQ(back, c.in) << text;
  }
}

TEST(JsonWriter, EscapesStringsByTheOutputRules) {
  struct Case {
    std::string in;
    std::string indented;  // also the compact form
    std::string wire;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")"},
      {"q\"b\\s/", R"("q\"b\\s/")", R"("q\"b\\s/")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x0b\x1f\x7f", 5), "\"\\u0000\\u0001\\u000b\\u001f\x7f\"",
       "\"\\u0000\\u0001\\u000b\\u001f\x7f\""},
      {"<a href=\"x\">&</a>", R"("<a href=\"x\">&</a>")", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      {"\u00E9\U0001F600\u00A0\u0085", "\"\u00E9\U0001F600\u00A0\u0085\"", "\"\u00E9\U0001F600\u00A0\u0085\""},
      {"a\xFF"
       "b",
       R"("a\ufffdb")", R"("a\ufffdb")"},
      {"\xE2\x82", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},  // truncated three-byte sequence
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")", R"("\ufffd\ufffd\ufffd")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // A bare string has nothing to indent, so the indented and the compact style must give the
    // same bytes.
    EXPECT_EQ(toText(Value(c.in), Writer::Style::Indented), c.indented) << quote(c.in);
    EXPECT_EQ(toText(Value(c.in), Writer::Style::Compact), c.indented) << quote(c.in);
    EXPECT_EQ(toText(Value(c.in), Writer::Style::Wire), c.wire) << quote(c.in);
  }
}

TEST(JsonWriter, IndentsWithTwoSpacesAndKeepsEmptyContainersOnOneLine) {
  // The members are given as s, b, a and come out as a, b, s: the writer sorts keys, and it does
  // so at each level.
  Value v(Object{
      {"s", "x"},
      {"b", Array{1, Object{{"c", Array{}}}, Array{nullptr, false}}},
      {"a", Object{}},
  });
  EXPECT_EQ(toText(v, Writer::Style::Indented),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": []\n"
            "    },\n"
            "    [\n"
            "      null,\n"
            "      false\n"
            "    ]\n"
            "  ],\n"
            "  \"s\": \"x\"\n"
            "}");
  EXPECT_EQ(toText(v, Writer::Style::Compact), R"({"a":{},"b":[1,{"c":[]},[null,false]],"s":"x"})");
  EXPECT_EQ(toText(Value(Object{}), Writer::Style::Indented), "{}");
  EXPECT_EQ(toText(Value(Array{}), Writer::Style::Indented), "[]");
  EXPECT_EQ(toText(Value(true), Writer::Style::Indented), "true");
  // A default-built Value is null.
  EXPECT_EQ(toText(Value(), Writer::Style::Compact), "null");
}

TEST(JsonWriter, SortsKeysByBytesAndKeepsTheLastDuplicate) {
  Object o;
  o.push("z", 1);
  o.push("\u00E9", 2);
  o.push("a", 3);
  o.push("Z", 4);
  o.push("aa", 5);
  o.push("a", 6);
  o.push("", 7);
  EXPECT_EQ(toText(Value(o), Writer::Style::Compact), "{\"\":7,\"Z\":4,\"a\":6,\"aa\":5,\"z\":1,\"\u00E9\":2}");
}

TEST(JsonWriter, ObjectSetReplacesEveryEarlierMember) {
  Object o{{"a", 1}, {"b", 2}, {"a", 3}};
  // set has to remove both members named "a", which is why the size falls from 3 to 2. Replacing
  // just one of them would leave a stale duplicate in members().
  o.set("a", 4);
  EXPECT_EQ(o.size(), 2u);
  EXPECT_EQ(*o.find("a"), Value(4));
  EXPECT_EQ(toText(Value(o), Writer::Style::Compact), R"({"a":4,"b":2})");
}

TEST(JsonWriter, OutputReadsBackToTheSameValue) {
  const char* text =
      R"({"n":[0,-0.5,1e+21,1.5e-7,0.1,123456789],"s":"<\u2028>\ufffd","t":true,"x":null,"o":{"b":{},"a":[]}})";
  auto v = parse(text);
  ASSERT_TRUE(v.has_value());
  for (auto style : {Writer::Style::Indented, Writer::Style::Compact, Writer::Style::Wire}) {
    std::string out = toText(*v, style);
    auto back = parse(out);
    ASSERT_TRUE(back.has_value()) << out;
    // Writing again gives the same bytes: keys are already sorted.
    EXPECT_EQ(toText(*back, style), out);
  }
}

}  // namespace
}  // namespace halvo::json

namespace halvo::json {
namespace {

// An envelope read by a sharing builder: containers two levels down and long
// strings held as shared canonical text.
Result<Value> readSharing(std::string_view text) {
  // Sharing::Large lets the builder keep large parts as one piece of text instead of a tree of
  // values.
  ValueBuilder builder(ValueBuilder::Sharing::Large);
  StreamReader reader(builder, StreamReader::Rest::Ignore);
  // Chunks of seven bytes cut through keys, strings and numbers, so a shared part has to be
  // gathered over many writes. substr shortens the last chunk by itself.
  for (std::size_t at = 0; at < text.size(); at += 7) {
    if (MaybeError err = reader.write(text.substr(at, 7))) return std::unexpected(*err);
  }
  if (MaybeError err = reader.finish()) return std::unexpected(*err);
  return builder.take();
}

// Counts the values held as text anywhere in v.
std::size_t rawParts(const Value& v) {
  // A shared part counts as one, whatever it contains; the walk does not look inside its text.
  if (v.isRaw()) return 1;
  std::size_t n = 0;
  if (const Array* a = v.asArray()) {
    // Containers that stayed in the tree are searched in turn, so parts at any level are added up.
    for (const Value& e : *a) n += rawParts(e);
  }
  if (const Object* o = v.asObject()) {
    for (const auto& [k, e] : o->members()) n += rawParts(e);
  }
  return n;
}

TEST(JsonShared, EveryStyleWritesWhatTheTreeWrites) {
  // One character more than kShareBytes, so that the string's length alone causes it to be shared.
  const std::string longText(ValueBuilder::kShareBytes + 1, 'y');
  struct Case {
    const char* name;
    std::string payload;  // the envelope's "payload" member
    // Counts only what the payload adds. In LongStringsAtEveryLevel that is 2: the long "plan"
    // string, and the "list" array as a whole with the string inside it.
    std::size_t raws;     // parts held as text
  } cases[] = {
      {"SortedPlan", R"({"plan":[{"action":"open","step":1},{"action":"add","step":2}],"task_id":"t"})", 1},
      {"KeysOutOfOrderAndTwice", R"({"plan":{"z":1,"a":{"y":[],"b":{}},"z":2,"m":null,"a":false}})", 1},
      {"EscapesAndUnicode",
       R"({"plan":["<a & b>", "\u2028\u2029", "tab\tquote\"back\\slash\u0001", "\u00e9\ud83d\ude00", "\ud800", "k\u0000"]})",
       1},
      {"KeysThatNeedEscapes", R"({"plan":{"\"q":1,"\n":2,"a\u0000":3,"a":4,"\u00e9":5,"<":6}})", 1},
      {"Numbers", R"({"plan":[1e-400,-0,9007199254740993,1e21,1.5e-7,123456789012,-2.5E+3,true,false,null]})", 1},
      {"EmptyContainers", R"({"plan":[[],{},[[]],{"a":{}}]})", 1},
      {"InvalidUTF8",
       "{\"plan\":[\"a\xFF"
       "b\"],\"k\xFE\":{\"x\":1}}",
       2},
      {"LongStringsAtEveryLevel", "{\"plan\":\"" + longText + "\",\"list\":[\"" + longText + "\"]}", 2},
      {"ScalarsStayInTheTree", R"({"task_id":"t","status":"running","n":3})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every payload goes into the same envelope, whose other members add two shared parts: the
    // array in "extra" and the object in "list". SortedPlan therefore expects 1 + 2 = 3.
    const std::string text = R"({"type":"TASK_PLAN_UPDATE","message_id":"m","payload":)" + c.payload +
                             R"(,"extra":{"deep":[1,{"b":2,"a":1}]},"list":[{"z":1,"a":2}]})";
    // The plain tree from parse is the reference for the shared reading of the same bytes.
    auto tree = parse(text);
    auto shared = readSharing(text);
    ASSERT_TRUE(tree) << tree.error().message();
    ASSERT_TRUE(shared) << shared.error().message();
    EXPECT_EQ(rawParts(*shared), c.raws + 2);  // "extra"'s list and "list" as well
    for (auto style : {Writer::Style::Indented, Writer::Style::Compact, Writer::Style::Wire}) {
      // The shared text must already have sorted keys, the last of any duplicates and repaired
      // strings, yet still follow each style's indentation and escapes. The tree shows what that
      // should look like.
      EXPECT_EQ(toText(*shared, style), toText(*tree, style)) << static_cast<int>(style);
    }
    // Equality has to compare contents, since one side holds text where the other holds a tree.
    EXPECT_EQ(*shared, *tree);
    EXPECT_EQ(toText(expand(*shared), Writer::Style::Compact), toText(*tree, Writer::Style::Compact));
    // A copy shares the text instead of holding it again.
    Value copy = *shared;
    const Value* plan = copy.asObject()->find("payload")->asObject()->find("plan");
    const Value* original = shared->asObject()->find("payload")->asObject()->find("plan");
    // The guard skips the case without a "plan" member, where find returns null, and any plan that
    // was not kept as text.
    if (plan != nullptr && plan->isRaw()) {
      // Equal pointers show that copying the value did not duplicate the text behind it.
      EXPECT_EQ(std::get<Raw>(plan->v).text.get(), std::get<Raw>(original->v).text.get());
    }
  }
}

TEST(JsonShared, KindsAndExpansionLookInside) {
  // The payload holds an object, an array and a 5000-character string, all read through the
  // sharing builder, so kindName has to name the JSON kind whatever form the value is stored in.
  auto shared = readSharing(R"({"payload":{"o":{"a":1},"l":[1],"s":")" + std::string(5000, 's') + R"("}})");
  ASSERT_TRUE(shared) << shared.error().message();
  const Object* payload = shared->asObject()->find("payload")->asObject();
  EXPECT_EQ(kindName(*payload->find("o")), "object");
  EXPECT_EQ(kindName(*payload->find("l")), "array");
  EXPECT_EQ(kindName(*payload->find("s")), "string");
  // expand turns a value held as text back into an ordinary tree with the same content.
  EXPECT_EQ(expand(*payload->find("o")), Value(Object{{"a", 1}}));
  // Same kind and same key but another number: the comparison must read the content to see the
  // difference.
  EXPECT_NE(*payload->find("o"), Value(Object{{"a", 2}}));
}

}  // namespace
}  // namespace halvo::json
