#pragma once
// The parts of a request URL that the network code needs.

#include <string>
#include <string_view>

#include "halvo/base/error.hpp"

namespace halvo::net {

struct URLParts {
  std::string scheme;  // lower-case: "http", "https", "ws", "wss" or anything else
  std::string host;    // without brackets for IPv6 literals
  std::string port;    // explicit port, or the scheme's default when known
  std::string target;  // path and query, "/" when empty
  bool hasUserinfo = false;
  std::string user;      // decoded; only for proxy URLs
  std::string password;  // decoded; only for proxy URLs
};

// Syntax only: fails when the text is not a URL at all, or when its port is
// not a number from 1 to 65535. A missing scheme or
// host is not an error here (sending checks those).
[[nodiscard]] Result<URLParts> parseURL(std::string_view url);

// The absolute URL that a redirect's Location names, resolved against base.
[[nodiscard]] Result<std::string> resolveReference(std::string_view base, std::string_view location);

// `text` as one segment of a URL path, whatever bytes it holds: ASCII
// letters, digits, '-', '_', '.' and '~' stay as they are, every other byte
// becomes "%XX" (upper-case hex), and the segments "." and ".." are written
// "%2E" and "%2E%2E", so an id can never end the path, start a query or a
// fragment, or climb to another endpoint.
std::string pathSegment(std::string_view text);

// "host:port", with brackets around IPv6 literals.
std::string hostPort(const URLParts& u);
// The Host header's value: the host, with ":port" unless the port is the
// scheme's default.
std::string hostHeader(const URLParts& u);

}  // namespace halvo::net
