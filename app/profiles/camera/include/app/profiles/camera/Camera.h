#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string_view>
#include <variant>

#include "app/profiles/add/CodeTag.h"
#include "app/services/Redacted.h"
#include "architecture/DisplayName.h"
#include "architecture/Effect.h"
#include "architecture/Enum.h"
#include "architecture/Never.h"
#include "architecture/ValueText.h"
#include "shared/RuntimeError.h"

namespace app::profiles::camera {

// The camera's availability and the user's access decision, as the camera service last reported
// them.
enum class CameraStatus : std::uint8_t { restricted, denied, authorized, notDetermined, notAvailable };

constexpr std::string_view caseName(CameraStatus status) {
  switch (status) {
    case CameraStatus::restricted: return "restricted";
    case CameraStatus::denied: return "denied";
    case CameraStatus::authorized: return "authorized";
    case CameraStatus::notDetermined: return "notDetermined";
    case CameraStatus::notAvailable: return "notAvailable";
  }
  return "unknown";
}

// The platform's capture session behind a handle (opaque here; the camera service defines it).
class RawSession;

// The camera's types: a handle owning one capture session, and a prepared session.
struct Camera {
  // A prepared capture session: start and stop it, and observe what it reads.
  struct CaptureSession {
    // What a running session reports: a code read from a QR code, or that the detector is installed.
    struct Event : std::variant<architecture::Case<"received", add::Code>, architecture::Case<"ready">> {
      using variant::variant;
      static Event received(add::Code code) { return Event(architecture::Case<"received", add::Code>{std::move(code)}); }
      static Event ready() { return Event(architecture::Case<"ready">{}); }
      // In a log line the code shows only its length.
      void describe(architecture::TextWriter& out) const { services::writeWithSecrets(out, *this, {"received"}); }
    };

    architecture::Effect<architecture::Never> startRunning = architecture::Effect<architecture::Never>::none();
    architecture::Effect<architecture::Never> stopRunning = architecture::Effect<architecture::Never>::none();
    architecture::Effect<Event> observe = architecture::Effect<Event>::none();
  };

  // The owner of one capture session from creation until it is destroyed. Copies share the session.
  struct Handle {
    std::function<std::shared_ptr<RawSession>()> getRawSession = [] { return std::shared_ptr<RawSession>(); };
    architecture::Effect<std::expected<CaptureSession, shared::RuntimeError>> prepareCamera =
        architecture::Effect<std::expected<CaptureSession, shared::RuntimeError>>::none();
  };
};

}  // namespace app::profiles::camera

ARCHITECTURE_DISPLAY_NAME("CameraStatus", app::profiles::camera::CameraStatus);
ARCHITECTURE_DISPLAY_NAME("Handle", app::profiles::camera::Camera::Handle);
ARCHITECTURE_DISPLAY_NAME("CaptureSession", app::profiles::camera::Camera::CaptureSession);
ARCHITECTURE_DISPLAY_NAME("Event", app::profiles::camera::Camera::CaptureSession::Event);

template <>
struct architecture::ValueText<app::profiles::camera::CameraStatus> {
  static void write(TextWriter& out, app::profiles::camera::CameraStatus status) {
    out.raw(app::profiles::camera::caseName(status));
  }
};
// A handle and a session print as their type names: they hold operations, not values.
template <>
struct architecture::ValueText<app::profiles::camera::Camera::Handle> {
  static void write(TextWriter& out, const app::profiles::camera::Camera::Handle&) { out.raw("Camera.Handle"); }
};
template <>
struct architecture::ValueText<app::profiles::camera::Camera::CaptureSession> {
  static void write(TextWriter& out, const app::profiles::camera::Camera::CaptureSession&) {
    out.raw("Camera.CaptureSession");
  }
};
