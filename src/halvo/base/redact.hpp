#pragma once
// Secrets kept out of what the program prints.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace halvo {

// The URL as typed, with the password of its user information and the value
// of every "token" query parameter replaced by "***". Everything else stays
// byte for byte (the text is never parsed and written anew), so what is shown
// is what was configured, minus the secrets. A text that is no URL at all
// comes back unchanged.
std::string redactURLSecrets(std::string_view url);

// Every occurrence of secret in text, as it is or percent-encoded as a URL
// carries it, in any ASCII letter case (a URL's scheme and host come back
// lower-cased, hex digits come in either case), replaced by "***".
std::string redactSecret(std::string_view text, std::string_view secret);

// The bare token, without a leading "bearer " in any letter case, trimmed.
std::string stripBearerToken(std::string_view token);

// ---------------------------------------------------------------- registry

// The secrets of this process (the access token, whatever its source), kept
// out of everything the output writers print. The registry only grows: a
// secret once known stays hidden for the life of the process. Any thread may
// register or redact at any time; with nothing registered, redacting costs
// one atomic load.
//
// Secrets shorter than this are not registered: masking a short one would
// garble ordinary text. The service's tokens are far longer.
inline constexpr std::size_t kMinSecretBytes = 8;

// Registers `secret` as given (no trimming), and its percent-encoded forms as
// a URL carries it (every byte but ASCII letters, digits and "-_.~" as %XX,
// in either hex case; a space as %20 or "+"): a service may echo a URL that
// holds the token. Shorter than kMinSecretBytes: ignored. Registering the
// same secret again, in any letter case, is a no-op.
void registerSecret(std::string_view secret);

// The text with every occurrence of a registered secret, in any ASCII letter
// case, replaced by "***" (occurrences that overlap or touch become one
// "***"); nullopt when none occurs, so the common case copies nothing.
// Matching runs in time linear in the text for each secret, whatever the
// text holds.
[[nodiscard]] std::optional<std::string> redactRegisteredSecrets(std::string_view text);

// True when every registered secret is printable ASCII without a quote or a
// backslash, so that JSON text holds it as it is: then a secret is in a
// JSON text exactly when it is in one of the text's strings or keys.
[[nodiscard]] bool registeredSecretsAreJSONPlain();

}  // namespace halvo
