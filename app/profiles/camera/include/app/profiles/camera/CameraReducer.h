#pragma once

#include "app/profiles/camera/CameraFeature.h"
#include "architecture/Reducer.h"

namespace app::profiles::camera {

using CameraReducer = architecture::Reducer<CameraState, CameraAction, CameraLocalEnvironment>;

// The camera feature's reducer, built once on first use. For now it changes nothing and returns
// Effect.none: the camera comes with its own feature.
const CameraReducer& cameraReducer();

}  // namespace app::profiles::camera
