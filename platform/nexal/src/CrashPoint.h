// Named points where a test build can make the process die as a kill would, to check what a
// kill at that moment leaves behind. Only builds with CORVANE_TEST_HOOKS have them: there, a
// process started with CORVANE_NEXAL_CRASH_AT=<name> kills itself with SIGKILL on reaching the
// point of that name. Elsewhere a crash point is nothing.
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
  static const char* const wanted = std::getenv("CORVANE_NEXAL_CRASH_AT");
  if (wanted != nullptr && name == wanted) ::kill(::getpid(), SIGKILL);
}
#else
inline void crashPoint(std::string_view) {}
#endif

}  // namespace platform::nexal::detail
