// Request URLs as the network code reads them, and header values it refuses.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvo/net/http_client.hpp"
#include "halvo/net/url.hpp"

namespace halvo::net {
namespace {

// Each row sets either port or error and leaves the other null. A null error is what sends the row
// down the accepting branch, so a row for a refused URL has to give its full message.
struct PortCase {
  const char* url;
  const char* port;   // the port read, when the URL is accepted
  const char* error;  // else the whole error text
};

TEST(URLTest, PortsMustBeNumbersInRange) {
  // A missing or empty port takes the scheme's default, 443 for https and 80 for http and ws.
  // Leading zeros don't count towards the range: 000080 reads as 80, while 0065536 is still over
  // 65535, and its error quotes the digits as written.
  const PortCase cases[] = {
      {"https://h.example/x", "443", nullptr},
      {"http://h.example", "80", nullptr},
      {"ws://h.example:", "80", nullptr},
      {"http://127.0.0.1:1/", "1", nullptr},
      {"http://127.0.0.1:65535/", "65535", nullptr},
      {"http://user:pa:ss@h.example:8080/p?q=1", "8080", nullptr},
      {"http://[::1]:8443/", "8443", nullptr},
      {"http://127.0.0.1:99999/api", nullptr,
       "parse \"http://127.0.0.1:99999/api\": invalid port \":99999\" after host"},
      {"http://127.0.0.1:0/", nullptr, "parse \"http://127.0.0.1:0/\": invalid port \":0\" after host"},
      {"http://127.0.0.1:34463x/ok", nullptr,
       "parse \"http://127.0.0.1:34463x/ok\": invalid port \":34463x\" after host"},
      {"http://u:p@127.0.0.1:notaport", nullptr,
       "parse \"http://u:p@127.0.0.1:notaport\": invalid port \":notaport\" after host"},
      {"http://[::1]:-1/", nullptr, "parse \"http://[::1]:-1/\": invalid port \":-1\" after host"},
      {"http://h:000080/", "80", nullptr},
      {"http://h:0065536/", nullptr, "parse \"http://h:0065536/\": invalid port \":0065536\" after host"},
  };
  for (const PortCase& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseURL(c.url);
    if (c.error == nullptr) {
      // ASSERT leaves the whole test on failure, so u is not dereferenced without a value and
      // later rows do not run.
      ASSERT_TRUE(u) << u.error().message();
      EXPECT_EQ(u->port, c.port);
    } else {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().message(), c.error);
    }
  }
}

// An id in a path is one segment whatever it holds: the URL built from it
// reads back with the whole segment in the path, no query, no fragment.
TEST(URLTest, PathSegmentsHoldAnyIdWhole) {
  // Dots are escaped only when they make up the whole id as "." or "..", which a URL reader could
  // resolve as path steps. A percent sign is escaped too, so "a/b" and "a%2Fb" give different
  // segments.
  const struct {
    std::string id;
    std::string segment;
  } cases[] = {
      {"history-1", "history-1"},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"...", "..."},
      {".x", ".x"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"", ""},
      {"x?y=1#z", "x%3Fy%3D1%23z"},
      {"../auth/users", "..%2Fauth%2Fusers"},
      {"a/b", "a%2Fb"},
      {"a%2Fb", "a%252Fb"},
      {"a b+c", "a%20b%2Bc"},
      {"h;p=1", "h%3Bp%3D1"},
      {"é\x7f", "%C3%A9%7F"},
      {std::string("a\0b\r\n", 5), "a%00b%0D%0A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(pathSegment(c.id), c.segment);
    auto u = parseURL("https://h.example/api/v1/history/" + pathSegment(c.id));
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->target, "/api/v1/history/" + c.segment);
  }
}

// The default goes by scheme: 443 is dropped for wss, but 80 stays for https.
TEST(URLTest, HostHeaderLeavesOutTheDefaultPort) {
  EXPECT_EQ(hostHeader(*parseURL("https://h.example/x")), "h.example");
  EXPECT_EQ(hostHeader(*parseURL("wss://h.example:443/x")), "h.example");
  EXPECT_EQ(hostHeader(*parseURL("https://h.example:80/x")), "h.example:80");
  EXPECT_EQ(hostHeader(*parseURL("http://[::1]:8080/")), "[::1]:8080");
  EXPECT_EQ(hostHeader(*parseURL("http://[::1]/")), "[::1]");
}

TEST(HeaderValuesTest, ControlBytesOtherThanTabAreRefusedByName) {
  for (const std::string& bad :
       std::vector<std::string>{"abc\r\nX-Injected: yes", std::string("a\0b", 3), "a\x01", "a\x7f", "\n"}) {
    // A result that holds a value means refusal here, the reverse of parseURL. The valid Accept
    // entry comes first to show that the error names the offending header.
    auto err = checkHeaderValues({{"Accept", "application/json"}, {"Authorization", "Bearer " + bad}});
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "invalid header field value for \"Authorization\"");
  }
  // Tab and bytes above 0x7F, here a two-byte UTF-8 letter, pass.
  EXPECT_FALSE(checkHeaderValues({{"Authorization", "Bearer a\tb \xc3\xa9"}}));
}

}  // namespace
}  // namespace halvo::net
