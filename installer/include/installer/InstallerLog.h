// The installer's one log object: subsystem "com.corvane.installer", category "default".
#pragma once

#include <memory>
#include <string>

#include "platform/log/Log.h"

namespace installer {

inline constexpr std::string_view kInstallerSubsystem = "com.corvane.installer";
inline constexpr std::string_view kInstallerLogCategory = "default";

// Writes one line to the installer's log. Safe from any thread.
void log(platform::log::LogType type, const std::string& message);

// Replaces where the lines go (the system sink by default); null restores the default. Tests
// install a recording sink.
void setLogSink(std::shared_ptr<platform::log::Sink> sink);

}  // namespace installer
