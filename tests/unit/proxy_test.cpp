// Proxy choice from the environment and NO_PROXY matching.

#include <map>

#include <gtest/gtest.h>

#include "halvo/net/proxy.hpp"

namespace halvo::net {
namespace {

// The map is moved into the returned function, which then owns it. Lookup is case-sensitive, so
// HTTPS_PROXY and https_proxy are separate variables.
EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::pair<std::string, bool> {
    auto it = vars.find(name);
    if (it == vars.end()) return {"", false};
    return {it->second, true};
  };
}

// Only for URLs that parse, since the result is dereferenced without a check.
URLParts target(const char* url) {
  return *parseURL(url);
}

// The result has two layers: the outer one fails on a bad setting, and the inner one is empty when
// no proxy applies. A ws target uses the http variables, and a blank value counts as unset rather
// than bad.
TEST(ProxyTest, SchemeSelectsVariableUpperCaseFirst) {
  auto env = fakeEnv({{"HTTPS_PROXY", "http://up:3128"}, {"https_proxy", "http://low:1"}, {"http_proxy", "low2:8080"}});
  auto p = proxyFor(target("https://api.example.com/x"), env);
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->host, "up");
  EXPECT_EQ((*p)->port, "3128");
  auto q = proxyFor(target("ws://api.example.com/x"), env);
  ASSERT_TRUE(q && *q);
  EXPECT_EQ(hostPort(**q), "low2:8080");  // bare host:port means http://
  auto none = proxyFor(target("https://api.example.com"), fakeEnv({{"HTTPS_PROXY", "  "}}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
}

// The first two values fail on their scheme, the last for want of a host.
TEST(ProxyTest, BadProxyValuesFailWithoutShowingThem) {
  for (const char* value : {"socks5://user:secret@h:1", "https://user:secret@h:1", "http://"}) {
    auto p = proxyFor(target("https://api.example.com"), fakeEnv({{"HTTPS_PROXY", value}}));
    ASSERT_FALSE(p) << value;
    EXPECT_EQ(p.error().message().find("secret"), std::string::npos);
  }
}

// The text has to be split before decoding: %40 is "@" and %3A is ":", both of which would
// otherwise read as separators.
TEST(ProxyTest, CredentialsAreDecoded) {
  auto p = proxyFor(target("https://a.example"), fakeEnv({{"HTTPS_PROXY", "http://us%40er:p%3Ass@h:1"}}));
  ASSERT_TRUE(p && *p);
  EXPECT_TRUE((*p)->hasUserinfo);
  EXPECT_EQ((*p)->user, "us@er");
  EXPECT_EQ((*p)->password, "p:ss");
}

// A name entry also covers subdomains, but only at a dot, so "example.com" does not match
// "notexample.com". An entry with a port needs that port too.
TEST(ProxyTest, NoProxyMatching) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool bypass;
  } cases[] = {
      {"*", "anything", "443", true},
      {"example.com", "example.com", "443", true},
      {"example.com", "api.example.com", "443", true},
      {"example.com", "notexample.com", "443", false},
      {".example.com", "api.example.com", "443", true},
      {"*.example.com", "example.com", "443", true},
      {"EXAMPLE.com", "Api.Example.COM", "443", true},
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "example.com", "8443", true},
      {"127.0.0.1", "127.0.0.1", "9000", true},
      {"127.0.0.0/8", "127.5.6.7", "9000", true},
      {"10.0.0.0/8", "127.0.0.1", "9000", false},
      {"::1", "::1", "9000", true},
      {"[::1]:9000", "::1", "9000", true},
      {" other.org , localhost ", "localhost", "80", true},
      {"", "localhost", "80", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.bypass) << c.list << " / " << c.host << ":" << c.port;
  }
  // Through proxyFor, a bypass is a success holding no proxy, not an error.
  auto env = fakeEnv({{"HTTPS_PROXY", "http://p:1"}, {"no_proxy", "127.0.0.1"}});
  auto p = proxyFor(target("https://127.0.0.1:8443/x"), env);
  ASSERT_TRUE(p);
  EXPECT_FALSE(*p);
}

}  // namespace
}  // namespace halvo::net
