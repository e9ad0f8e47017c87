// The local core's keys in the keychain layer. Each profile signs with a P-256 pair under the
// Enclave handle "nexal/<key id>"; registration also makes a short-lived root "nexal/<key id>/root".
// Every key the core makes carries the id of the store it belongs to, so the keys of one store
// can be told from those of the other stores sharing the user's keychain folder.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform::nexal::detail {

// A key's Enclave handle is this prefix and its key id.
inline constexpr std::string_view kKeyHandlePrefix = "nexal/";
std::string keyHandle(std::string_view keyId);
std::string rootKeyHandle(std::string_view keyId);
// The key id of a handle this core made ("nexal/<id>" or "nexal/<id>/root"), and whether it is
// a root; nothing for any other handle.
struct ParsedHandle {
  std::string keyId;
  bool root = false;
};
std::optional<ParsedHandle> parseKeyHandle(std::string_view handle);

// Makes a pair for the handle as the Enclave library makes one (in the Secure Enclave where there
// is one), marked with the store's id. The failure is the keychain's reason.
std::expected<void, std::string> makeKey(std::string_view handle, const std::string& storeId);
// Whether the handle's private key is there and usable, without using it: the keychain's reason
// when it is not (the folder or the key's file cannot be trusted or read, or there is no key).
std::expected<void, std::string> checkKey(std::string_view handle);
// Whether the handle's key pair is there, in a file the keychain trusts, from the keychain's index
// and the file's status: nothing is read or decoded, so it costs little per key (a damaged file
// is found by checkKey). The failure is the keychain's reason.
std::expected<void, std::string> findKey(std::string_view handle);
// findKey for many handles, from one pass over the keychain's index: the handles whose key is not
// usable, by their place among the handles, with the keychain's reason. The failure is the
// keychain's reason when it cannot be used at all.
std::expected<std::map<std::size_t, std::string>, std::string> findKeys(std::span<const std::string_view> handles);
// The handles of every key marked with the store's id.
std::expected<std::vector<std::string>, std::string> keysOfStore(const std::string& storeId);
// Removes the handle's key pair where it is marked with the store's id, in one step under the
// keychain's lock: a key of another store, or one without a store id, is left as it is. Whether
// anything was removed; the failure is the keychain's reason.
std::expected<bool, std::string> removeKeyOfStore(std::string_view handle, const std::string& storeId);

// A process's start time in clock ticks after boot; nothing when no such process runs. With the
// pid it names one process, also after the pid has been given to another.
std::optional<std::uint64_t> processStartTime(std::int64_t pid);

}  // namespace platform::nexal::detail
