#include "app/profiles/camera/CameraReducer.h"

namespace app::profiles::camera {

const CameraReducer& cameraReducer() {
  static const CameraReducer reducer([](CameraState&, const CameraAction&, const CameraLocalEnvironment&) {
    return architecture::Effect<CameraAction>::none();
  });
  return reducer;
}

}  // namespace app::profiles::camera
