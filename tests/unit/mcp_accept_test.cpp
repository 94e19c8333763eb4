// The forms of answer a client's Accept headers admit at the MCP endpoint.

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "halvo/mcp/accept.hpp"

namespace halvo::mcp {
namespace {

// "both", "json", "stream" or "neither".
std::string shown(AnswerForms f) {
  if (f.json && f.stream) return "both";
  if (f.json) return "json";
  if (f.stream) return "stream";
  return "neither";
}

TEST(McpAccept, HeadersAdmitTheFormsTheyName) {
  struct Case {
    std::vector<std::string_view> headers;
    std::string forms;
  };
  const std::vector<Case> cases = {
      {{}, "both"},
      {{"application/json, text/event-stream"}, "both"},
      {{"text/event-stream,application/json"}, "both"},
      {{"*/*"}, "both"},
      {{"application/*, text/*"}, "both"},
      {{"application/json, text/*"}, "both"},
      {{"application/json", "text/event-stream"}, "both"},  // two headers are one list
      {{"APPLICATION/JSON;Q=0.5, Text/Event-Stream; q=0.001"}, "both"},
      {{"application/json;q=1.000, text/event-stream;q=\"0.5\""}, "both"},
      {{"application/json"}, "json"},
      {{"application/json; charset=utf-8"}, "json"},  // a parameter does not narrow it
      {{"application/*"}, "json"},
      {{"*/*, text/event-stream;q=0"}, "json"},
      {{"text/*;q=0, */*"}, "json"},
      {{"application/json, text/event-stream;q=0.000"}, "json"},
      {{"text/event-stream"}, "stream"},
      {{"text/*"}, "stream"},
      {{"application/json;q=0, */*"}, "stream"},
      {{"application/json;q=0., text/event-stream"}, "stream"},
      // A comma inside a quoted parameter separates nothing.
      {{R"(text/event-stream;note="a, application/json")"}, "stream"},
      {{R"(text/event-stream;note="say \"x, application/json\"")"}, "stream"},
      {{"text/html"}, "neither"},
      {{"text/html, image/*"}, "neither"},
      {{"application/json;q=0"}, "neither"},
      {{"*/*;q=0"}, "neither"},
      {{"application/json;q=0, text/event-stream;q=0, text/html"}, "neither"},
      {{"application/jsonx, text/event-streams"}, "neither"},
      // The most specific range decides; equally specific ones admit if any does.
      {{"application/*;q=0, application/json"}, "json"},
      {{"application/json;q=0, application/json;q=0.3, text/event-stream"}, "both"},
      // What follows the weight is an extension, never a second weight.
      {{"application/json;q=0.5;q=0, text/event-stream"}, "both"},
      // A weight that cannot be read rules nothing out.
      {{"application/json;q=abc, text/event-stream"}, "both"},
      {{"application/json;q=00"}, "json"},
      // Malformed elements are skipped; with nothing well-formed left, it is
      // as if nothing had been said.
      {{""}, "both"},
      {{" , ,"}, "both"},
      {{"nonsense"}, "both"},
      {{"*/json, text/html/x, /"}, "both"},
      {{"nonsense, application/json"}, "json"},
      {{"application/json, , text/event-stream"}, "both"},
  };
  for (const Case& c : cases) {
    std::string shownHeaders;
    for (std::string_view h : c.headers) shownHeaders += "[" + std::string(h) + "]";
    SCOPED_TRACE(shownHeaders);
    EXPECT_EQ(shown(acceptedForms(c.headers)), c.forms);
  }
}

}  // namespace
}  // namespace halvo::mcp
