// Definitions shared by the layer's sources.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>

#include "platform/security/Security.h"

namespace platform::security {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct KeyData {
  PkeyPtr pkey;
  Bytes point;   // 65-byte uncompressed public point
  Bytes scalar;  // 32-byte private scalar; empty for a public key
  // A signing context made once per key: setting one up costs about half a signature.
  mutable std::mutex signMutex;
  mutable EVP_PKEY_CTX* signContext = nullptr;
  ~KeyData();
};

namespace crypto {
// Keys held in the store, built once per process from their stored bytes and kept while the
// store holds them: building a P-256 key costs about as much as a signature. Entries are found
// by the exact bytes, so a changed item never gives an old key. Never used for outside input.
std::expected<Key, Error> storedPrivateKey(ByteView scalar, ByteView point);
std::expected<Key, Error> storedPublicKey(ByteView point);
// Drops a deleted item's key from the cache.
void forgetStoredKey(ByteView material);
}  // namespace crypto

struct CertificateData {
  std::unique_ptr<X509, X509Free> x509;
  Bytes der;
  Bytes serialNumber;  // content bytes of the serial number's DER INTEGER
  Bytes issuer;        // DER of the issuer name
  Bytes subject;       // DER of the subject name
  std::optional<std::string> label;  // the subject's common name, else its e-mail address
};

// Writes a line to the keychain's log handler (see Keychain::setLogHandler).
void logLine(const std::string& line);

inline Error makeError(long code, std::string description) { return Error{code, std::move(description)}; }
// An error object for a status, with the status's message.
Error statusError(OSStatus status);

}  // namespace platform::security
