// Arbitrary bytes as an answer's body, decoded into each of the four records
// (User, the device list, CreateTaskData, History) whole and again in chunks
// cut at points taken from the first input byte: the record, or the error
// text, must be the same. The free-form reader likewise. The offset in a
// parse error may differ by a byte: the parser reports a malformed \u escape
// at its last hex digit when the escape lies in one buffer, and at the bad
// character when it was cut. A body that is no JSON never decodes, and one
// that decodes is JSON (leaving aside numbers too large for a double, which
// only fail where a field reads them).

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "halvo/api_records.hpp"
#include "halvo/jsonio.hpp"
#include "support.hpp"

namespace {

using halvo::fuzz::withoutOffset;

void check(bool ok) {
  halvo::fuzz::check(ok, "decoding whole and in chunks differs");
}

std::string describe(const halvo::Result<halvo::Response<halvo::User>>& r) {
  if (!r) return "error: " + withoutOffset(r.error().message());
  return r->Message + "|" + r->Data.ID;
}

std::string describe(const halvo::Result<halvo::Response<halvo::CreateTaskData>>& r) {
  if (!r) return "error: " + withoutOffset(r.error().message());
  return r->Message + "|" + r->Data.ID + "|" + r->Data.ChatHistoryID;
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

  auto whole = halvo::json::parse(text);
  bool tooLarge = !whole && whole.error().message().find("does not fit a double") != std::string::npos;
  auto decodes = [&](const auto& result) {
    if (!whole && !tooLarge) halvo::fuzz::check(!result, "a body that is no JSON decodes");
    if (result) halvo::fuzz::check(whole || tooLarge, "a body that decodes is no JSON");
  };

  auto user = halvo::decodeUserResponse(text);
  decodes(user);
  check(describe(user) == describe(decodeChunked<halvo::User>(text, seed)));
  auto devices = halvo::decodeDevicesResponse(text);
  decodes(devices);
  check(describe(devices) == describe(decodeChunked<std::vector<halvo::Device>>(text, seed)));
  auto task = halvo::decodeCreateTaskResponse(text);
  decodes(task);
  check(describe(task) == describe(decodeChunked<halvo::CreateTaskData>(text, seed)));
  auto history = halvo::decodeHistoryResponse(text);
  decodes(history);
  check(describe(history) == describe(decodeChunked<halvo::History>(text, seed)));

  std::string want = whole ? halvo::json::toText(*whole, halvo::json::Writer::Style::Compact)
                           : "error: " + withoutOffset(whole.error().message());
  check(readChunked(text, seed) == want);
  return 0;
}
