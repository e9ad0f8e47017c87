// The local core's SQLite store: profiles, the key each one signs with, and hashes of used
// registration tokens. One Connection is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/nexal/Nexal.h"

struct sqlite3;

namespace platform::nexal::detail {

inline constexpr int kSchemaVersion = 4;

struct StoreError {
  enum class Case { failure, handleTaken, tokenUsed };
  Case kind = Case::failure;
  std::string text;
};

struct StoredProfile {
  Profile profile;
  std::string keyId;  // the key's Enclave handle is "nexal/" + keyId
};

// A profile as a list shows it, viewing the row being read: its certificates only counted.
struct ProfileSummary {
  std::string_view handle;
  std::string_view name;
  std::string_view created;
  std::string_view rootFingerprint;
  std::size_t chainLength = 0;
};

struct NewProfile {
  StoredProfile stored;
  std::optional<std::string> enrollUri;
  std::optional<std::vector<std::uint8_t>> tokenHash;  // recorded as used in the same transaction
};

// A key being made by a process that has not stored its profile yet.
struct PendingKey {
  std::string keyId;
  std::int64_t pid = 0;
  std::uint64_t started = 0;  // the process's start time (clock ticks after boot)
};

// What the sweep compares the keychain with, read in one snapshot.
struct KeyOwners {
  std::vector<std::string> keyIds;  // of every profile
  std::vector<PendingKey> pending;
};

class Connection {
 public:
  // Opens the store, which SQLite creates when it is missing (mode 0600, in a folder made 0700
  // when missing); a link in its place is refused. The schema is not touched: call migrate().
  // The file is never opened other than through SQLite (see Store.cpp).
  static std::expected<std::unique_ptr<Connection>, StoreError> open(const std::filesystem::path& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Creates or upgrades the schema to kSchemaVersion in one transaction; refuses a newer one.
  // Nothing is written to a file SQLite cannot read, or to one already up to date.
  std::expected<void, StoreError> migrate();
  std::expected<int, StoreError> schemaVersion();

  std::expected<std::vector<Profile>, StoreError> profiles();
  // The profiles with the keys they sign with, in the same order.
  std::expected<std::vector<StoredProfile>, StoreError> storedProfiles();
  // Calls `each` with every profile's summary, in the same order, in one read; the views last for
  // the call only. A list of many profiles copies nothing it does not show, and reads no chain
  // but those of rows written without their count.
  std::expected<void, StoreError> summaries(const std::function<void(const ProfileSummary&)>& each);
  // The number of profiles, and each profile's key id in the order of summaries(), read as they are.
  std::expected<std::size_t, StoreError> count();
  std::expected<void, StoreError> keyIds(const std::function<void(std::string_view keyId)>& each);
  // Runs `body` in one read transaction: all it reads is the store as of one moment.
  std::expected<void, StoreError> reading(const std::function<std::expected<void, StoreError>()>& body);
  std::expected<std::optional<StoredProfile>, StoreError> find(const std::string& handle);
  std::expected<bool, StoreError> tokenUsed(const std::vector<std::uint8_t>& hash);
  std::expected<void, StoreError> insert(const NewProfile& profile);
  // Adds every profile in one transaction: all of them or none. Their keys stop being pending in
  // the same transaction.
  std::expected<void, StoreError> insertAll(const std::vector<NewProfile>& profiles);
  // Removes the handle's row that signs with `key` and commits; false when there was none. The key
  // is recorded as pending in the same transaction: the caller removes the key after, then drops
  // it from the pending keys, so a process killed in between leaves the key to the sweep.
  std::expected<bool, StoreError> remove(const std::string& handle, const PendingKey& key);

  // The store's own id: the keys made for it carry it (made with the schema, never changed).
  std::expected<std::string, StoreError> storeId();
  // Records keys about to be made, in a transaction of their own, before they are made.
  std::expected<void, StoreError> addPending(const std::vector<PendingKey>& keys);
  std::expected<void, StoreError> dropPending(const std::vector<std::string>& keyIds);
  // Every profile's key and the pending keys (the sweep at start-up).
  std::expected<KeyOwners, StoreError> keyOwners();
  // The pending keys alone, and whether a profile signs with a key.
  std::expected<std::vector<PendingKey>, StoreError> pendingKeys();
  std::expected<bool, StoreError> keyInUse(const std::string& keyId);

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  std::expected<void, StoreError> exec(const char* sql);
  // Runs `body` inside BEGIN IMMEDIATE … COMMIT, rolling back when it or the commit fails.
  std::expected<void, StoreError> inTransaction(const std::function<std::expected<void, StoreError>()>& body);
  StoreError error(std::string_view what) const;
  sqlite3* db_;
  std::size_t lastCount_ = 0;  // the last list's length: room to reserve for the next one
};

}  // namespace platform::nexal::detail
