#pragma once

#include <chrono>

#include "platform/dispatch/TaskQueue.h"

namespace platform::dispatch::detail {

// The monotonic clock as a plain count of nanoseconds, the time base of real loops.
inline Duration monotonicNow() {
  return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
}

inline std::chrono::steady_clock::time_point toTimePoint(Duration d) {
  // Saturate well inside the clock's range so that waiting on a far deadline cannot overflow.
  constexpr auto farAway = std::chrono::hours(24 * 365 * 100);
  const auto since = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::min<Duration>(d, monotonicNow() + farAway));
  return std::chrono::steady_clock::time_point(since);
}

}  // namespace platform::dispatch::detail
