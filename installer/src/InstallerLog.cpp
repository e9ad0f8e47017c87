#include <mutex>

#include "installer/InstallerLog.h"

namespace installer {

namespace {

std::mutex& sinkMutex() {
  static std::mutex mutex;
  return mutex;
}

std::shared_ptr<platform::log::Sink>& installedSink() {
  static std::shared_ptr<platform::log::Sink> sink;
  return sink;
}

std::shared_ptr<platform::log::Sink> currentSink() {
  std::lock_guard lock(sinkMutex());
  if (!installedSink()) installedSink() = platform::log::systemSink(kInstallerSubsystem, "installer.log");
  return installedSink();
}

}  // namespace

void log(platform::log::LogType type, const std::string& message) {
  platform::log::Entry entry;
  entry.type = type;
  entry.subsystem = std::string(kInstallerSubsystem);
  entry.category = std::string(kInstallerLogCategory);
  entry.line = message;
  // The installer writes few lines and may be closed at any moment: each one goes out at once.
  auto sink = currentSink();
  sink->write(entry);
  sink->flush();
}

void setLogSink(std::shared_ptr<platform::log::Sink> sink) {
  std::lock_guard lock(sinkMutex());
  installedSink() = std::move(sink);
}

}  // namespace installer
