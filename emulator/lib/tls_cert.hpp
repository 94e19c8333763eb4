#pragma once
// A throw-away certificate authority and a server certificate for localhost,
// 127.0.0.1 and ::1, made fresh at every start. Nothing is kept on disk except
// the CA certificate that clients are told to trust.

#include <expected>
#include <string>

namespace halvo::emulator {

struct TlsMaterial {
  std::string ca_pem;          // the CA certificate, for SSL_CERT_FILE
  std::string cert_chain_pem;  // the server certificate followed by the CA
  std::string key_pem;         // the server's private key
};

std::expected<TlsMaterial, std::string> generateTlsMaterial();

}  // namespace halvo::emulator
