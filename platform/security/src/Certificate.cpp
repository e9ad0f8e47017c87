/*
 * Parses DER bytes into an X509 with OpenSSL and copies the serial number, issuer, subject and
 * label into plain fields beside it. The helpers turn OpenSSL's C buffers into owned values and
 * free each buffer straight after the copy. A certificate whose serial number cannot be read is
 * refused, while a missing label is allowed.
 */
#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509v3.h>

#include "Internal.h"

namespace platform::security {
namespace {

// An empty name still gives two bytes, 30 00, so an empty result means the encoding failed.
Bytes derOf(const X509_NAME* name) {
  unsigned char* out = nullptr;
  const int size = i2d_X509_NAME(name, &out);
  if (size <= 0) return {};
  Bytes bytes(out, out + size);
  OPENSSL_free(out);
  return bytes;
}

// The content bytes of the serial number's DER INTEGER (without tag and length).
std::optional<Bytes> serialContent(const ASN1_INTEGER* serial) {
  unsigned char* out = nullptr;
  const int size = i2d_ASN1_INTEGER(serial, &out);
  if (size < 2) return std::nullopt;
  Bytes der(out, out + size);
  OPENSSL_free(out);
  // Tag and first length byte; in the long form the low seven bits count further length bytes. 02
  // 01 05 leaves 05, and 02 02 00 80 leaves 00 80, so the sign byte stays.
  std::size_t header = 2;
  if (der[1] & 0x80) header += der[1] & 0x7f;
  if (header > der.size()) return std::nullopt;
  return Bytes(der.begin() + static_cast<std::ptrdiff_t>(header), der.end());
}

std::optional<std::string> utf8Of(const ASN1_STRING* text) {
  unsigned char* out = nullptr;
  const int size = ASN1_STRING_to_UTF8(&out, text);
  if (size < 0) return std::nullopt;
  std::string value(reinterpret_cast<char*>(out), static_cast<std::size_t>(size));
  OPENSSL_free(out);
  return value;
}

std::optional<std::string> nameEntry(const X509_NAME* name, int nid) {
  // Searching from -1 starts at the first entry, so the first of several entries with this id
  // wins.
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return std::nullopt;
  return utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index)));
}

// The subject's common name, else its e-mail address (in the subject or its alternative names).
std::optional<std::string> labelOf(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  // An empty common name still counts as found and ends the search.
  if (auto name = nameEntry(subject, NID_commonName)) return name;
  if (auto email = nameEntry(subject, NID_pkcs9_emailAddress)) return email;
  // Null when the extension is absent or unreadable, which the loop condition and the free both
  // accept.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::optional<std::string> email;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !email; ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
    if (entry->type == GEN_EMAIL) email = utf8Of(entry->d.rfc822Name);
  }
  GENERAL_NAMES_free(names);
  return email;
}

}  // namespace

const Bytes& Certificate::der() const {
  static const Bytes empty;
  return data_ ? data_->der : empty;
}

std::optional<Certificate> SecCertificateCreateWithData(ByteView der) {
  if (der.empty()) return std::nullopt;
  const unsigned char* cursor = der.data();
  std::unique_ptr<X509, X509Free> x509(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  // Bytes after the certificate mean the input is not one certificate.
  if (!x509 || cursor != der.data() + der.size()) return std::nullopt;
  auto serial = serialContent(X509_get0_serialNumber(x509.get()));
  if (!serial) return std::nullopt;
  auto data = std::make_shared<CertificateData>();
  data->der.assign(der.begin(), der.end());
  data->serialNumber = std::move(*serial);
  data->issuer = derOf(X509_get_issuer_name(x509.get()));
  data->subject = derOf(X509_get_subject_name(x509.get()));
  data->label = labelOf(x509.get());
  // Moved last, because the reads above borrow pointers from x509.
  data->x509 = std::move(x509);
  return Certificate(std::move(data));
}

}  // namespace platform::security
