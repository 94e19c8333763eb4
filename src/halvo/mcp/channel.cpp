#include "halvo/mcp/channel.hpp"

namespace halvo::mcp {

namespace {

// The start every response shares, up to the id's value.
constexpr std::string_view kHead = R"({"jsonrpc":"2.0","id":)";

// Writes the head and the id. A number id is written as null here and put
// back as its own text by finish(): the writer knows numbers only as doubles,
// which would change an id like 12345678901234567890.
void head(json::Writer& w, const RequestId& id) {
  w.beginObject();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  if (id.kind == RequestId::Kind::String) {
    w.string(id.text);
  } else {
    w.null();
  }
}

std::string finish(json::Writer& w, const RequestId& id) {
  w.endObject();
  std::string text = w.take();
  if (id.kind == RequestId::Kind::Number && text.starts_with(kHead) && text.compare(kHead.size(), 4, "null") == 0) {
    // The id's text is a JSON number the reader accepted: digits, sign,
    // point and exponent only.
    text.replace(kHead.size(), 4, id.text);
  }
  text += '\n';
  return text;
}

}  // namespace

std::string resultLine(const RequestId& id, const WriteValue& result) {
  json::Writer w(json::Writer::Style::Compact);
  head(w, id);
  w.key("result");
  result(w);
  return finish(w, id);
}

std::string resultLineWithText(const RequestId& id, std::string_view resultJson) {
  json::Writer w(json::Writer::Style::Compact);
  head(w, id);
  w.key("result");
  w.null();
  std::string text = finish(w, id);
  // The line ends in "null}\n": the placeholder gives way to the result.
  text.replace(text.size() - 6, 4, resultJson);
  return text;
}

std::string errorLine(const RequestId& id, int code, std::string_view message) {
  json::Writer w(json::Writer::Style::Compact);
  head(w, id);
  w.key("error");
  w.beginObject();
  w.key("code");
  w.number(code);
  w.key("message");
  w.string(message);
  w.endObject();
  return finish(w, id);
}

std::string notificationLine(std::string_view method, const WriteValue& params) {
  json::Writer w(json::Writer::Style::Compact);
  w.beginObject();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("method");
  w.string(method);
  w.key("params");
  params(w);
  w.endObject();
  std::string text = w.take();
  text += '\n';
  return text;
}

void Channel::send(std::string_view line) {
  std::lock_guard lock(mu_);
  out_.write(line);
}

}  // namespace halvo::mcp
