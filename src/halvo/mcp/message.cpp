#include "halvo/mcp/message.hpp"

namespace halvo::mcp {

namespace {

// Builds the value while noting the JSON text of a number that is the
// top-level "id", and turns numbers no double holds into their text rather
// than failing the whole line.
class MessageEvents final : public json::Events {
 public:
  MaybeError beginObject() override {
    noteTop(std::nullopt);
    return enter(builder_.beginObject());
  }
  MaybeError endObject() override { return leave(builder_.endObject()); }
  MaybeError beginArray() override {
    noteTop(std::nullopt);
    return enter(builder_.beginArray());
  }
  MaybeError endArray() override { return leave(builder_.endArray()); }
  MaybeError keyPart(std::string_view part, bool last) override {
    if (depth_ == 1) {
      if (!inKey_) key_.clear();
      inKey_ = !last;
      key_.append(part);
    }
    return builder_.keyPart(part, last);
  }
  MaybeError stringPart(std::string_view part, bool last) override {
    if (last) noteTop(std::nullopt);
    return builder_.stringPart(part, last);
  }
  MaybeError numberPart(std::string_view part, bool last) override {
    number_.append(part);
    if (!last) return std::nullopt;
    std::string text = std::move(number_);
    number_.clear();
    noteTop(text);
    if (json::readNumber(text)) return builder_.numberPart(text, true);
    return builder_.stringPart(text, true);
  }
  MaybeError boolean(bool b) override {
    noteTop(std::nullopt);
    return builder_.boolean(b);
  }
  MaybeError null() override {
    noteTop(std::nullopt);
    return builder_.null();
  }

  json::Value take() { return builder_.take(); }
  // The JSON text of the top-level "id" when its last value is a number.
  const std::optional<std::string>& idNumber() const { return idNumber_; }

 private:
  // A value of the top-level object: when it is the id's, remember whether
  // it was a number (duplicate keys: the last one counts, as in lookups).
  void noteTop(std::optional<std::string> number) {
    if (depth_ == 1 && key_ == "id") idNumber_ = std::move(number);
  }
  MaybeError enter(MaybeError e) {
    ++depth_;
    return e;
  }
  MaybeError leave(MaybeError e) {
    --depth_;
    return e;
  }

  json::ValueBuilder builder_;
  int depth_ = 0;
  bool inKey_ = false;
  std::string key_;
  std::string number_;
  std::optional<std::string> idNumber_;
};

Rejection invalid(std::string message, RequestId id = {}) {
  return {kInvalidRequest, "Invalid Request: " + std::move(message), std::move(id)};
}

}  // namespace

std::string RequestId::key() const {
  switch (kind) {
    case Kind::Null:
      return "n";
    case Kind::String:
      return "s" + text;
    case Kind::Number:
      break;
  }
  // One key per value, as the double it reads as: a cancellation names the
  // id through a value read the same way. Only a number no double holds
  // keeps its text.
  if (auto d = json::readNumber(text)) return "d" + json::formatNumber(*d);
  return "t" + text;
}

std::optional<RequestId> idFromValue(const json::Value& v) {
  if (const std::string* s = v.asString()) return RequestId{RequestId::Kind::String, *s};
  if (const double* d = std::get_if<double>(&v.v)) return RequestId{RequestId::Kind::Number, json::formatNumber(*d)};
  return std::nullopt;
}

ParsedLine parseMessage(std::string_view line) {
  MessageEvents events;
  json::StreamReader reader(events);
  MaybeError err = reader.write(line);
  if (!err) err = reader.finish();
  if (err) return {std::nullopt, Rejection{kParseError, "Parse error: " + err->message(), {}}};
  json::Value value = events.take();

  if (value.isArray()) return {std::nullopt, invalid("batches are not supported")};
  const json::Object* obj = value.asObject();
  if (obj == nullptr) return {std::nullopt, invalid("a message is a JSON object")};

  Message m;
  const json::Value* id = obj->find("id");
  if (id != nullptr) {
    // A number keeps its text (one too large for a double reads as a string
    // value, but the id is still the number it was).
    if (events.idNumber()) {
      m.id = {RequestId::Kind::Number, *events.idNumber()};
    } else if (const std::string* s = id->asString()) {
      m.id = {RequestId::Kind::String, *s};
    } else if (!id->isNull()) {
      return {std::nullopt, invalid("the id must be a string or a number")};
    }
  }

  const json::Value* version = obj->find("jsonrpc");
  if (version == nullptr || version->asString() == nullptr || *version->asString() != "2.0") {
    return {std::nullopt, invalid("jsonrpc must be \"2.0\"", m.id)};
  }
  const json::Value* method = obj->find("method");
  if (method == nullptr) {
    if (id != nullptr && (obj->contains("result") || obj->contains("error"))) {
      m.kind = Message::Kind::Response;
      return {std::move(m), std::nullopt};
    }
    return {std::nullopt, invalid("the method is missing", m.id)};
  }
  if (method->asString() == nullptr) return {std::nullopt, invalid("the method must be a string", m.id)};
  m.method = *method->asString();
  if (id == nullptr) {
    m.kind = Message::Kind::Notification;
  } else if (id->isNull()) {
    return {std::nullopt, invalid("the id of a request must not be null")};
  }
  if (const json::Value* params = obj->find("params")) m.params = *params;
  return {std::move(m), std::nullopt};
}

}  // namespace halvo::mcp
