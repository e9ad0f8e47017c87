#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Engine.h"
#include "Keys.h"

namespace platform::nexal::detail {

namespace {

bool isRunning(const PendingKey& pending) {
  const auto started = processStartTime(pending.pid);
  return started && *started == pending.started;
}

}  // namespace

// Every key the core makes or removes is pending while that happens: recorded before a key is
// made, until its row is committed; recorded with the commit that removes a row, until its key is
// gone. So the keys a killed process left are those of its pending entries, and this looks at
// nothing else: its cost does not grow with the profiles or the keychain.
// A pending entry names a key by its id alone, and another store sharing the keychain (or a copy
// of this one) may hold a key of that name: only a key marked with this store's id is removed,
// the mark checked in the same step as the removal. An entry naming any other key is dropped and
// the key left alone.
void sweepPending(Connection& db, const LogSink& log) {
  auto report = [&log](LogType type, const std::string& line) {
    if (log) log(type, line);
  };
  auto pending = db.pendingKeys();
  if (!pending) return report(LogType::error, "sweep: " + pending.error().text);
  std::vector<std::string> abandoned;
  std::optional<std::string> storeId;
  std::size_t removed = 0;
  for (const auto& key : *pending) {
    if (isRunning(key)) continue;
    // The store's id is read only once something was abandoned: nothing pending stays one read.
    if (!storeId) {
      auto id = db.storeId();
      if (!id) return report(LogType::error, "sweep: " + id.error().text);
      storeId = std::move(*id);
    }
    // A pending key never has a row (the row's commit ends it); checked all the same.
    auto inUse = db.keyInUse(key.keyId);
    if (!inUse) return report(LogType::error, "sweep: " + inUse.error().text);
    abandoned.push_back(key.keyId);
    if (*inUse) continue;
    for (const auto& handle : {keyHandle(key.keyId), rootKeyHandle(key.keyId)}) {
      auto gone = removeKeyOfStore(handle, *storeId);
      if (!gone) {
        // Kept pending, so that a later sweep tries again.
        abandoned.pop_back();
        report(LogType::error, "sweep: " + gone.error());
        break;
      }
      if (*gone) ++removed;
    }
  }
  if (auto dropped = db.dropPending(abandoned); !dropped) report(LogType::error, "sweep: " + dropped.error().text);
  if (removed > 0) report(LogType::info, fmt::format("sweep: removed {} abandoned keys", removed));
}

void Engine::sweepPending(Connection& db) { detail::sweepPending(db, log); }

// Removes this store's keys that nothing owns any more: keys without a row whose maker is no
// longer running, and roots a killed registration left, also those no pending entry names (left
// by an older version, or a key that could not be removed when its row went). Keys of other
// stores, keys without a store id, and keys a running process is still making are left alone.
void Engine::sweepKeys(Connection& db) {
  auto report = [this](LogType type, const std::string& line) {
    if (log) log(type, line);
  };
  auto storeId = db.storeId();
  if (!storeId) return report(LogType::error, "sweep: " + storeId.error().text);
  // Keys first, owners after: a key listed here was recorded as pending before it was made, so
  // the snapshot below shows it either pending, or with its row, or abandoned.
  auto handles = detail::keysOfStore(*storeId);
  if (!handles) return report(LogType::error, "sweep: " + handles.error());
  if (handles->empty()) return;
  auto owners = db.keyOwners();
  if (!owners) return report(LogType::error, "sweep: " + owners.error().text);
  const std::set<std::string> rows(owners->keyIds.begin(), owners->keyIds.end());
  std::set<std::string> running;
  std::vector<std::string> abandoned;
  for (const auto& pending : owners->pending) {
    if (isRunning(pending)) {
      running.insert(pending.keyId);
    } else {
      abandoned.push_back(pending.keyId);
    }
  }
  std::size_t removed = 0;
  for (const auto& handle : *handles) {
    const auto parsed = detail::parseKeyHandle(handle);
    if (!parsed || running.contains(parsed->keyId)) continue;
    if (!parsed->root && rows.contains(parsed->keyId)) continue;
    // By its mark as well as its name: a key of another store that shares the name stays.
    if (auto gone = removeKeyOfStore(handle, *storeId); gone && *gone) ++removed;
  }
  if (auto dropped = db.dropPending(abandoned); !dropped) report(LogType::error, "sweep: " + dropped.error().text);
  if (removed > 0) report(LogType::info, fmt::format("sweep: removed {} abandoned keys", removed));
}

}  // namespace platform::nexal::detail
