#include "halvo/jsonio.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <system_error>

#include <boost/json/basic_parser_impl.hpp>

#include "halvo/base/redact.hpp"
#include "halvo/base/text.hpp"
#include "halvo/json_canonical.hpp"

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
  if (const Raw* r = std::get_if<Raw>(&v.v)) {
    switch (r->text->empty() ? 'n' : r->text->front()) {
      case '{':
        return "object";
      case '[':
        return "array";
      case '"':
        return "string";
      case 't':
      case 'f':
        return "boolean";
      case 'n':
        return "null";
      default:
        return "number";
    }
  }
  return "object";
}

// ---------------------------------------------------------------- reading

Result<double> readNumber(std::string_view text) {
  const char* end = text.data() + text.size();
  double d = 0;
  auto [ptr, rc] = std::from_chars(text.data(), end, d);
  if (rc == std::errc::result_out_of_range && ptr == end) {
    // from_chars reports underflow like overflow. A number too small for a
    // double is still finite: take strtod's nearest value (a signed zero or
    // a subnormal); only overflow fails.
    double nearest = std::strtod(std::string(text).c_str(), nullptr);
    if (std::isfinite(nearest) && std::fabs(nearest) < 1) {
      d = nearest;
      rc = std::errc();
    }
  }
  if (rc != std::errc() || ptr != end || !std::isfinite(d)) {
    return std::unexpected(Error("number " + std::string(text) + " does not fit a double"));
  }
  return d;
}

namespace {

// The length of the UTF-8 sequence a byte starts, as far as decodeRune looks:
// it never reads past this many bytes.
std::size_t sequenceLength(unsigned char c) {
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// Appends s with each bad byte replaced; returns how much of s it took. When
// `last` is false it stops at a sequence that may go on past the end of s.
std::size_t appendValidUTF8(std::string& out, std::string_view s, bool last) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t ascii = i;
    while (ascii < s.size() && static_cast<unsigned char>(s[ascii]) < 0x80) ++ascii;
    out.append(s, i, ascii - i);
    i = ascii;
    if (i == s.size()) break;
    if (!last && i + sequenceLength(static_cast<unsigned char>(s[i])) > s.size()) break;
    DecodedRune d = decodeRune(s.substr(i));
    if (d.valid) {
      out.append(s, i, d.width);
      i += d.width;
    } else {
      appendUTF8(out, kReplacementChar);
      ++i;
    }
  }
  return i;
}

}  // namespace

void Utf8Appender::append(std::string& out, std::string_view part, bool last) {
  if (!held_.empty()) {
    // The held bytes and enough of this part to decide them: a sequence is
    // at most four bytes long.
    std::size_t borrowed = std::min<std::size_t>(part.size(), 3);
    std::string joined = held_ + std::string(part.substr(0, borrowed));
    bool joinedLast = last && borrowed == part.size();
    std::size_t held = held_.size();
    std::size_t used = appendValidUTF8(out, std::string_view(joined).substr(0, held + borrowed), joinedLast);
    if (used < held) {
      // Still undecided, so the whole part was borrowed.
      held_ = joined.substr(used);
      return;
    }
    // A sequence that started in the held bytes may have ended inside the
    // borrowed ones; continue after it.
    held_.clear();
    part.remove_prefix(used - held);
  }
  std::size_t used = appendValidUTF8(out, part, last);
  held_.assign(part.substr(used));
}

namespace {

// The code unit of a "\uXXXX" escape at text[i] (the backslash), or -1.
long escapeAt(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  long v = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    int h = hexDigitValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// Boost.JSON rejects a "\uD800" escape that is not half of a surrogate pair,
// and with it the whole document. Such strings do occur (text cut in the
// middle of an emoji), so each lone half is passed on as "\ufffd", as invalid
// UTF-8 becomes U+FFFD. The replacement has the same length, so offsets in
// error texts stay right. The text passes through in pieces: unchanged runs
// of the chunk itself, and the replacement digits; only an escape cut by the
// end of a chunk is held back (at most 11 bytes) until the next one.
class SurrogateFilter {
  // The next place of one character at or after a position, found by
  // memchr and kept until passed, so a long string is searched only once.
  struct NextOf {
    char c;
    std::size_t at = 0;
    bool known = false;
    std::size_t from(std::string_view s, std::size_t i) {
      if (!known || at < i) {
        at = s.find(c, i);
        known = true;
      }
      return at;
    }
  };

 public:
  // Hands every decided byte of text to emit(piece), in order; emit returns
  // false to stop. `last` marks the end of the text.
  template <class Emit>
  bool write(std::string_view text, bool last, Emit&& emit) {
    if (!held_.empty()) {
      // A pair is decided within 12 bytes of its backslash.
      std::size_t borrowed = std::min<std::size_t>(text.size(), 12);
      std::string joined = held_ + std::string(text.substr(0, borrowed));
      std::size_t held = held_.size();
      held_.clear();
      std::size_t used = 0;
      if (!scan(joined, last && borrowed == text.size(), held, emit, used)) return false;
      if (used < held) {
        held_ = joined.substr(used);  // the whole text was borrowed
        return true;
      }
      text.remove_prefix(used - held);
    }
    std::size_t used = 0;
    if (!scan(text, last, std::string_view::npos, emit, used)) return false;
    held_.assign(text.substr(used));
    return true;
  }

 private:
  // Passes on s up to the first escape that starts at or after `limit` or
  // that needs bytes past the end of s (unless `last`); `used` is where it
  // stopped.
  template <class Emit>
  bool scan(std::string_view s, bool last, std::size_t limit, Emit& emit, std::size_t& used) {
    static constexpr std::string_view kReplacement = "fffd";
    std::size_t end = std::min(s.size(), limit);
    std::size_t from = 0;  // start of the run not yet passed on
    std::size_t i = 0;
    NextOf quote{'"'};
    NextOf backslash{'\\'};
    auto stop = [&](std::size_t at) {
      used = at;
      return at == from || emit(s.substr(from, at - from));
    };
    while (i < end) {
      if (!inString_) {
        std::size_t q = s.find('"', i);
        if (q >= end) return stop(end);
        inString_ = true;
        i = q + 1;
        continue;
      }
      std::size_t q = std::min(quote.from(s, i), backslash.from(s, i));
      if (q >= end) return stop(end);
      if (s[q] == '"') {
        inString_ = false;
        i = q + 1;
        continue;
      }
      // An escape at q. Decide it once its bytes are here.
      std::size_t need = 2;
      if (q + 1 < s.size() && s[q + 1] == 'u') {
        long unit = escapeAt(s, q);
        need = unit >= 0xD800 && unit <= 0xDBFF ? 12 : 6;
      }
      if (!last && q + need > s.size()) return stop(q);
      long unit = escapeAt(s, q);
      if (unit < 0xD800 || unit > 0xDFFF) {
        i = q + 2;  // the escaped character, or "u" and then plain hex digits
        continue;
      }
      long next = unit <= 0xDBFF ? escapeAt(s, q + 6) : -1;
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i = q + 12;  // a proper pair
        continue;
      }
      if (!emit(s.substr(from, q + 2 - from)) || !emit(kReplacement)) return false;
      from = i = q + 6;
    }
    return stop(std::min(i, s.size()));
  }

  bool inString_ = false;
  std::string held_;
};

bool isJSONSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Boost.JSON's handler: hands each event on, and keeps the consumer's error.
class Handler {
 public:
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  explicit Handler(Events& events) : events_(events) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_object_begin(boost::system::error_code& ec) { return check(events_.beginObject(), ec); }
  bool on_object_end(std::size_t, boost::system::error_code& ec) { return check(events_.endObject(), ec); }
  bool on_array_begin(boost::system::error_code& ec) { return check(events_.beginArray(), ec); }
  bool on_array_end(std::size_t, boost::system::error_code& ec) { return check(events_.endArray(), ec); }
  bool on_key_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    return check(events_.keyPart(view(s), false), ec);
  }
  bool on_key(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    return check(events_.keyPart(view(s), true), ec);
  }
  bool on_string_part(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    return check(events_.stringPart(view(s), false), ec);
  }
  bool on_string(boost::json::string_view s, std::size_t, boost::system::error_code& ec) {
    return check(events_.stringPart(view(s), true), ec);
  }
  bool on_number_part(boost::json::string_view s, boost::system::error_code& ec) {
    return check(events_.numberPart(view(s), false), ec);
  }
  // Numbers are read again from their text by the consumer, whatever type
  // the parser saw.
  bool on_int64(std::int64_t, boost::json::string_view s, boost::system::error_code& ec) {
    return check(events_.numberPart(view(s), true), ec);
  }
  bool on_uint64(std::uint64_t, boost::json::string_view s, boost::system::error_code& ec) {
    return check(events_.numberPart(view(s), true), ec);
  }
  bool on_double(double, boost::json::string_view s, boost::system::error_code& ec) {
    return check(events_.numberPart(view(s), true), ec);
  }
  bool on_bool(bool b, boost::system::error_code& ec) { return check(events_.boolean(b), ec); }
  bool on_null(boost::system::error_code& ec) { return check(events_.null(), ec); }
  bool on_comment_part(boost::json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::system::error_code&) { return true; }

  MaybeError error;

 private:
  static std::string_view view(boost::json::string_view s) { return {s.data(), s.size()}; }
  bool check(MaybeError err, boost::system::error_code& ec) {
    if (!err) return true;
    error = std::move(err);
    ec = boost::json::error::exception;
    return false;
  }

  Events& events_;
};

boost::json::parse_options readerOptions() {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;
  return opts;
}

}  // namespace

struct StreamReader::Impl {
  Impl(Events& events, Rest rest) : parser(readerOptions(), events), rest(rest) {}

  // One piece of the filtered text; false once the document has failed.
  bool feed(std::string_view piece) {
    if (done) return trailing(piece, 0);
    if (!sawValue) sawValue = piece.find_first_not_of(" \t\n\r") != std::string_view::npos;
    boost::system::error_code ec;
    std::size_t used = parser.write_some(true, piece.data(), piece.size(), ec);
    if (ec) return fail(ec, offset + used);
    if (parser.done()) {
      done = true;
      return trailing(piece, used);
    }
    offset += piece.size();
    return true;
  }

  // Text after the value: white space, or whatever it is with Rest::Ignore.
  bool trailing(std::string_view piece, std::size_t from) {
    if (rest == Rest::Fail) {
      for (std::size_t i = from; i < piece.size(); ++i) {
        if (!isJSONSpace(piece[i])) {
          error = Error("invalid character after top-level value at offset " + std::to_string(offset + i));
          return false;
        }
      }
    }
    offset += piece.size();
    return true;
  }

  bool fail(const boost::system::error_code& ec, std::size_t at) {
    if (parser.handler().error) {
      error = std::move(parser.handler().error);
    } else if (!sawValue) {
      error = Error("unexpected end of JSON input");
    } else {
      error = Error(ec.message() + " at offset " + std::to_string(at));
    }
    return false;
  }

  [[nodiscard]] MaybeError write(std::string_view chunk, bool last) {
    if (error) return error;
    filter.write(chunk, last, [this](std::string_view piece) { return feed(piece); });
    if (!error && last && !done) {
      // The end of the text completes a number at the top level, or shows
      // that the document is cut short.
      static constexpr char kNothing[1] = {};
      boost::system::error_code ec;
      std::size_t used = parser.write_some(false, kNothing, 0, ec);
      if (ec) {
        fail(ec, offset + used);
      } else {
        done = true;
      }
    }
    return error;
  }

  boost::json::basic_parser<Handler> parser;
  SurrogateFilter filter;
  Rest rest;
  std::size_t offset = 0;  // bytes handed to the parser before the current piece
  bool sawValue = false;   // anything but white space so far
  bool done = false;
  MaybeError error;
};

StreamReader::StreamReader(Events& events, Rest rest) : impl_(std::make_unique<Impl>(events, rest)) {}
StreamReader::~StreamReader() = default;

MaybeError StreamReader::write(std::string_view chunk) {
  return impl_->write(chunk, false);
}

MaybeError StreamReader::finish() {
  return impl_->write({}, true);
}

// ---------------------------------------------------------------- free-form values

ValueBuilder::ValueBuilder(Sharing sharing) : sharing_(sharing) {}
ValueBuilder::~ValueBuilder() = default;

// Whether a container that begins now is held as text: inside one already,
// or, in a sharing builder, an array anywhere below the root or an object two
// levels down. Objects one level down (an envelope's payload, a history
// entry's agent context) stay open to lookups.
bool ValueBuilder::beginRaw(bool array) {
  if (!raw_ && sharing_ == Sharing::Large && stack_.size() >= (array ? 1u : 2u)) {
    raw_ = std::make_unique<CanonicalBuilder>();
  }
  return raw_ != nullptr;
}

MaybeError ValueBuilder::beginObject() {
  if (beginRaw(false)) {
    raw_->beginObject();
  } else {
    stack_.push_back(Frame{Value(Object{}), {}});
  }
  return std::nullopt;
}

MaybeError ValueBuilder::beginArray() {
  if (beginRaw(true)) {
    raw_->beginArray();
  } else {
    stack_.push_back(Frame{Value(Array{}), {}});
  }
  return std::nullopt;
}

MaybeError ValueBuilder::endObject() {
  return close();
}

MaybeError ValueBuilder::endArray() {
  return close();
}

MaybeError ValueBuilder::keyPart(std::string_view part, bool last) {
  utf8_.append(text_, part, last);
  if (!last) return std::nullopt;
  if (raw_) {
    raw_->key(text_);
    text_.clear();
  } else {
    stack_.back().key = std::exchange(text_, {});
  }
  return std::nullopt;
}

MaybeError ValueBuilder::stringPart(std::string_view part, bool last) {
  utf8_.append(text_, part, last);
  if (!last) return std::nullopt;
  if (raw_) {
    raw_->string(text_);
    text_.clear();
  } else if (sharing_ == Sharing::Large && !stack_.empty() && text_.size() > kShareBytes) {
    std::string canonical;
    canonical.reserve(text_.size() + 2);
    appendEscapedString(canonical, text_, false);
    text_ = std::string();
    add(Value(Raw{std::make_shared<const std::string>(std::move(canonical))}));
  } else {
    add(Value(std::exchange(text_, {})));
  }
  return std::nullopt;
}

MaybeError ValueBuilder::numberPart(std::string_view part, bool last) {
  text_.append(part);
  if (!last) return std::nullopt;
  Result<double> d = readNumber(text_);
  text_.clear();
  if (!d) return d.error();
  if (raw_) {
    raw_->scalar(formatNumber(*d));
  } else {
    add(Value(*d));
  }
  return std::nullopt;
}

MaybeError ValueBuilder::boolean(bool b) {
  if (raw_) {
    raw_->scalar(b ? "true" : "false");
  } else {
    add(Value(b));
  }
  return std::nullopt;
}

MaybeError ValueBuilder::null() {
  if (raw_) {
    raw_->scalar("null");
  } else {
    add(Value(nullptr));
  }
  return std::nullopt;
}

void ValueBuilder::add(Value v) {
  if (stack_.empty()) {
    result_ = std::move(v);
    complete_ = true;
    return;
  }
  Frame& top = stack_.back();
  if (auto* o = std::get_if<Object>(&top.container.v)) {
    o->push(std::move(top.key), std::move(v));
    top.key.clear();
  } else {
    std::get<Array>(top.container.v).push_back(std::move(v));
  }
}

MaybeError ValueBuilder::close() {
  if (raw_) {
    if (raw_->endContainer()) {
      std::string text = raw_->take();
      raw_.reset();
      add(Value(Raw{std::make_shared<const std::string>(std::move(text))}));
    }
    return std::nullopt;
  }
  Value done = std::move(stack_.back().container);
  stack_.pop_back();
  add(std::move(done));
  return std::nullopt;
}

namespace {

[[nodiscard]] Result<Value> parseImpl(std::string_view text, StreamReader::Rest rest) {
  ValueBuilder builder;
  StreamReader reader(builder, rest);
  if (MaybeError err = reader.write(text)) return std::unexpected(std::move(*err));
  if (MaybeError err = reader.finish()) return std::unexpected(std::move(*err));
  return builder.take();
}

}  // namespace

Result<Value> parse(std::string_view text) {
  return parseImpl(text, StreamReader::Rest::Fail);
}
Result<Value> parseFirst(std::string_view text) {
  return parseImpl(text, StreamReader::Rest::Ignore);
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
  appendText(k);
  out_ += style_ == Style::Indented ? ": " : ":";
  afterKey_ = true;
}

void Writer::string(std::string_view s) {
  beforeValue();
  appendText(s);
}

void Writer::appendText(std::string_view s) {
  // What the Indented and Compact styles write goes to our caller, and the
  // service may quote the token back anywhere: a status, a plan, an error.
  // The Wire style is what goes to the service, which knows the token.
  if (style_ != Style::Wire) {
    if (std::optional<std::string> masked = redactRegisteredSecrets(s)) {
      appendEscaped(*masked);
      return;
    }
  }
  appendEscaped(s);
}

void Writer::verbatim(std::string_view jsonText) {
  beforeValue();
  out_ += jsonText;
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
        } else if constexpr (std::is_same_v<T, Raw>) {
          raw(*x.text);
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

void appendEscapedString(std::string& out, std::string_view s, bool wire) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto unicodeEscape = [&out](unsigned code) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xF];
  };
  // Printable ASCII that needs no escape, which is most of any text, goes
  // in by runs rather than byte by byte.
  auto plain = [wire](unsigned char c) {
    return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && !(wire && (c == '<' || c == '>' || c == '&'));
  };
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t run = i;
    while (run < s.size() && plain(static_cast<unsigned char>(s[run]))) ++run;
    if (run > i) {
      out.append(s, i, run - i);
      i = run;
      continue;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '<':
        case '>':
        case '&':
          if (wire) {
            unicodeEscape(c);
          } else {
            out += static_cast<char>(c);
          }
          break;
        default:
          if (c < 0x20) {
            unicodeEscape(c);
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s.substr(i));
    if (!d.valid) {
      out += "\\ufffd";
      ++i;
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      unicodeEscape(d.rune);
      i += d.width;
    } else {
      out.append(s.substr(i, d.width));
      i += d.width;
    }
  }
  out += '"';
}

void Writer::appendEscaped(std::string_view s) {
  appendEscapedString(out_, s, style_ == Style::Wire);
}

std::string toText(const Value& v, Writer::Style style) {
  Writer w(style);
  w.value(v);
  return w.take();
}

}  // namespace halvo::json
