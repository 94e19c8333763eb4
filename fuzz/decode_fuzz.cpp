// Arbitrary bytes as an answer's body, decoded whole and again in chunks cut
// at points taken from the first input byte: the record, or the error text,
// must be the same. The free-form reader likewise. The offset in a parse
// error may differ by a byte: the parser reports a malformed \u escape at
// its last hex digit when the escape lies in one buffer, and at the bad
// character when it was cut.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "halvo/api_records.hpp"
#include "halvo/jsonio.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

std::string withoutOffset(std::string text) {
  if (std::size_t at = text.rfind(" at offset "); at != std::string::npos) text.resize(at);
  return text;
}

std::string describe(const halvo::Result<halvo::Response<halvo::History>>& r) {
  if (!r) return "error: " + withoutOffset(r.error().message());
  std::string out = r->Message + "|" + r->Data.ID + "|";
  for (const auto& v : r->Data.Content) out += halvo::json::toText(v, halvo::json::Writer::Style::Compact) + ";";
  return out;
}

std::string describe(const halvo::Result<halvo::Response<std::vector<halvo::Device>>>& r) {
  if (!r) return "error: " + withoutOffset(r.error().message());
  std::string out = r->Message + "|";
  for (const auto& d : r->Data) {
    out += d.Code + "|" + d.Name + "|" + d.DeviceName + "|" + (d.IsOnline ? "1" : "0") + "|" + d.Status + "|" +
           d.ExecutionStatus + "|" + d.Settings.PlanConfirmation + "|" + d.Settings.UsePlan + ";";
  }
  return out;
}

// Chunk lengths cycle through a few sizes derived from the seed.
template <class Write>
void inChunks(std::string_view text, unsigned seed, Write write) {
  const std::size_t sizes[] = {1u + seed % 7, 1u + seed % 3, 1u + (seed / 7) % 13, 1};
  std::size_t at = 0;
  for (unsigned i = 0; at < text.size(); ++i) {
    std::size_t n = sizes[i % 4];
    write(text.substr(at, n));
    at += n;
  }
}

template <class T>
halvo::Result<halvo::Response<T>> decodeChunked(std::string_view text, unsigned seed) {
  halvo::ResponseDecoder<T> decoder;
  inChunks(text, seed, [&](std::string_view chunk) { (void)decoder.write(chunk); });
  return decoder.finish();
}

std::string readChunked(std::string_view text, unsigned seed) {
  halvo::json::ValueBuilder builder;
  halvo::json::StreamReader reader(builder);
  halvo::MaybeError err;
  inChunks(text, seed, [&](std::string_view chunk) {
    if (halvo::MaybeError e = reader.write(chunk); e && !err) err = e;
  });
  halvo::MaybeError end = reader.finish();
  if (err) check(end && end->message() == err->message());
  if (end) return "error: " + withoutOffset(end->message());
  return halvo::json::toText(builder.take(), halvo::json::Writer::Style::Compact);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  unsigned seed = data[0];
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

  check(describe(halvo::decodeHistoryResponse(text)) == describe(decodeChunked<halvo::History>(text, seed)));
  check(describe(halvo::decodeDevicesResponse(text)) ==
        describe(decodeChunked<std::vector<halvo::Device>>(text, seed)));

  auto whole = halvo::json::parse(text);
  std::string want = whole ? halvo::json::toText(*whole, halvo::json::Writer::Style::Compact)
                           : "error: " + withoutOffset(whole.error().message());
  check(readChunked(text, seed) == want);
  return 0;
}
