#include "halvo/mcp/message.hpp"

#include <array>
#include <vector>

namespace halvo::mcp {

namespace {

// The values whose number text is kept: the id, the request id of a
// cancellation and a call's progress token.
enum Slot { kId, kRequestId, kProgressToken, kSlots };

// Builds the value while noting, for the values of the slots above, whether
// they were numbers and with which text, and turns numbers no double holds
// into their text rather than failing the whole line.
class MessageEvents final : public json::Events {
 public:
  MaybeError beginObject() override {
    note(std::nullopt);
    path_.emplace_back();
    return builder_.beginObject();
  }
  MaybeError endObject() override {
    path_.pop_back();
    return builder_.endObject();
  }
  MaybeError beginArray() override {
    note(std::nullopt);
    path_.emplace_back();
    inArray_.push_back(path_.size());
    return builder_.beginArray();
  }
  MaybeError endArray() override {
    path_.pop_back();
    inArray_.pop_back();
    return builder_.endArray();
  }
  MaybeError keyPart(std::string_view part, bool last) override {
    if (path_.size() <= 3) {
      if (!inKey_) path_.back().clear();
      path_.back().append(part);
    }
    inKey_ = !last;
    return builder_.keyPart(part, last);
  }
  MaybeError stringPart(std::string_view part, bool last) override {
    if (last) note(std::nullopt);
    return builder_.stringPart(part, last);
  }
  MaybeError numberPart(std::string_view part, bool last) override {
    number_.append(part);
    if (!last) return std::nullopt;
    std::string text = std::move(number_);
    number_.clear();
    note(text);
    if (json::readNumber(text)) return builder_.numberPart(text, true);
    return builder_.stringPart(text, true);
  }
  MaybeError boolean(bool b) override {
    note(std::nullopt);
    return builder_.boolean(b);
  }
  MaybeError null() override {
    note(std::nullopt);
    return builder_.null();
  }

  json::Value take() { return builder_.take(); }
  // The JSON text of the slot's value when its last value is a number.
  const std::optional<std::string>& number(Slot s) const { return numbers_[s]; }

 private:
  // A value starts: when it is one of the slots', remember whether it is a
  // number (duplicate keys: the last one counts, as in lookups).
  void note(std::optional<std::string> number) {
    if (!inArray_.empty() && inArray_.back() == path_.size()) return;
    int slot = -1;
    if (path_.size() == 1 && path_[0] == "id") slot = kId;
    if (path_.size() == 2 && path_[0] == "params" && path_[1] == "requestId") slot = kRequestId;
    if (path_.size() == 3 && path_[0] == "params" && path_[1] == "_meta" && path_[2] == "progressToken") {
      slot = kProgressToken;
    }
    if (slot >= 0) numbers_[slot] = std::move(number);
  }

  json::ValueBuilder builder_;
  std::vector<std::string> path_;     // the key of each open object level
  std::vector<std::size_t> inArray_;  // path_ sizes at which an array is open
  bool inKey_ = false;
  std::string number_;
  std::array<std::optional<std::string>, kSlots> numbers_;
};

Rejection invalid(std::string message, RequestId id = {}) {
  return {kInvalidRequest, "Invalid Request: " + std::move(message), std::move(id)};
}

// A string or a number as an id, the number by its text.
std::optional<RequestId> idOf(const json::Value* v, const std::optional<std::string>& numberText) {
  if (v == nullptr) return std::nullopt;
  if (numberText) return RequestId{RequestId::Kind::Number, *numberText};
  if (const std::string* s = v->asString()) return RequestId{RequestId::Kind::String, *s};
  return std::nullopt;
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
  return "d" + text;
}

std::string RequestId::json() const {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Number:
      return text;  // a JSON number the reader accepted: digits, sign, point, exponent
    case Kind::String:
      break;
  }
  std::string out;
  json::appendEscapedString(out, text, false);
  return out;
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
  if (id != nullptr && !id->isNull()) {
    std::optional<RequestId> read = idOf(id, events.number(kId));
    if (!read) return {std::nullopt, invalid("the id must be a string or a number")};
    m.id = std::move(*read);
  }

  const json::Value* version = obj->find("jsonrpc");
  if (version == nullptr || version->asString() == nullptr || *version->asString() != "2.0") {
    return {std::nullopt, invalid("jsonrpc must be \"2.0\"", m.id)};
  }
  const json::Value* method = obj->find("method");
  if (method == nullptr) {
    if (id != nullptr && (obj->contains("result") || obj->contains("error"))) {
      m.kind = Message::Kind::Response;
      // A response holds a result or an error, never both: one with both is
      // no valid answer and counts as the error it also is, so that it can
      // never pass for an approval.
      m.isError = obj->contains("error");
      if (const json::Value* result = obj->find("result"); result != nullptr && !m.isError) m.params = *result;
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
  if (const json::Value* params = obj->find("params")) {
    m.params = *params;
    if (const json::Object* p = params->asObject()) {
      m.requestId = idOf(p->find("requestId"), events.number(kRequestId));
      if (const json::Value* meta = p->find("_meta"); meta != nullptr && meta->asObject() != nullptr) {
        m.progressToken = idOf(meta->asObject()->find("progressToken"), events.number(kProgressToken));
      }
    }
  }
  return {std::move(m), std::nullopt};
}

}  // namespace halvo::mcp
