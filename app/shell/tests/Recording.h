#pragma once

// A set-up environment that records the lines written through its `log` operation, for tests of
// the code that logs through the environment in use.

#include <memory>
#include <mutex>
#include <vector>

#include "app/shell/LoggingEnvironment.h"
#include "app/shell/SetupEnvironment.h"

namespace app::shell::testing {

struct RecordedLines {
  std::mutex mutex;
  std::vector<LogLine> lines;

  std::vector<LogLine> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

inline SetupLookup recordingSetup(std::shared_ptr<RecordedLines> recorded) {
  return [recorded] {
    return SetupEnvironment{
        architecture::Effect<architecture::Never>::none(), {}, {},
        [recorded](LogType type, LogCategory category, const std::string& message,
                                 const std::string& file, const std::string& function, std::int64_t line) {
      return architecture::Effect<architecture::Never>::named(
          {type, category, message, file, function, line}, "log(_:run:)",
          [recorded, logLine = LogLine{type, category, message, file, function, line}](const auto&) {
            std::lock_guard lock(recorded->mutex);
            recorded->lines.push_back(logLine);
          });
        }};
  };
}

inline void ignore(architecture::Never) {}

}  // namespace app::shell::testing
