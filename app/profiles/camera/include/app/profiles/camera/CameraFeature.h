#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "app/profiles/camera/Camera.h"
#include "app/shell/LogCategory.h"
#include "architecture/CasePath.h"
#include "architecture/DisplayName.h"
#include "architecture/Effect.h"
#include "architecture/Enum.h"
#include "architecture/LifecycleAction.h"
#include "architecture/Never.h"
#include "architecture/ValueText.h"
#include "shared/RuntimeError.h"

namespace app::profiles::camera {

// The add-profile flow's camera: the handle, the session prepared through it, and whether a
// preparation has ever succeeded. Handles and sessions hold operations, so the state has no
// equality.
struct CameraState {
  std::optional<Camera::Handle> cameraHandle;
  std::optional<Camera::CaptureSession> captureSession;
  bool didPrepareCamera = false;

  void describe(architecture::TextWriter& out) const {
    out.record("CameraState")
        .field("cameraHandle", cameraHandle)
        .field("captureSession", captureSession)
        .field("didPrepareCamera", didPrepareCamera);
  }
};

using CameraLifecycleAction = architecture::LifecycleAction<architecture::Unit, Camera::Handle>;

// The camera feature's actions, payload cases first.
struct CameraAction
    : std::variant<architecture::Case<"cameraLifecycle", CameraLifecycleAction>,
                   architecture::Case<"cameraPrepared", std::expected<Camera::CaptureSession, shared::RuntimeError>>,
                   architecture::Case<"observe", Camera::CaptureSession::Event>, architecture::Case<"prepareCamera">,
                   architecture::Case<"startRunning">, architecture::Case<"stopRunning">> {
  using variant::variant;

  using CameraLifecycle = architecture::Case<"cameraLifecycle", CameraLifecycleAction>;
  using CameraPrepared = architecture::Case<"cameraPrepared", std::expected<Camera::CaptureSession, shared::RuntimeError>>;
  using Observe = architecture::Case<"observe", Camera::CaptureSession::Event>;

  template <architecture::CaseName Name>
  static CameraAction make() {
    return CameraAction(architecture::Case<Name>{});
  }
  static CameraAction cameraLifecycle(CameraLifecycleAction action) { return CameraAction(CameraLifecycle{std::move(action)}); }
  static CameraAction cameraPrepared(std::expected<Camera::CaptureSession, shared::RuntimeError> result) {
    return CameraAction(CameraPrepared{std::move(result)});
  }
  static CameraAction observe(Camera::CaptureSession::Event event) { return CameraAction(Observe{std::move(event)}); }

  static architecture::CasePath<CameraAction, CameraLifecycleAction> cameraLifecyclePath() {
    return architecture::casePath<CameraAction, CameraLifecycle>();
  }
};

// The camera state machine's environment: its two log operations (debug and error level where
// the feature is attached). Every message of the feature uses the category `import`.
struct CameraLocalEnvironment {
  std::function<architecture::Effect<architecture::Never>(shell::LogCategory, std::string)> logDefault;
  std::function<architecture::Effect<architecture::Never>(shell::LogCategory, std::string)> logError;
};

}  // namespace app::profiles::camera

ARCHITECTURE_DISPLAY_NAME("CameraState", app::profiles::camera::CameraState);
ARCHITECTURE_DISPLAY_NAME("CameraAction", app::profiles::camera::CameraAction);
ARCHITECTURE_DISPLAY_NAME("CameraLocalEnvironment", app::profiles::camera::CameraLocalEnvironment);
