// Arbitrary bytes through the JSON reader, then every writer and back: what
// the writers produce must read again, to the same value, and writing that
// again must give the same bytes (keys come out sorted, duplicates resolved,
// numbers in their shortest form, invalid UTF-8 already replaced).
//
// The same value also goes through the output records: a RunOutput whose
// texts are the strings found in the input and whose plan update is the
// input's object, written as a document and as the closing line of a
// stream. Read back, every field holds what was written, the empty ones are
// left out, and the keys come in the record's order.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "halvo/jsonio.hpp"
#include "halvo/output.hpp"
#include "support.hpp"

namespace {

using halvo::fuzz::check;
using halvo::fuzz::StringOutput;
using halvo::json::Value;
using halvo::json::Writer;

void collectStrings(const Value& v, std::vector<std::string>& out) {
  if (out.size() >= 8) return;
  if (const std::string* s = v.asString()) {
    out.push_back(*s);
  } else if (const halvo::json::Array* a = v.asArray()) {
    for (const Value& e : *a) collectStrings(e, out);
  } else if (const halvo::json::Object* o = v.asObject()) {
    for (const auto& [k, e] : o->members()) {
      if (out.size() < 8) out.push_back(k);
      collectStrings(e, out);
    }
  }
}

void checkRunOutput(const Value& value, const Value& canonical) {
  std::vector<std::string> s;
  collectStrings(value, s);
  s.resize(8);
  halvo::RunOutput r;
  r.OK = s[0].size() % 2 == 1;
  r.Goal = s[0];
  r.TaskID = s[1];
  r.HistoryID = s[2];
  r.DeviceID = s[3];
  r.Status = s[4];
  r.LastStatus = s[5];
  if (const halvo::json::Object* o = value.asObject()) r.PlanUpdate = *o;
  r.Warning = s[6];
  r.TimedOut = value.isArray();
  r.Error = s[7];

  struct Field {
    const char* key;
    Value want;
    bool omitted;
  };
  const Field fields[] = {
      {"ok", Value(r.OK), false},
      {"goal", Value(r.Goal), r.Goal.empty()},
      {"taskId", Value(r.TaskID), r.TaskID.empty()},
      {"historyId", Value(r.HistoryID), r.HistoryID.empty()},
      {"deviceId", Value(r.DeviceID), r.DeviceID.empty()},
      {"status", Value(r.Status), r.Status.empty()},
      {"lastStatus", Value(r.LastStatus), r.LastStatus.empty()},
      {"planUpdate", canonical, r.PlanUpdate.empty()},
      {"warning", Value(r.Warning), r.Warning.empty()},
      {"timedOut", Value(true), !r.TimedOut},
      {"error", Value(r.Error), r.Error.empty()},
  };

  for (bool stream : {false, true}) {
    StringOutput out;
    halvo::writeRunOutput(out, r, stream);
    check(out.writes == 1 && out.text.ends_with("\n"), "one write, ending in a newline");
    check(stream == (out.text.find('\n') == out.text.size() - 1), "a stream line is one line", out.text);
    auto doc = halvo::json::parse(out.text);
    check(doc.has_value(), "the result does not read", out.text);
    const halvo::json::Object* obj = doc->asObject();
    if (stream) {
      check(obj != nullptr && obj->size() == 2 && *obj->find("type") == Value("result"), "the stream line", out.text);
      obj = obj->find("result")->asObject();
    }
    check(obj != nullptr, "the record is an object", out.text);
    std::size_t at = 0;
    for (const Field& f : fields) {
      const Value* got = obj->find(f.key);
      if (f.omitted) {
        check(got == nullptr, "an empty field is written", f.key);
        continue;
      }
      check(got != nullptr && *got == f.want, "a field reads back differently", f.key);
      check(at < obj->members().size() && obj->members()[at].first == f.key, "the keys are out of order", f.key);
      ++at;
    }
    check(at == obj->members().size(), "the record has keys of its own", out.text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = halvo::json::parseFirst(text);
  auto value = halvo::json::parse(text);
  if (value) check(first.has_value() && *first == *value, "the first value of a whole document");
  if (!value) return 0;

  std::string indented = halvo::json::toText(*value, Writer::Style::Indented);
  std::string compact = halvo::json::toText(*value, Writer::Style::Compact);
  std::string wire = halvo::json::toText(*value, Writer::Style::Wire);
  auto canonical = halvo::json::parse(compact);
  check(canonical.has_value(), "the compact form does not read", compact);
  for (const auto& [style, out] :
       {std::pair{Writer::Style::Indented, &indented}, std::pair{Writer::Style::Compact, &compact},
        std::pair{Writer::Style::Wire, &wire}}) {
    auto again = halvo::json::parse(*out);
    check(again.has_value(), "a written form does not read", *out);
    // Every form holds the same value, which writes again to the same bytes.
    check(*again == *canonical, "a written form reads back to another value", *out);
    check(halvo::json::toText(*again, style) == *out, "writing again gives other bytes", *out);
  }
  // The compact forms have no white space outside strings, so they are never
  // longer than the indented one.
  check(compact.size() <= indented.size(), "the compact form is longer");
  // The wire form differs only in escapes.
  check(wire.find_first_of("<>&") == std::string::npos, "the wire form has <, > or &", wire);

  checkRunOutput(*value, *canonical);

  // Read by a sharing builder, as task-channel messages are, in pieces: the
  // parts held as canonical text write exactly what the tree writes.
  halvo::json::ValueBuilder builder(halvo::json::ValueBuilder::Sharing::Large);
  halvo::json::StreamReader reader(builder);
  bool read = !reader.write(text.substr(0, size / 2)) && !reader.write(text.substr(size / 2)) && !reader.finish();
  check(read, "a sharing read fails where a plain one does not");
  halvo::json::Value shared = builder.take();
  check(halvo::json::toText(shared, Writer::Style::Indented) == indented, "shared text indents otherwise", indented);
  check(halvo::json::toText(shared, Writer::Style::Compact) == compact, "shared text writes otherwise", compact);
  check(halvo::json::toText(shared, Writer::Style::Wire) == wire, "shared text escapes otherwise", wire);
  check(shared == *value, "shared text compares otherwise", compact);
  check(halvo::json::toText(halvo::json::expand(shared), Writer::Style::Compact) == compact,
        "shared text reads back otherwise", compact);
  return 0;
}
