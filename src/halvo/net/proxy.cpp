/*
 * Decides from environment values whether a request goes direct or through an HTTP proxy. proxyFor
 * picks a variable by the target's scheme, lets noProxyMatches exempt the host, and only then
 * parses the proxy address, so a malformed address goes unreported for an exempt host. The
 * environment is read through the EnvLookup passed in, and hosts are compared as text or as
 * address bytes, with no name lookup.
 */
#include "halvo/net/proxy.hpp"

#include <array>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>

#include "halvo/base/text.hpp"

namespace halvo::net {

EnvLookup processEnv() {
  return [](const std::string& name) -> std::pair<std::string, bool> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return {"", false};
    return {v, true};
  };
}

namespace {

// A variable that is set but blank counts as unset: with HTTPS_PROXY holding only spaces,
// https_proxy is still tried.
std::string firstSet(const EnvLookup& env, const std::string& upper) {
  for (const std::string& name : {upper, toLower(upper)}) {
    auto [value, found] = env(name);
    std::string v = trimSpace(value);
    if (found && !v.empty()) return v;
  }
  return "";
}

// An IP address as 16 bytes (IPv4 mapped into the last four) and its family.
struct IP {
  std::array<unsigned char, 16> bytes{};
  bool v4 = false;
};

std::optional<IP> parseIP(std::string_view text) {
  std::string s(text);
  // inet_pton accepts no brackets, so "[::1]" is reduced to "::1" first.
  if (s.size() > 2 && s.front() == '[' && s.back() == ']') s = s.substr(1, s.size() - 2);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data() + 12) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool inCIDR(const IP& ip, std::string_view cidr) {
  auto slash = cidr.find('/');
  auto net = parseIP(cidr.substr(0, slash));
  if (!net || net->v4 != ip.v4) return false;
  int bits = std::atoi(std::string(cidr.substr(slash + 1)).c_str());
  int offset = ip.v4 ? 96 : 0;
  int total = offset + bits;
  if (bits < 0 || total > 128) return false;
  for (int i = 0; i < total; ++i) {
    int byte = i / 8;
    int mask = 0x80 >> (i % 8);
    if ((ip.bytes[byte] & mask) != (net->bytes[byte] & mask)) return false;
  }
  return true;
}

// Splits "host:port" / "[v6]:port" / "host" into host and port.
std::pair<std::string, std::string> splitHostPort(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return {std::string(entry), ""};
    std::string port = close + 1 < entry.size() && entry[close + 1] == ':' ? std::string(entry.substr(close + 2)) : "";
    return {std::string(entry.substr(1, close - 1)), port};
  }
  auto colon = entry.rfind(':');
  // Several colons without brackets mean an IPv6 address, kept whole: "::1" has no port, while
  // "a:80" splits into "a" and "80".
  if (colon != std::string_view::npos && entry.find(':') == colon) {
    return {std::string(entry.substr(0, colon)), std::string(entry.substr(colon + 1))};
  }
  return {std::string(entry), ""};
}

}  // namespace

bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port) {
  std::string h = toLower(host);
  auto hostIP = parseIP(h);
  std::size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop; an empty list makes one round with
  // an empty entry.
  while (start <= noProxy.size()) {
    std::size_t comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    std::string entry = toLower(trimView(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (hostIP && inCIDR(*hostIP, entry)) return true;
      continue;
    }
    auto [eHost, ePort] = splitHostPort(entry);
    if (!ePort.empty() && ePort != port) continue;
    // Comparing bytes lets different spellings of one address match, such as "0:0::1" and "::1".
    // An address entry is never tried as a domain suffix.
    if (auto eIP = parseIP(eHost)) {
      if (hostIP && hostIP->bytes == eIP->bytes) return true;
      continue;
    }
    if (eHost.starts_with("*.")) eHost = eHost.substr(1);
    if (eHost.starts_with(".")) {
      if (h.ends_with(eHost) || h == eHost.substr(1)) return true;
      continue;
    }
    // The added dot keeps "example.com" from matching "notexample.com".
    if (h == eHost || h.ends_with("." + eHost)) return true;
  }
  return false;
}

Result<std::optional<URLParts>> proxyFor(const URLParts& target, const EnvLookup& env) {
  bool secure = target.scheme == "https" || target.scheme == "wss";
  std::string value = firstSet(env, secure ? "HTTPS_PROXY" : "HTTP_PROXY");
  if (value.empty()) return std::optional<URLParts>{};
  if (noProxyMatches(firstSet(env, "NO_PROXY"), target.host, target.port)) return std::optional<URLParts>{};
  // A bare "host:port" means an http proxy.
  if (value.find("://") == std::string::npos) value = "http://" + value;
  // parseURL lower-cases the scheme compared below and fills in port 80 when an http proxy names
  // none.
  auto proxy = parseURL(value);
  // The proxy's text is left out of errors: it may carry a password.
  if (!proxy || proxy->host.empty()) return std::unexpected(Error("invalid proxy address in the environment"));
  if (proxy->scheme != "http") {
    return std::unexpected(
        Error("unsupported proxy scheme \"" + proxy->scheme + "\" (only http proxies are supported)"));
  }
  return std::optional<URLParts>{std::move(*proxy)};
}

}  // namespace halvo::net
