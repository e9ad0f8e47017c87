#include "shared/install/RootLog.h"

#include <unistd.h>

#include <memory>

#include "platform/log/Log.h"

namespace shared {

InstallLog makeRootLog(std::string subsystem, std::string fileName) {
  auto sink = platform::log::systemSink(kRootLogCatalog, fileName);
  return [sink = std::move(sink), subsystem = std::move(subsystem)](InstallLogType type, const std::string& line) {
    platform::log::Entry entry;
    switch (type) {
      case InstallLogType::standard: entry.type = platform::log::LogType::standard; break;
      case InstallLogType::info: entry.type = platform::log::LogType::info; break;
      case InstallLogType::debug: entry.type = platform::log::LogType::debug; break;
      case InstallLogType::error: entry.type = platform::log::LogType::error; break;
    }
    entry.subsystem = subsystem;
    entry.category = "default";
    entry.line = line;
    sink->write(entry);
    sink->flush();
    // Standard error is read line by line (the journal takes each line as an entry of its own),
    // and a line may carry a path a client chose: its line breaks are written escaped.
    std::string text;
    text.reserve(line.size() + 1);
    for (const char c : line) {
      if (c == '\n') {
        text += "\\n";
      } else if (c == '\r') {
        text += "\\r";
      } else {
        text += c;
      }
    }
    text += '\n';
    (void)!::write(STDERR_FILENO, text.data(), text.size());
  };
}

}  // namespace shared
