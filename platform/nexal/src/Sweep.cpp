#include <cstddef>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "Engine.h"
#include "Keys.h"
#include "enclave/Enclave.h"

namespace platform::nexal::detail {

// Removes this store's keys that nothing owns any more: keys without a row whose maker is no
// longer running (a registration or import killed before its commit, a delete killed before its
// key went), and roots a killed registration left. Keys of other stores, keys without a store
// id, and keys a running process is still making are left alone.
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
    const auto started = detail::processStartTime(pending.pid);
    if (started && *started == pending.started) {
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
    if (enclave::Enclave::deleteKey(handle)) ++removed;
  }
  if (auto dropped = db.dropPending(abandoned); !dropped) report(LogType::error, "sweep: " + dropped.error().text);
  if (removed > 0) report(LogType::info, fmt::format("sweep: removed {} abandoned keys", removed));
}

}  // namespace platform::nexal::detail
