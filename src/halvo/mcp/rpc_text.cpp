/*
 * Builds each message in one pass: open the envelope, let the caller's callback write its value in
 * place, close the object and take the text. The head helpers leave the object open for the caller
 * to finish, and endWithError closes it.
 */
#include "halvo/mcp/rpc_text.hpp"

namespace halvo::mcp {

namespace {

void head(json::Writer& w, std::string_view idText) {
  w.beginObject();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("id");
  // The id is JSON text already: written as a string, the number 7 would go back as "7" and no
  // longer match the client's id.
  w.verbatim(idText);
}

void head(json::Writer& w, const RequestId& id) {
  head(w, id.json());
}

}  // namespace

std::string resultText(const RequestId& id, const WriteValue& result) {
  json::Writer w(json::Writer::Style::Compact);
  head(w, id);
  w.key("result");
  // The callback must write exactly one value here, since the key before it is already out.
  result(w);
  w.endObject();
  return w.take();
}

ResultFrame resultFrame(const WriteValue& result) {
  json::Writer w(json::Writer::Style::Compact);
  // An empty id leaves the text ending at the colon after "id", so idAt marks the cut and the
  // comma before "result" falls into afterId.
  head(w, std::string_view());
  const std::size_t idAt = w.text().size();
  w.key("result");
  result(w);
  w.endObject();
  std::string text = w.take();
  ResultFrame frame;
  frame.beforeId = text.substr(0, idAt);
  frame.afterId = text.substr(idAt);
  return frame;
}

std::string ResultFrame::around(const RequestId& id) const {
  // A string id brings its own quotes and escapes from json(), so the two halves join around it
  // unchanged.
  const std::string idText = id.json();
  std::string text;
  text.reserve(beforeId.size() + idText.size() + afterId.size());
  text += beforeId;
  text += idText;
  text += afterId;
  return text;
}

namespace {

// "error":{"code":...,"message":...[,"data":...]} and the end of the message.
std::string endWithError(json::Writer& w, int code, std::string_view message, std::string_view data) {
  w.key("error");
  w.beginObject();
  w.key("code");
  w.number(code);
  w.key("message");
  w.string(message);
  if (!data.empty()) {
    w.key("data");
    // Goes in unescaped, so data must be one complete JSON value.
    w.verbatim(data);
  }
  // Closes the error object, then the message the caller opened.
  w.endObject();
  w.endObject();
  return w.take();
}

}  // namespace

std::string errorText(const RequestId& id, int code, std::string_view message, std::string_view data) {
  json::Writer w(json::Writer::Style::Compact);
  head(w, id);
  return endWithError(w, code, message, data);
}

std::string errorTextWithoutId(int code, std::string_view message) {
  json::Writer w(json::Writer::Style::Compact);
  w.beginObject();
  w.key("jsonrpc");
  w.string("2.0");
  return endWithError(w, code, message, {});
}

std::string notificationText(std::string_view method, const WriteValue& params) {
  json::Writer w(json::Writer::Style::Compact);
  w.beginObject();
  w.key("jsonrpc");
  w.string("2.0");
  w.key("method");
  w.string(method);
  w.key("params");
  params(w);
  w.endObject();
  return w.take();
}

std::string requestText(const RequestId& id, std::string_view method, const WriteValue& params) {
  json::Writer w(json::Writer::Style::Compact);
  head(w, id);
  w.key("method");
  w.string(method);
  w.key("params");
  params(w);
  w.endObject();
  return w.take();
}

std::string valueText(const WriteValue& write) {
  json::Writer w(json::Writer::Style::Compact);
  write(w);
  return w.take();
}

}  // namespace halvo::mcp
