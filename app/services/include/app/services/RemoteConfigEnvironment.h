#pragma once

#include "architecture/DisplayName.h"

namespace app::services {

// The remote-configuration operations (the feature-flag client, its data file, tracking), as the
// app reaches them through its dependency record. The record is assembled here; its operations
// arrive with remote configuration.
struct RemoteConfigEnvironment {
  // The live record, built once on first use; building it does no work.
  static const RemoteConfigEnvironment& live() {
    static const RemoteConfigEnvironment record{};
    return record;
  }
  // A record for tests that reaches no service.
  static RemoteConfigEnvironment fake() { return RemoteConfigEnvironment{}; }
};

}  // namespace app::services

ARCHITECTURE_DISPLAY_NAME("RemoteConfigEnvironment", app::services::RemoteConfigEnvironment);
