#pragma once

#include "app/profiles/camera/CameraFeature.h"
#include "architecture/Reducer.h"

namespace app::profiles::camera {

using CameraReducer = architecture::Reducer<CameraState, CameraAction, CameraLocalEnvironment>;

// The camera feature's reducer, built once on first use: the camera state machine (prepare,
// start, stop, relay the session's events; every log line in category `import`), then the
// handle's lifecycle through Current().camera.createHandle and destroyHandle. A code read by the
// camera is logged only by its length.
const CameraReducer& cameraReducer();

}  // namespace app::profiles::camera
