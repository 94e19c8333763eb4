#pragma once
// Internal to the two network translation units (server.cpp, ws_session.cpp):
// the stream types and what a session needs from the server.

#include "event_log.hpp"
#include "service.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>

namespace halvo::emulator::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using PlainStream = beast::tcp_stream;
using TlsStream = asio::ssl::stream<beast::tcp_stream>;
using Request = http::request<http::string_body>;

struct Shared {
  Service& service;
  EventLog& log;
};

// Takes over a connection whose upgrade request was accepted by the service.
template <class Stream>
void startWebSocket(Shared& shared, std::uint64_t conn, Stream stream, beast::flat_buffer buffer, Request req);

extern template void startWebSocket<PlainStream>(Shared&, std::uint64_t, PlainStream, beast::flat_buffer, Request);
extern template void startWebSocket<TlsStream>(Shared&, std::uint64_t, TlsStream, beast::flat_buffer, Request);

inline std::string errorText(const boost::system::error_code& ec) {
  return ec.message();
}

}  // namespace halvo::emulator::net
