#pragma once
// Secrets kept out of what the program prints.

#include <string>
#include <string_view>

namespace halvo {

// The URL as typed, with the password of its user information and the value
// of every "token" query parameter replaced by "***". Everything else stays
// byte for byte (the text is never parsed and written anew), so what is shown
// is what was configured, minus the secrets. A text that is no URL at all
// comes back unchanged.
std::string redactURLSecrets(std::string_view url);

// Every occurrence of secret in text, in any ASCII letter case (a URL's
// scheme and host come back lower-cased), replaced by "***".
std::string redactSecret(std::string_view text, std::string_view secret);

}  // namespace halvo
