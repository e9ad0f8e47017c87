#pragma once

#include <string>

#include "architecture/DisplayName.h"
#include "platform/log/Log.h"

namespace app::credentials::core {

// The credential-core operations the app reaches through its dependency record. The record is
// assembled here; its operations arrive with the credential operations.
struct CoreEnvironment {
  // The live record, built once on first use; building it does no work.
  static const CoreEnvironment& live() {
    static const CoreEnvironment record{};
    return record;
  }
  // A record for tests that touches no core.
  static CoreEnvironment fake() { return CoreEnvironment{}; }
};

// The credential core's log sink, also handed to the posture library: writes the message through
// the dependency record's `setup.log` in the category `rustCore`, with this file, the function
// "rustCoreLogger(_:_:)" and its own line, and runs that effect at once.
void rustCoreLogger(platform::log::LogType type, const std::string& message);

}  // namespace app::credentials::core

ARCHITECTURE_DISPLAY_NAME("CoreEnvironment", app::credentials::core::CoreEnvironment);
