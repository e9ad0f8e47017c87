// The fatal-signal marker: a handler that, on a crashing signal, writes a small file with
// async-signal-safe calls only, and the reader that turns that file into a crash event at the
// next start.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/crashreport/CrashReport.h"

namespace platform::crashreport {

inline constexpr std::string_view kCrashMarkerName = "crash.marker";

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP and SIGSYS. The
// marker's text is prepared here, so the handler only copies bytes: a fresh event id, the
// release and environment, then the signal number and the time. After writing, the handler puts
// back the handler that was there before and lets the signal take its course.
void installFatalSignalHandlers(const std::filesystem::path& marker, std::string_view release,
                                std::string_view environment);
void removeFatalSignalHandlers();

// The crash event a marker describes; nothing for a marker that cannot be read.
std::optional<Event> crashEventFromMarker(std::string_view text);

// "SIGSEGV" for 11, ...; "signal <n>" for others.
std::string signalName(int signal);

}  // namespace platform::crashreport
