/*
 * Makes, finds, lists and removes keychain keys by handle, and reads a process's start time from
 * /proc. A handle is a fixed prefix and a key ID, with a suffix for a root key, and lookups match
 * it as both label and application tag. makeKey() marks a key with its store's ID, by which
 * keysOfStore() and removeKeyOfStore() later select it. Keychain failures come back as message
 * text.
 */
#include "Keys.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "enclave/Enclave.h"
#include "platform/security/Keychain.h"

namespace platform::nexal::detail {

namespace sec = platform::security;

namespace {

std::string key(std::string_view constant) { return std::string(constant); }

// Keeps the attribute names and converts just two value types: access control, and nested
// attributes, which are converted recursively. A null nested pointer becomes an empty dictionary.
sec::Dictionary toKeychain(const enclave::Attributes& attributes) {
  sec::Dictionary out;
  for (const auto& [name, value] : attributes) {
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, enclave::AccessControl>)
            out.set(name, sec::AccessControl{v.protection, v.flags});
          else if constexpr (std::is_same_v<T, std::shared_ptr<const enclave::Attributes>>)
            out.set(name, std::make_shared<const sec::Dictionary>(v ? toKeychain(*v) : sec::Dictionary{}));
          else
            out.set(name, v);
        },
        value);
  }
  return out;
}

}  // namespace

// For key ID "abc" this is the prefix followed by "abc"; the root key's handle adds "/root".
// parseKeyHandle() undoes both, so the formats must change together.
std::string keyHandle(std::string_view keyId) { return std::string(kKeyHandlePrefix).append(keyId); }
std::string rootKeyHandle(std::string_view keyId) { return keyHandle(keyId) + "/root"; }

std::optional<ParsedHandle> parseKeyHandle(std::string_view handle) {
  constexpr std::string_view rootSuffix = "/root";
  if (!handle.starts_with(kKeyHandlePrefix)) return std::nullopt;
  handle.remove_prefix(kKeyHandlePrefix.size());
  ParsedHandle parsed;
  // The suffix goes before the slash check, which would otherwise reject every root handle.
  if (handle.ends_with(rootSuffix)) {
    parsed.root = true;
    handle.remove_suffix(rootSuffix.size());
  }
  // A key ID is not empty and holds no slash. After the prefix, "abc/root" parses as the root of
  // "abc", while "abc/x", "abc/root/root" and "/root" alone are refused.
  if (handle.empty() || handle.find('/') != std::string_view::npos) return std::nullopt;
  parsed.keyId = std::string(handle);
  return parsed;
}

// Having no Secure Enclave is not an error here: the result only goes into choosing the
// attributes. A failed availability check does end it.
std::expected<void, std::string> makeKey(std::string_view handle, const std::string& storeId) {
  auto secureEnclave = enclave::Enclave::isSecureEnclaveAvailable();
  if (!secureEnclave) return std::unexpected(secureEnclave.error().text());
  auto generation = enclave::Enclave::attributes(handle, *secureEnclave);
  if (!generation) return std::unexpected(generation.error().text());
  sec::Dictionary parameters = toKeychain(*generation);
  // Without this attribute the key would be invisible to keysOfStore() and removeKeyOfStore(),
  // which match on it.
  parameters.set(sec::kCorvaneAttrStoreId, storeId);
  auto made = sec::SecKeyCreateRandomKey(parameters);
  if (!made) return std::unexpected(made.error().localizedDescription());
  return {};
}

// Asks for a reference to the private key, not just for a matching item as findKey() does. A
// missing key is an error in both.
std::expected<void, std::string> checkKey(std::string_view handle) {
  auto found = sec::Keychain::current()->find({{key(sec::kSecClass), key(sec::kSecClassKey)},
                                               {key(sec::kSecAttrLabel), std::string(handle)},
                                               {key(sec::kSecAttrKeyClass), key(sec::kSecAttrKeyClassPrivate)},
                                               {key(sec::kSecReturnRef), true},
                                               {key(sec::kSecMatchLimit), key(sec::kSecMatchLimitOne)},
                                               {key(sec::kSecAttrApplicationTag), sec::bytesOf(handle)}});
  if (!found) return std::unexpected(found.error().localizedDescription());
  return {};
}

std::expected<void, std::string> findKey(std::string_view handle) {
  auto found = sec::Keychain::current()->locate({{key(sec::kSecClass), key(sec::kSecClassKey)},
                                                 {key(sec::kSecAttrLabel), std::string(handle)},
                                                 {key(sec::kSecAttrApplicationTag), sec::bytesOf(handle)}});
  if (!found) return std::unexpected(found.error().localizedDescription());
  return {};
}

// The map holds only the handles that failed, by place, with the reason; an empty map means all
// were found. The outer error means the lookup as a whole failed.
std::expected<std::map<std::size_t, std::string>, std::string> findKeys(std::span<const std::string_view> handles) {
  // A key's label is its handle (its application tag too: the label alone finds it).
  auto missing = sec::Keychain::current()->locateEach({{key(sec::kSecClass), key(sec::kSecClassKey)}}, handles);
  if (!missing) return std::unexpected(missing.error().localizedDescription());
  std::map<std::size_t, std::string> unusable;
  for (const auto& [place, error] : *missing) unusable.emplace(place, error.localizedDescription());
  return unusable;
}

// The labels are the handles, so they can be given to parseKeyHandle() or removeKeyOfStore() as
// they are.
std::expected<std::vector<std::string>, std::string> keysOfStore(const std::string& storeId) {
  auto labels = sec::Keychain::current()->keyLabels({{key(sec::kCorvaneAttrStoreId), storeId}});
  if (!labels) return std::unexpected(labels.error().localizedDescription());
  return std::move(*labels);
}

// True when something was removed, false when nothing matched: no such key, or one that belongs to
// another store. Removing a key twice is therefore not an error.
std::expected<bool, std::string> removeKeyOfStore(std::string_view handle, const std::string& storeId) {
  // The keychain removes only the items that hold every attribute of the query.
  const sec::OSStatus status = sec::SecItemDelete({{key(sec::kSecClass), key(sec::kSecClassKey)},
                                              {key(sec::kSecAttrLabel), std::string(handle)},
                                              {key(sec::kSecMatchLimit), key(sec::kSecMatchLimitAll)},
                                              {key(sec::kSecAttrApplicationTag), sec::bytesOf(handle)},
                                              {key(sec::kCorvaneAttrStoreId), storeId}});
  if (status == sec::errSecSuccess) return true;
  if (status == sec::errSecItemNotFound) return false;
  return std::unexpected(sec::SecCopyErrorMessageString(status).value_or("The keychain failed (" + std::to_string(status) + ")."));
}

// A process ID can be reused, so the ID together with the start time tells a process from a later
// one with the same ID. Nothing is returned when the process does not exist or its entry cannot be
// read.
std::optional<std::uint64_t> processStartTime(std::int64_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The name in parentheses may hold anything; the fields follow its last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // For "42 (a) b) S 1 ..." the text left is " S 1 ...", so the first word read is field 3 even
  // though the name holds a space and a parenthesis.
  std::istringstream fields(text.substr(close + 1));
  std::string field;
  // After the name: state (3), ... start time is field 22.
  for (int index = 3; index <= 22; ++index) {
    if (!(fields >> field)) return std::nullopt;
    if (index == 22) {
      // std::stoull throws on text that is not a number or does not fit; both count as no start
      // time.
      try {
        return std::stoull(field);
      } catch (...) {
        return std::nullopt;
      }
    }
  }
  return std::nullopt;
}

}  // namespace platform::nexal::detail
