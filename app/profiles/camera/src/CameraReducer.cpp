/*
 * Takes the camera from a handle to a prepared session that can be started and stopped. The
 * lifecycle part keeps the handle in the state, prepareCamera runs that handle's effect, and the
 * result returns as cameraPrepared, which stores the session and begins observing it. Session
 * events then come back as observe actions and are logged. An action that arrives before the
 * handle or session it needs logs an error and leaves the state alone.
 */
#include "app/profiles/camera/CameraReducer.h"

#include <string>
#include <type_traits>
#include <utility>

#include "app/shell/LegacyEnvironment.h"

namespace app::profiles::camera {

namespace {

using architecture::Case;
using architecture::Effect;
using architecture::Never;
using shell::LogCategory;

// The log effect has the value type Never, so mapping it only changes its type to fit the reducer;
// no action comes back from logging.
Effect<CameraAction> logDefault(const CameraLocalEnvironment& environment, std::string message) {
  return environment.logDefault(LogCategory::import, std::move(message)).map<CameraAction>();
}

Effect<CameraAction> logError(const CameraLocalEnvironment& environment, std::string message) {
  return environment.logError(LogCategory::import, std::move(message)).map<CameraAction>();
}

// Prepares, starts and stops the capture session and relays what it reports.
Effect<CameraAction> reduceMachine(CameraState& state, const CameraAction& action,
                                   const CameraLocalEnvironment& environment) {
  // Dispatches on the case type at compile time. The cast at the end hands std::visit the variant
  // that CameraAction derives from.
  return std::visit(
      [&](const auto& which) -> Effect<CameraAction> {
        using Which = std::remove_cvref_t<decltype(which)>;
        if constexpr (std::is_same_v<Which, CameraAction::CameraLifecycle>) {
          return Effect<CameraAction>::none();  // the lifecycle part handles it
        } else if constexpr (std::is_same_v<Which, CameraAction::CameraPrepared>) {
          // A failure returns before the state is touched, so a session from an earlier success
          // stays in place.
          if (!which.value) return logError(environment, "Camera failed to prepare: " + which.value.error().localizedDescription());
          state.captureSession = *which.value;
          // Nothing in this reducer sets the flag back, so it stays true through later failures.
          state.didPrepareCamera = true;
          // Observation begins as soon as the session is stored, without waiting for startRunning.
          return Effect<CameraAction>::merge(
              logDefault(environment, "Camera prepared: " + architecture::describe(*state.captureSession)),
              state.captureSession->observe.map<CameraAction>(
                  [](Camera::CaptureSession::Event event) { return CameraAction::observe(std::move(event)); }));
        } else if constexpr (std::is_same_v<Which, CameraAction::Observe>) {
          if (const auto* received = std::get_if<Case<"received", add::Code>>(&which.value)) {
            // The code imports the user's profiles while it is valid: the log shows only its length.
            return logDefault(environment, "Received message: " + services::redactedLength(received->value.rawValue));
          }
          return logDefault(environment, "Ready to receive events");
        } else if constexpr (std::is_same_v<Which, Case<"prepareCamera">>) {
          if (!state.cameraHandle) return logError(environment, "Camera handle not initialized");
          // The log line does not depend on the outcome, which arrives separately as
          // cameraPrepared.
          return Effect<CameraAction>::merge(
              state.cameraHandle->prepareCamera.map<CameraAction>(
                  [](std::expected<Camera::CaptureSession, shared::RuntimeError> result) {
                    return CameraAction::cameraPrepared(std::move(result));
                  }),
              logDefault(environment, "prepared camera"));
        } else if constexpr (std::is_same_v<Which, Case<"startRunning">>) {
          if (!state.captureSession) return logError(environment, "capture session not initialized");
          // Starting yields no action and changes no state, so the state does not tell whether the
          // session is running.
          return state.captureSession->startRunning.map<CameraAction>();
        } else {
          // A new action case without its own branch fails to compile here instead of being
          // treated as stopRunning.
          static_assert(std::is_same_v<Which, Case<"stopRunning">>);
          if (!state.captureSession) return logError(environment, "capture session not initialized");
          return state.captureSession->stopRunning.map<CameraAction>();
        }
      },
      static_cast<const CameraAction::variant&>(action));
}

// Creates and releases the handle through the app's camera operations, looked up in Current
// when they are needed.
using HandleLifecycle = architecture::Reducer<std::optional<Camera::Handle>, CameraLifecycleAction, CameraLocalEnvironment>;

HandleLifecycle handleLifecycle() {
  return HandleLifecycle::lifecycle([](architecture::Unit) { return shell::Current().camera.createHandle(); },
                                    [](Camera::Handle handle) { return shell::Current().camera.destroyHandle(handle); });
}

}  // namespace

const CameraReducer& cameraReducer() {
  // Both parts receive each action, but the case path lets the handle's part act only on
  // cameraLifecycle, for which the machine returns no effect. The pullback limits that part to
  // cameraHandle, so releasing the handle does not clear captureSession.
  static const CameraReducer reducer = CameraReducer::combine({
      CameraReducer(reduceMachine),
      handleLifecycle().pullback(&CameraState::cameraHandle, CameraAction::cameraLifecyclePath(),
                                 architecture::sameEnvironment),
  });
  return reducer;
}

}  // namespace app::profiles::camera
