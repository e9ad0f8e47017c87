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

inline constexpr int kSchemaVersion = 2;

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
  // Removes the row inside a transaction and commits only when `beforeCommit` succeeds.
  std::expected<bool, StoreError> remove(const std::string& handle,
                                         const std::function<std::expected<void, std::string>()>& beforeCommit);

  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  std::expected<void, StoreError> exec(const char* sql);
  StoreError error(std::string_view what) const;
  sqlite3* db_;
  std::size_t lastCount_ = 0;  // the last list's length: room to reserve for the next one
};

// Creates the store file with mode 0600 (and a missing folder with 0700); an existing file is
// left as it is.
std::expected<void, StoreError> createStoreFile(const std::filesystem::path& path);

}  // namespace platform::nexal::detail
