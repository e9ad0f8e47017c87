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

inline constexpr int kSchemaVersion = 3;

struct StoreError {
  enum class Case { failure, handleTaken, tokenUsed };
  Case kind = Case::failure;
  std::string text;
};

struct StoredProfile {
  Profile profile;
  std::string keyId;  // the key's Enclave handle is "nexal/" + keyId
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
  // Creates the file (mode 0600, its folder 0700 when missing) before SQLite opens it, then opens
  // it. The schema is not touched: call migrate().
  static std::expected<std::unique_ptr<Connection>, StoreError> open(const std::filesystem::path& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Creates or upgrades the schema to kSchemaVersion in one transaction; refuses a newer one.
  // Nothing is written to a file SQLite cannot read, or to one already up to date.
  std::expected<void, StoreError> migrate();
  std::expected<int, StoreError> schemaVersion();

  std::expected<std::vector<Profile>, StoreError> profiles();
  std::expected<std::optional<StoredProfile>, StoreError> find(const std::string& handle);
  std::expected<bool, StoreError> tokenUsed(const std::vector<std::uint8_t>& hash);
  std::expected<void, StoreError> insert(const NewProfile& profile);
  // Adds every profile in one transaction: all of them or none. Their keys stop being pending in
  // the same transaction.
  std::expected<void, StoreError> insertAll(const std::vector<NewProfile>& profiles);
  // Removes the row and commits; false when there was none. The caller removes the key after.
  std::expected<bool, StoreError> remove(const std::string& handle);

  // The store's own id: the keys made for it carry it (made with the schema, never changed).
  std::expected<std::string, StoreError> storeId();
  // Records keys about to be made, in a transaction of their own, before they are made.
  std::expected<void, StoreError> addPending(const std::vector<PendingKey>& keys);
  std::expected<void, StoreError> dropPending(const std::vector<std::string>& keyIds);
  std::expected<KeyOwners, StoreError> keyOwners();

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

// Creates the store file with mode 0600 (and a missing folder with 0700); an existing file is
// left as it is.
std::expected<void, StoreError> createStoreFile(const std::filesystem::path& path);

}  // namespace platform::nexal::detail
