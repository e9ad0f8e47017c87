// Named points where a test build can make the process die as a kill would, to check what a
// kill at that moment leaves behind. Only builds with CORVANE_TEST_HOOKS have them: there, a
// process started with CORVANE_NEXAL_CRASH_AT=<name> kills itself with SIGKILL on reaching the
// point of that name, and one started with CORVANE_NEXAL_PAUSE_AT=<name> stops itself there
// (SIGSTOP) until it is continued. Elsewhere a crash point is nothing.
#pragma once

#include <string_view>

#if defined(CORVANE_TEST_HOOKS)
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#endif

namespace platform::nexal::detail {

#if defined(CORVANE_TEST_HOOKS)
inline void crashPoint(std::string_view name) {
  static const char* const crashAt = std::getenv("CORVANE_NEXAL_CRASH_AT");
  static const char* const pauseAt = std::getenv("CORVANE_NEXAL_PAUSE_AT");
  if (crashAt != nullptr && name == crashAt) ::kill(::getpid(), SIGKILL);
  if (pauseAt != nullptr && name == pauseAt) ::kill(::getpid(), SIGSTOP);
}
#else
inline void crashPoint(std::string_view) {}
#endif

}  // namespace platform::nexal::detail
