#pragma once

#include "architecture/DisplayName.h"

namespace app::posture {

// The device-posture effects the app reaches through its dependency record. The record is
// assembled here; its effects arrive with the posture feature.
struct HalvexEnvironment {
  // The live record, built once on first use; building it does no work.
  static const HalvexEnvironment& live() {
    static const HalvexEnvironment record{};
    return record;
  }
  // A record for tests that probes nothing.
  static HalvexEnvironment fake() { return HalvexEnvironment{}; }
};

}  // namespace app::posture

ARCHITECTURE_DISPLAY_NAME("HalvexEnvironment", app::posture::HalvexEnvironment);
