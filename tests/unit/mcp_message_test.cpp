// One JSON-RPC line as the MCP server reads it: a request, a notification,
// an answer to one of its own requests, or the error it answers with.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "halvo/jsonio.hpp"
#include "halvo/mcp/channel.hpp"
#include "halvo/mcp/message.hpp"

namespace halvo::mcp {
namespace {

// An id as the test writes it: "-" for none (null), "s:<text>", "n:<text>".
std::string show(const RequestId& id) {
  switch (id.kind) {
    case RequestId::Kind::Null:
      return "-";
    case RequestId::Kind::String:
      return "s:" + id.text;
    case RequestId::Kind::Number:
      break;
  }
  return "n:" + id.text;
}

std::string show(const std::optional<RequestId>& id) {
  return id ? show(*id) : "absent";
}

// What a line is read as: "request", "notification", "answer", "error answer",
// or the code and text of its rejection.
std::string kindOf(const ParsedLine& p) {
  if (p.rejection) return std::to_string(p.rejection->code) + " " + p.rejection->message;
  if (!p.message) return "neither";
  switch (p.message->kind) {
    case Message::Kind::Request:
      return "request";
    case Message::Kind::Notification:
      return "notification";
    case Message::Kind::Response:
      break;
  }
  return p.message->isError ? "error answer" : "answer";
}

const std::string kParse = "-32700 Parse error: ";
const std::string kInvalid = "-32600 Invalid Request: ";

TEST(McpMessage, LinesAreReadAsTheirKindOrRejectedWithTheirError) {
  struct Case {
    std::string line;
    std::string kind;    // kindOf, a rejection's text up to where it is given
    std::string id;      // the message's id, or the rejection's
    std::string method;  // "" for answers and rejections
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", "request", "n:1", "ping"},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{}})", "request", "s:a", "tools/list"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "notification", "-", "notifications/initialized"},
      {R"( {"method":"x","jsonrpc":"2.0","id":0} )", "request", "n:0", "x"},
      // Ids keep their text, whatever a double would make of it.
      {R"({"jsonrpc":"2.0","id":9007199254740993,"method":"ping"})", "request", "n:9007199254740993", "ping"},
      {R"({"jsonrpc":"2.0","id":1e400,"method":"ping"})", "request", "n:1e400", "ping"},
      {R"({"jsonrpc":"2.0","id":-1.50E+3,"method":"ping"})", "request", "n:-1.50E+3", "ping"},
      {R"({"jsonrpc":"2.0","id":"q\"\\\u00e9\ud83d\ude00\n","method":"ping"})", "request",
       "s:q\"\\\xc3\xa9\xf0\x9f\x98\x80\n", "ping"},
      // Bytes that are no UTF-8 are replaced, as in every string read.
      {"{\"jsonrpc\":\"2.0\",\"id\":\"\xff\",\"method\":\"p\xc3\"}", "request", "s:\xef\xbf\xbd", "p\xef\xbf\xbd"},
      // Of duplicate ids the last counts, as in every other lookup.
      {R"({"jsonrpc":"2.0","id":7,"id":"seven","method":"ping"})", "request", "s:seven", "ping"},
      {R"({"jsonrpc":"2.0","id":"seven","id":7.0,"method":"ping"})", "request", "n:7.0", "ping"},
      // Answers to the server's own requests.
      {R"({"jsonrpc":"2.0","id":3,"result":{"action":"accept"}})", "answer", "n:3", ""},
      {R"({"jsonrpc":"2.0","id":"e1","error":{"code":-1,"message":"no"}})", "error answer", "s:e1", ""},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"x"}})", "error answer", "-", ""},
      // Not JSON.
      {"", kParse, "-", ""},
      {"{", kParse, "-", ""},
      {"hello", kParse, "-", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"} {})", kParse, "-", ""},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping",})", kParse, "-", ""},
      {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"a\nb\"}", kParse, "-", ""},
      // JSON, but no message.
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", kInvalid + "batches are not supported", "-", ""},
      {"[]", kInvalid + "batches are not supported", "-", ""},
      {R"("ping")", kInvalid + "a message is a JSON object", "-", ""},
      {"null", kInvalid + "a message is a JSON object", "-", ""},
      {R"({"jsonrpc":"1.0","id":5,"method":"ping"})", kInvalid + "jsonrpc must be \"2.0\"", "n:5", ""},
      {R"({"jsonrpc":2.0,"id":"x","method":"ping"})", kInvalid + "jsonrpc must be \"2.0\"", "s:x", ""},
      {R"({"id":5,"method":"ping"})", kInvalid + "jsonrpc must be \"2.0\"", "n:5", ""},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", kInvalid + "the id must be a string or a number", "-", ""},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", kInvalid + "the id must be a string or a number", "-", ""},
      {R"({"jsonrpc":"2.0","id":{"n":1},"method":"ping"})", kInvalid + "the id must be a string or a number", "-", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", kInvalid + "the id of a request must not be null", "-", ""},
      {R"({"jsonrpc":"2.0","id":8})", kInvalid + "the method is missing", "n:8", ""},
      {R"({"jsonrpc":"2.0","result":{}})", kInvalid + "the method is missing", "-", ""},
      {R"({"jsonrpc":"2.0","id":9,"method":7})", kInvalid + "the method must be a string", "n:9", ""},
      {R"({"jsonrpc":"2.0","id":1e400,"method":null})", kInvalid + "the method must be a string", "n:1e400", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ParsedLine p = parseMessage(c.line);
    EXPECT_NE(p.message.has_value(), p.rejection.has_value());
    const std::string kind = kindOf(p);
    if (c.kind == kParse) {
      EXPECT_TRUE(kind.starts_with(kParse)) << kind;
    } else {
      EXPECT_EQ(kind, c.kind);
    }
    if (p.message) {
      EXPECT_EQ(show(p.message->id), c.id);
      EXPECT_EQ(p.message->method, c.method);
    }
    if (p.rejection) {
      EXPECT_EQ(show(p.rejection->id), c.id);
      // The error answer goes back with that id, as the client wrote it.
      const ParsedLine echoed = parseMessage(errorLine(p.rejection->id, p.rejection->code, p.rejection->message));
      ASSERT_TRUE(echoed.message);
      EXPECT_EQ(show(echoed.message->id), c.id);
    } else if (p.message->kind != Message::Kind::Notification) {
      const ParsedLine echoed = parseMessage(resultLine(p.message->id, [](json::Writer& w) { w.null(); }));
      ASSERT_TRUE(echoed.message);
      EXPECT_EQ(show(echoed.message->id), c.id);
    }
  }
}

// What else a message carries: its params as given, by name or by position
// (a number no double holds kept as its text), and the request id of a
// cancellation and the progress token of a call kept exactly as the id is.
TEST(McpMessage, ParamsAndTheIdsInsideThemAreKept) {
  struct Case {
    std::string line;
    std::string params;  // compact JSON
    std::string requestId, progressToken;
  };
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m"})", "null", "absent", "absent"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":[1,"two"]})", R"([1,"two"])", "absent", "absent"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":{"n":1e400,"m":[2e999]}})", R"({"m":["2e999"],"n":"1e400"})",
       "absent", "absent"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":12345678901234567890}})",
       R"({"requestId":12345678901234567000})", "n:12345678901234567890", "absent"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"r\u0031"}})",
       R"({"requestId":"r1"})", "s:r1", "absent"},
      {R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":false}})", R"({"requestId":false})",
       "absent", "absent"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"_meta":{"progressToken":1e400},"requestId":3}})",
       R"({"_meta":{"progressToken":"1e400"},"requestId":3})", "n:3", "n:1e400"},
      {R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"_meta":{"progressToken":"p"}}})",
       R"({"_meta":{"progressToken":"p"}})", "absent", "s:p"},
      // Only these very places count: not the same names deeper down or
      // inside arrays, and of duplicates the last.
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"x":{"requestId":4},"_meta":{"progressToken":[5]}}})",
       R"({"_meta":{"progressToken":[5]},"x":{"requestId":4}})", "absent", "absent"},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"requestId":4,"requestId":"four"}})",
       R"({"requestId":"four"})", "s:four", "absent"},
      {R"({"jsonrpc":"2.0","id":2,"method":"m","params":{"_meta":"p"}})", R"({"_meta":"p"})", "absent", "absent"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const ParsedLine p = parseMessage(c.line);
    ASSERT_TRUE(p.message);
    EXPECT_EQ(json::toText(p.message->params, json::Writer::Style::Compact), c.params);
    EXPECT_EQ(show(p.message->requestId), c.requestId);
    EXPECT_EQ(show(p.message->progressToken), c.progressToken);
  }
}

// An answer's result is its params; an error answer has none.
TEST(McpMessage, AnAnswerCarriesItsResult) {
  const ParsedLine ok = parseMessage(R"({"jsonrpc":"2.0","id":3,"result":{"action":"accept","content":{}}})");
  ASSERT_TRUE(ok.message);
  EXPECT_EQ(json::toText(ok.message->params, json::Writer::Style::Compact), R"({"action":"accept","content":{}})");
  EXPECT_FALSE(ok.message->isError);
  const ParsedLine failed = parseMessage(R"({"jsonrpc":"2.0","id":3,"error":{"code":1,"message":"m"}})");
  ASSERT_TRUE(failed.message);
  EXPECT_TRUE(failed.message->isError);
  EXPECT_TRUE(failed.message->params.isNull());
  // Both is no valid answer: it counts as the error, and its result is not
  // there to be read as an approval.
  const ParsedLine both = parseMessage(
      R"({"jsonrpc":"2.0","id":3,"result":{"action":"accept","content":{"approve":true}},"error":{"code":1,"message":"m"}})");
  ASSERT_TRUE(both.message);
  EXPECT_TRUE(both.message->isError);
  EXPECT_TRUE(both.message->params.isNull());
}

// Ids compare by kind and text: the string "1" is not the number 1, and 1.0
// is not 1 (a client is answered with the very id it sent).
TEST(McpMessage, IdsMatchByKindAndText) {
  const RequestId number{RequestId::Kind::Number, "1"};
  const RequestId string{RequestId::Kind::String, "1"};
  const RequestId point{RequestId::Kind::Number, "1.0"};
  EXPECT_NE(number.key(), string.key());
  EXPECT_NE(number.key(), point.key());
  EXPECT_NE(RequestId::null().key(), RequestId({RequestId::Kind::String, ""}).key());
  EXPECT_EQ(number.key(), RequestId({RequestId::Kind::Number, "1"}).key());
  EXPECT_EQ(string.json(), "\"1\"");
  EXPECT_EQ(point.json(), "1.0");
  EXPECT_EQ(RequestId::null().json(), "null");
  EXPECT_EQ(RequestId({RequestId::Kind::String, "a\"\n<"}).json(), R"("a\"\n<")");
}

}  // namespace
}  // namespace halvo::mcp
