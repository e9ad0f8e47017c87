#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "app/profiles/add/CodeTag.h"
#include "app/profiles/camera/Camera.h"
#include "app/profiles/camera/CameraFeature.h"
#include "app/services/ErrorReport.h"
#include "app/services/RemoteConfigTracking.h"
#include "app/services/VersionRetirement.h"
#include "architecture/CasePath.h"
#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/KeyPath.h"
#include "architecture/ValueText.h"
#include "platform/nexal/Nexal.h"
#include "platform/nexal/NexalText.h"
#include "shared/RuntimeError.h"

namespace app::profiles::add {

template <architecture::CaseName Name, class Payload = void>
using AC = architecture::Case<Name, Payload>;

using camera::CameraStatus;
using CameraState = camera::CameraState;
using CameraAction = camera::CameraAction;

// The code-entry screen's state: the code as entered so far and the flags of its field.
struct CodeModeState {
  Code rendCode;
  bool shouldShake = false;
  bool shouldShowPasteMenu = false;
  bool isLoading = false;
  std::optional<std::string> errorMessage;

  friend bool operator==(const CodeModeState&, const CodeModeState&) = default;
  // In a log line the code shows only its length.
  void describe(architecture::TextWriter& out) const;
};

// The QR-scanning screen's state.
struct CameraModeState {
  bool isLoading = false;
  std::optional<std::string> errorMessage;

  friend bool operator==(const CameraModeState&, const CameraModeState&) = default;
  void describe(architecture::TextWriter& out) const {
    out.record("CameraModeState").field("isLoading", isLoading).field("errorMessage", errorMessage);
  }
};

// How the import screen takes the code: scanned by the camera, or typed.
struct Mode : std::variant<AC<"camera", CameraModeState>, AC<"code", CodeModeState>> {
  using variant::variant;
  static Mode camera(CameraModeState state = {}) { return Mode(AC<"camera", CameraModeState>{std::move(state)}); }
  static Mode code(CodeModeState state = {}) { return Mode(AC<"code", CodeModeState>{std::move(state)}); }
  // camera(state: ...) or code(state: ...).
  void describe(architecture::TextWriter& out) const;
};

// The screen the add-profile window shows, payload cases first.
struct Screen : std::variant<AC<"import", Mode>, AC<"genericError", shared::RuntimeError>, AC<"addProfile">,
                             AC<"registerNewProfile">, AC<"importChoice">> {
  using variant::variant;
  Screen() : variant(AC<"addProfile">{}) {}
  static Screen import(Mode mode) { return Screen(AC<"import", Mode>{std::move(mode)}); }
  static Screen genericError(shared::RuntimeError error) {
    return Screen(AC<"genericError", shared::RuntimeError>{std::move(error)});
  }
  static Screen addProfile() { return Screen(); }
  static Screen registerNewProfile() { return Screen(AC<"registerNewProfile">{}); }
  static Screen importChoice() { return Screen(AC<"importChoice">{}); }
};

// The left navigation button: back to a screen, or none.
struct LeftNavigation : std::variant<AC<"back", Screen>, AC<"none">> {
  using variant::variant;
  LeftNavigation() : variant(AC<"none">{}) {}
  static LeftNavigation back(Screen screen) { return LeftNavigation(AC<"back", Screen>{std::move(screen)}); }
  static LeftNavigation none() { return LeftNavigation(); }
};

// The right navigation button; `cancel` and `close` both end the flow, under different texts.
enum class RightNavigation : std::uint8_t { cancel, close, none };

// Both navigation buttons.
struct Navigation {
  LeftNavigation left;
  RightNavigation right = RightNavigation::cancel;

  friend bool operator==(const Navigation&, const Navigation&) = default;
  void describe(architecture::TextWriter& out) const;
};

// The add-profile window's state. It exists exactly while the window does; no equality of its
// own (it holds the camera's operations): observers compare single fields.
struct AddProfileState {
  using Screen = add::Screen;
  using Mode = add::Mode;
  using CodeModeState = add::CodeModeState;
  using CameraModeState = add::CameraModeState;
  using Navigation = add::Navigation;
  using LeftNavigation = add::LeftNavigation;
  using RightNavigation = add::RightNavigation;

  Screen screen = Screen::addProfile();
  Navigation navigation{LeftNavigation::none(), RightNavigation::cancel};
  CameraStatus cameraStatus = CameraStatus::notDetermined;
  bool shouldDismissViewController = false;
  std::optional<services::ErrorReportState> errorReport;
  std::optional<services::VersionRetirementState> versionRetirement;
  std::optional<CameraState> camera;

  // The state the home feature creates when the user starts adding a profile: the start screen
  // with only a cancel button, camera status not determined, nothing else open.
  static AddProfileState initial() { return AddProfileState{}; }

  // The code being entered: present only while the screen is the code-entry mode of the import
  // screen. Writing replaces only the code, and only on that screen; writing nothing changes
  // nothing.
  std::optional<Code> enteredCode() const;
  void setEnteredCode(std::optional<Code> code);
  static architecture::WritableKeyPath<AddProfileState, std::optional<Code>> enteredCodePath();

  void describe(architecture::TextWriter& out) const;
};

// Every action that reaches the add-profile window: the 15 with a payload first, then the 17
// without (tracking, whose one event carries no data, last).
struct AddProfileAction
    : std::variant<AC<"resetWithErrorMessage", std::string>, AC<"code", CodeAction>,
                   AC<"onDidPasteValue", std::optional<std::string>>, AC<"beginImport", Code>,
                   AC<"finishImportWithSuccess", std::map<std::string, platform::nexal::Profile>>,
                   AC<"finishImportWithError", shared::RuntimeError>,
                   AC<"onDidCancelImport", std::expected<void, shared::RuntimeError>>,
                   AC<"versionRetirement", services::VersionRetirementAction>,
                   AC<"onRetirementCheckResponse", std::optional<platform::nexal::CheckRetireResponse>>,
                   AC<"goToScreen", Screen>, AC<"setCameraStatus", CameraStatus>,
                   AC<"onDidRequestCameraAccess", CameraStatus>,
                   AC<"openErrorReportViewControllerWithError", shared::RuntimeError>,
                   AC<"errorReport", services::ErrorReportAction>, AC<"camera", CameraAction>, AC<"reset">,
                   AC<"quit">, AC<"paste">, AC<"setShouldShowPasteMenu">, AC<"unsetShouldShowPasteMenu">,
                   AC<"dismissViewController">, AC<"didDismissViewController">, AC<"shakeInitiated">,
                   AC<"informClient">, AC<"cancelImport">, AC<"cleanUpAndClose">, AC<"showCameraPrivacySettings">,
                   AC<"viewDidLoad">, AC<"didTapLeftNavigationButton">, AC<"didTapRightNavigationButton">,
                   AC<"openErrorReportViewControllerFromGenericError">,
                   AC<"remoteConfigTracking", services::RemoteConfigTrackingAction>> {
  using variant::variant;

  // The cases that embed a child feature.
  using CodeCase = AC<"code", CodeAction>;
  using ErrorReportCase = AC<"errorReport", services::ErrorReportAction>;
  using VersionRetirementCase = AC<"versionRetirement", services::VersionRetirementAction>;
  using CameraCase = AC<"camera", CameraAction>;
  using RemoteConfigTrackingCase = AC<"remoteConfigTracking", services::RemoteConfigTrackingAction>;

  template <architecture::CaseName Name>
  static AddProfileAction make() {
    return AddProfileAction(AC<Name>{});
  }
  template <architecture::CaseName Name, class Payload>
  static AddProfileAction make(Payload payload) {
    return AddProfileAction(AC<Name, Payload>{std::move(payload)});
  }
  static AddProfileAction code(CodeAction action) { return AddProfileAction(CodeCase{std::move(action)}); }
  static AddProfileAction camera(CameraAction action) { return AddProfileAction(CameraCase{std::move(action)}); }
  static AddProfileAction goToScreen(Screen screen) { return make<"goToScreen">(std::move(screen)); }

  static architecture::CasePath<AddProfileAction, CodeAction> codePath() {
    return architecture::casePath<AddProfileAction, CodeCase>();
  }
  static architecture::CasePath<AddProfileAction, services::ErrorReportAction> errorReportPath() {
    return architecture::casePath<AddProfileAction, ErrorReportCase>();
  }
  static architecture::CasePath<AddProfileAction, services::VersionRetirementAction> versionRetirementPath() {
    return architecture::casePath<AddProfileAction, VersionRetirementCase>();
  }
  static architecture::CasePath<AddProfileAction, CameraAction> cameraPath() {
    return architecture::casePath<AddProfileAction, CameraCase>();
  }
  static architecture::CasePath<AddProfileAction, services::RemoteConfigTrackingAction> remoteConfigTrackingPath() {
    return architecture::casePath<AddProfileAction, RemoteConfigTrackingCase>();
  }

  // In a log line the pasted value and the code show only their length.
  void describe(architecture::TextWriter& out) const;
};

static_assert(std::variant_size_v<AddProfileAction::variant> == 32, "the add-profile window has 32 actions");

constexpr std::string_view caseName(RightNavigation navigation) {
  switch (navigation) {
    case RightNavigation::cancel: return "cancel";
    case RightNavigation::close: return "close";
    case RightNavigation::none: return "none";
  }
  return "unknown";
}

}  // namespace app::profiles::add

template <>
struct std::hash<app::profiles::add::RightNavigation> {
  std::size_t operator()(app::profiles::add::RightNavigation value) const noexcept {
    return std::hash<std::size_t>{}(static_cast<std::size_t>(value));
  }
};

ARCHITECTURE_DISPLAY_NAME("AddProfileState", app::profiles::add::AddProfileState);
ARCHITECTURE_DISPLAY_NAME("AddProfileAction", app::profiles::add::AddProfileAction);
ARCHITECTURE_DISPLAY_NAME("Screen", app::profiles::add::Screen);
ARCHITECTURE_DISPLAY_NAME("Mode", app::profiles::add::Mode);
ARCHITECTURE_DISPLAY_NAME("CodeModeState", app::profiles::add::CodeModeState);
ARCHITECTURE_DISPLAY_NAME("CameraModeState", app::profiles::add::CameraModeState);
ARCHITECTURE_DISPLAY_NAME("Navigation", app::profiles::add::Navigation);
ARCHITECTURE_DISPLAY_NAME("LeftNavigation", app::profiles::add::LeftNavigation);
ARCHITECTURE_DISPLAY_NAME("RightNavigation", app::profiles::add::RightNavigation);

template <>
struct architecture::ValueText<app::profiles::add::RightNavigation> {
  static void write(TextWriter& out, app::profiles::add::RightNavigation value) {
    out.raw(app::profiles::add::caseName(value));
  }
};
