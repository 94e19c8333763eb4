/*
 * Splits URLs into the parts needed to connect and to send a request, resolves redirects, and
 * writes hosts back with brackets and port. parseURL checks the port on the raw text before the
 * library parses the rest, then stores the host without IPv6 brackets and the port as plain
 * decimal text. hostPort and hostHeader rely on that form. Bad input comes back as an error in the
 * Result.
 */
#include "halvo/net/url.hpp"

#include <optional>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "halvo/base/text.hpp"

namespace halvo::net {

namespace {
std::string defaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  return "";
}
}  // namespace

namespace {

// The port text of a URL's authority as written, or nullopt when it has none:
// what follows the host up to the path, query or fragment.
std::optional<std::string_view> writtenPort(std::string_view url) {
  std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  std::string_view authority = url.substr(start + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // Userinfo may hold a colon of its own, so it is dropped first: "user:pw@h:80" yields "80".
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::size_t colon = authority.find(':');
  if (authority.starts_with("[")) {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The search starts at the bracket to skip the address's own colons: "[::1]:8080" yields
    // "8080".
    colon = authority.find(':', close);
  }
  if (colon == std::string_view::npos) return std::nullopt;
  return authority.substr(colon + 1);
}

// A port is empty (the scheme's default) or a number from 1 to 65535.
bool validPort(std::string_view port) {
  if (port.empty()) return true;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
    // Stopping inside the loop keeps value at 65535 or less before each multiplication, so a long
    // run of digits cannot overflow it.
    if (value > 65535) return false;
  }
  return value >= 1;
}

}  // namespace

Result<URLParts> parseURL(std::string_view url) {
  auto fail = [&](const std::string& why) {
    // The message quotes the whole URL, userinfo included; proxyFor replaces it for that reason.
    return std::unexpected(Error("parse \"" + std::string(url) + "\": " + why));
  };
  // Checked on the text itself: a port that is not a number in range must
  // never turn into some other port or into part of the path.
  if (auto port = writtenPort(url); port && !validPort(*port)) {
    return fail("invalid port \":" + std::string(*port) + "\" after host");
  }
  auto r = boost::urls::parse_uri_reference(url);
  if (!r) return fail(r.error().message());
  const boost::urls::url_view& u = *r;
  if (u.has_authority() && !u.encoded_path().empty() && !u.encoded_path().starts_with("/")) {
    return fail("invalid port \":" + std::string(u.port()) + std::string(u.encoded_path()) + "\" after host");
  }
  URLParts p;
  p.scheme = toLower(std::string(u.scheme()));
  if (u.host_type() == boost::urls::host_type::ipv6) {
    p.host = std::string(u.encoded_host_address());
  } else {
    p.host = toLower(u.host());
  }
  // Going through the number drops leading zeros, so "0080" becomes "80" and hostHeader's text
  // comparison still recognises a default port.
  p.port = u.has_port() && !u.port().empty() ? std::to_string(u.port_number()) : defaultPort(p.scheme);
  // Path and query stay percent-encoded, ready for the request line; the fragment is left out.
  p.target = std::string(u.encoded_path());
  if (p.target.empty()) p.target = "/";
  if (u.has_query()) p.target += "?" + std::string(u.encoded_query());
  p.hasUserinfo = u.has_userinfo();
  if (p.hasUserinfo) {
    p.user = u.user();
    p.password = u.password();
  }
  return p;
}

Result<std::string> resolveReference(std::string_view base, std::string_view location) {
  auto b = boost::urls::parse_uri(base);
  if (!b) return std::unexpected(Error("parse \"" + std::string(base) + "\": " + b.error().message()));
  auto ref = boost::urls::parse_uri_reference(location);
  if (!ref) {
    return std::unexpected(
        Error("failed to parse Location header \"" + std::string(location) + "\": " + ref.error().message()));
  }
  boost::urls::url dest;
  auto rc = boost::urls::resolve(*b, *ref, dest);
  if (!rc) return std::unexpected(Error("resolve redirect \"" + std::string(location) + "\": " + rc.error().message()));
  return std::string(dest.buffer());
}

std::string pathSegment(std::string_view text) {
  if (text == "." || text == "..") return text.size() == 1 ? "%2E" : "%2E%2E";
  return percentEncode(text);
}

std::string bracketedHost(const URLParts& u) {
  // A colon in the host marks an IPv6 literal, since parseURL keeps the port apart.
  return u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
}

std::string hostPort(const URLParts& u) {
  return bracketedHost(u) + ":" + u.port;
}

std::string hostHeader(const URLParts& u) {
  // The port must fit the scheme: https with 443 sends the bare host, http with 443 sends
  // "host:443".
  bool defaultPort = ((u.scheme == "http" || u.scheme == "ws") && u.port == "80") ||
                     ((u.scheme == "https" || u.scheme == "wss") && u.port == "443");
  return defaultPort ? bracketedHost(u) : hostPort(u);
}

}  // namespace halvo::net
