/*
 * Keeps profiles, used tokens and pending keys in one SQLite database. Connection::open creates
 * the folder and file, and migrate must run before the queries because it creates the tables they
 * use. Writers take the write lock first and roll back on failure, so a change lands whole or not
 * at all. Readers step a statement to its end and treat an end other than SQLITE_DONE as an error.
 * A key id moves between two tables: addPending records it, insertAll trades the record for a
 * profile row, remove trades it back, and dropPending forgets it.
 */
#include "Store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "Chain.h"
#include "CrashPoint.h"

namespace platform::nexal::detail {

namespace {

// One step per schema version; step i takes the store from version i to i + 1.
constexpr const char* kSteps[kSchemaVersion] = {
    "CREATE TABLE profiles("
    " id INTEGER PRIMARY KEY AUTOINCREMENT,"
    " handle TEXT NOT NULL UNIQUE,"
    " key_id TEXT NOT NULL,"
    " name TEXT NOT NULL,"
    " logo_url TEXT NOT NULL,"
    " created TEXT NOT NULL,"
    " root_fingerprint TEXT NOT NULL,"
    " login_uri TEXT,"
    " chain TEXT NOT NULL);",
    "ALTER TABLE profiles ADD COLUMN enroll_uri TEXT;"
    "CREATE TABLE used_tokens(hash BLOB PRIMARY KEY, used_at INTEGER NOT NULL) WITHOUT ROWID;",
    "CREATE TABLE store_identity(id TEXT NOT NULL);"
    "INSERT INTO store_identity(id) VALUES(lower(hex(randomblob(16))));"
    "CREATE TABLE pending_keys(key_id TEXT PRIMARY KEY, pid INTEGER NOT NULL, started INTEGER NOT NULL) WITHOUT ROWID;",
    // A list shows how many certificates each chain holds: counted once, when the row is written,
    // and kept with the listed columns in an index of their own, so a list reads that small index
    // and never the chains (about 2 KB a row). A row whose writer left the count out has NULL.
    "ALTER TABLE profiles ADD COLUMN chain_count INTEGER;"
    "UPDATE profiles SET chain_count = corvane_count_pem(chain);"
    "CREATE INDEX profiles_listed ON profiles(id, handle, name, created, root_fingerprint, key_id, chain_count);",
};

// corvane_count_pem(text): the certificates in a stored chain, as countPem counts them (for the
// migration that adds the counts).
void countPemFunction(sqlite3_context* context, int, sqlite3_value** values) {
  // The text is fetched before its size, since the fetch may convert the value and change its byte
  // count. An SQL NULL gives a null pointer and counts as 0.
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(values[0]));
  const auto size = static_cast<std::size_t>(sqlite3_value_bytes(values[0]));
  sqlite3_result_int64(context, static_cast<sqlite3_int64>(text ? countPem(std::string_view(text, size)) : 0));
}

// Owns one prepared statement for the length of a scope. When preparing fails, stmt_ stays null
// and the reason stays on the connection, so callers test the object before they bind or step and
// then call error(). Parameters count from 1, columns from 0.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  explicit operator bool() const { return stmt_ != nullptr; }
  sqlite3_stmt* get() const { return stmt_; }

  void bind(int index, const std::string& text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the string may change or
    // die before the statement is stepped.
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  // An absent value is stored as NULL and an empty string as an empty string; optionalText keeps
  // the two apart when reading.
  void bind(int index, const std::optional<std::string>& text) {
    if (text) {
      bind(index, *text);
    } else {
      sqlite3_bind_null(stmt_, index);
    }
  }
  void bind(int index, const std::vector<std::uint8_t>& bytes) {
    sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  }
  // The view points into SQLite's memory for the current row: it ends with the next step or with
  // the statement, so a value that must last has to be copied, as text() does. NULL reads as an
  // empty view.
  std::string_view view(int column) const {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return data ? std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)))
                : std::string_view();
  }
  std::string text(int column) const { return std::string(view(column)); }
  std::optional<std::string> optionalText(int column) const {
    // The type has to be asked before the text: view() turns NULL into an empty string, and a
    // conversion would make the type unreliable.
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return text(column);
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

// The order is a contract: readProfile takes these columns by position, 0 to 6, and the queries
// that append key_id find it at 7.
constexpr const char* kProfileColumns = "handle, name, logo_url, created, root_fingerprint, login_uri, chain";

// The profile from the first seven columns of kProfileColumns.
Profile readProfile(const Statement& stmt) {
  Profile profile;
  profile.handle = stmt.text(0);
  profile.name = stmt.text(1);
  profile.logoURL = stmt.text(2);
  profile.created = stmt.text(3);
  profile.rootFingerprint = stmt.text(4);
  profile.loginURI = stmt.optionalText(5);
  // Undoes joinChain: the one text of the column becomes one string per certificate again.
  profile.chain = splitPem(stmt.view(6));
  return profile;
}

std::string joinChain(const std::vector<std::string>& chain) {
  std::string text;
  // Nothing is put between the certificates, so splitting relies on the PEM markers alone.
  for (const auto& pem : chain) text += pem;
  return text;
}

}  // namespace

namespace {

// Makes the store's folder when it is missing: each missing folder on the way 0700. A folder that
// exists is left as it is.
std::expected<void, StoreError> makeFolder(const std::filesystem::path& folder) {
  // A bare file name has no parent path; the store then goes into the current folder, which needs
  // no creating.
  if (folder.empty()) return {};
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0) return {};
  std::filesystem::path path;
  // Grows the path one part at a time: for /a/b it tries /, /a and /a/b. EEXIST is passed over,
  // which covers the folders already there and one that another process makes meanwhile.
  for (const auto& part : folder) {
    path /= part;
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(StoreError{StoreError::Case::failure,
                                        std::string("cannot create the store's folder: ") + std::strerror(errno)});
  }
  return {};
}

}  // namespace

// The store file is never opened here but through SQLite: on Linux, closing any descriptor of a
// file drops every POSIX lock this process holds on it, those of its open connections included,
// and another process that then finds the store unlocked checkpoints and deletes the WAL those
// connections still write to. So the file is created by SQLite and made private by its path.
std::expected<std::unique_ptr<Connection>, StoreError> Connection::open(const std::filesystem::path& path) {
  if (auto folder = makeFolder(path.parent_path()); !folder) return std::unexpected(folder.error());
  struct stat info {};
  // Must be asked before the open, which creates the file. lstat looks at a link itself, in
  // keeping with SQLITE_OPEN_NOFOLLOW, which refuses to open one.
  const bool existed = ::lstat(path.c_str(), &info) == 0;
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX leaves out SQLite's own locking of the connection, so two threads must not
  // use one Connection at the same time.
  const int rc = sqlite3_open_v2(path.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  if (rc != SQLITE_OK) {
    // The text comes from the code and not from the handle, which may be null here. A failed open
    // can still leave a handle behind, hence the close.
    StoreError failure{StoreError::Case::failure, std::string("cannot open the store: ") + sqlite3_errstr(rc)};
    sqlite3_close(db);
    return std::unexpected(failure);
  }
  // Before anything is written: SQLite gives the -wal and -shm files the main file's mode.
  if (!existed && ::chmod(path.c_str(), 0600) != 0) {
    StoreError failure{StoreError::Case::failure, std::string("cannot make the store private: ") + std::strerror(errno)};
    sqlite3_close(db);
    return std::unexpected(failure);
  }
  // A statement that meets another connection's lock retries for up to 5000 ms before it fails as
  // busy; the BEGIN IMMEDIATE calls below count on this.
  sqlite3_busy_timeout(db, 5000);
  return std::unique_ptr<Connection>(new Connection(db));
}

// sqlite3_close refuses to close while statements are open, so a Statement must not outlive its
// Connection.
Connection::~Connection() { sqlite3_close(db_); }

StoreError Connection::error(std::string_view what) const {
  // sqlite3_errmsg describes the latest call on the connection, so this has to run before a
  // ROLLBACK or another statement replaces the message.
  return StoreError{StoreError::Case::failure, std::string(what) + ": " + sqlite3_errmsg(db_)};
}

std::expected<void, StoreError> Connection::exec(const char* sql) {
  // Runs each statement in the text in turn and stops at the first that fails, which lets one
  // migration step hold several.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) return std::unexpected(error("store"));
  return {};
}

std::expected<int, StoreError> Connection::schemaVersion() {
  // A new database answers 0, which makes migrate start at the first step.
  Statement stmt(db_, "PRAGMA user_version");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::unexpected(error("cannot read the store"));
  return sqlite3_column_int(stmt.get(), 0);
}

std::expected<void, StoreError> Connection::migrate() {
  // Reading the version first proves the file is a database before anything is written to it.
  auto version = schemaVersion();
  if (!version) return std::unexpected(version.error());
  // Refused before the journal mode is touched, so a store from a newer core is left as it was.
  if (*version > kSchemaVersion)
    return std::unexpected(StoreError{StoreError::Case::failure, "the store's schema version " + std::to_string(*version) +
                                                                     " is newer than this core's (" +
                                                                     std::to_string(kSchemaVersion) + ")"});
  // Has to come before BEGIN: SQLite does not change into WAL mode inside a transaction.
  if (auto wal = exec("PRAGMA journal_mode=WAL"); !wal) return wal;
  if (*version == kSchemaVersion) return {};
  // Registered before the steps run because the last of them calls it from SQL. SQLITE_DIRECTONLY
  // keeps it out of triggers, views and other parts of the schema.
  if (sqlite3_create_function(db_, "corvane_count_pem", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_DIRECTONLY,
                              nullptr, countPemFunction, nullptr, nullptr) != SQLITE_OK)
    return std::unexpected(error("cannot upgrade the store"));
  if (auto begin = exec("BEGIN IMMEDIATE"); !begin) return begin;
  // Another connection may have migrated while this one waited for the lock.
  version = schemaVersion();
  std::expected<void, StoreError> result;
  if (!version) {
    result = std::unexpected(version.error());
  } else {
    // A store at version 2 runs kSteps[2] and kSteps[3] and ends at 4. One that another connection
    // has just brought up to date runs none. The first failure stops the loop through `result`.
    for (int step = *version; step < kSchemaVersion && result; ++step) result = exec(kSteps[step]);
    if (result) {
      const std::string setVersion = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
      result = exec(setVersion.c_str());
    }
  }
  if (result) result = exec("COMMIT");
  // Reached from a failed step and from a failed COMMIT alike; `result` already holds the message,
  // so the rollback cannot overwrite it.
  if (!result) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return result;
}

std::expected<std::vector<Profile>, StoreError> Connection::profiles() {
  // The list leaves out the key column: only a signature needs it.
  static const std::string sql = std::string("SELECT ") + kProfileColumns + " FROM profiles ORDER BY id";
  Statement stmt(db_, sql.c_str());
  if (!stmt) return std::unexpected(error("cannot read the profiles"));
  std::vector<Profile> profiles;
  // Only a hint from the previous call, to spare reallocations; a wrong count does no harm.
  profiles.reserve(lastCount_);
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) profiles.push_back(readProfile(stmt));
  // The loop ends on the last row and on an error alike; this tells them apart, so a partly read
  // list is never returned as whole.
  if (rc != SQLITE_DONE) return std::unexpected(error("cannot read the profiles"));
  lastCount_ = profiles.size();
  return profiles;
}

std::expected<std::vector<StoredProfile>, StoreError> Connection::storedProfiles() {
  static const std::string sql = std::string("SELECT ") + kProfileColumns + ", key_id FROM profiles ORDER BY id";
  Statement stmt(db_, sql.c_str());
  if (!stmt) return std::unexpected(error("cannot read the profiles"));
  std::vector<StoredProfile> profiles;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) profiles.push_back({readProfile(stmt), stmt.text(7)});
  if (rc != SQLITE_DONE) return std::unexpected(error("cannot read the profiles"));
  return profiles;
}

std::expected<void, StoreError> Connection::summaries(const std::function<void(const ProfileSummary&)>& each) {
  // Read from the listed columns' index alone; a row without its count (its writer left it out)
  // has its chain read and counted.
  Statement stmt(db_,
                 "SELECT handle, name, created, root_fingerprint, chain_count, CASE WHEN chain_count IS NULL"
                 " THEN (SELECT chain FROM profiles AS whole WHERE whole.id = profiles.id) END FROM profiles ORDER BY id");
  if (!stmt) return std::unexpected(error("cannot read the profiles"));
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    // Column 5 holds the chain only when the count is NULL; otherwise the CASE yields NULL and the
    // chain is not read.
    const std::size_t chainLength = sqlite3_column_type(stmt.get(), 4) == SQLITE_NULL
                                        ? countPem(stmt.view(5))
                                        : static_cast<std::size_t>(sqlite3_column_int64(stmt.get(), 4));
    // The views end with the next step, so `each` must copy what it wants to keep.
    each({stmt.view(0), stmt.view(1), stmt.view(2), stmt.view(3), chainLength});
  }
  if (rc != SQLITE_DONE) return std::unexpected(error("cannot read the profiles"));
  return {};
}

std::expected<std::size_t, StoreError> Connection::count() {
  Statement stmt(db_, "SELECT count(*) FROM profiles");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::unexpected(error("cannot read the profiles"));
  return static_cast<std::size_t>(sqlite3_column_int64(stmt.get(), 0));
}

// `each` sees a view into the current row and must copy an id it keeps. Profiles that share a key
// report it once each.
std::expected<void, StoreError> Connection::keyIds(const std::function<void(std::string_view keyId)>& each) {
  Statement stmt(db_, "SELECT key_id FROM profiles ORDER BY id");
  if (!stmt) return std::unexpected(error("cannot read the profiles"));
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) each(stmt.view(0));
  if (rc != SQLITE_DONE) return std::unexpected(error("cannot read the profiles"));
  return {};
}

std::expected<void, StoreError> Connection::reading(const std::function<std::expected<void, StoreError>()>& body) {
  // A plain BEGIN takes no lock yet; the first read in `body` fixes the state that its later reads
  // see. SQLite does not nest BEGIN, so `body` must not call a method that opens its own
  // transaction, such as keyOwners or insertAll.
  if (auto begin = exec("BEGIN"); !begin) return begin;
  auto result = body();
  if (result) result = exec("COMMIT");
  if (!result) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return result;
}

std::expected<std::optional<StoredProfile>, StoreError> Connection::find(const std::string& handle) {
  static const std::string sql = std::string("SELECT ") + kProfileColumns + ", key_id FROM profiles WHERE handle = ?1";
  Statement stmt(db_, sql.c_str());
  if (!stmt) return std::unexpected(error("cannot read a profile"));
  stmt.bind(1, handle);
  // One step is enough because handles are unique. No row is an answer, nullopt, and not an error.
  const int rc = sqlite3_step(stmt.get());
  if (rc == SQLITE_ROW) return StoredProfile{readProfile(stmt), stmt.text(7)};
  if (rc != SQLITE_DONE) return std::unexpected(error("cannot read a profile"));
  return std::nullopt;
}

// A look without a lock: another connection may record the token right afterwards. The binding
// decision is the primary key that insertAll runs into.
std::expected<bool, StoreError> Connection::tokenUsed(const std::vector<std::uint8_t>& hash) {
  Statement stmt(db_, "SELECT 1 FROM used_tokens WHERE hash = ?1");
  if (!stmt) return std::unexpected(error("cannot read the used tokens"));
  stmt.bind(1, hash);
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(error("cannot read the used tokens"));
  return rc == SQLITE_ROW;
}

std::expected<void, StoreError> Connection::insert(const NewProfile& entry) { return insertAll({entry}); }

// Adds all the entries or none. For each one the token is recorded, the profile written and the
// key's pending record dropped, in one transaction.
std::expected<void, StoreError> Connection::insertAll(const std::vector<NewProfile>& entries) {
  if (auto begin = exec("BEGIN IMMEDIATE"); !begin) return begin;
  // The failure is passed as a finished value, so its message was read before the ROLLBACK here
  // could replace it.
  auto fail = [this](StoreError failure) -> std::expected<void, StoreError> {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(std::move(failure));
  };
  for (const NewProfile& entry : entries) {
    // Recorded in the profile's own transaction, so a token is not spent when adding the profile
    // fails.
    if (entry.tokenHash) {
      Statement stmt(db_, "INSERT INTO used_tokens(hash, used_at) VALUES(?1, strftime('%s','now'))");
      if (!stmt) return fail(error("cannot record the token"));
      stmt.bind(1, *entry.tokenHash);
      const int rc = sqlite3_step(stmt.get());
      // The hash is the primary key, so a token already in the store, or twice among the entries,
      // ends here and undoes the entries before it.
      if (rc == SQLITE_CONSTRAINT) return fail(StoreError{StoreError::Case::tokenUsed, "the token was used before"});
      if (rc != SQLITE_DONE) return fail(error("cannot record the token"));
    }
    const Profile& profile = entry.stored.profile;
    Statement stmt(db_,
                   "INSERT INTO profiles(handle, name, logo_url, created, root_fingerprint, login_uri, chain, key_id,"
                   " enroll_uri, chain_count) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
    if (!stmt) return fail(error("cannot add the profile"));
    stmt.bind(1, profile.handle);
    stmt.bind(2, profile.name);
    stmt.bind(3, profile.logoURL);
    stmt.bind(4, profile.created);
    stmt.bind(5, profile.rootFingerprint);
    stmt.bind(6, profile.loginURI);
    // The count for column 10 is taken from this very text, so it agrees with what summaries would
    // count from the stored chain.
    const std::string chain = joinChain(profile.chain);
    stmt.bind(7, chain);
    stmt.bind(8, entry.stored.keyId);
    stmt.bind(9, entry.enrollUri);
    sqlite3_bind_int64(stmt.get(), 10, static_cast<sqlite3_int64>(countPem(chain)));
    const int rc = sqlite3_step(stmt.get());
    // A handle that is already stored, or that comes twice in `entries`, violates its UNIQUE
    // column; the whole batch is undone.
    if (rc == SQLITE_CONSTRAINT) return fail(StoreError{StoreError::Case::handleTaken, "the handle is taken"});
    if (rc != SQLITE_DONE) return fail(error("cannot add the profile"));
    // From here the profile row accounts for the key. Deleting nothing is fine: a key that was
    // never pending still ends in SQLITE_DONE.
    Statement done(db_, "DELETE FROM pending_keys WHERE key_id = ?1");
    if (!done) return fail(error("cannot add the profile"));
    done.bind(1, entry.stored.keyId);
    if (sqlite3_step(done.get()) != SQLITE_DONE) return fail(error("cannot add the profile"));
  }
  // A COMMIT that fails as busy leaves the transaction open, so it needs the rollback in fail as
  // well.
  if (auto commit = exec("COMMIT"); !commit) return fail(commit.error());
  return {};
}

std::expected<bool, StoreError> Connection::remove(const std::string& handle, const PendingKey& key) {
  if (auto begin = exec("BEGIN IMMEDIATE"); !begin) return std::unexpected(begin.error());
  auto fail = [this](std::string_view what) -> std::expected<bool, StoreError> {
    auto failure = error(what);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(failure);
  };
  // Both must match: a handle that meanwhile belongs to a profile with another key is left alone,
  // and the answer is false.
  Statement stmt(db_, "DELETE FROM profiles WHERE handle = ?1 AND key_id = ?2");
  if (!stmt) return fail("cannot delete the profile");
  stmt.bind(1, handle);
  stmt.bind(2, key.keyId);
  if (sqlite3_step(stmt.get()) != SQLITE_DONE) return fail("cannot delete the profile");
  // sqlite3_changes counts the rows of the latest write, so it is read before the INSERT below.
  if (sqlite3_changes(db_) == 0) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return false;
  }
  // In the same transaction as the delete, so the key has an owner on record at each moment: the
  // profile before the commit, this row after it. A process that dies after the commit still
  // leaves a trace of the key.
  Statement pending(db_, "INSERT OR REPLACE INTO pending_keys(key_id, pid, started) VALUES(?1, ?2, ?3)");
  if (!pending) return fail("cannot delete the profile");
  pending.bind(1, key.keyId);
  sqlite3_bind_int64(pending.get(), 2, key.pid);
  sqlite3_bind_int64(pending.get(), 3, static_cast<sqlite3_int64>(key.started));
  if (sqlite3_step(pending.get()) != SQLITE_DONE) return fail("cannot delete the profile");
  crashPoint("delete.beforeCommit");
  if (auto commit = exec("COMMIT"); !commit) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return std::unexpected(commit.error());
  }
  return true;
}

std::expected<std::string, StoreError> Connection::storeId() {
  // The id is written once, by the third migration step: 16 random bytes as 32 lowercase hex
  // digits.
  Statement stmt(db_, "SELECT id FROM store_identity LIMIT 1");
  if (!stmt || sqlite3_step(stmt.get()) != SQLITE_ROW) return std::unexpected(error("cannot read the store's id"));
  return stmt.text(0);
}

std::expected<void, StoreError> Connection::inTransaction(
    const std::function<std::expected<void, StoreError>()>& body) {
  // IMMEDIATE takes the write lock at the start, so waiting for other writers happens here and not
  // halfway through `body`. As with reading, `body` must not begin a transaction of its own.
  if (auto begin = exec("BEGIN IMMEDIATE"); !begin) return begin;
  auto result = body();
  if (result) result = exec("COMMIT");
  if (!result) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return result;
}

std::expected<void, StoreError> Connection::addPending(const std::vector<PendingKey>& keys) {
  return inTransaction([&]() -> std::expected<void, StoreError> {
    for (const auto& key : keys) {
      // A key that is already pending gets the new pid and start value in place of the old ones.
      Statement stmt(db_, "INSERT OR REPLACE INTO pending_keys(key_id, pid, started) VALUES(?1, ?2, ?3)");
      if (stmt) {
        stmt.bind(1, key.keyId);
        sqlite3_bind_int64(stmt.get(), 2, key.pid);
        sqlite3_bind_int64(stmt.get(), 3, static_cast<sqlite3_int64>(key.started));
      }
      // A statement that could not be prepared skips the binding and ends in the same error, read
      // here before inTransaction rolls back.
      if (!stmt || sqlite3_step(stmt.get()) != SQLITE_DONE) return std::unexpected(error("cannot record a new key"));
    }
    return {};
  });
}

std::expected<void, StoreError> Connection::dropPending(const std::vector<std::string>& keyIds) {
  // Returns before the write lock is taken, so an empty list never waits for another writer.
  if (keyIds.empty()) return {};
  return inTransaction([&]() -> std::expected<void, StoreError> {
    for (const auto& keyId : keyIds) {
      Statement stmt(db_, "DELETE FROM pending_keys WHERE key_id = ?1");
      if (stmt) stmt.bind(1, keyId);
      if (!stmt || sqlite3_step(stmt.get()) != SQLITE_DONE) return std::unexpected(error("cannot forget a new key"));
    }
    return {};
  });
}

std::expected<KeyOwners, StoreError> Connection::keyOwners() {
  // One read transaction: the rows and the pending keys as of one moment.
  if (auto begin = exec("BEGIN"); !begin) return std::unexpected(begin.error());
  KeyOwners owners;
  bool ok = true;
  {
    Statement rows(db_, "SELECT key_id FROM profiles");
    // Starts as an error, so a statement that was not prepared cannot pass for a finished read.
    int rc = SQLITE_ERROR;
    if (rows)
      while ((rc = sqlite3_step(rows.get())) == SQLITE_ROW) owners.keyIds.push_back(rows.text(0));
    ok = rows && rc == SQLITE_DONE;
    Statement pending(db_, "SELECT key_id, pid, started FROM pending_keys");
    if (ok && pending)
      while ((rc = sqlite3_step(pending.get())) == SQLITE_ROW)
        owners.pending.push_back({pending.text(0), sqlite3_column_int64(pending.get(), 1),
                                  static_cast<std::uint64_t>(sqlite3_column_int64(pending.get(), 2))});
    // `pending` is tested on its own because rc still says SQLITE_DONE from the first query when
    // the second was not prepared.
    ok = ok && pending && rc == SQLITE_DONE;
  }
  // Read before the COMMIT, which replaces SQLite's message; used only when a read failed. Both
  // statements are finalized by now, so the COMMIT ends the read at once.
  auto failure = error("cannot read the profiles' keys");
  sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (!ok) return std::unexpected(failure);
  return owners;
}

std::expected<std::vector<PendingKey>, StoreError> Connection::pendingKeys() {
  Statement stmt(db_, "SELECT key_id, pid, started FROM pending_keys");
  if (!stmt) return std::unexpected(error("cannot read the pending keys"));
  std::vector<PendingKey> pending;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW)
    pending.push_back({stmt.text(0), sqlite3_column_int64(stmt.get(), 1),
                       static_cast<std::uint64_t>(sqlite3_column_int64(stmt.get(), 2))});
  if (rc != SQLITE_DONE) return std::unexpected(error("cannot read the pending keys"));
  return pending;
}

std::expected<bool, StoreError> Connection::keyInUse(const std::string& keyId) {
  // key_id is not unique in the table, so several profiles may share a key; one match settles the
  // question.
  Statement stmt(db_, "SELECT 1 FROM profiles WHERE key_id = ?1 LIMIT 1");
  if (!stmt) return std::unexpected(error("cannot read the profiles' keys"));
  stmt.bind(1, keyId);
  const int rc = sqlite3_step(stmt.get());
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return std::unexpected(error("cannot read the profiles' keys"));
  return rc == SQLITE_ROW;
}

}  // namespace platform::nexal::detail
