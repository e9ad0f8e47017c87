/*
 * Builds and checks short X.509 chains over P-256 keys whose private halves are used only through
 * Enclave handles. Public points come from the Enclave or the caller, become certificates in
 * makeCertificate, are signed there by handle and leave as PEM text. Issuing and verifying share
 * two conventions: chains run from leaf to root, and a root is identified by the SHA-256 of its
 * public point. The PEM splitting at the end works on text alone, without parsing certificates.
 */
#include "Chain.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <memory>

#include "enclave/Enclave.h"

namespace platform::nexal::detail {

namespace {

// The free function is a template argument, so the deleter holds no state and the smart pointers
// stay as small as raw ones.
template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;

// SubjectPublicKeyInfo of a P-256 key up to its 65-byte point.
constexpr std::array<unsigned char, 26> kP256SpkiPrefix{0x30, 0x59, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86, 0x48,
                                                        0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48,
                                                        0xce, 0x3d, 0x03, 0x01, 0x07, 0x03, 0x42, 0x00};

// Prepends the fixed 26-byte header to the 65-byte point and lets OpenSSL parse the resulting 91
// bytes. Returns null for any other length or when the parser rejects the point, so callers must
// test the result.
PkeyPtr publicKeyFromPoint(const enclave::Bytes& point) {
  if (point.size() != 65) return nullptr;
  std::vector<unsigned char> der(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end());
  der.insert(der.end(), point.begin(), point.end());
  // d2i_PUBKEY advances the pointer it is given, hence a separate variable.
  const unsigned char* p = der.data();
  return PkeyPtr(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
}

std::array<std::uint8_t, 32> sha256(const unsigned char* data, std::size_t size) {
  std::array<std::uint8_t, 32> digest{};
  SHA256(data, size, digest.data());
  return digest;
}

// Adds one extension from its textual form. The context supplies the certificates that "hash" and
// "keyid" values are computed from, so the subject's public key must already be set.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // X509_add_ext stores a copy, so the extension is freed here whether or not adding it worked.
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// A certificate for `subjectPoint`, signed through the Enclave with the key of `signerHandle`.
std::expected<X509Ptr, std::string> makeCertificate(const enclave::Bytes& subjectPoint, X509* issuer,
                                                    std::string_view signerHandle, std::string_view commonName,
                                                    bool isCa) {
  // A null issuer makes the certificate self-signed: it then serves as its own issuer for both the
  // name and the key identifier.
  X509Ptr cert(X509_new());
  PkeyPtr key = publicKeyFromPoint(subjectPoint);
  if (!cert || !key) return std::unexpected("could not prepare a certificate");
  std::array<unsigned char, 16> serial{};
  if (RAND_bytes(serial.data(), serial.size()) != 1) return std::unexpected("no random serial number");
  serial[0] &= 0x7f;  // a positive serial
  BIGNUM* number = BN_bin2bn(serial.data(), serial.size(), nullptr);
  const bool serialSet = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(number);
  const std::string cn(commonName);
  X509_NAME* name = X509_get_subject_name(cert.get());
  // The checks short-circuit in order, and the subject entries must come before the issuer name
  // because a root copies its own finished subject. OpenSSL limits a CN to 64 characters, and a
  // longer one fails here. Validity starts 3600 seconds in the past to tolerate slow clocks and
  // ends 630,720,000 seconds ahead, twenty years of 365 days, which still fits a 32-bit long.
  bool ok = serialSet && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
            X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Corvane"), -1, -1, 0) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
            X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600) != nullptr &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365 * 20) != nullptr &&
            X509_set_pubkey(cert.get(), key.get()) == 1;
  X509* issuerCert = issuer ? issuer : cert.get();
  // The subject key identifier has to precede the authority one: on a root, "keyid:always" reads
  // the identifier just added to the same certificate.
  ok = ok && addExtension(cert.get(), issuerCert, NID_basic_constraints, isCa ? "critical,CA:TRUE" : "critical,CA:FALSE") &&
       addExtension(cert.get(), issuerCert, NID_key_usage, isCa ? "critical,keyCertSign,cRLSign" : "critical,digitalSignature") &&
       addExtension(cert.get(), issuerCert, NID_subject_key_identifier, "hash") &&
       addExtension(cert.get(), issuerCert, NID_authority_key_identifier, "keyid:always");
  if (!ok) return std::unexpected("could not fill a certificate");

  // Name the algorithm in both places, encode the to-be-signed part and sign its digest.
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* outerAlgorithm = nullptr;
  X509_get0_signature(&signature, &outerAlgorithm, cert.get());
  for (const X509_ALGOR* algorithm : {X509_get0_tbs_sigalg(cert.get()), outerAlgorithm}) {
    // V_ASN1_UNDEF leaves the parameters out entirely, as ECDSA with SHA-256 requires, rather than
    // writing a NULL.
    if (X509_ALGOR_set0(const_cast<X509_ALGOR*>(algorithm), OBJ_nid2obj(NID_ecdsa_with_SHA256), V_ASN1_UNDEF, nullptr) != 1)
      return std::unexpected("could not set the signature algorithm");
  }
  unsigned char* tbs = nullptr;
  // This must follow every change to the signed fields, including the inner algorithm, since the
  // signature covers exactly these bytes. The call encodes afresh instead of reusing a cached
  // encoding.
  const int tbsSize = i2d_re_X509_tbs(cert.get(), &tbs);
  if (tbsSize <= 0) return std::unexpected("could not encode a certificate");
  const auto digest = sha256(tbs, static_cast<std::size_t>(tbsSize));
  OPENSSL_free(tbs);
  auto der = enclave::Enclave::sign(signerHandle, digest);
  if (!der) return std::unexpected("could not sign a certificate: " + der.error().text());
  auto* bits = const_cast<ASN1_BIT_STRING*>(signature);
  if (ASN1_BIT_STRING_set(bits, der->data(), static_cast<int>(der->size())) != 1)
    return std::unexpected("could not store a signature");
  // Declares zero unused bits. Without the flag OpenSSL drops trailing zero bits when encoding, so
  // a signature ending in byte 0x40 would be written with 6 unused bits.
  bits->flags &= ~(ASN1_STRING_FLAG_BITS_LEFT | 0x07);
  bits->flags |= ASN1_STRING_FLAG_BITS_LEFT;
  return cert;
}

X509Ptr fromPem(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// The 65-byte uncompressed point of a certificate's P-256 key (empty for any other key).
std::vector<std::uint8_t> pointOf(X509* cert) {
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (key == nullptr) return {};
  unsigned char* der = nullptr;
  const int size = i2d_PUBKEY(key, &der);
  std::vector<std::uint8_t> point;
  // A failed encoding gives a size other than 91, so the comparison never touches a null buffer.
  if (size == static_cast<int>(kP256SpkiPrefix.size() + 65) &&
      std::equal(kP256SpkiPrefix.begin(), kP256SpkiPrefix.end(), der))
    point.assign(der + kP256SpkiPrefix.size(), der + size);
  OPENSSL_free(der);
  return point;
}

std::expected<std::string, std::string> toPem(X509* cert) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return std::unexpected("could not write a certificate");
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio.get(), &data);
  // The memory belongs to the BIO, so it is copied into the string before the BIO is released.
  return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

// The root key signs both certificates, its own and the leaf. The root's CN gains the 5 characters
// " root", so a commonName over 59 characters fails against the 64-character limit.
std::expected<IssuedChain, std::string> issueChain(std::string_view deviceKey, std::string_view rootKey,
                                                   std::string_view commonName) {
  auto rootPoint = enclave::Enclave::publicKey(rootKey);
  if (!rootPoint) return std::unexpected("no root key: " + rootPoint.error().text());
  auto devicePoint = enclave::Enclave::publicKey(deviceKey);
  if (!devicePoint) return std::unexpected("no device key: " + devicePoint.error().text());
  auto root = makeCertificate(*rootPoint, nullptr, rootKey, std::string(commonName) + " root", true);
  if (!root) return std::unexpected(root.error());
  auto leaf = makeCertificate(*devicePoint, root->get(), rootKey, commonName, false);
  if (!leaf) return std::unexpected(leaf.error());
  IssuedChain chain;
  // Leaf first, root last: verifyChain depends on this order.
  for (X509* cert : {leaf->get(), root->get()}) {
    auto pem = toPem(cert);
    if (!pem) return std::unexpected(pem.error());
    chain.pem.push_back(std::move(*pem));
  }
  // The hash covers the root's point, not its certificate, so a root reissued with the same key
  // keeps its fingerprint despite a new serial and dates.
  chain.rootFingerprint = enclave::toHex(sha256(rootPoint->data(), rootPoint->size()));
  return chain;
}

// Returns only the new leaf, without its issuer. The handle must name the key certified by
// issuerPem; a mismatch goes unnoticed here and surfaces when the signature is verified.
std::expected<std::string, std::string> endorseKey(const std::vector<std::uint8_t>& point, std::string_view issuerPem,
                                                   std::string_view signerHandle, std::string_view commonName) {
  X509Ptr issuer = fromPem(issuerPem);
  if (!issuer) return std::unexpected("the issuing certificate is unreadable");
  auto cert = makeCertificate(enclave::Bytes(point.begin(), point.end()), issuer.get(), signerHandle, commonName, false);
  if (!cert) return std::unexpected(cert.error());
  return toPem(cert->get());
}

// Expects the order issueChain produces and ties both ends down: the first certificate to
// leafPoint, the last to rootFingerprint, with signatures linking those between.
std::expected<void, std::string> verifyChain(const std::vector<std::string>& pem,
                                             const std::vector<std::uint8_t>& leafPoint,
                                             std::string_view rootFingerprint) {
  if (pem.empty()) return std::unexpected("the chain is empty");
  std::vector<X509Ptr> certs;
  for (const auto& block : pem) {
    certs.push_back(fromPem(block));
    if (!certs.back()) return std::unexpected("a certificate is unreadable");
  }
  if (pointOf(certs.front().get()) != leafPoint) return std::unexpected("the leaf certifies another key");
  for (std::size_t i = 0; i < certs.size(); ++i) {
    // Each certificate is checked with the next one's key, and the last with its own. With two
    // entries, 0 is verified by 1 and 1 by itself; a single entry is both leaf and root.
    X509* signer = certs[i + 1 < certs.size() ? i + 1 : i].get();
    if (X509_verify(certs[i].get(), X509_get0_pubkey(signer)) != 1) return std::unexpected("a signature does not verify");
  }
  const auto root = pointOf(certs.back().get());
  // pointOf returns an empty vector for a key that is not P-256, so the size is tested before
  // hashing.
  if (root.size() != 65 || enclave::toHex(sha256(root.data(), root.size())) != rootFingerprint)
    return std::unexpected("the root does not match");
  return {};
}

namespace {

// Calls `block` with each certificate's text, BEGIN line to END line and its newline.
template <class Block>
void eachPem(std::string_view text, Block block) {
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  while (true) {
    const auto begin = text.find("-----BEGIN CERTIFICATE-----");
    if (begin == std::string_view::npos) break;
    // Searching from the BEGIN line ignores a stray END before it. A block with no END stops the
    // loop and is not reported.
    auto end = text.find(kEnd, begin);
    if (end == std::string_view::npos) break;
    // The END marker is 25 characters: found at 700, it moves the end to 725, or 726 with a
    // newline.
    end += kEnd.size();
    if (end < text.size() && text[end] == '\n') ++end;
    block(text.substr(begin, end - begin));
    text.remove_prefix(end);
  }
}

}  // namespace

// Each view handed over points into text, so the blocks are copied to outlive it.
std::vector<std::string> splitPem(std::string_view text) {
  std::vector<std::string> blocks;
  eachPem(text, [&](std::string_view pem) { blocks.emplace_back(pem); });
  return blocks;
}

// Counts marker pairs without decoding, so a block that fromPem would reject still counts.
std::size_t countPem(std::string_view text) {
  std::size_t count = 0;
  eachPem(text, [&](std::string_view) { ++count; });
  return count;
}

}  // namespace platform::nexal::detail
