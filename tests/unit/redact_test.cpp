// Secrets kept out of the output: the password and token parameter of the
// endpoints that status prints, and the process's registered secrets, which
// the output writers mask in every string and key they write.
//
// The registry only grows and is shared by the whole process, so each test
// registers secrets of its own that no other test writes.

#include "halvo/base/redact.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvo/jsonio.hpp"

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

TEST(SecretRegistry, MasksEveryOccurrenceInAnyLetterCase) {
  registerSecret("Alpha-Secret-42");
  registerSecret("ALPHA-secret-42");   // the same in another case: nothing new
  registerSecret("short-7");           // under eight bytes: never registered
  registerSecret("aaaaaaab");          // self-similar: the search must not lose a match
  registerSecret("secret-42-and-on");  // overlaps the first one's end
  registerSecret("#9-hash-secret");    // begins with no letter
  registerSecret("tok+en/with=pad");   // bytes a URL percent-encodes
  registerSecret("two words+1");       // a space: %20, or "+" in a form
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nullopt: no secret in it
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"nothing here", std::nullopt},
      {"alpha-secret-4", std::nullopt},  // one byte short
      {"short-7 stays", std::nullopt},
      {"Alpha-Secret-42", "***"},
      {"failed: alpha-secret-42", "failed: ***"},
      {"x ALPHA-SECRET-42 y aLpHa-SeCrEt-42", "x *** y ***"},
      {"Alpha-Secret-42Alpha-Secret-42", "***"},     // touching: one mask
      {"Alpha-Secret-42-and-on!", "***!"},           // overlapping secrets: one mask over both
      {"aaaaaaaaaaaaab aaaaaaab", "aaaaaa*** ***"},  // the match after a long false start
      {"\xff"
       "alpha-secret-42\xfe",
       "\xff***\xfe"},
      {"Alpha-Secret-4\xc2\xb2", std::nullopt},  // a non-ASCII byte is compared as it is
      {"x #9-HASH-SECRET y", "x *** y"},
      {"a a a a ALPHA-secret-42 #9 alpha-SECRET-42 a #9-hash-secret", "a a a a *** #9 *** a ***"},
      // As a URL carries them: percent-encoded, the hex digits in either case.
      {"got tok+en/with=pad", "got ***"},
      {"wss://h/ws?clientType=web&token=tok%2Ben%2Fwith%3Dpad#x", "wss://h/ws?clientType=web&token=***#x"},
      {"tok%2ben%2fwith%3dpad", "***"},
      {"TOK%2Ben%2fWITH%3dPAD tok%2Ben%2Fwith%3Dpa", "*** tok%2Ben%2Fwith%3Dpa"},
      {"%239-hash-secret!", "***!"},
      {"q=two+words%2B1&r=two%20words%2b1", "q=***&r=***"},
      {"two words+1", "***"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactRegisteredSecrets(c.in), c.want) << c.in;
}

// The one-secret form the clients use on their own error texts.
TEST(RedactSecret, MasksTheSecretAsItIsAndPercentEncoded) {
  const std::string secret = "a+b/c=d e";
  EXPECT_EQ(redactSecret("x a+B/c=d e a%2Bb%2Fc%3Dd%20e a%2bB%2fc%3dd+e y", secret), "x *** *** *** y");
  EXPECT_EQ(redactSecret("text", ""), "text");
}

TEST(SecretRegistry, StripsTheBearerPrefixOnly) {
  EXPECT_EQ(stripBearerToken("  Bearer  tok-123 "), "tok-123");
  EXPECT_EQ(stripBearerToken("bEaReR tok-123"), "tok-123");
  EXPECT_EQ(stripBearerToken("Bearertok-123"), "Bearertok-123");
  EXPECT_EQ(stripBearerToken(" tok-123 "), "tok-123");
}

// The writers that print: every string and key, at any depth, in the
// Indented and Compact styles; the Wire style, which goes to the service,
// keeps the token. Masking comes before escaping, so a secret that needs
// escapes is still found, and the mask itself is written as plain text.
TEST(SecretRegistry, PrintingWritersMaskStringsAndKeysAndTheWireDoesNot) {
  const std::string secret = "Writer\"Token<9>\\x";
  registerSecret(secret);
  json::Object plan{
      {"plan", json::Array{json::Object{{"action", "type writer\"token<9>\\X now"}}}}, {secret, "key"}, {"n", 1}};
  const json::Value v(plan);
  EXPECT_EQ(json::toText(v, json::Writer::Style::Compact), R"({"***":"key","n":1,"plan":[{"action":"type *** now"}]})");
  EXPECT_EQ(
      json::toText(v, json::Writer::Style::Indented),
      "{\n  \"***\": \"key\",\n  \"n\": 1,\n  \"plan\": [\n    {\n      \"action\": \"type *** now\"\n    }\n  ]\n}");
  EXPECT_EQ(
      json::toText(v, json::Writer::Style::Wire),
      R"({"Writer\"Token\u003c9\u003e\\x":"key","n":1,"plan":[{"action":"type writer\"token\u003c9\u003e\\X now"}]})");

  json::Writer w(json::Writer::Style::Compact);
  w.beginObject();
  w.key("error");
  w.string("get failed: WRITER\"TOKEN<9>\\X");
  w.endObject();
  EXPECT_EQ(w.text(), R"({"error":"get failed: ***"})");
}

// Writers on many threads while a secret is registered: every line written
// once the registration is seen is masked, and no line is torn.
// (ThreadSanitizer watches the rest.)
TEST(SecretRegistry, RegistrationWhileOtherThreadsWrite) {
  const std::string secret = "threaded-secret-0001";
  const std::string plain = "\"status: " + secret + "\"";
  std::atomic<bool> registered{false};
  std::atomic<int> writing{0};
  std::atomic<int> leaks{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&] {
      ++writing;
      for (int after = 0; after < 200;) {
        const bool seen = registered.load(std::memory_order_acquire);
        std::string line = json::toText(json::Value("status: " + secret), json::Writer::Style::Compact);
        if (line != "\"status: ***\"" && (seen || line != plain)) ++leaks;
        if (seen) ++after;
      }
    });
  }
  while (writing.load() < 4) std::this_thread::yield();
  registerSecret(secret);
  registered.store(true, std::memory_order_release);
  for (auto& t : writers) t.join();
  EXPECT_EQ(leaks.load(), 0);
}

}  // namespace
}  // namespace halvo
