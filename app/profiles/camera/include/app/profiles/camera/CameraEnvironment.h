#pragma once

#include <functional>

#include "app/profiles/camera/Camera.h"
#include "architecture/DisplayName.h"
#include "architecture/Effect.h"
#include "architecture/Never.h"

namespace app::profiles::camera {

// The camera operations the app reaches through its dependency record (availability, access,
// capture handles). Until the camera service is built, every operation is an inert effect.
struct CameraEnvironment {
  using CameraStatus = camera::CameraStatus;

  // Whether a video capture device exists.
  architecture::Effect<CameraStatus> isCameraAvailable = architecture::Effect<CameraStatus>::none();
  // The camera authorization, after asking when not yet decided.
  architecture::Effect<CameraStatus> requestAccess = architecture::Effect<CameraStatus>::none();
  // A new handle over a new capture session.
  std::function<architecture::Effect<Camera::Handle>()> createHandle = [] {
    return architecture::Effect<Camera::Handle>::none();
  };
  // Detaches the handle's QR detector from its output.
  std::function<architecture::Effect<architecture::Never>(const Camera::Handle&)> destroyHandle =
      [](const Camera::Handle&) { return architecture::Effect<architecture::Never>::none(); };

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
