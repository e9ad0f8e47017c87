// Keychain items, keys and certificates: our own layer in place of the platform's security
// framework. The names follow the framework's calls so that callers read the same on every
// platform; the storage and the crypto behind them are ours (a per-user file store and OpenSSL 3).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>
#include <expected>

namespace platform::security {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using OSStatus = std::int32_t;

// Status codes.
inline constexpr OSStatus errSecSuccess = 0;
inline constexpr OSStatus errSecUnimplemented = -4;
inline constexpr OSStatus errSecIO = -36;
inline constexpr OSStatus errSecParam = -50;
inline constexpr OSStatus errSecDuplicateItem = -25299;
inline constexpr OSStatus errSecItemNotFound = -25300;
inline constexpr OSStatus errSecDecode = -26275;

// The message for a status code, or nothing for a code this layer does not know.
std::optional<std::string> SecCopyErrorMessageString(OSStatus status);

// An error object: a code and its description.
struct Error {
  long code = 0;
  std::string description;
  // The text a caller shows; the same as the description in this layer.
  const std::string& localizedDescription() const { return description; }
};
// The description of an error object (never empty for errors made by this layer).
inline std::optional<std::string> CFErrorCopyDescription(const Error& error) {
  if (error.description.empty()) return std::nullopt;
  return error.description;
}

// Attribute keys and constant values. Each text is the constant's own name.
#define PLATFORM_SECURITY_CONSTANT(name) inline constexpr std::string_view name = #name
PLATFORM_SECURITY_CONSTANT(kSecClass);
PLATFORM_SECURITY_CONSTANT(kSecClassKey);
PLATFORM_SECURITY_CONSTANT(kSecClassCertificate);
PLATFORM_SECURITY_CONSTANT(kSecAttrLabel);
PLATFORM_SECURITY_CONSTANT(kSecAttrApplicationTag);
PLATFORM_SECURITY_CONSTANT(kSecAttrKeyClass);
PLATFORM_SECURITY_CONSTANT(kSecAttrKeyClassPrivate);
PLATFORM_SECURITY_CONSTANT(kSecAttrKeyClassPublic);
PLATFORM_SECURITY_CONSTANT(kSecAttrKeyType);
PLATFORM_SECURITY_CONSTANT(kSecAttrKeyTypeECSECPrimeRandom);
PLATFORM_SECURITY_CONSTANT(kSecAttrKeySizeInBits);
PLATFORM_SECURITY_CONSTANT(kSecAttrIsPermanent);
PLATFORM_SECURITY_CONSTANT(kSecAttrTokenID);
PLATFORM_SECURITY_CONSTANT(kSecAttrTokenIDSecureEnclave);
PLATFORM_SECURITY_CONSTANT(kSecAttrAccessControl);
PLATFORM_SECURITY_CONSTANT(kSecAttrAccessibleWhenUnlockedThisDeviceOnly);
PLATFORM_SECURITY_CONSTANT(kSecAttrSerialNumber);
PLATFORM_SECURITY_CONSTANT(kSecAttrIssuer);
PLATFORM_SECURITY_CONSTANT(kSecAttrSubject);
PLATFORM_SECURITY_CONSTANT(kSecPrivateKeyAttrs);
PLATFORM_SECURITY_CONSTANT(kSecPublicKeyAttrs);
PLATFORM_SECURITY_CONSTANT(kSecReturnRef);
PLATFORM_SECURITY_CONSTANT(kSecReturnData);
PLATFORM_SECURITY_CONSTANT(kSecReturnAttributes);
PLATFORM_SECURITY_CONSTANT(kSecMatchLimit);
PLATFORM_SECURITY_CONSTANT(kSecMatchLimitOne);
PLATFORM_SECURITY_CONSTANT(kSecMatchLimitAll);
PLATFORM_SECURITY_CONSTANT(kSecValueRef);
PLATFORM_SECURITY_CONSTANT(kSecValueData);
PLATFORM_SECURITY_CONSTANT(kSecKeyAlgorithmECDSASignatureDigestX962SHA256);
PLATFORM_SECURITY_CONSTANT(kSecKeyAlgorithmECIESEncryptionStandardX963SHA256AESGCM);
#undef PLATFORM_SECURITY_CONSTANT

// Our own key attribute: the id of the credential store a key belongs to (a text). Keys of
// several stores share one keychain folder; this tells them apart without naming the store in
// the key's label.
inline constexpr std::string_view kCorvaneAttrStoreId = "corvaneStoreId";

// Access-control flag: the private key may be used for signing and key agreement.
inline constexpr std::uint64_t kSecAccessControlPrivateKeyUsage = 1u << 30;

struct AccessControl {
  std::string protection;
  std::uint64_t flags = 0;
  bool operator==(const AccessControl&) const = default;
};

struct KeyData;  // an OpenSSL key, private to the layer

// A key reference: a P-256 private key (with its public half) or a public key.
class Key {
 public:
  Key() = default;
  explicit Key(std::shared_ptr<const KeyData> data) : data_(std::move(data)) {}
  bool isPrivate() const;
  const KeyData* data() const { return data_.get(); }
  const std::shared_ptr<const KeyData>& shared() const { return data_; }
  explicit operator bool() const { return data_ != nullptr; }
  bool operator==(const Key& other) const { return data_ == other.data_; }

 private:
  std::shared_ptr<const KeyData> data_;
};

struct CertificateData;  // a parsed X.509 certificate, private to the layer

// A certificate reference made from DER bytes.
class Certificate {
 public:
  Certificate() = default;
  explicit Certificate(std::shared_ptr<const CertificateData> data) : data_(std::move(data)) {}
  const CertificateData* data() const { return data_.get(); }
  const Bytes& der() const;
  bool operator==(const Certificate& other) const { return data_ == other.data_; }

 private:
  std::shared_ptr<const CertificateData> data_;
};

class Dictionary;

// One attribute value: a Boolean, an integer, a text, bytes, an access control, a certificate,
// a key or a nested dictionary.
using Value = std::variant<bool, std::int64_t, std::string, Bytes, AccessControl, Certificate, Key,
                           std::shared_ptr<const Dictionary>>;

// A dictionary from attribute-key text to value, as queries and attributes are written.
class Dictionary {
 public:
  Dictionary() = default;
  Dictionary(std::initializer_list<std::pair<const std::string, Value>> entries) : entries_(entries) {}

  void set(std::string_view key, Value value) { entries_.insert_or_assign(std::string(key), std::move(value)); }
  bool contains(std::string_view key) const { return entries_.find(key) != entries_.end(); }
  const Value* find(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? nullptr : &it->second;
  }
  template <typename T>
  const T* get(std::string_view key) const {
    const Value* value = find(key);
    return value ? std::get_if<T>(value) : nullptr;
  }
  // A text entry compared with a constant, e.g. kSecClass == kSecClassKey.
  bool is(std::string_view key, std::string_view text) const {
    const auto* value = get<std::string>(key);
    return value && *value == text;
  }
  void erase(std::string_view key) {
    auto it = entries_.find(key);
    if (it != entries_.end()) entries_.erase(it);
  }
  const std::map<std::string, Value, std::less<>>& entries() const { return entries_; }
  bool operator==(const Dictionary&) const = default;

 private:
  std::map<std::string, Value, std::less<>> entries_;
};

inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

// One item found by SecItemCopyMatching, holding what the query asked to return.
struct ItemResult {
  std::optional<Key> ref;
  std::optional<Bytes> data;
  std::optional<Dictionary> attributes;
};

// Keychain items, on the current keychain (see Keychain.h).
OSStatus SecItemAdd(const Dictionary& attributes);
OSStatus SecItemCopyMatching(const Dictionary& query, std::vector<ItemResult>* result);
OSStatus SecItemDelete(const Dictionary& query);

// Keys.
std::expected<AccessControl, Error> SecAccessControlCreateWithFlags(std::string_view protection,
                                                                    std::uint64_t flags);
// Creates a P-256 pair; when kSecAttrIsPermanent is true the pair is stored in the keychain.
// Gives the private key.
std::expected<Key, Error> SecKeyCreateRandomKey(const Dictionary& parameters);
std::expected<Bytes, Error> SecKeyCopyExternalRepresentation(const Key& key);
std::expected<Bytes, Error> SecKeyCreateSignature(const Key& key, std::string_view algorithm, ByteView data);
std::expected<Bytes, Error> SecKeyCreateEncryptedData(const Key& key, std::string_view algorithm,
                                                      ByteView plaintext);
std::expected<Bytes, Error> SecKeyCreateDecryptedData(const Key& key, std::string_view algorithm,
                                                      ByteView ciphertext);

// Certificates: nothing when the bytes are not one DER-encoded X.509 certificate.
std::optional<Certificate> SecCertificateCreateWithData(ByteView der);

}  // namespace platform::security
