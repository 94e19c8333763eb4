#include "halvo/decode.hpp"

#include <utility>

#include "halvo/base/text.hpp"

namespace halvo::decode {

namespace {

std::string_view wantName(Slot::Kind kind) {
  switch (kind) {
    case Slot::Kind::Text:
      return "string";
    case Slot::Kind::Boolean:
      return "boolean";
    case Slot::Kind::List:
      return "array";
    default:
      return "object";
  }
}

// The field a key names: the exactly spelled key first, otherwise the first
// whose lower-cased spelling matches; nothing for a key no field names.
std::optional<std::size_t> matchField(std::string_view key, const detail::Ops& ops) {
  for (std::size_t i = 0; i < ops.fieldCount; ++i) {
    if (ops.key(i) == key) return i;
  }
  const std::string lower = toLower(key);
  for (std::size_t i = 0; i < ops.fieldCount; ++i) {
    if (toLower(ops.key(i)) == lower) return i;
  }
  return std::nullopt;
}

// Lower-casing shrinks a character to no less than a third of its bytes (the
// Kelvin sign, three bytes, becomes "k"), and replacing invalid UTF-8 only
// grows the text, so a key longer than this names no field of the record.
std::size_t longestMatchingKey(const detail::Ops& ops) {
  return 3 * ops.longestKey;
}

// Walks the field tables on the reader's events.
class Decoder final : public json::Events {
 public:
  Decoder(Slot root, Options options) : options_(options), root_(root) {}

  [[nodiscard]] MaybeError beginObject() override;
  [[nodiscard]] MaybeError endObject() override { return end(true); }
  [[nodiscard]] MaybeError beginArray() override;
  [[nodiscard]] MaybeError endArray() override { return end(false); }
  [[nodiscard]] MaybeError keyPart(std::string_view part, bool last) override;
  [[nodiscard]] MaybeError stringPart(std::string_view part, bool last) override;
  [[nodiscard]] MaybeError numberPart(std::string_view part, bool last) override;
  [[nodiscard]] MaybeError boolean(bool b) override;
  [[nodiscard]] MaybeError null() override;

 private:
  // A record, list or map being read, and its part of the path.
  struct Frame {
    Slot::Kind kind;
    void* object;  // the record itself (an optional one already created), the list or the map
    const detail::Ops* ops;
    std::string name;
    bool named;  // false for the document and for list elements
  };
  // The value that starts now: where it goes, and its part of the path.
  struct Target {
    Slot slot;
    std::string name;
    bool named = false;
  };

  Target next();
  void open(Target& t, void* object);
  [[nodiscard]] MaybeError end(bool object);
  Error wrongKind(const Target& t, std::string_view got) const;

  Options options_;
  Slot root_;
  std::vector<Frame> frames_;
  Target pending_;  // the value after the key just read
  Target current_;  // the string or number arriving in parts
  bool inScalar_ = false;
  bool inKey_ = false;
  bool keyTooLong_ = false;
  std::string key_;
  std::string number_;
  json::Utf8Appender utf8_;
  // Inside a skipped object or array: how deep.
  std::size_t skipDepth_ = 0;
  // Inside a free-form object or array under construction: how deep, and
  // where it goes when done.
  std::optional<json::ValueBuilder> builder_;
  std::size_t builderDepth_ = 0;
  json::Value* builderOut_ = nullptr;
};

Decoder::Target Decoder::next() {
  if (frames_.empty()) return Target{std::exchange(root_, Slot()), {}, false};
  Frame& top = frames_.back();
  if (top.kind == Slot::Kind::List) return Target{top.ops->element(top.object), {}, false};
  return std::exchange(pending_, Target{});
}

void Decoder::open(Target& t, void* object) {
  frames_.push_back(Frame{t.slot.kind(), object, t.slot.ops(), std::move(t.name), t.named});
}

Error Decoder::wrongKind(const Target& t, std::string_view got) const {
  std::string path;
  auto add = [&path](std::string_view part) {
    if (!path.empty()) path += '.';
    path += part;
  };
  for (const Frame& f : frames_) {
    if (f.named) add(f.name);
  }
  if (t.named) add(t.name);
  return options_.kindError(path, wantName(t.slot.kind()), got);
}

MaybeError Decoder::beginObject() {
  if (skipDepth_ > 0) {
    ++skipDepth_;
    return std::nullopt;
  }
  if (builder_) {
    ++builderDepth_;
    return builder_->beginObject();
  }
  Target t = next();
  switch (t.slot.kind()) {
    case Slot::Kind::Skip:
      skipDepth_ = 1;
      return std::nullopt;
    case Slot::Kind::Record:
      open(t, t.slot.ops()->open(t.slot.out()));
      return std::nullopt;
    case Slot::Kind::Map:
      open(t, t.slot.out());
      return std::nullopt;
    case Slot::Kind::Value:
    case Slot::Kind::Entry:
      // A history entry may carry a whole plan: its large parts are held
      // once, as shared text, as the task channel holds them.
      builder_.emplace(t.slot.kind() == Slot::Kind::Entry ? json::ValueBuilder::Sharing::Large
                                                          : json::ValueBuilder::Sharing::None);
      builderDepth_ = 1;
      builderOut_ = static_cast<json::Value*>(t.slot.out());
      return builder_->beginObject();
    default:
      return wrongKind(t, "object");
  }
}

MaybeError Decoder::beginArray() {
  if (skipDepth_ > 0) {
    ++skipDepth_;
    return std::nullopt;
  }
  if (builder_) {
    ++builderDepth_;
    return builder_->beginArray();
  }
  Target t = next();
  switch (t.slot.kind()) {
    case Slot::Kind::Skip:
      skipDepth_ = 1;
      return std::nullopt;
    case Slot::Kind::List:
      t.slot.ops()->clear(t.slot.out());
      open(t, t.slot.out());
      return std::nullopt;
    case Slot::Kind::Value:
      builder_.emplace();
      builderDepth_ = 1;
      builderOut_ = static_cast<json::Value*>(t.slot.out());
      return builder_->beginArray();
    default:
      return wrongKind(t, "array");
  }
}

MaybeError Decoder::end(bool object) {
  if (skipDepth_ > 0) {
    --skipDepth_;
    return std::nullopt;
  }
  if (builder_) {
    if (MaybeError err = object ? builder_->endObject() : builder_->endArray()) return err;
    if (--builderDepth_ == 0) {
      *builderOut_ = builder_->take();
      builder_.reset();
    }
    return std::nullopt;
  }
  frames_.pop_back();
  return std::nullopt;
}

MaybeError Decoder::keyPart(std::string_view part, bool last) {
  if (skipDepth_ > 0) return std::nullopt;
  if (builder_) return builder_->keyPart(part, last);
  const Frame& top = frames_.back();
  if (!inKey_) {
    inKey_ = true;
    keyTooLong_ = false;
    key_.clear();
  }
  if (!keyTooLong_) {
    if (top.kind == Slot::Kind::Record && key_.size() + part.size() > longestMatchingKey(*top.ops)) {
      // No field has a key this long: keep none of it.
      keyTooLong_ = true;
      key_.clear();
      utf8_.reset();
    } else {
      utf8_.append(key_, part, last);
    }
  }
  if (!last) return std::nullopt;
  inKey_ = false;
  pending_ = Target{};
  if (top.kind == Slot::Kind::Map) {
    pending_ = Target{top.ops->entry(top.object, key_), key_, true};
    return std::nullopt;
  }
  if (keyTooLong_) return std::nullopt;
  if (std::optional<std::size_t> field = matchField(key_, *top.ops)) {
    pending_ = Target{top.ops->field(top.object, *field), std::string(top.ops->key(*field)), true};
  }
  return std::nullopt;
}

MaybeError Decoder::stringPart(std::string_view part, bool last) {
  if (skipDepth_ > 0) return std::nullopt;
  if (builder_) return builder_->stringPart(part, last);
  if (!inScalar_) {
    inScalar_ = true;
    current_ = next();
    if (current_.slot.kind() == Slot::Kind::Text) static_cast<std::string*>(current_.slot.out())->clear();
    if (current_.slot.kind() == Slot::Kind::Value) {
      *static_cast<json::Value*>(current_.slot.out()) = json::Value(std::string());
    }
  }
  if (last) inScalar_ = false;
  switch (current_.slot.kind()) {
    case Slot::Kind::Skip:
      return std::nullopt;
    case Slot::Kind::Text:
      utf8_.append(*static_cast<std::string*>(current_.slot.out()), part, last);
      return std::nullopt;
    case Slot::Kind::Value:
      utf8_.append(std::get<std::string>(static_cast<json::Value*>(current_.slot.out())->v), part, last);
      return std::nullopt;
    default:
      // Told once the whole string is read: a string that is malformed
      // further on fails as malformed, wherever the text was cut.
      if (last) return wrongKind(current_, "string");
      return std::nullopt;
  }
}

MaybeError Decoder::numberPart(std::string_view part, bool last) {
  if (skipDepth_ > 0) return std::nullopt;
  if (builder_) return builder_->numberPart(part, last);
  if (!inScalar_) {
    inScalar_ = true;
    current_ = next();
    number_.clear();
  }
  if (current_.slot.kind() == Slot::Kind::Skip) {
    if (last) inScalar_ = false;
    return std::nullopt;
  }
  number_.append(part);
  if (!last) return std::nullopt;
  inScalar_ = false;
  // Read where a field takes it, so that a number too large fails here even
  // before its kind does.
  Result<double> d = json::readNumber(number_);
  if (!d) return d.error();
  if (current_.slot.kind() != Slot::Kind::Value) return wrongKind(current_, "number");
  *static_cast<json::Value*>(current_.slot.out()) = json::Value(*d);
  return std::nullopt;
}

MaybeError Decoder::boolean(bool b) {
  if (skipDepth_ > 0) return std::nullopt;
  if (builder_) return builder_->boolean(b);
  Target t = next();
  switch (t.slot.kind()) {
    case Slot::Kind::Skip:
      return std::nullopt;
    case Slot::Kind::Boolean:
      *static_cast<bool*>(t.slot.out()) = b;
      return std::nullopt;
    case Slot::Kind::Value:
      *static_cast<json::Value*>(t.slot.out()) = json::Value(b);
      return std::nullopt;
    default:
      return wrongKind(t, "boolean");
  }
}

MaybeError Decoder::null() {
  if (skipDepth_ > 0) return std::nullopt;
  if (builder_) return builder_->null();
  Target t = next();
  void* out = t.slot.out();
  const bool empty = options_.nulls == Nulls::Empty;
  switch (t.slot.kind()) {
    case Slot::Kind::Skip:
      break;
    case Slot::Kind::Text:
      if (empty) static_cast<std::string*>(out)->clear();
      break;
    case Slot::Kind::Boolean:
      if (empty) *static_cast<bool*>(out) = false;
      break;
    case Slot::Kind::Record:
      if (empty) t.slot.ops()->reset(out);
      break;
    case Slot::Kind::List:
    case Slot::Kind::Map:
      t.slot.ops()->clear(out);
      break;
    case Slot::Kind::Value:
    case Slot::Kind::Entry:
      *static_cast<json::Value*>(out) = json::Value(nullptr);
      break;
  }
  return std::nullopt;
}

}  // namespace

struct Document::Impl {
  Impl(Slot root, Options options) : decoder(root, options), reader(decoder) {}
  Decoder decoder;
  json::StreamReader reader;
};

Document::Document(Slot root, Options options) : impl_(std::make_unique<Impl>(root, options)) {}
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

MaybeError Document::write(std::string_view chunk) {
  return impl_->reader.write(chunk);
}

MaybeError Document::finish() {
  return impl_->reader.finish();
}

MaybeError decodeText(std::string_view text, Slot root, Options options) {
  Document doc(root, options);
  if (MaybeError err = doc.write(text)) return err;
  return doc.finish();
}

}  // namespace halvo::decode
