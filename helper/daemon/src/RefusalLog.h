// The helper's refusal lines, bounded per user.
//
// Any local user can connect to the helper and close again, over and over, and each connection is
// refused: one line per refusal would fill the log (and a rotating log would lose every line from
// before the flood, a journal its unit's rate limit). So each refusal is written only while its
// user (the peer's uid; -1 when it could not be read) has had fewer than a few refusals written
// in the current second; later ones are only counted, and once the second is over one line says
// how many of that user went unwritten. The second starts with the first refusal after the table
// was last cleared, and the table is cleared when it ends, so it never holds more than one
// second's users.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace helper::daemon {

class RefusalLog {
 public:
  using Clock = std::chrono::steady_clock;
  using Write = std::function<void(const std::string& line)>;
  static constexpr std::size_t kLinesPerSecond = 5;
  static constexpr std::chrono::seconds kSecond{1};

  explicit RefusalLog(Write write, std::size_t linesPerSecond = kLinesPerSecond);
  RefusalLog(const RefusalLog&) = delete;
  RefusalLog& operator=(const RefusalLog&) = delete;

  // Writes "Connection refused: <reason>", unless `user` has had its lines this second: then it
  // is counted. A second that is over is written out first.
  void refused(uid_t user, std::string_view reason, Clock::time_point now = Clock::now());
  // Writes the counts of a second that is over, if any, and clears the table.
  void tick(Clock::time_point now = Clock::now());
  // Writes every count at once, whether its second is over or not, and clears the table.
  void flush();
  // When the current second ends, while anything of it is still to be written; nothing otherwise.
  std::optional<Clock::time_point> due() const;

  // The line that stands for `count` refusals of `user` that were not written one by one.
  static std::string countLine(uid_t user, std::size_t count);

 private:
  struct Seen {
    std::size_t written = 0;
    std::size_t counted = 0;
  };
  // With the mutex.
  void writeCounts();

  const Write write_;
  const std::size_t linesPerSecond_;
  mutable std::mutex mutex_;
  Clock::time_point started_{};
  std::map<uid_t, Seen> seen_;  // this second's users
};

}  // namespace helper::daemon
