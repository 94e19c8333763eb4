// Decodes one answer's body from standard input, as the REST client would:
// in 64 KiB chunks as they arrive (or, with "whole", read whole first and
// decoded by one call), and prints what the record kept. Run it under
// /usr/bin/time to see the peak memory; bench/decode_memory.sh does that.
//
//   decode_memory devices|history [whole] < body.json

#include <unistd.h>
#include <cstdio>
#include <string>
#include <string_view>

#include "halvo/api_records.hpp"

namespace {

std::size_t keptBytes(const std::vector<halvo::Device>& devices) {
  std::size_t n = 0;
  for (const auto& d : devices) {
    n += d.Code.size() + d.Name.size() + d.DeviceName.size() + d.Status.size() + d.ExecutionStatus.size() +
         d.Settings.PlanConfirmation.size() + d.Settings.UsePlan.size();
  }
  return n;
}

std::size_t keptBytes(const halvo::json::Value& v) {
  if (const std::string* s = v.asString()) return s->size();
  std::size_t n = 0;
  if (const halvo::json::Array* a = v.asArray()) {
    for (const auto& e : *a) n += keptBytes(e);
  }
  if (const halvo::json::Object* o = v.asObject()) {
    for (const auto& [k, e] : o->members()) n += k.size() + keptBytes(e);
  }
  return n;
}

std::size_t keptBytes(const halvo::History& h) {
  std::size_t n = h.ID.size();
  for (const auto& e : h.Content) n += keptBytes(e);
  return n;
}

template <class T>
int run(bool whole, halvo::Result<halvo::Response<T>> (*decodeWhole)(std::string_view)) {
  static char buf[64 * 1024];
  halvo::Result<halvo::Response<T>> r = std::unexpected(halvo::Error("no body read"));
  if (whole) {
    std::string body;
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) body.append(buf, static_cast<std::size_t>(n));
    r = decodeWhole(body);
  } else {
    halvo::ResponseDecoder<T> decoder;
    for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) {
      // A decode error does not stop the reading: the rest is read and dropped.
      (void)decoder.write(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    r = decoder.finish();
  }
  if (!r) {
    std::printf("error: %s\n", r.error().message().c_str());
    return 1;
  }
  std::printf("ok: %zu bytes kept\n", keptBytes(r->Data));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string_view kind = argc > 1 ? argv[1] : "";
  bool whole = argc > 2 && std::string_view(argv[2]) == "whole";
  if (kind == "devices") return run<std::vector<halvo::Device>>(whole, halvo::decodeDevicesResponse);
  if (kind == "history") return run<halvo::History>(whole, halvo::decodeHistoryResponse);
  std::fprintf(stderr, "usage: decode_memory devices|history [whole] < body.json\n");
  return 2;
}
