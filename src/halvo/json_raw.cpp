// Values held as shared canonical text (json::Raw): building that text while
// a message streams in, laying it out again in a writer's style, and reading
// it back into a tree.

#include <algorithm>

#include "halvo/base/redact.hpp"
#include "halvo/base/text.hpp"
#include "halvo/json_canonical.hpp"
#include "halvo/jsonio.hpp"

namespace halvo::json {

namespace {

// The end of the string whose opening quote is at `at`: the index of its
// closing quote.
std::size_t stringEnd(std::string_view text, std::size_t at) {
  std::size_t i = at + 1;
  while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
  return std::min(i, text.size());
}

}  // namespace

std::string unescapeCanonical(std::string_view content) {
  std::string out;
  out.reserve(content.size());
  for (std::size_t i = 0; i < content.size(); ++i) {
    char c = content[i];
    if (c != '\\' || i + 1 >= content.size()) {
      out += c;
      continue;
    }
    char e = content[++i];
    switch (e) {
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        unsigned rune = 0;
        for (std::size_t k = 1; k <= 4 && i + k < content.size(); ++k) {
          rune = rune * 16 + static_cast<unsigned>(std::max(0, hexDigitValue(content[i + k])));
        }
        i += 4;
        // Canonical text never holds a surrogate; one read here stands for
        // a character that is not there.
        appendUTF8(out, rune >= 0xD800 && rune <= 0xDFFF ? char32_t{0xFFFD} : char32_t{rune});
        break;
      }
      default:
        out += e;  // " \ /
    }
  }
  return out;
}

// ---------------------------------------------------------------- building

void CanonicalBuilder::beforeValue() {
  if (stack_.empty()) return;
  Frame& f = stack_.back();
  if (!f.object && f.count++ > 0) text_ += ',';
}

void CanonicalBuilder::beginObject() {
  beforeValue();
  stack_.push_back(Frame{true, text_.size(), 0, true, {}, {}});
  text_ += '{';
}

void CanonicalBuilder::beginArray() {
  beforeValue();
  stack_.push_back(Frame{false, text_.size(), 0, true, {}, {}});
  text_ += '[';
}

void CanonicalBuilder::key(std::string_view k) {
  Frame& f = stack_.back();
  if (f.count++ > 0) text_ += ',';
  if (f.ordered && f.count > 1 && !(f.lastKey < k)) f.ordered = false;
  if (f.ordered) f.lastKey.assign(k);
  f.members.push_back(text_.size());
  appendEscapedString(text_, k, false);
  text_ += ':';
}

void CanonicalBuilder::string(std::string_view s) {
  beforeValue();
  appendEscapedString(text_, s, false);
}

void CanonicalBuilder::scalar(std::string_view text) {
  beforeValue();
  text_ += text;
}

bool CanonicalBuilder::endContainer() {
  Frame f = std::move(stack_.back());
  stack_.pop_back();
  if (f.object && !f.ordered) reorder(f);
  text_ += f.object ? '}' : ']';
  return stack_.empty();
}

// Members came out of order, or a key twice: lay the object's members out
// again in ascending key order, the last of duplicate keys kept.
void CanonicalBuilder::reorder(const Frame& f) {
  struct Member {
    std::string key;
    std::size_t index;
  };
  std::vector<Member> members;
  members.reserve(f.members.size());
  auto segment = [&](std::size_t i) {
    std::size_t from = f.members[i];
    std::size_t to = i + 1 < f.members.size() ? f.members[i + 1] - 1 : text_.size();  // less the comma
    return std::string_view(text_).substr(from, to - from);
  };
  for (std::size_t i = 0; i < f.members.size(); ++i) {
    std::string_view s = segment(i);
    std::size_t end = stringEnd(s, 0);
    members.push_back(Member{unescapeCanonical(s.substr(1, end - 1)), i});
  }
  std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.index < b.index;
  });
  std::string rebuilt = "{";
  bool first = true;
  for (std::size_t i = 0; i < members.size(); ++i) {
    if (i + 1 < members.size() && members[i + 1].key == members[i].key) continue;
    if (!first) rebuilt += ',';
    first = false;
    rebuilt += segment(members[i].index);
  }
  text_.resize(f.start);
  text_ += rebuilt;
}

// ---------------------------------------------------------------- writing

void Writer::raw(std::string_view t) {
  // Room for the whole value at once: a large value written into a text
  // that doubles as it grows would hold it two or three times over while
  // the text moves. Room reserved and never written costs no memory.
  const std::size_t room = style_ == Style::Indented ? t.size() * 3 : t.size() + t.size() / 8;
  if (t.size() > 4096) out_.reserve(out_.size() + room + 64);
  // The compact and wire forms are the canonical text itself, less the
  // secrets and with <, > and & escaped: written whole, not token by token.
  // (Outside its strings canonical text holds no <, > or &.)
  if (style_ == Style::Wire) {
    beforeValue();
    for (std::size_t from = 0;;) {
      std::size_t at = t.find_first_of("<>&", from);
      out_.append(t.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
      if (at == std::string_view::npos) break;
      out_ += t[at] == '<' ? "\\u003c" : t[at] == '>' ? "\\u003e" : "\\u0026";
      from = at + 1;
    }
    return;
  }
  if (style_ == Style::Compact && registeredSecretsAreJSONPlain() && !redactRegisteredSecrets(t)) {
    beforeValue();
    out_.append(t);
    return;
  }
  std::vector<bool> inObject;
  bool wantKey = false;
  std::size_t i = 0;
  while (i < t.size()) {
    char c = t[i];
    switch (c) {
      case '{':
        beginObject();
        inObject.push_back(true);
        wantKey = true;
        ++i;
        break;
      case '[':
        beginArray();
        inObject.push_back(false);
        ++i;
        break;
      case '}':
        endObject();
        inObject.pop_back();
        wantKey = false;
        ++i;
        break;
      case ']':
        endArray();
        inObject.pop_back();
        ++i;
        break;
      case ',':
        wantKey = !inObject.empty() && inObject.back();
        ++i;
        break;
      case ':':
        ++i;
        break;
      case '"': {
        std::size_t end = stringEnd(t, i);
        std::string_view content = t.substr(i + 1, end - i - 1);
        std::string unescaped;
        if (content.find('\\') != std::string_view::npos) {
          unescaped = unescapeCanonical(content);
          content = unescaped;
        }
        if (wantKey) {
          key(content);
          wantKey = false;
        } else {
          string(content);
        }
        i = end + 1;
        break;
      }
      default: {
        // A number, true, false or null: copied as it stands.
        std::size_t end = t.find_first_of(",]}", i);
        if (end == std::string_view::npos) end = t.size();
        beforeValue();
        out_.append(t.substr(i, end - i));
        i = end;
      }
    }
  }
}

// ---------------------------------------------------------------- reading back

Value expand(const Value& v) {
  if (const Raw* r = std::get_if<Raw>(&v.v)) {
    auto tree = parse(*r->text);
    return tree ? std::move(*tree) : Value();
  }
  if (const Array* a = v.asArray()) {
    Array out;
    out.reserve(a->size());
    for (const Value& e : *a) out.push_back(expand(e));
    return Value(std::move(out));
  }
  if (const Object* o = v.asObject()) {
    Object out;
    for (const auto& [k, e] : o->members()) out.push(k, expand(e));
    return Value(std::move(out));
  }
  return v;
}

std::string canonicalText(const Value& v) {
  if (const Raw* r = std::get_if<Raw>(&v.v)) return *r->text;
  return toText(v, Writer::Style::Compact);
}

bool Value::operator==(const Value& other) const {
  if (isRaw() || other.isRaw()) return canonicalText(*this) == canonicalText(other);
  return v == other.v;
}

}  // namespace halvo::json
