#pragma once

#include <functional>
#include <memory>

#include "app/profiles/camera/Camera.h"
#include "architecture/DisplayName.h"
#include "architecture/Effect.h"
#include "architecture/Never.h"

namespace platform::camera {
class CameraSystem;
}

namespace app::profiles::camera {

// The camera operations the app reaches through its dependency record (availability, access,
// capture handles).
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

  // The live record over the machine's cameras, built once on first use; building it does no
  // work. Defined by the camera service (app_profiles_camera_service).
  static const CameraEnvironment& live();
  // The record over a given camera system (the machine's, or a FakeCamera).
  static CameraEnvironment over(std::shared_ptr<platform::camera::CameraSystem> system);
  // A record for tests that touches no camera.
  static CameraEnvironment fake() { return CameraEnvironment{}; }
};

}  // namespace app::profiles::camera

ARCHITECTURE_DISPLAY_NAME("CameraEnvironment", app::profiles::camera::CameraEnvironment);
