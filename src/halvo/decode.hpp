#pragma once
// Typed records from JSON text, read as it streams in. A record is described
// by a table of fields: the key as the wire spells it and the slot its value
// goes into. The decoder walks the tables on the reader's events, so it keeps
// only what a field reads: the values of keys that no field names are skipped
// without being stored or converted, and a free-form value (json::Value) is
// built only where a slot asks for one.
//
// The rules every record follows:
// - a key names the field spelled exactly so, or else the first field whose
//   key differs from it only in letter case; members apply in document
//   order, so a key given twice (in any casing) applies twice, and a record
//   given twice merges the second into the first;
// - a value of the wrong JSON kind fails the whole document;
// - a number is converted only where a slot reads it, and one too large for
//   a double fails there ("number 1e400 does not fit a double");
// - a null empties a list or a map, and otherwise does what Options::nulls
//   says.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "halvo/base/error.hpp"
#include "halvo/jsonio.hpp"

namespace halvo::decode {

class Slot;

// One field of the record type R.
template <class R>
struct Field {
  using Record = R;
  std::string_view key;
  Slot (*slot)(R& record);
};

namespace detail {

// How the decoder reaches into the records, lists and maps of one type
// without knowing it: one constant table per type (see the Slot factories).
struct Ops {
  // Records.
  std::size_t fieldCount = 0;
  std::size_t longestKey = 0;
  std::string_view (*key)(std::size_t i) = nullptr;
  Slot (*field)(void* record, std::size_t i) = nullptr;
  void* (*open)(void* out) = nullptr;  // the record an object fills
  void (*reset)(void* out) = nullptr;  // a null, where nulls empty
  // Lists and maps.
  void (*clear)(void* out) = nullptr;
  Slot (*element)(void* out) = nullptr;                         // a new last element
  Slot (*entry)(void* out, const std::string& name) = nullptr;  // a fresh entry
};

template <auto& Fields>
using RecordOf = typename std::remove_cvref_t<decltype(Fields[0])>::Record;

template <auto& Fields>
constexpr std::size_t longestKey() {
  std::size_t n = 0;
  for (const auto& f : Fields) n = f.key.size() > n ? f.key.size() : n;
  return n;
}

}  // namespace detail

// Where one value of the document goes. A default Slot skips the value.
class Slot {
 public:
  enum class Kind : std::uint8_t {
    Skip,
    Text,     // std::string
    Boolean,  // bool
    Record,   // an object, by a field table
    List,     // std::vector, from an array
    Map,      // std::map<std::string, E>, from an object with any keys
    Value,    // json::Value: any value, free-form
    Entry,    // json::Value: a free-form object, or null
  };

  Slot() = default;

  static Slot text(std::string& out) { return Slot(Kind::Text, &out); }
  static Slot boolean(bool& out) { return Slot(Kind::Boolean, &out); }
  static Slot value(json::Value& out) { return Slot(Kind::Value, &out); }
  static Slot entry(json::Value& out) { return Slot(Kind::Entry, &out); }

  // An object read by the table Fields (a constant array of Field<R>).
  template <auto& Fields>
  static Slot record(detail::RecordOf<Fields>& out);
  // The same into an optional: an object fills the record there, creating it
  // when absent, and a null that empties leaves it absent.
  template <auto& Fields>
  static Slot optionalRecord(std::optional<detail::RecordOf<Fields>>& out);
  // An array: emptied, then one element per member, each read through
  // Element(the new element).
  template <auto Element, class E>
  static Slot list(std::vector<E>& out);
  // An array of which only the last element is kept: each member replaces
  // the one before, so reading it costs one element, however many there are.
  // Empty for an empty array.
  template <auto Element, class E>
  static Slot lastOf(std::vector<E>& out);
  // An object whose keys are names kept exactly as written: each member
  // replaces the entry of its name whole, read through Entry(the entry).
  template <auto Entry, class E>
  static Slot map(std::map<std::string, E>& out);

  Kind kind() const { return kind_; }
  void* out() const { return out_; }
  const detail::Ops* ops() const { return ops_; }

 private:
  Slot(Kind kind, void* out, const detail::Ops* ops = nullptr) : kind_(kind), out_(out), ops_(ops) {}

  Kind kind_ = Kind::Skip;
  void* out_ = nullptr;
  const detail::Ops* ops_ = nullptr;
};

namespace detail {

template <auto& Fields>
inline constexpr Ops kRecordOps{
    .fieldCount = std::size(Fields),
    .longestKey = longestKey<Fields>(),
    .key = [](std::size_t i) { return Fields[i].key; },
    .field = [](void* record, std::size_t i) { return Fields[i].slot(*static_cast<RecordOf<Fields>*>(record)); },
    .open = [](void* out) { return out; },
    .reset = [](void* out) { *static_cast<RecordOf<Fields>*>(out) = RecordOf<Fields>{}; },
};

template <auto& Fields>
inline constexpr Ops kOptionalRecordOps{
    .fieldCount = std::size(Fields),
    .longestKey = longestKey<Fields>(),
    .key = [](std::size_t i) { return Fields[i].key; },
    .field = [](void* record, std::size_t i) { return Fields[i].slot(*static_cast<RecordOf<Fields>*>(record)); },
    .open = [](void* out) -> void* {
      auto& opt = *static_cast<std::optional<RecordOf<Fields>>*>(out);
      if (!opt) opt.emplace();
      return &*opt;
    },
    .reset = [](void* out) { static_cast<std::optional<RecordOf<Fields>>*>(out)->reset(); },
};

template <auto Element, class E>
inline constexpr Ops kListOps{
    .clear = [](void* out) { static_cast<std::vector<E>*>(out)->clear(); },
    .element = [](void* out) { return Element(static_cast<std::vector<E>*>(out)->emplace_back()); },
};

template <auto Element, class E>
inline constexpr Ops kLastOfOps{
    .clear = [](void* out) { static_cast<std::vector<E>*>(out)->clear(); },
    .element =
        [](void* out) {
          auto& v = *static_cast<std::vector<E>*>(out);
          v.clear();
          return Element(v.emplace_back());
        },
};

template <auto Entry, class E>
inline constexpr Ops kMapOps{
    .clear = [](void* out) { static_cast<std::map<std::string, E>*>(out)->clear(); },
    .entry =
        [](void* out, const std::string& name) {
          auto& map = *static_cast<std::map<std::string, E>*>(out);
          return Entry(map.insert_or_assign(name, E{}).first->second);
        },
};

}  // namespace detail

template <auto& Fields>
Slot Slot::record(detail::RecordOf<Fields>& out) {
  return Slot(Kind::Record, &out, &detail::kRecordOps<Fields>);
}

template <auto& Fields>
Slot Slot::optionalRecord(std::optional<detail::RecordOf<Fields>>& out) {
  return Slot(Kind::Record, &out, &detail::kOptionalRecordOps<Fields>);
}

template <auto Element, class E>
Slot Slot::list(std::vector<E>& out) {
  return Slot(Kind::List, &out, &detail::kListOps<Element, E>);
}

template <auto Element, class E>
Slot Slot::lastOf(std::vector<E>& out) {
  return Slot(Kind::List, &out, &detail::kLastOfOps<Element, E>);
}

template <auto Entry, class E>
Slot Slot::map(std::map<std::string, E>& out) {
  return Slot(Kind::Map, &out, &detail::kMapOps<Entry, E>);
}

// What a null does to a text, a boolean or a record: Keep leaves it as it is
// (the service's answers), Empty makes it empty, false or absent at that
// point of the document (the desktop app's state file).
enum class Nulls { Keep, Empty };

// The text of a value of the wrong kind: the field's path ("data.is_online";
// empty for the document itself), the kind the field takes ("string",
// "boolean", "object", "array") and the kind found.
using KindError = Error (*)(std::string_view path, std::string_view want, std::string_view got);

struct Options {
  Nulls nulls = Nulls::Keep;
  KindError kindError = nullptr;
};

// One document decoded into the record behind `root` as its text arrives.
// The record must stay where it is until finish. After the first error,
// write returns that error at once.
class Document {
 public:
  Document(Slot root, Options options);
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  [[nodiscard]] MaybeError write(std::string_view chunk);
  // The end of the text: the document's error, if any.
  [[nodiscard]] MaybeError finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A whole text at once: one write and finish.
[[nodiscard]] MaybeError decodeText(std::string_view text, Slot root, Options options);

}  // namespace halvo::decode
