// Helpers shared by the keychain and Enclave tests: a temporary folder, test certificates and an
// independent OpenSSL verifier.
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

// Owns a unique path under the system's temporary folder and removes whatever is there when it
// goes out of scope.
class TempFolder {
 public:
  // Only picks the name; nothing is created on disk, so a test must make the folder before writing
  // into it.
  TempFolder() {
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("corvane-keychain-test-" + std::to_string(random()) + std::to_string(random()));
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor; a folder
  // that was never made is no error.
  ~TempFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy would name the same folder, and the first of the two destroyed would delete it under
  // the other.
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

struct CertificateTemplate {
  Bytes serial;                    // big-endian serial number
  std::optional<std::string> commonName;
  std::optional<std::string> email;  // the subject's e-mail address
  std::string issuer = "Corvane Test CA";
};

// A self-made certificate, DER-encoded, signed by a fresh key.
inline Bytes makeCertificate(const CertificateTemplate& tmpl) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3.
  X509_set_version(cert, 2);
  // The bytes are read as an unsigned number: leading zeros vanish, so {0x00, 0x01} becomes serial
  // 1, while {0x80} gains a zero byte in DER to stay positive.
  BIGNUM* bn = BN_bin2bn(tmpl.serial.data(), static_cast<int>(tmpl.serial.size()), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  X509_NAME* issuer = X509_NAME_new();
  X509_NAME_add_entry_by_txt(issuer, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(tmpl.issuer.c_str()), -1, -1, 0);
  // The name is copied, so `issuer` is still freed below.
  X509_set_issuer_name(cert, issuer);
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Corvane"), -1, -1, 0);
  if (tmpl.commonName)
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(tmpl.commonName->c_str()), -1, -1, 0);
  if (tmpl.email)
    X509_NAME_add_entry_by_txt(subject, "emailAddress", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(tmpl.email->c_str()), -1, -1, 0);
  X509_set_subject_name(cert, subject);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  // Valid for one hour from now.
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  // Signing comes after every field is set, because the signature covers them all.
  X509_sign(cert, key, EVP_sha256());
  // Starting from null makes i2d_X509 allocate the buffer, which OPENSSL_free then releases.
  unsigned char* out = nullptr;
  const int size = i2d_X509(cert, &out);
  Bytes der(out, out + size);
  OPENSSL_free(out);
  X509_NAME_free(issuer);
  X509_NAME_free(subject);
  X509_free(cert);
  EVP_PKEY_free(key);
  return der;
}

// An OpenSSL key made from a 65-byte point and, for a private key, a 32-byte scalar.
inline EVP_PKEY* opensslKey(const Bytes& point, const Bytes* scalar = nullptr) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  BIGNUM* priv = scalar ? BN_bin2bn(scalar->data(), static_cast<int>(scalar->size()), nullptr) : nullptr;
  // The builder keeps only a pointer to the number until OSSL_PARAM_BLD_to_param, so `priv` must
  // live until then.
  if (priv) OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_PRIV_KEY, priv);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* make = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  // A point off the curve fails here and gives null; otherwise the caller owns the key and frees
  // it.
  if (EVP_PKEY_fromdata_init(make) <= 0 ||
      EVP_PKEY_fromdata(make, &key, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) <= 0)
    key = nullptr;
  EVP_PKEY_CTX_free(make);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  // Wipes the scalar before freeing it; null is accepted.
  BN_clear_free(priv);
  return key;
}

// Verifies a DER ECDSA signature over a 32-byte digest with a 65-byte public point, using only
// OpenSSL.
inline bool opensslVerifies(const Bytes& point, const Bytes& digest, const Bytes& signature) {
  EVP_PKEY* key = opensslKey(point);
  bool ok = key != nullptr;
  if (ok) {
    EVP_PKEY_CTX* verify = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
    // The digest is used as given, without hashing again. Verification can also return a negative
    // error, which counts as false only because of the comparison with 1.
    ok = EVP_PKEY_verify_init(verify) > 0 &&
         EVP_PKEY_verify(verify, signature.data(), signature.size(), digest.data(), digest.size()) == 1;
    EVP_PKEY_CTX_free(verify);
  }
  EVP_PKEY_free(key);
  return ok;
}

// Makes the 32-byte digest `opensslVerifies` expects; empty text also gives 32 bytes.
inline Bytes sha256(std::string_view text) {
  Bytes digest(32);
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return digest;
}

}  // namespace testsupport
