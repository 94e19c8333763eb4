/*
 * Makes two P-256 keys and two certificates in memory: a self-signed CA and a server certificate
 * signed by it. The order is fixed, because the server certificate takes its issuer name and
 * authority key identifier from the finished CA. OpenSSL objects live in owning pointers, so an
 * early return on failure frees them, and failures travel up as text taken from OpenSSL's error
 * queue. The CA's private key is used for signing only and is freed on return; the result holds
 * just the server's key.
 */
#include "tls_cert.hpp"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace halvo::emulator {
namespace {

// Takes the free function as a template argument, so the deleter has no state and a null pointer
// can't be configured with the wrong one at run time.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Reports the oldest queued error and then empties the queue, which OpenSSL keeps per thread.
// Without the clearing, a later failure could be described by an error left over from this one.
std::string opensslError(std::string_view what) {
  std::string msg(what);
  if (unsigned long e = ERR_get_error(); e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  ERR_clear_error();
  return msg;
}

// P-256 keys: generated in well under a millisecond, unlike RSA.
KeyPtr newKey() {
  return KeyPtr(EVP_EC_gen("P-256"));
}

// The context tells OpenSSL which certificates "hash" and "keyid" values are computed from: the
// subject's key for the first, the issuer's identifier for the second. X509_add_ext stores a copy,
// so the local extension is still freed here; -1 appends it at the end.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

// Draws 128 random bits and clears the top one, so a first byte of 0xFF becomes 0x7F and the
// number stays below 2^127. Random serials keep certificates from different starts apart although
// their names are the same.
bool setRandomSerial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  bytes[0] &= 0x7F;  // a positive serial number
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(BN_bin2bn(bytes, sizeof bytes, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// A certificate with the common basics; the caller adds extensions and signs.
CertPtr newCert(EVP_PKEY* key, const char* common_name) {
  CertPtr cert(X509_new());
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  if (!cert || X509_set_version(cert.get(), 2) != 1 || !setRandomSerial(cert.get())) return nullptr;
  // Valid from an hour ago, which tolerates a client clock that runs slightly behind, until
  // 604,800 seconds (seven days) from now.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("halvo-cua-emulator"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  if (X509_set_pubkey(cert.get(), key) != 1) return nullptr;
  return cert;
}

// Encodes the certificate if one is given, otherwise the key, so callers pass null for the other.
// The key is written without a passphrase.
std::expected<std::string, std::string> toPem(X509* cert, EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio) return std::unexpected(opensslError("BIO_new"));
  const int ok = cert ? PEM_write_bio_X509(bio.get(), cert)
                      : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) return std::unexpected(opensslError("PEM write"));
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO and have no terminating zero, so they are copied by length before
  // the BIO is freed.
  return std::string(data, static_cast<std::size_t>(len));
}

std::expected<CertPtr, std::string> makeCA(EVP_PKEY* ca_key) {
  CertPtr ca = newCert(ca_key, "halvo-cua-emulator throw-away CA");
  if (!ca) return std::unexpected(opensslError("create CA certificate"));
  // Issuer and subject are the same name, as a self-signed root requires.
  X509_set_issuer_name(ca.get(), X509_get_subject_name(ca.get()));
  // The subject key identifier must come before the authority one: "keyid:always" reads it from
  // the issuer, which here is this same certificate. "pathlen:0" lets the CA sign end certificates
  // but no further CAs.
  if (!addExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") ||
      !addExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !addExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") ||
      !addExtension(ca.get(), ca.get(), NID_authority_key_identifier, "keyid:always"))
    return std::unexpected(opensslError("CA extensions"));
  // Signing comes last because the signature covers the names, dates, key and extensions set
  // above.
  if (X509_sign(ca.get(), ca_key, EVP_sha256()) == 0) return std::unexpected(opensslError("sign CA"));
  return ca;
}

std::expected<CertPtr, std::string> makeLeaf(EVP_PKEY* key, X509* ca, EVP_PKEY* ca_key) {
  CertPtr leaf = newCert(key, "localhost");
  if (!leaf) return std::unexpected(opensslError("create server certificate"));
  X509_set_issuer_name(leaf.get(), X509_get_subject_name(ca));
  // Clients match the host they dialled against the alternative names, so an address missing from
  // that list fails verification even though the common name is "localhost".
  if (!addExtension(leaf.get(), ca, NID_basic_constraints, "critical,CA:FALSE") ||
      !addExtension(leaf.get(), ca, NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
      !addExtension(leaf.get(), ca, NID_ext_key_usage, "serverAuth") ||
      !addExtension(leaf.get(), ca, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1") ||
      !addExtension(leaf.get(), ca, NID_subject_key_identifier, "hash") ||
      !addExtension(leaf.get(), ca, NID_authority_key_identifier, "keyid:always"))
    return std::unexpected(opensslError("server certificate extensions"));
  if (X509_sign(leaf.get(), ca_key, EVP_sha256()) == 0) return std::unexpected(opensslError("sign server certificate"));
  return leaf;
}

}  // namespace

std::expected<TlsMaterial, std::string> generateTlsMaterial() {
  KeyPtr ca_key = newKey();
  KeyPtr key = newKey();
  if (!ca_key || !key) return std::unexpected(opensslError("generate key"));
  auto ca = makeCA(ca_key.get());
  if (!ca) return std::unexpected(ca.error());
  auto leaf = makeLeaf(key.get(), ca->get(), ca_key.get());
  if (!leaf) return std::unexpected(leaf.error());
  auto ca_pem = toPem(ca->get(), nullptr);
  auto leaf_pem = toPem(leaf->get(), nullptr);
  auto key_pem = toPem(nullptr, key.get());
  if (!ca_pem || !leaf_pem || !key_pem) return std::unexpected(std::string("PEM encoding failed"));
  // The server certificate goes first in the chain, as TLS expects, with its issuer after it.
  return TlsMaterial{*ca_pem, *leaf_pem + *ca_pem, *key_pem};
}

}  // namespace halvo::emulator
