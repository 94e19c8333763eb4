#pragma once
// JSON values as this program holds them, the reader, and the writers.
//
// A Value is free-form: null, boolean, number (always a finite double),
// string, array or object. Objects keep their members in document order,
// duplicates included, so that typed decoding can apply repeated keys in
// order; lookups and the writers treat the last of duplicate keys as the one
// that counts, and the writers put object keys in ascending byte order.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "halvo/base/error.hpp"

namespace halvo::json {

struct Value;
using Array = std::vector<Value>;
class CanonicalBuilder;

// A value held as its canonical text: compact JSON whose objects have their
// keys in ascending byte order (the last of duplicate keys kept), numbers in
// their shortest form and strings escaped as the compact writer escapes them.
// Large parts of a task-channel message are held this way: once, shared by
// every copy of the value around them, and laid out by the writers in their
// own style. expand() turns one back into a tree where something must look
// inside.
struct Raw {
  std::shared_ptr<const std::string> text;
  bool operator==(const Raw& other) const { return *text == *other.text; }
};

class Object {
 public:
  using Member = std::pair<std::string, Value>;
  Object() = default;
  Object(std::initializer_list<Member> members);

  // The value of the last member named `key`, or nullptr.
  const Value* find(std::string_view key) const;
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  // Drops every member named `key`, then appends the new one.
  void set(std::string key, Value value);
  void push(std::string key, Value value);  // appends, keeping duplicates

  const std::vector<Member>& members() const { return members_; }
  // Defined below Value: clang instantiates the vector's constexpr members
  // here already, while Value is still incomplete.
  bool empty() const;
  std::size_t size() const;
  bool operator==(const Object& other) const;

 private:
  std::vector<Member> members_;
};

struct Value {
  using Storage = std::variant<std::nullptr_t, bool, double, std::string, Array, Object, Raw>;
  Storage v;

  Value() : v(nullptr) {}
  Value(std::nullptr_t) : v(nullptr) {}
  Value(bool b) : v(b) {}
  Value(double d) : v(d) {}
  Value(int i) : v(static_cast<double>(i)) {}
  Value(const char* s) : v(std::string(s)) {}
  Value(std::string s) : v(std::move(s)) {}
  Value(std::string_view s) : v(std::string(s)) {}
  Value(Array a) : v(std::move(a)) {}
  Value(Object o) : v(std::move(o)) {}
  Value(Raw r) : v(std::move(r)) {}

  bool isNull() const { return std::holds_alternative<std::nullptr_t>(v); }
  bool isBool() const { return std::holds_alternative<bool>(v); }
  bool isNumber() const { return std::holds_alternative<double>(v); }
  bool isString() const { return std::holds_alternative<std::string>(v); }
  bool isArray() const { return std::holds_alternative<Array>(v); }
  bool isObject() const { return std::holds_alternative<Object>(v); }
  // Held as shared canonical text: isArray() and the others are false for
  // it, whatever it holds; expand() gives the tree.
  bool isRaw() const { return std::holds_alternative<Raw>(v); }

  const Object* asObject() const { return std::get_if<Object>(&v); }
  const Array* asArray() const { return std::get_if<Array>(&v); }
  const std::string* asString() const { return std::get_if<std::string>(&v); }

  // A value held as text equals the tree it stands for.
  bool operator==(const Value& other) const;
};

inline bool Object::empty() const {
  return members_.empty();
}
inline std::size_t Object::size() const {
  return members_.size();
}

// "null", "boolean", "number", "string", "array" or "object".
std::string_view kindName(const Value& v);

// The value with every part held as text (Raw) read back into a tree.
Value expand(const Value& v);
// The canonical text of a value: the text a Raw holds, or what the compact
// writer writes.
std::string canonicalText(const Value& v);

// Reading. The whole text must hold exactly one value, surrounded only by
// white space. Strings with invalid UTF-8 keep their text with each bad byte
// replaced by U+FFFD; a number that does not fit a double fails.
[[nodiscard]] Result<Value> parse(std::string_view text);
// Reads the first value of the text and ignores whatever follows it.
[[nodiscard]] Result<Value> parseFirst(std::string_view text);

// Nesting deeper than this fails the parse instead of exhausting the stack.
inline constexpr std::size_t kMaxDepth = 2000;

// The nearest double of a number's JSON text. One too small for a double
// reads as zero (or a subnormal); one too large fails with "number <text>
// does not fit a double".
[[nodiscard]] Result<double> readNumber(std::string_view text);

// ---------------------------------------------------------------- streaming

// What a document is made of, in document order, as a StreamReader parses
// it. Keys, strings and numbers arrive in parts (a part may be empty, and a
// UTF-8 sequence may be split between parts); `last` marks the final part.
// Parts are the raw bytes of the decoded text: escapes are resolved, but
// invalid UTF-8 is still there (see Utf8Appender). An error stops the read
// and becomes the document's error.
class Events {
 public:
  virtual ~Events() = default;
  [[nodiscard]] virtual MaybeError beginObject() = 0;
  [[nodiscard]] virtual MaybeError endObject() = 0;
  [[nodiscard]] virtual MaybeError beginArray() = 0;
  [[nodiscard]] virtual MaybeError endArray() = 0;
  [[nodiscard]] virtual MaybeError keyPart(std::string_view part, bool last) = 0;
  [[nodiscard]] virtual MaybeError stringPart(std::string_view part, bool last) = 0;
  // The number's JSON text; readNumber converts it.
  [[nodiscard]] virtual MaybeError numberPart(std::string_view part, bool last) = 0;
  [[nodiscard]] virtual MaybeError boolean(bool b) = 0;
  [[nodiscard]] virtual MaybeError null() = 0;
};

// Appends the parts of one string to `out` with each byte that does not
// start a valid UTF-8 sequence replaced by U+FFFD, exactly as if the whole
// string had come at once: a sequence split between parts is held back until
// its next part arrives.
class Utf8Appender {
 public:
  void append(std::string& out, std::string_view part, bool last);
  // Forgets a sequence held back from an abandoned string.
  void reset() { held_.clear(); }

 private:
  std::string held_;  // at most three bytes
};

// Parses one JSON document that arrives in chunks of any size, split
// anywhere, and hands its events to `events` as they are read: nothing of the
// document is kept here beyond the parser's own state and a few bytes of an
// escape split between chunks. The reading rules are those of parse: nesting
// up to kMaxDepth, invalid UTF-8 left for the consumer to replace, a lone
// surrogate escape read as U+FFFD, and, with Rest::Fail, nothing but white
// space after the value. After the first error every further call returns
// that error at once.
class StreamReader {
 public:
  enum class Rest { Fail, Ignore };  // what follows the first value
  explicit StreamReader(Events& events, Rest rest = Rest::Fail);
  ~StreamReader();
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  [[nodiscard]] MaybeError write(std::string_view chunk);
  // The end of the text: fails when the document is incomplete or empty.
  [[nodiscard]] MaybeError finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Builds a free-form Value from events: the reader behind parse, and the
// builder of free-form values inside typed records.
class ValueBuilder final : public Events {
 public:
  // Large: arrays below the root, objects two levels down (inside an
  // envelope's payload) and strings over kShareBytes are held as Raw text,
  // built as they stream in, so that a large message costs about its own
  // size once.
  enum class Sharing { None, Large };
  static constexpr std::size_t kShareBytes = 4096;
  explicit ValueBuilder(Sharing sharing = Sharing::None);
  ~ValueBuilder() override;

  [[nodiscard]] MaybeError beginObject() override;
  [[nodiscard]] MaybeError endObject() override;
  [[nodiscard]] MaybeError beginArray() override;
  [[nodiscard]] MaybeError endArray() override;
  [[nodiscard]] MaybeError keyPart(std::string_view part, bool last) override;
  [[nodiscard]] MaybeError stringPart(std::string_view part, bool last) override;
  [[nodiscard]] MaybeError numberPart(std::string_view part, bool last) override;
  [[nodiscard]] MaybeError boolean(bool b) override;
  [[nodiscard]] MaybeError null() override;

  // The value, once its last event has arrived.
  bool complete() const { return complete_; }
  Value take() { return std::move(result_); }

 private:
  struct Frame {
    Value container;
    std::string key;
  };
  void add(Value v);
  [[nodiscard]] MaybeError close();
  bool beginRaw(bool array);

  std::vector<Frame> stack_;
  std::string text_;  // the key, string or number being read
  Utf8Appender utf8_;
  Value result_;
  bool complete_ = false;
  Sharing sharing_;
  std::unique_ptr<CanonicalBuilder> raw_;  // while inside a container held as text
};

// Number text: the shortest form that reads back to the same double, plain
// decimal for magnitudes in [1e-6, 1e21) and zero, exponent form otherwise
// ("1e+21", "1.5e-7").
std::string formatNumber(double d);

// Builds JSON text. Indented: two spaces per level, "key": value, {} and []
// for empty containers. Compact: no white space. Wire: compact, and <, >, &
// escaped as \u003c, \u003e, \u0026 as the service's peers expect.
// Indented and Compact are what the program prints: they write every string
// and key with the registered secrets masked (base/redact.hpp). Wire, what
// goes to the service, writes them as they are.
class Writer {
 public:
  enum class Style { Indented, Compact, Wire };
  explicit Writer(Style style) : style_(style) {}

  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view k);
  void string(std::string_view s);
  void boolean(bool b);
  void number(double d);
  void null();
  // A free-form value: objects with their keys in ascending byte order, the
  // last of duplicate keys kept.
  void value(const Value& v);
  // A value held as canonical text, laid out in this writer's style.
  void raw(std::string_view canonical);
  // JSON text written exactly as given, for a value the caller must echo
  // byte for byte (a JSON-RPC id as the client wrote it). Nothing in it is
  // masked: the caller vouches that it is one valid JSON value.
  void verbatim(std::string_view jsonText);
  // Ends the text with a line feed (room for it is kept after a large
  // value, so the text is not moved for one byte).
  void lineEnd() { out_ += '\n'; }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  void appendText(std::string_view s);  // masks secrets, then escapes
  void appendEscaped(std::string_view s);

  struct Level {
    bool object;
    std::size_t count;
  };
  Style style_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// A free-form value as text in one of the styles, without a trailing newline.
std::string toText(const Value& v, Writer::Style style);

// A string as the writers escape it, quotes included, appended to out: the
// compact escapes, and with `wire` also <, > and & as \u escapes.
void appendEscapedString(std::string& out, std::string_view s, bool wire);

}  // namespace halvo::json
