// What a kill leaves behind. nexalctl, started as a child program, kills itself (SIGKILL) at a
// named point of a registration, a delete or an import; the test then opens the store again, in
// this process (its first connection sweeps the keys killed processes left pending) or with
// `nexalctl list` (which opens it without a core, and sweeps them too), and checks that every row
// has its key, that no key of the store is left without a row, and that every acknowledged
// profile is there. Work still in flight keeps its keys however long it takes, and stores sharing
// the keychain never touch each other's keys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <future>
#include <set>

#include "Keys.h"
#include "TempDir.h"
#include "enclave/Enclave.h"
#include "platform/nexal/LocalNexal.h"

extern char** environ;

namespace platform::nexal {
namespace {

namespace fs = std::filesystem;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

struct Ended {
  bool killed = false;  // by SIGKILL
  int status = -1;      // the exit status otherwise
  std::string out;
};

// Starts nexalctl with this process's environment and `extra` on top; standard error is dropped.
Child spawn(const std::vector<std::string>& arguments, const std::vector<std::string>& extra) {
  std::array<int, 2> out{};
  if (::pipe(out.data()) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, out[1]);
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) env.emplace_back(*entry);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<std::string> args{NEXALCTL};
  args.insert(args.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv, envp;
  for (auto& arg : args) argv.push_back(arg.data());
  for (auto& entry : env) envp.push_back(entry.data());
  argv.push_back(nullptr);
  envp.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, NEXALCTL, &actions, nullptr, argv.data(), envp.data()) != 0) child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  child.out = out[0];
  return child;
}

std::string readLine(const Child& child) {
  std::string line;
  char c = 0;
  while (true) {
    pollfd fd{child.out, POLLIN, 0};
    if (::poll(&fd, 1, 20000) != 1 || ::read(child.out, &c, 1) != 1 || c == '\n') return line;
    line.push_back(c);
  }
}

Ended finish(Child& child) {
  Ended ended;
  std::array<char, 4096> buffer{};
  ssize_t n = 0;
  while ((n = ::read(child.out, buffer.data(), buffer.size())) > 0) ended.out.append(buffer.data(), static_cast<std::size_t>(n));
  ::close(child.out);
  int status = 0;
  ::waitpid(child.pid, &status, 0);
  ended.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended;
}

// Waits until the child has stopped itself at its pause point.
bool stopped(const Child& child) {
  int status = 0;
  return ::waitpid(child.pid, &status, WUNTRACED) == child.pid && WIFSTOPPED(status);
}

// The store's rows (handle to key id) and its id, read with plain SQLite.
struct Rows {
  std::map<std::string, std::string> keyIds;
  std::string storeId;
};
Rows readRows(const fs::path& store) {
  Rows rows;
  sqlite3* db = nullptr;
  sqlite3_open_v2(store.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT handle, key_id FROM profiles", -1, &stmt, nullptr);
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW)
    rows.keyIds.emplace(reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0)),
                        reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
  sqlite3_finalize(stmt);
  sqlite3_prepare_v2(db, "SELECT id FROM store_identity", -1, &stmt, nullptr);
  if (stmt && sqlite3_step(stmt) == SQLITE_ROW) rows.storeId = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Keys of the store that no row uses.
std::vector<std::string> unownedKeys(const fs::path& store) {
  const Rows rows = readRows(store);
  std::set<std::string> used;
  for (const auto& [handle, keyId] : rows.keyIds) used.insert(detail::keyHandle(keyId));
  std::vector<std::string> unowned;
  for (const auto& handle : detail::keysOfStore(rows.storeId).value_or(std::vector<std::string>{}))
    if (!used.contains(handle)) unowned.push_back(handle);
  return unowned;
}

class CrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
  }

  Ended run(const fs::path& at, std::vector<std::string> arguments, const std::vector<std::string>& extra = {}) {
    arguments.insert(arguments.begin(), {"--store", at.string()});
    Child child = start(at, arguments, extra);
    return finish(child);
  }
  Child start(const fs::path&, const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> env{"XDG_RUNTIME_DIR=" + runtime.string()};
    env.insert(env.end(), extra.begin(), extra.end());
    return spawn(arguments, env);
  }
  void registerIn(const fs::path& at, const std::string& handle) {
    const auto ended = run(at, {"--yes", "register", "corvane://register?token=" + handle + "&handle=" + handle});
    ASSERT_EQ(ended.status, 0);
    ASSERT_EQ(ended.out, "registered " + handle + "\n");
  }

  // Opens the store again in this process (a new engine, whose first connection sweeps) and
  // lists its profiles.
  static std::set<std::string> reopen(const fs::path& at) {
    LocalNexal::shutdown(at);
    LocalNexalOptions options;
    options.storePath = at;
    auto core = LocalNexal::make(options);
    std::promise<std::expected<std::vector<Profile>, BridgeError>> listed;
    core->getProfiles([&](auto profiles) { listed.set_value(std::move(profiles)); });
    auto profiles = listed.get_future().get();
    LocalNexal::shutdown(at);
    std::set<std::string> handles;
    EXPECT_TRUE(profiles);
    if (profiles)
      for (const auto& profile : *profiles) handles.insert(profile.handle);
    return handles;
  }

  // Reopens the store and checks what a kill may never break.
  void reopenAndCheck(const fs::path& at, const std::set<std::string>& acknowledged) {
    const auto handles = reopen(at);
    for (const auto& handle : acknowledged) EXPECT_TRUE(handles.contains(handle)) << handle;
    for (const auto& [handle, keyId] : readRows(at).keyIds) {
      auto usable = detail::checkKey(detail::keyHandle(keyId));
      EXPECT_TRUE(usable) << handle << ": " << (usable ? "" : usable.error());
    }
    EXPECT_EQ(unownedKeys(at), std::vector<std::string>{});
  }

  testing::TempDir temp;
  fs::path runtime = temp.path() / "run";
  fs::path store = temp.path() / "a" / "a-rust.db";
};

TEST_F(CrashTest, AKillAtAnyPointLeavesEveryRowWithItsKey) {
  // How the store is opened again after the kill: by the core, or by `nexalctl list` alone.
  enum class Reopened { byCore, byList };
  struct Case {
    std::string point;
    std::vector<std::string> arguments;
    std::set<std::string> acknowledged;
    bool leavesAKey;  // a key without a row until the sweep
    Reopened reopened;
  };
  const std::vector<std::string> registration{"--yes", "register", "corvane://register?token=t3&handle=three"};
  const Case cases[] = {
      {"register.keyMade", registration, {"one", "two"}, true, Reopened::byCore},
      // The device key and the root, both pending; the list right after the kill removes them.
      {"register.rootMade", registration, {"one", "two"}, true, Reopened::byList},
      {"delete.beforeCommit", {"delete", "one"}, {"one", "two"}, false, Reopened::byCore},
      {"delete.afterCommit", {"delete", "one"}, {"two"}, true, Reopened::byCore},
      {"delete.afterCommit", {"delete", "one"}, {"two"}, true, Reopened::byList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point + (c.reopened == Reopened::byList ? ", then nexalctl list" : ", then the core"));
    testing::TempDir folder;
    const fs::path at = folder.path() / "s" / "s-rust.db";
    registerIn(at, "one");
    registerIn(at, "two");
    const auto killed = run(at, c.arguments, {"CORVANE_NEXAL_CRASH_AT=" + c.point});
    ASSERT_TRUE(killed.killed) << "status " << killed.status << ": " << killed.out;
    EXPECT_EQ(unownedKeys(at).empty(), !c.leavesAKey);
    if (c.reopened == Reopened::byList) {
      const auto listed = run(at, {"list"});
      EXPECT_EQ(listed.status, 0);
      for (const auto& handle : c.acknowledged) EXPECT_NE(listed.out.find(handle + "\t"), std::string::npos) << listed.out;
      EXPECT_EQ(listed.out.find("key unusable"), std::string::npos) << listed.out;
      EXPECT_EQ(unownedKeys(at), std::vector<std::string>{});
    }
    reopenAndCheck(at, c.acknowledged);
    if (c.point == "delete.afterCommit") {
      EXPECT_FALSE(readRows(at).keyIds.contains("one"));
    }
  }
}

TEST_F(CrashTest, AnImportKilledWhileItWaitsLeavesNoKeys) {
  const fs::path exporterStore = temp.path() / "e" / "e-rust.db";
  registerIn(exporterStore, "me");
  Child exporter = start(exporterStore, {"--store", exporterStore.string(), "export", "me"});
  const std::string started = readLine(exporter);
  ASSERT_TRUE(started.starts_with("started ")) << started;

  const auto killed = run(store, {"import", started.substr(8)}, {"CORVANE_NEXAL_CRASH_AT=import.waiting"});
  ASSERT_TRUE(killed.killed) << "status " << killed.status;
  EXPECT_EQ(unownedKeys(store).size(), 1u);  // the importer's new key
  reopenAndCheck(store, {});
  reopenAndCheck(exporterStore, {"me"});

  ::kill(exporter.pid, SIGINT);
  EXPECT_EQ(finish(exporter).status, 1);
}

TEST_F(CrashTest, WorkInFlightKeepsItsKeysAcrossSweeps) {
  // A registration held between making its key and storing its row, for as long as it takes.
  Child registering = start(store, {"--store", store.string(), "--yes", "register", "corvane://register?token=t1&handle=slow"},
                            {"CORVANE_NEXAL_PAUSE_AT=register.keyMade"});
  ASSERT_TRUE(stopped(registering));
  ASSERT_EQ(unownedKeys(store).size(), 1u);
  reopen(store);
  EXPECT_EQ(unownedKeys(store).size(), 1u);  // still pending for a running process
  EXPECT_EQ(run(store, {"list"}).status, 0);  // whose key a list's sweep keeps as well
  EXPECT_EQ(unownedKeys(store).size(), 1u);
  ::kill(registering.pid, SIGCONT);
  EXPECT_EQ(finish(registering).out, "registered slow\n");
  reopenAndCheck(store, {"slow"});

  // An import waiting for an exporter that does not answer yet.
  const fs::path exporterStore = temp.path() / "e" / "e-rust.db";
  registerIn(exporterStore, "me");
  Child exporter = start(exporterStore, {"--store", exporterStore.string(), "export", "me"});
  const std::string started = readLine(exporter);
  ASSERT_TRUE(started.starts_with("started ")) << started;
  ::kill(exporter.pid, SIGSTOP);
  ASSERT_TRUE(stopped(exporter));  // every thread of it, before the importer starts
  Child importer = start(store, {"--store", store.string(), "import", started.substr(8)});
  EXPECT_EQ(readLine(importer), "started");
  EXPECT_EQ(readLine(importer), "requestsToSign");
  EXPECT_EQ(reopen(store), std::set<std::string>{"slow"});
  EXPECT_EQ(unownedKeys(store).size(), 1u);  // the sweep leaves the import's key alone...
  ::kill(exporter.pid, SIGCONT);
  const auto imported = finish(importer);
  EXPECT_EQ(imported.status, 0);
  EXPECT_NE(imported.out.find("imported me"), std::string::npos) << imported.out;
  EXPECT_EQ(finish(exporter).status, 0);
  reopenAndCheck(store, {"slow", "me"});  // ...which the import then stored and can sign with
  const auto listed = run(store, {"list"});
  EXPECT_NE(listed.out.find("me\t"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("key unusable"), std::string::npos) << listed.out;
}

// A key of the store that neither a row nor a pending entry names (an older version's delete
// killed before its key went) is left by an ordinary opening, and removed when the store is
// migrated, as the app does when it starts; the other store's key and every row's key stay.
TEST_F(CrashTest, MigratingRemovesTheStoresKeysNothingOwns) {
  const fs::path other = temp.path() / "b" / "b-rust.db";
  registerIn(store, "one");
  registerIn(other, "two");
  ASSERT_TRUE(detail::makeKey(detail::keyHandle("left-behind"), readRows(store).storeId));
  reopen(store);
  ASSERT_EQ(unownedKeys(store), std::vector<std::string>{detail::keyHandle("left-behind")});
  EXPECT_EQ(run(store, {"migrate"}).status, 0);
  reopenAndCheck(store, {"one"});
  reopenAndCheck(other, {"two"});
  EXPECT_TRUE(detail::checkKey(detail::keyHandle(readRows(other).keyIds.at("two"))));
}

// A pending entry names a key by its id alone: one that names another store's key, or a key
// without a store id, is dropped by the sweep, and the key stays.
TEST_F(CrashTest, StoresSharingTheKeychainKeepEachOthersKeys) {
  const fs::path other = temp.path() / "b" / "b-rust.db";
  registerIn(store, "one");
  registerIn(other, "two");
  const std::string unmarked = detail::keyHandle("unmarked");
  ASSERT_TRUE(enclave::Enclave::newKey(unmarked));
  // Entries of an ended process (pid 0) in the second store, naming the first's key and the
  // unmarked one.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(other.c_str(), &db), SQLITE_OK);
  const std::string planted = "INSERT INTO pending_keys(key_id, pid, started) VALUES('" + readRows(store).keyIds.at("one") +
                              "', 0, 0), ('unmarked', 0, 0)";
  EXPECT_EQ(sqlite3_exec(db, planted.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto pendingIn = [](const fs::path& at) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(at.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    int count = -1;
    sqlite3_exec(db, "SELECT count(*) FROM pending_keys", [](void* out, int, char** row, char**) {
      *static_cast<int*>(out) = std::atoi(row[0]);
      return 0;
    }, &count, nullptr);
    sqlite3_close(db);
    return count;
  };
  ASSERT_EQ(pendingIn(other), 2);

  const auto listed = run(other, {"list"});
  EXPECT_EQ(listed.status, 0);
  EXPECT_EQ(pendingIn(other), 0);
  for (const auto& at : {store, other, store}) {
    SCOPED_TRACE(at.string());
    reopen(at);
    for (const auto& [checked, handle] : {std::pair{store, "one"}, std::pair{other, "two"}}) {
      const auto rows = readRows(checked);
      ASSERT_EQ(rows.keyIds.size(), 1u);
      EXPECT_TRUE(detail::checkKey(detail::keyHandle(rows.keyIds.at(handle))));
      EXPECT_EQ(detail::keysOfStore(rows.storeId).value_or(std::vector<std::string>{}).size(), 1u);
    }
    EXPECT_TRUE(detail::checkKey(unmarked));
  }
  EXPECT_EQ(run(store, {"list"}).out.find("key unusable"), std::string::npos);
}

}  // namespace
}  // namespace platform::nexal
