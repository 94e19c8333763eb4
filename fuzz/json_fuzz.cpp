// Arbitrary bytes through the JSON reader, then every writer and back: what
// the writers produce must read again, and writing that again must give the
// same bytes (keys come out sorted, duplicates resolved, numbers in their
// shortest form, invalid UTF-8 already replaced).

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "halvo/jsonio.hpp"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using halvo::json::Writer;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = halvo::json::parseFirst(text);
  auto value = halvo::json::parse(text);
  if (value) check(first.has_value() && *first == *value);
  if (!value) return 0;

  std::string indented = halvo::json::toText(*value, Writer::Style::Indented);
  std::string compact = halvo::json::toText(*value, Writer::Style::Compact);
  std::string wire = halvo::json::toText(*value, Writer::Style::Wire);
  for (const auto& [style, out] :
       {std::pair{Writer::Style::Indented, &indented}, std::pair{Writer::Style::Compact, &compact},
        std::pair{Writer::Style::Wire, &wire}}) {
    auto again = halvo::json::parse(*out);
    check(again.has_value());
    check(halvo::json::toText(*again, style) == *out);
    // All three forms hold the same value.
    check(halvo::json::toText(*again, Writer::Style::Compact) == compact);
  }
  // The compact forms have no white space outside strings, so they are never
  // longer than the indented one.
  check(compact.size() <= indented.size());
  return 0;
}
