// Secrets in the endpoints that status prints: the password of the user
// information and the value of a "token" query parameter become "***", and
// every other byte stays as typed.

#include "halvo/base/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvo {
namespace {

TEST(RedactURL, MasksPasswordsAndTokensOnly) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      // Nothing to hide: unchanged, whatever the form.
      {"", ""},
      {"https://api.example.com", "https://api.example.com"},
      {"wss://h:8443/api/v1/ws/global/", "wss://h:8443/api/v1/ws/global/"},
      {"https://h/p?tokens=1&x_token=2&tok=3", "https://h/p?tokens=1&x_token=2&tok=3"},
      {"https://h/p?token", "https://h/p?token"},
      {"https://h/p?token=", "https://h/p?token="},
      {"https://h/p#token=frag", "https://h/p#token=frag"},
      {"https://h/p#x?token=frag", "https://h/p#x?token=frag"},
      {"https://h/user:pw@x", "https://h/user:pw@x"},  // an @ in the path is no user information
      {"not a url", "not a url"},
      // User information: the password goes, the user name stays.
      {"https://user:pa55@h:1/p", "https://user:***@h:1/p"},
      {"https://user:p%40ss:w@h", "https://user:***@h"},
      {"https://a:b@c@h/x", "https://a:***@h/x"},  // the last @ ends the user information
      {"https://user@h", "https://user@h"},
      {"https://user:@h", "https://user:@h"},
      {"HTTPS://u:p@H?x=1", "HTTPS://u:***@H?x=1"},
      {"//u:p@h/x", "//u:***@h/x"},
      {"u:p@h:443", "u:***@h:443"},  // no scheme at all
      // Token parameters, wherever they sit and however the name is written.
      {"wss://h/ws?token=abc", "wss://h/ws?token=***"},
      {"wss://h/ws?x=1&token=abc&y=2#f", "wss://h/ws?x=1&token=***&y=2#f"},
      {"wss://h/ws?token=a&token=b", "wss://h/ws?token=***&token=***"},
      {"wss://h/ws?Token=a&TOKEN=b&%74oken=c", "wss://h/ws?Token=***&TOKEN=***&%74oken=***"},
      {"wss://h?token=a=b", "wss://h?token=***"},
      {"wss://h/ws?&&token=s&", "wss://h/ws?&&token=***&"},
      {"wss://u:p@h/ws?token=t#token=f", "wss://u:***@h/ws?token=***#token=f"},
      // Bytes that are not ASCII pass through untouched.
      {"https://h/\xff\xfe?token=\xff", "https://h/\xff\xfe?token=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactURLSecrets(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace halvo
