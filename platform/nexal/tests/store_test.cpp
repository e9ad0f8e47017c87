// The store's schema migrations on real SQLite files, and one store shared by processes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "ChildProcess.h"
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
  std::filesystem::create_directories(path.parent_path());
  execute(path,
          "CREATE TABLE profiles(id INTEGER PRIMARY KEY AUTOINCREMENT, handle TEXT NOT NULL UNIQUE,"
          " key_id TEXT NOT NULL, name TEXT NOT NULL, logo_url TEXT NOT NULL, created TEXT NOT NULL,"
          " root_fingerprint TEXT NOT NULL, login_uri TEXT, chain TEXT NOT NULL);"
          "INSERT INTO profiles(handle, key_id, name, logo_url, created, root_fingerprint, chain)"
          " VALUES('old', 'k', 'Old', '', 'c', 'r',"
          " '-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n"
          "-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n');"
          "PRAGMA user_version=1;");
  ASSERT_TRUE(migrate());
  EXPECT_EQ(version(), kSchemaVersion);
  // A row a writer added without the chain's count (by hand, say) is counted when it is listed.
  execute(path,
          "INSERT INTO profiles(handle, key_id, name, logo_url, created, root_fingerprint, chain)"
          " VALUES('added', 'k2', 'Added', '', 'c', 'r', '-----BEGIN CERTIFICATE-----\nAA==\n-----END CERTIFICATE-----\n');");
  auto connection = Connection::open(path);
  auto profiles = (*connection)->profiles();
  ASSERT_TRUE(profiles);
  ASSERT_EQ(profiles->size(), 2u);
  EXPECT_EQ(profiles->front().handle, "old");
  EXPECT_EQ((*connection)->tokenUsed({1, 2, 3}), false);  // the new table exists
  // The upgrade counted the old row's chain: a list reads the count, not the chain.
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2((*connection)->handle(), "SELECT chain_count FROM profiles WHERE handle = 'old'", -1, &stmt, nullptr);
  ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(stmt, 0), 2);
  sqlite3_finalize(stmt);
  std::vector<std::pair<std::string, std::size_t>> listed;
  ASSERT_TRUE((*connection)->summaries([&](const ProfileSummary& summary) {
    listed.emplace_back(std::string(summary.handle), summary.chainLength);
  }));
  EXPECT_EQ(listed, (std::vector<std::pair<std::string, std::size_t>>{{"old", 2}, {"added", 1}}));
}

TEST_F(StoreMigration, NewerOrCorruptStoresAreRefusedUntouched) {
  std::filesystem::create_directories(path.parent_path());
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


// Two processes on one store, as the app and nexalctl share it. The writer holds two connections,
// the second opened after the first wrote (as the app's engine does after its first
// registration); another process opens and closes the store; the writer writes on. Every row
// must reach the store the others read, and survive the writer's kill: a process that dropped
// the writer's locks by opening the store file itself would let the other one checkpoint and
// delete the WAL the writer still writes to.
class StoreSharing : public ::testing::Test {
 protected:
  // The profiles' handles, read by this process (neither the writer nor the one that came by).
  std::vector<std::string> handles() {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT handle FROM profiles ORDER BY id", -1, &stmt, nullptr);
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return out;
  }
  // What the process's descriptors name.
  static std::vector<std::string> openFiles(pid_t pid) {
    std::vector<std::string> names;
    const std::filesystem::path folder = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
      auto target = std::filesystem::read_symlink(entry.path(), ec);
      if (!ec) names.push_back(target.string());
    }
    return names;
  }
  std::vector<std::string> environment() const {
    return {"CORVANE_KEYCHAIN_DIR=" + (temp.path() / "keys").string(), "HOME=" + temp.path().string()};
  }

  testing::TempDir temp;
  std::filesystem::path path = temp.path() / "store" / "s-rust.db";
};

TEST_F(StoreSharing, AWriterKeepsEveryRowWhileOthersOpenAndCloseTheStore) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> visitors{
      {"a process that opens, reads and closes the store", {STORE_WRITER, path.string(), "--read"}},
      {"nexalctl list", {NEXALCTL, "--store", path.string(), "list"}},
  };
  for (const auto& [visitor, arguments] : visitors) {
    SCOPED_TRACE(visitor);
    std::filesystem::remove_all(path.parent_path());
    auto writer = testing::startChild({STORE_WRITER, path.string()}, environment());
    ASSERT_GT(writer.pid, 0);
    ASSERT_EQ(testing::readChildLine(writer), "added one");
    ASSERT_EQ(testing::readChildLine(writer), "ready");

    auto visiting = testing::startChild(arguments, environment());
    ASSERT_GT(visiting.pid, 0);
    const auto visited = testing::finishChild(visiting);
    EXPECT_EQ(visited.status, 0) << visited.err;

    const std::string more = "two\nthree\n";
    ASSERT_EQ(::write(writer.in, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    EXPECT_EQ(testing::readChildLine(writer), "added two");
    EXPECT_EQ(testing::readChildLine(writer), "added three");

    const std::vector<std::string> all{"one", "two", "three"};
    EXPECT_EQ(handles(), all) << "while the writer runs";
    bool holdsWal = false;
    for (const auto& name : openFiles(writer.pid)) {
      EXPECT_FALSE(name.ends_with("-wal (deleted)") || name.ends_with("-shm (deleted)")) << name;
      holdsWal = holdsWal || name == path.string() + "-wal";
    }
    EXPECT_TRUE(holdsWal);

    ::kill(writer.pid, SIGKILL);
    testing::finishChild(writer);
    EXPECT_EQ(handles(), all) << "after the writer was killed";
  }
}

}  // namespace
}  // namespace platform::nexal::detail
