#pragma once
// Which proxy, if any, a request goes through: HTTPS_PROXY for https and wss
// targets, HTTP_PROXY for http and ws targets (each also in lower case, the
// upper-case form first), minus the hosts that NO_PROXY exempts.

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "halvo/base/error.hpp"
#include "halvo/net/url.hpp"

namespace halvo::net {

using EnvLookup = std::function<std::pair<std::string, bool>(const std::string&)>;

// The process environment.
EnvLookup processEnv();

// The proxy URL for a target, or nullopt for a direct connection. A proxy
// value that is not a usable http:// proxy URL is an error, so a typo never
// silently bypasses a proxy the user asked for.
Result<std::optional<URLParts>> proxyFor(const URLParts& target, const EnvLookup& env);

// Whether NO_PROXY's list exempts host:port. Entries are host names (which
// also cover their subdomains; a leading "." or "*." is allowed), IP
// addresses, CIDR ranges, each optionally with ":port", or "*" for all.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

}  // namespace halvo::net
