#pragma once
// Reads one HTTP response off the wire keeping only what this program uses:
// the status, the reason, Location, and the body, handed on as it arrives.
// Other header fields are looked at and dropped, so a field of any size costs
// nothing, and nothing is reserved for a length the peer merely declares.
// Include only from the network translation units (it pulls in Beast).

#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "halvo/base/error.hpp"
#include "halvo/net/http_client.hpp"
#include "halvo/net/limits.hpp"

namespace halvo::net {

namespace beast = boost::beast;

// The largest header section read; more is an error, not an allocation.
inline constexpr std::uint64_t kMaxHeaderBytes = 1 << 20;

class ResponseReader : public beast::http::basic_parser<false> {
 public:
  // A body larger than kMaxMessageBytes fails with http::error::body_limit:
  // at the header when its Content-Length says so, else once that many
  // bytes have arrived (chunked, or up to the end of the stream).
  ResponseReader() {
    header_limit(kMaxHeaderBytes);
    body_limit(std::uint64_t{kMaxMessageBytes});
  }

  int status = 0;
  std::string reason;
  std::string location;
  // The body as text, when no sink took it.
  std::string body;
  BodySink* sink = nullptr;  // set before the body is read
  MaybeError sinkError;      // the sink's first error
  bool outOfMemory = false;  // collecting the body failed for memory

 private:
  using error_code = beast::error_code;
  using string_view = beast::string_view;
  using field = beast::http::field;

  void on_request_impl(beast::http::verb, string_view, string_view, int, error_code& ec) override {
    ec = beast::http::error::bad_method;
  }
  void on_response_impl(int code, string_view r, int, error_code&) override {
    status = code;
    reason.assign(r.data(), r.size());
  }
  void on_field_impl(field name, string_view, string_view value, error_code&) override {
    // A trailer's Location means nothing.
    if (name == field::location && !headerDone_) location.assign(value.data(), value.size());
  }
  void on_header_impl(error_code&) override { headerDone_ = true; }
  void on_body_init_impl(boost::optional<std::uint64_t> const&, error_code&) override {}
  std::size_t on_body_impl(string_view data, error_code& ec) override { return take(data, ec); }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view data, error_code& ec) override { return take(data, ec); }
  void on_finish_impl(error_code&) override {}

  std::size_t take(string_view data, error_code& ec) {
    if (sinkError) return data.size();
    try {
      if (sink != nullptr) {
        sinkError = sink->write(std::string_view(data.data(), data.size()));
      } else {
        body.append(data.data(), data.size());
      }
    } catch (const std::bad_alloc&) {
      outOfMemory = true;
      ec = beast::http::error::buffer_overflow;
    }
    return data.size();
  }

  bool headerDone_ = false;
};

}  // namespace halvo::net
