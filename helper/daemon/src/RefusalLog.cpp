#include "RefusalLog.h"

#include <algorithm>
#include <utility>

namespace helper::daemon {

RefusalLog::RefusalLog(Write write, std::size_t linesPerSecond)
    : write_(std::move(write)), linesPerSecond_(linesPerSecond) {}

std::string RefusalLog::countLine(uid_t user, std::size_t count) {
  const std::string who = user == static_cast<uid_t>(-1) ? "-1" : std::to_string(user);
  return "Connection refused: " + std::to_string(count) + " more refusals of uid " + who + " in the last second";
}

void RefusalLog::refused(uid_t user, std::string_view reason, Clock::time_point now) {
  // Written under the lock, so that a second's count always comes before the next second's lines.
  std::lock_guard lock(mutex_);
  if (!seen_.empty() && now >= started_ + kSecond) writeCounts();
  if (seen_.empty()) started_ = now;
  Seen& seen = seen_[user];
  if (seen.written < linesPerSecond_) {
    ++seen.written;
    if (write_) write_("Connection refused: " + std::string(reason));
  } else {
    ++seen.counted;
  }
}

void RefusalLog::tick(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  if (!seen_.empty() && now >= started_ + kSecond) writeCounts();
}

void RefusalLog::flush() {
  std::lock_guard lock(mutex_);
  writeCounts();
}

std::optional<RefusalLog::Clock::time_point> RefusalLog::due() const {
  std::lock_guard lock(mutex_);
  // A second whose refusals were all written has nothing more to say; its table is cleared by
  // the next refusal or tick after it.
  const bool counted = std::any_of(seen_.begin(), seen_.end(), [](const auto& entry) { return entry.second.counted > 0; });
  if (!counted) return std::nullopt;
  return started_ + kSecond;
}

void RefusalLog::writeCounts() {
  for (const auto& [user, seen] : seen_) {
    if (seen.counted > 0 && write_) write_(countLine(user, seen.counted));
  }
  seen_.clear();
}

}  // namespace helper::daemon
