#include "halvo/jsonio.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>

#include "halvo/base/text.hpp"

namespace halvo::json {

Object::Object(std::initializer_list<Member> members) : members_(members) {}

const Value* Object::find(std::string_view key) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

void Object::set(std::string key, Value value) {
  std::erase_if(members_, [&](const Member& m) { return m.first == key; });
  members_.emplace_back(std::move(key), std::move(value));
}

void Object::push(std::string key, Value value) {
  members_.emplace_back(std::move(key), std::move(value));
}

bool Object::operator==(const Object& other) const {
  return members_ == other.members_;
}

std::string_view kindName(const Value& v) {
  if (v.isNull()) return "null";
  if (v.isBool()) return "boolean";
  if (v.isNumber()) return "number";
  if (v.isString()) return "string";
  if (v.isArray()) return "array";
  return "object";
}

// ---------------------------------------------------------------- reading

namespace {

// Replaces each byte that does not start a valid UTF-8 sequence with U+FFFD.
std::string sanitizeUTF8(std::string s) {
  std::size_t i = 0;
  for (; i < s.size(); ++i) {
    if (static_cast<unsigned char>(s[i]) >= 0x80) break;
  }
  if (i == s.size()) return s;
  std::string out = s.substr(0, i);
  while (i < s.size()) {
    DecodedRune d = decodeRune(std::string_view(s).substr(i));
    if (!d.valid) {
      appendUTF8(out, kReplacementChar);
      ++i;
    } else {
      out.append(s, i, d.width);
      i += d.width;
    }
  }
  return out;
}

// Builds a Value from the events of Boost.JSON's SAX parser. Numbers are read
// again from their text so that every number becomes the nearest double and
// one too large for a double fails, whatever integer type the parser saw.
class Builder {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code&) {
    stack_.push_back(Frame{Value(Object{}), {}, false});
    return true;
  }
  bool on_object_end(std::size_t, boost::system::error_code& ec) { return close(ec); }
  bool on_array_begin(boost::system::error_code&) {
    stack_.push_back(Frame{Value(Array{}), {}, false});
    return true;
  }
  bool on_array_end(std::size_t, boost::system::error_code& ec) { return close(ec); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    partial_.append(s.data(), s.size());
    return true;
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    partial_.append(s.data(), s.size());
    stack_.back().key = sanitizeUTF8(std::move(partial_));
    stack_.back().hasKey = true;
    partial_.clear();
    return true;
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code&) {
    partial_.append(s.data(), s.size());
    return true;
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    partial_.append(s.data(), s.size());
    std::string str = sanitizeUTF8(std::move(partial_));
    partial_.clear();
    return add(Value(std::move(str)), ec);
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code&) {
    partial_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code& ec) { return number(s, ec); }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code& ec) { return number(s, ec); }
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) { return number(s, ec); }
  bool on_bool(bool b, boost::system::error_code& ec) { return add(Value(b), ec); }
  bool on_null(boost::system::error_code& ec) { return add(Value(nullptr), ec); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  Value result;
  std::string numberError;

 private:
  struct Frame {
    Value container;
    std::string key;
    bool hasKey;
  };

  bool number(boost::json::string_view s, boost::system::error_code& ec) {
    partial_.append(s.data(), s.size());
    double d = 0;
    auto [ptr, rc] = std::from_chars(partial_.data(), partial_.data() + partial_.size(), d);
    if (rc == std::errc::result_out_of_range && ptr == partial_.data() + partial_.size()) {
      // from_chars reports underflow like overflow. A number too small for
      // a double is still finite: take strtod's nearest value (a signed zero
      // or a subnormal); only overflow fails.
      double nearest = std::strtod(partial_.c_str(), nullptr);
      if (std::isfinite(nearest) && std::fabs(nearest) < 1) {
        d = nearest;
        rc = std::errc();
      }
    }
    if (rc != std::errc() || ptr != partial_.data() + partial_.size() || !std::isfinite(d)) {
      numberError = "number " + partial_ + " does not fit a double";
      ec = boost::json::error::exponent_overflow;
      return false;
    }
    partial_.clear();
    return add(Value(d), ec);
  }

  bool add(Value v, boost::system::error_code&) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& top = stack_.back();
    if (auto* o = std::get_if<Object>(&top.container.v)) {
      o->push(std::move(top.key), std::move(v));
      top.key.clear();
      top.hasKey = false;
    } else {
      std::get<Array>(top.container.v).push_back(std::move(v));
    }
    return true;
  }

  bool close(boost::system::error_code& ec) {
    Value done = std::move(stack_.back().container);
    stack_.pop_back();
    return add(std::move(done), ec);
  }

  std::vector<Frame> stack_;
  std::string partial_;
};

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[i] (the backslash), or -1.
long escapeAt(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Boost.JSON rejects a "\uD800" escape that is not half of a surrogate pair,
// and with it the whole document. Such strings do occur (text cut in the
// middle of an emoji), so each lone half becomes "\ufffd", as invalid UTF-8
// becomes U+FFFD. Same length, so error offsets stay right. Returns the
// repaired text, or nothing when there was nothing to repair.
std::optional<std::string> replaceLoneSurrogates(std::string_view text) {
  if (text.find("\\u") == std::string_view::npos) return std::nullopt;
  std::optional<std::string> out;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    long unit = escapeAt(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {
      ++i;  // skip the escaped character, whatever it is
      continue;
    }
    long next = unit <= 0xDBFF ? escapeAt(text, i + 6) : -1;
    if (next >= 0xDC00 && next <= 0xDFFF) {
      i += 11;  // a proper pair
      continue;
    }
    if (!out) out.emplace(text);
    out->replace(i + 2, 4, "fffd");
    i += 5;
  }
  return out;
}

Result<Value> parseImpl(std::string_view original, bool wholeText) {
  std::optional<std::string> repaired = replaceLoneSurrogates(original);
  std::string_view text = repaired ? std::string_view(*repaired) : original;
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<Builder> p(opts);
  boost::system::error_code ec;
  std::size_t used = p.write_some(false, text.data(), text.size(), ec);
  if (!ec && !p.done()) ec = boost::json::error::incomplete;
  if (!ec && wholeText) {
    for (std::size_t i = used; i < text.size(); ++i) {
      char c = text[i];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        return std::unexpected(Error("invalid character after top-level value at offset " + std::to_string(i)));
      }
    }
  }
  if (ec) {
    if (!p.handler().numberError.empty()) return std::unexpected(Error(p.handler().numberError));
    if (text.find_first_not_of(" \t\n\r") == std::string_view::npos)
      return std::unexpected(Error("unexpected end of JSON input"));
    return std::unexpected(Error(ec.message() + " at offset " + std::to_string(used)));
  }
  return std::move(p.handler().result);
}

}  // namespace

Result<Value> parse(std::string_view text) {
  return parseImpl(text, true);
}
Result<Value> parseFirst(std::string_view text) {
  return parseImpl(text, false);
}

// ---------------------------------------------------------------- writing

std::string formatNumber(double d) {
  // The shortest digits that read back to d come from the scientific form;
  // plain notation is then laid out from those digits. (to_chars' own fixed
  // form would print every digit of the exact binary value of a large
  // integer: 999999999999999868928 instead of 999999999999999900000.)
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  if (e == std::string_view::npos) return std::string(buf, res.ptr);  // not finite; never written by us
  std::string digits(sci.substr(0, e));
  std::erase(digits, '.');
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  double a = std::fabs(d);
  if (a == 0) return out + "0";
  if (a >= 1e-6 && a < 1e21) {
    int intDigits = exp + 1;  // digits before the decimal point
    if (intDigits <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-intDigits), '0');
      out += digits;
    } else if (static_cast<std::size_t>(intDigits) >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(intDigits) - digits.size(), '0');
    } else {
      out += digits.substr(0, static_cast<std::size_t>(intDigits));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(intDigits));
    }
    return out;
  }
  // Exponent form: "1.5e-7", "1e+21": a sign, no leading zeros.
  out += digits.substr(0, 1);
  if (digits.size() > 1) {
    out += '.';
    out += digits.substr(1);
  }
  out += exp < 0 ? "e-" : "e+";
  out += std::to_string(exp < 0 ? -exp : exp);
  return out;
}

void Writer::newline() {
  out_ += '\n';
  out_.append(stack_.size() * 2, ' ');
}

void Writer::beforeValue() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count++ > 0) out_ += ',';
  if (style_ == Style::Indented) newline();
}

void Writer::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
}

void Writer::endObject() {
  std::size_t n = stack_.back().count;
  stack_.pop_back();
  if (n > 0 && style_ == Style::Indented) newline();
  out_ += '}';
}

void Writer::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
}

void Writer::endArray() {
  std::size_t n = stack_.back().count;
  stack_.pop_back();
  if (n > 0 && style_ == Style::Indented) newline();
  out_ += ']';
}

void Writer::key(std::string_view k) {
  beforeValue();
  appendEscaped(k);
  out_ += style_ == Style::Indented ? ": " : ":";
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendEscaped(s);
}

void Writer::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::number(double d) {
  beforeValue();
  out_ += formatNumber(d);
}

void Writer::null() {
  beforeValue();
  out_ += "null";
}

void Writer::value(const Value& v) {
  std::visit(
      [this](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          null();
        } else if constexpr (std::is_same_v<T, bool>) {
          boolean(x);
        } else if constexpr (std::is_same_v<T, double>) {
          number(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          string(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          beginArray();
          for (const Value& e : x) value(e);
          endArray();
        } else {
          // Ascending byte order; of duplicate keys the last one counts.
          std::vector<const Object::Member*> order;
          order.reserve(x.size());
          for (const auto& m : x.members()) order.push_back(&m);
          // Equal keys keep document order (the members sit in one vector,
          // so address order is document order). std::sort with that tie
          // break instead of stable_sort, whose temporary buffer is
          // deprecated in this library under C++23.
          std::sort(order.begin(), order.end(), [](const Object::Member* a, const Object::Member* b) {
            if (a->first != b->first) return a->first < b->first;
            return a < b;
          });
          beginObject();
          for (std::size_t i = 0; i < order.size(); ++i) {
            if (i + 1 < order.size() && order[i + 1]->first == order[i]->first) continue;
            key(order[i]->first);
            value(order[i]->second);
          }
          endObject();
        }
      },
      v.v);
}

void Writer::appendEscaped(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto unicodeEscape = [this](unsigned code) {
    out_ += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out_ += kHex[(code >> shift) & 0xF];
  };
  out_ += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out_ += "\\\"";
          break;
        case '\\':
          out_ += "\\\\";
          break;
        case '\b':
          out_ += "\\b";
          break;
        case '\f':
          out_ += "\\f";
          break;
        case '\n':
          out_ += "\\n";
          break;
        case '\r':
          out_ += "\\r";
          break;
        case '\t':
          out_ += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          if (style_ == Style::Wire) {
            unicodeEscape(c);
          } else {
            out_ += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            unicodeEscape(c);
          } else {
            out_ += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    if (!d.valid) {
      out_ += "\\ufffd";
      ++i;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      unicodeEscape(d.rune);
      i += d.width;
    } else {
      out_.append(s.substr(i, d.width));
      i += d.width;
    }
  }
  out_ += '"';
}

std::string toText(const Value& v, Writer::Style style) {
  Writer w(style);
  w.value(v);
  return w.take();
}

}  // namespace halvo::json
