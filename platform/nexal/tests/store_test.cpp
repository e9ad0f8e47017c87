// The store's schema migrations on real SQLite files.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "Store.h"
#include "TempDir.h"

namespace platform::nexal::detail {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void execute(const std::filesystem::path& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
  sqlite3_close(db);
}

mode_t modeOf(const std::filesystem::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 0777;
}

class StoreMigration : public ::testing::Test {
 protected:
  std::expected<void, StoreError> migrate() {
    auto connection = Connection::open(path);
    if (!connection) return std::unexpected(connection.error());
    return (*connection)->migrate();
  }
  int version() {
    auto connection = Connection::open(path);
    return connection ? (*connection)->schemaVersion().value_or(-1) : -1;
  }
  testing::TempDir temp;
  std::filesystem::path path = temp.path() / "store" / "core-rust.db";
};

TEST_F(StoreMigration, FreshStoreIsCreatedPrivateAndCurrent) {
  ASSERT_TRUE(migrate());
  EXPECT_EQ(version(), kSchemaVersion);
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  auto connection = Connection::open(path);
  ASSERT_TRUE(connection);
  EXPECT_TRUE((*connection)->profiles().value().empty());
  // WAL mode sticks to the file.
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2((*connection)->handle(), "PRAGMA journal_mode", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)), "wal");
  sqlite3_finalize(stmt);
}

TEST_F(StoreMigration, RepeatIsANoOp) {
  ASSERT_TRUE(migrate());
  const std::string before = readAll(path);
  ASSERT_TRUE(migrate());
  EXPECT_EQ(readAll(path), before);
  EXPECT_EQ(version(), kSchemaVersion);
}

TEST_F(StoreMigration, UpgradeKeepsProfiles) {
  ASSERT_TRUE(createStoreFile(path));
  execute(path,
          "CREATE TABLE profiles(id INTEGER PRIMARY KEY AUTOINCREMENT, handle TEXT NOT NULL UNIQUE,"
          " key_id TEXT NOT NULL, name TEXT NOT NULL, logo_url TEXT NOT NULL, created TEXT NOT NULL,"
          " root_fingerprint TEXT NOT NULL, login_uri TEXT, chain TEXT NOT NULL);"
          "INSERT INTO profiles(handle, key_id, name, logo_url, created, root_fingerprint, chain)"
          " VALUES('old', 'k', 'Old', '', 'c', 'r', '');"
          "PRAGMA user_version=1;");
  ASSERT_TRUE(migrate());
  EXPECT_EQ(version(), kSchemaVersion);
  auto connection = Connection::open(path);
  auto profiles = (*connection)->profiles();
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 1u);
  EXPECT_EQ(profiles->front().handle, "old");
  EXPECT_EQ((*connection)->tokenUsed({1, 2, 3}), false);  // the new table exists
}

TEST_F(StoreMigration, NewerOrCorruptStoresAreRefusedUntouched) {
  ASSERT_TRUE(createStoreFile(path));
  execute(path, "CREATE TABLE future(x); PRAGMA user_version=99;");
  std::string before = readAll(path);
  auto newer = migrate();
  ASSERT_FALSE(newer);
  EXPECT_NE(newer.error().text.find("newer"), std::string::npos);
  EXPECT_EQ(readAll(path), before);

  const auto corrupt = temp.path() / "corrupt.db";
  std::ofstream(corrupt, std::ios::binary) << std::string(4096, '\x5a');
  before = readAll(corrupt);
  auto connection = Connection::open(corrupt);
  ASSERT_TRUE(connection);
  EXPECT_FALSE((*connection)->migrate());
  connection->reset();
  EXPECT_EQ(readAll(corrupt), before);
}

}  // namespace
}  // namespace platform::nexal::detail
