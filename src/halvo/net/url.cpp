#include "halvo/net/url.hpp"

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

Result<URLParts> parseURL(std::string_view url) {
  auto r = boost::urls::parse_uri_reference(url);
  if (!r) return std::unexpected(Error("parse \"" + std::string(url) + "\": " + r.error().message()));
  const boost::urls::url_view& u = *r;
  URLParts p;
  p.scheme = toLower(std::string(u.scheme()));
  if (u.host_type() == boost::urls::host_type::ipv6) {
    p.host = std::string(u.encoded_host_address());
  } else {
    p.host = toLower(u.host());
  }
  p.port = u.has_port() && !u.port().empty() ? std::string(u.port()) : defaultPort(p.scheme);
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

std::string hostPort(const URLParts& u) {
  std::string h = u.host.find(':') != std::string::npos ? "[" + u.host + "]" : u.host;
  return h + ":" + u.port;
}

}  // namespace halvo::net
