// The Enclave library: P-256 key pairs kept by handle in the keychain (or the Secure Enclave
// where there is one), ECDSA signatures over SHA-256 digests, ECIES encryption, certificates
// found by serial number and an inventory of the keychain's keys and certificates.
//
// Every operation runs synchronously on the caller's thread, keeps nothing between calls and
// returns its value or an EnclaveError; none throws.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "enclave/EncodingExtensions.h"
#include "enclave/Export.h"

extern "C" {
// 1.0
ENCLAVE_EXPORT extern const double EnclaveVersionNumber;
// "@(#)PROGRAM:Enclave  PROJECT:Enclave-1\n", NUL-terminated.
ENCLAVE_EXPORT extern const unsigned char EnclaveVersionString[];
}

namespace enclave {

using ByteView = std::span<const std::uint8_t>;

// The library's one error: a description text.
class ENCLAVE_EXPORT EnclaveError {
 public:
  enum class Case { description };

  static EnclaveError description(std::string text) { return EnclaveError(std::move(text)); }
  // Wraps any error as its description; an EnclaveError keeps its text.
  static EnclaveError from(const std::exception& error) { return EnclaveError(error.what()); }
  static EnclaveError from(const EnclaveError& error) { return error; }

  Case kind() const { return Case::description; }
  const std::string& text() const { return text_; }
  std::optional<std::string> errorDescription() const { return text_; }
  std::optional<std::string> failureReason() const { return std::nullopt; }
  std::optional<std::string> recoverySuggestion() const { return std::nullopt; }
  std::optional<std::string> helpAnchor() const { return std::nullopt; }
  // What callers log and show: exactly the text.
  const std::string& localizedDescription() const { return text_; }

  bool operator==(const EnclaveError&) const = default;

 private:
  explicit EnclaveError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// The three uses of a key.
enum class KeyAction { decrypt, encrypt, sign };

// An access control of a Secure Enclave key.
struct AccessControl {
  std::string protection;
  std::uint64_t flags = 0;
  bool operator==(const AccessControl&) const = default;
};

struct Attributes;
// One attribute value: Boolean, integer, text, bytes, access control or nested attributes.
using AttributeValue =
    std::variant<bool, std::int64_t, std::string, Bytes, AccessControl, std::shared_ptr<const Attributes>>;
// Key-generation attributes, keyed by the texts of the keychain constants.
struct Attributes : std::map<std::string, AttributeValue, std::less<>> {
  using map::map;
};

// The inventory: one entry per key item and per certificate item. A list is absent (not empty)
// when the keychain holds no item of its class.
struct ENCLAVE_EXPORT Inv {
  std::optional<std::vector<std::string>> Keys;
  std::optional<std::vector<std::string>> Certs;

  // Compact JSON with the members "Keys" and "Certs", each only when present.
  std::expected<std::string, EnclaveError> encode() const;
  // Reads "Keys" and "Certs" (each may be missing) from a JSON object.
  static std::expected<Inv, EnclaveError> from(std::string_view json);

  bool operator==(const Inv&) const = default;
};

class ENCLAVE_EXPORT Enclave {
 public:
  Enclave() = default;

  // Whether a Secure Enclave key can be created. Probes by creating and deleting one.
  static std::expected<bool, EnclaveError> isSecureEnclaveAvailable();
  // Creates a pair for the handle, in the Secure Enclave when there is one. A second call for
  // one handle adds a second pair; lookups then take the newest.
  static std::expected<void, EnclaveError> newKey(std::string_view handle);
  // Removes every pair of the handle; a handle without keys is no failure.
  static std::expected<void, EnclaveError> deleteKey(std::string_view handle);
  // The public key's 65-byte uncompressed X9.63 point.
  static std::expected<Bytes, EnclaveError> publicKey(std::string_view handle);
  // DER ECDSA signature over a SHA-256 digest (not hashed again).
  static std::expected<Bytes, EnclaveError> sign(std::string_view handle, ByteView data);
  // ECIES with the handle's public key, and its inverse with the private key.
  static std::expected<Bytes, EnclaveError> encrypt(std::string_view handle, ByteView data);
  static std::expected<Bytes, EnclaveError> decrypt(std::string_view handle, ByteView data);
  // The attributes a pair of the handle is generated with.
  static std::expected<Attributes, EnclaveError> attributes(std::string_view handle, bool forSecureEnclave);

  // Certificates, by serial number given as lowercase hex text.
  static std::expected<void, EnclaveError> putCert(ByteView der);
  static std::expected<Bytes, EnclaveError> getCert(std::string_view serial);
  static std::expected<void, EnclaveError> deleteCert(std::string_view serial);
  // Normalises serial text to the hex of a positive DER integer's content.
  static std::string massageSerialNumber(std::string_view serial);
  // Every key and certificate of the keychain as the JSON text of Inv, UTF-8.
  static std::expected<Bytes, EnclaveError> takeInventory();
};

}  // namespace enclave
