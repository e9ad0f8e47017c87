#pragma once

#include "app/profiles/camera/Camera.h"
#include "architecture/DisplayName.h"

namespace app::profiles::camera {

// The camera operations the app reaches through its dependency record (availability, access,
// capture handles). The record is assembled here; its operations arrive with the camera feature.
struct CameraEnvironment {
  using CameraStatus = camera::CameraStatus;

  // The live record, built once on first use; building it does no work.
  static const CameraEnvironment& live() {
    static const CameraEnvironment record{};
    return record;
  }
  // A record for tests that touches no camera.
  static CameraEnvironment fake() { return CameraEnvironment{}; }
};

}  // namespace app::profiles::camera

ARCHITECTURE_DISPLAY_NAME("CameraEnvironment", app::profiles::camera::CameraEnvironment);
