// Named points where a test build can make the process die as a kill would, to check what a
// kill at that moment leaves behind. Only builds with CORVANE_TEST_HOOKS have them: there, a
// process started with CORVANE_NEXAL_CRASH_AT=<name> kills itself with SIGKILL on reaching the
// point of that name, and one started with CORVANE_NEXAL_PAUSE_AT=<name> stops itself there
// (SIGSTOP) until it is continued. Elsewhere a crash point is nothing.
#pragma once

#include <string_view>

#if defined(CORVANE_TEST_HOOKS)
#include <signal.h>

#include <cstdlib>
#endif

namespace platform::nexal::detail {

#if defined(CORVANE_TEST_HOOKS)
inline void crashPoint(std::string_view name) {
  static const char* const crashAt = std::getenv("CORVANE_NEXAL_CRASH_AT");
  static const char* const pauseAt = std::getenv("CORVANE_NEXAL_PAUSE_AT");
  // raise() signals the calling thread, which takes the signal before it returns. A signal sent
  // to the whole process (kill) may be taken by another thread instead, and a stop that another
  // thread starts lets this one run on for a while: past the point, into the next step.
  if (crashAt != nullptr && name == crashAt) ::raise(SIGKILL);
  if (pauseAt != nullptr && name == pauseAt) ::raise(SIGSTOP);
}
#else
inline void crashPoint(std::string_view) {}
#endif

}  // namespace platform::nexal::detail
