/*
 * Carries out the key operations by turning a handle into keychain queries and attribute
 * dictionaries. Generation stores the handle as both label and application tag, and lookups and
 * deletion match on both, so the three dictionaries must stay in step. An operation with a key
 * first fetches a reference to the private or public half, then hands it to one shared routine or
 * exports it. Nothing is kept between calls: the keychain is the only state. Failures of the
 * keychain layer, statuses and error objects alike, become an EnclaveError on the way out.
 */
#include <openssl/rand.h>

#include "EnclavePrivate.h"
#include "platform/security/Keychain.h"

extern "C" {
// A const object at namespace scope has internal linkage in C++, even inside an extern "C" block.
// The header's extern declarations, seen first, are what make these two symbols visible to other
// programs.
const double EnclaveVersionNumber = 1.0;
const unsigned char EnclaveVersionString[] = "@(#)PROGRAM:Enclave  PROJECT:Enclave-1\n";
}

namespace enclave {
namespace detail {
namespace {

// A status without a message of its own still gives a non-empty text.
EnclaveError statusFailure(sec::OSStatus status) {
  return EnclaveError::description(sec::SecCopyErrorMessageString(status).value_or("system error"));
}

// Passing errSecSuccess as the second status tolerates nothing extra; that is how the strict check
// is built.
std::expected<void, EnclaveError> successFor(sec::OSStatus status, sec::OSStatus alsoSuccess) {
  if (status == sec::errSecSuccess || status == alsoSuccess) return {};
  return std::unexpected(statusFailure(status));
}

// A random UUID as upper-case text, 36 characters.
std::string uuidString() {
  std::array<std::uint8_t, 16> bytes{};
  if (RAND_bytes(bytes.data(), bytes.size()) != 1) {
    // Only a name for a short-lived probe key: the clock keeps it distinct.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    // The clock has eight bytes for sixteen places, so its bytes are used twice and mixed with the
    // index. With a low clock byte of 0x5A, byte 0 becomes 0x5A and byte 8 becomes 0x52.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(now >> (8 * (i % 8)) ^ i);
  }
  // The high half of byte 6 is the UUID version, 4 for random: 0xAB becomes 0x4B. The top two bits
  // of byte 8 are the variant, binary 10: 0xFF becomes 0xBF.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Hyphens go before bytes 4, 6, 8 and 10, which gives groups of 8-4-4-4-12 digits: 32 digits
    // and 4 hyphens.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 15]);
  }
  return text;
}

std::string key(std::string_view constant) { return std::string(constant); }

// The generation attributes of a pair; with an access control, those of a Secure Enclave pair.
Attributes generationAttributes(std::string_view handle, const std::optional<AccessControl>& access) {
  Attributes attributes{
      {key(sec::kSecClass), key(sec::kSecClassKey)},
      {key(sec::kSecAttrKeyType), key(sec::kSecAttrKeyTypeECSECPrimeRandom)},
      {key(sec::kSecAttrKeySizeInBits), std::int64_t{256}},
      {key(sec::kSecAttrIsPermanent), true},
      {key(sec::kSecAttrLabel), std::string(handle)},
      {key(sec::kSecAttrApplicationTag), Bytes(handle.begin(), handle.end())},
  };
  if (access) {
    attributes.emplace(key(sec::kSecAttrTokenID), key(sec::kSecAttrTokenIDSecureEnclave));
    // The access control sits in the nested private-key attributes, so it governs the private half
    // and not the public one.
    auto privateAttrs = std::make_shared<Attributes>();
    privateAttrs->emplace(key(sec::kSecAttrAccessControl), *access);
    attributes.emplace(key(sec::kSecPrivateKeyAttrs), std::shared_ptr<const Attributes>(std::move(privateAttrs)));
  }
  return attributes;
}

// The key is usable only while the device is unlocked, stays on this device, and its private half
// may be used for key operations.
std::expected<AccessControl, EnclaveError> secureEnclaveAccessControl() {
  auto access = sec::SecAccessControlCreateWithFlags(sec::kSecAttrAccessibleWhenUnlockedThisDeviceOnly,
                                                     sec::kSecAccessControlPrivateKeyUsage);
  if (!access) return std::unexpected(from(access.error()));
  return AccessControl{access->protection, access->flags};
}

}  // namespace

// The three checks differ in the one extra status they accept: none, item not found (for
// deletion), or duplicate item (for adding).
std::expected<void, EnclaveError> hardSuccess(sec::OSStatus status) { return successFor(status, sec::errSecSuccess); }
std::expected<void, EnclaveError> missingSuccess(sec::OSStatus status) { return successFor(status, sec::errSecItemNotFound); }
std::expected<void, EnclaveError> duplicateSuccess(sec::OSStatus status) { return successFor(status, sec::errSecDuplicateItem); }

EnclaveError from(const sec::Error& error) { return EnclaveError::description(error.localizedDescription()); }

// Nested attributes are converted by recursion, and a null nested pointer becomes an empty
// dictionary. Types that both variants share pass through unchanged.
sec::Dictionary toKeychain(const Attributes& attributes) {
  sec::Dictionary out;
  for (const auto& [name, value] : attributes) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, AccessControl>)
            out.set(name, sec::AccessControl{v.protection, v.flags});
          else if constexpr (std::is_same_v<T, std::shared_ptr<const Attributes>>)
            out.set(name, std::make_shared<const sec::Dictionary>(v ? toKeychain(*v) : sec::Dictionary{}));
          else
            out.set(name, v);
        },
        value);
  }
  return out;
}

// The reverse of toKeychain, except that entries holding references are dropped, so a dictionary
// with such entries does not survive a round trip.
Attributes fromKeychain(const sec::Dictionary& dictionary) {
  Attributes out;
  for (const auto& [name, value] : dictionary.entries()) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, sec::AccessControl>)
            out.emplace(name, AccessControl{v.protection, v.flags});
          else if constexpr (std::is_same_v<T, std::shared_ptr<const sec::Dictionary>>)
            out.emplace(name, std::make_shared<const Attributes>(v ? fromKeychain(*v) : Attributes{}));
          else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::string> ||
                             std::is_same_v<T, Bytes>)
            out.emplace(name, v);
          // Key and certificate references have no place in generation attributes.
        },
        value);
  }
  return out;
}

// Both halves of a pair share label and tag; the key class is what tells them apart.
sec::Dictionary secKeyQuery(std::string_view handle, std::string_view keyClass) {
  return {{key(sec::kSecClass), key(sec::kSecClassKey)},
          {key(sec::kSecAttrLabel), std::string(handle)},
          {key(sec::kSecAttrKeyClass), std::string(keyClass)},
          {key(sec::kSecReturnRef), true},
          {key(sec::kSecMatchLimit), key(sec::kSecMatchLimitOne)},
          {key(sec::kSecAttrApplicationTag), Bytes(handle.begin(), handle.end())}};
}

// A handle without a key is a failure here, unlike in deleteKey. After a success status the result
// is still checked for an item, a reference in it, and a reference that is not empty, before it is
// dereferenced.
std::expected<sec::Key, EnclaveError> keySecFromHandle(std::string_view handle, std::string_view keyClass) {
  std::vector<sec::ItemResult> found;
  const sec::OSStatus status = sec::SecItemCopyMatching(secKeyQuery(handle, keyClass), &found);
  if (auto ok = hardSuccess(status); !ok) return std::unexpected(ok.error());
  if (found.empty() || !found.front().ref || !*found.front().ref)
    return std::unexpected(EnclaveError::description("the keychain returned no key"));
  return *found.front().ref;
}

std::expected<sec::Key, EnclaveError> privateKeySec(std::string_view handle) {
  return keySecFromHandle(handle, sec::kSecAttrKeyClassPrivate);
}

std::expected<sec::Key, EnclaveError> publicKeySec(std::string_view handle) {
  return keySecFromHandle(handle, sec::kSecAttrKeyClassPublic);
}

std::expected<void, EnclaveError> generateKeyPair(const Attributes& attributes) {
  auto created = sec::SecKeyCreateRandomKey(toKeychain(attributes));
  if (!created) return std::unexpected(from(created.error()));
  return {};  // the pair is stored; the reference is not needed
}

std::expected<Bytes, EnclaveError> getExternalRepresentation(const sec::Key& key) {
  auto bytes = sec::SecKeyCopyExternalRepresentation(key);
  if (!bytes) return std::unexpected(from(bytes.error()));
  return std::move(*bytes);
}

// Signing and decrypting need the private half, encrypting the public one; the caller picks it.
// The outcome starts as a success with empty bytes, so a new KeyAction must get its own case here.
std::expected<Bytes, EnclaveError> handleKeyAction(const sec::Key& key, ByteView data, KeyAction action) {
  constexpr auto ecies = sec::kSecKeyAlgorithmECIESEncryptionStandardX963SHA256AESGCM;
  std::expected<Bytes, sec::Error> outcome;
  switch (action) {
    case KeyAction::sign: outcome = sec::SecKeyCreateSignature(key, sec::kSecKeyAlgorithmECDSASignatureDigestX962SHA256, data); break;
    case KeyAction::encrypt: outcome = sec::SecKeyCreateEncryptedData(key, ecies, data); break;
    case KeyAction::decrypt: outcome = sec::SecKeyCreateDecryptedData(key, ecies, data); break;
  }
  if (!outcome)
    return std::unexpected(EnclaveError::description(
        sec::CFErrorCopyDescription(outcome.error()).value_or("the key operation failed without a description")));
  return std::move(*outcome);
}

}  // namespace detail

using namespace detail;

// The probe is generated with the permanent attribute, so it is really stored and must be deleted
// again; a failed deletion is reported as an error. Its random name keeps that deletion from
// matching a caller's key.
std::expected<bool, EnclaveError> Enclave::isSecureEnclaveAvailable() {
  auto access = secureEnclaveAccessControl();
  if (!access) return std::unexpected(access.error());
  const std::string probe = uuidString();
  auto created = sec::SecKeyCreateRandomKey(toKeychain(generationAttributes(probe, *access)));
  if (created) {
    if (auto deleted = deleteKey(probe); !deleted) return std::unexpected(EnclaveError::from(deleted.error()));
    return true;
  }
  // Only this status means that there is no Secure Enclave. Other failures stay errors, so that
  // newKey does not fall back to an ordinary key because of a passing fault.
  if (created.error().code == sec::errSecUnimplemented) return false;
  return std::unexpected(from(created.error()));
}

// The probe runs on each call, so with a Secure Enclave one new key means two generations and a
// deletion. No existing pair is looked for.
std::expected<void, EnclaveError> Enclave::newKey(std::string_view handle) {
  auto secureEnclave = isSecureEnclaveAvailable();
  if (!secureEnclave) return std::unexpected(secureEnclave.error());
  auto generation = attributes(handle, *secureEnclave);
  if (!generation) return std::unexpected(generation.error());
  return generateKeyPair(*generation);
}

// The query names no key class, so it matches private and public halves alike, and the match limit
// extends it to repeated pairs of the handle.
std::expected<void, EnclaveError> Enclave::deleteKey(std::string_view handle) {
  const sec::Dictionary query{{key(sec::kSecClass), key(sec::kSecClassKey)},
                              {key(sec::kSecAttrLabel), std::string(handle)},
                              {key(sec::kSecMatchLimit), key(sec::kSecMatchLimitAll)},
                              {key(sec::kSecAttrApplicationTag), Bytes(handle.begin(), handle.end())}};
  return missingSuccess(sec::SecItemDelete(query));
}

std::expected<Bytes, EnclaveError> Enclave::publicKey(std::string_view handle) {
  auto key = publicKeySec(handle);
  if (!key) return std::unexpected(key.error());
  return getExternalRepresentation(*key);
}

std::expected<Bytes, EnclaveError> Enclave::sign(std::string_view handle, ByteView data) {
  auto key = privateKeySec(handle);
  if (!key) return std::unexpected(key.error());
  return handleKeyAction(*key, data, KeyAction::sign);
}

std::expected<Bytes, EnclaveError> Enclave::encrypt(std::string_view handle, ByteView data) {
  auto key = publicKeySec(handle);
  if (!key) return std::unexpected(key.error());
  return handleKeyAction(*key, data, KeyAction::encrypt);
}

std::expected<Bytes, EnclaveError> Enclave::decrypt(std::string_view handle, ByteView data) {
  auto key = privateKeySec(handle);
  if (!key) return std::unexpected(key.error());
  return handleKeyAction(*key, data, KeyAction::decrypt);
}

// Creates no key. An access control is made, and can fail, only for the Secure Enclave form.
std::expected<Attributes, EnclaveError> Enclave::attributes(std::string_view handle, bool forSecureEnclave) {
  if (!forSecureEnclave) return generationAttributes(handle, std::nullopt);
  auto access = secureEnclaveAccessControl();
  if (!access) return std::unexpected(access.error());
  return generationAttributes(handle, *access);
}

}  // namespace enclave
