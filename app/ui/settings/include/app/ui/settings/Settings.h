/*
 * Defines the values the settings feature runs on: a state of flags and optional sub-states that
 * say what is to be opened, and a closed set of named actions that change it. Requests such as
 * `checkRetirementSwitch` and their answers such as `onRetirementCheckResponse` are separate
 * actions, so a result that arrives later passes through the reducer like any command. The state
 * and the two payload structs compare by value and write themselves out as text through
 * `describe`.
 */
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include <QUrl>

#include "app/posture/Halvex.h"
#include "app/services/ErrorReport.h"
#include "app/services/RemoteConfigTracking.h"
#include "app/services/VersionRetirement.h"
#include "app/shell/UrlText.h"
#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/ValueText.h"
#include "halvex/model/Halvex_v2.h"
#include "platform/nexal/Nexal.h"
#include "platform/nexal/NexalText.h"
#include "shared/RuntimeError.h"

namespace app::ui::settings {

// The app-wide commands' state: what the main menu is to open.
struct SettingsState {
  bool shouldPresentAbout = false;
  // Filled both by `submitFeedback` (feedback mode) and by a tap on the error toast's report
  // button (error mode); emptied when the report's own action says its view controller was
  // dismissed.
  std::optional<services::ErrorReportState> errorReport;
  std::optional<services::VersionRetirementState> versionRetirement;
  // Where the last saved record went; empty when the save yielded no address.
  std::optional<QUrl> halvexURL;
  bool shouldPresentHalvex = false;
  // A one-shot switch for the next `halvex` action: when true, that record goes to the logs
  // directory instead of the save step, and the switch falls back to false.
  bool shouldPersistHalvex = false;

  friend bool operator==(const SettingsState&, const SettingsState&) = default;
  // Written by hand, unlike the defaulted comparison above, so a new field has to be added here
  // too or it will be absent from the text.
  void describe(architecture::TextWriter& out) const {
    out.record("SettingsState")
        .field("shouldPresentAbout", shouldPresentAbout)
        .field("errorReport", errorReport)
        .field("versionRetirement", versionRetirement)
        .field("halvexURL", halvexURL)
        .field("shouldPresentHalvex", shouldPresentHalvex)
        .field("shouldPersistHalvex", shouldPersistHalvex);
  }
};

// The two addresses a test profile is created with.
struct CreateTest {
  std::optional<std::string> loginURI;
  std::optional<std::string> enrollURI;
  friend bool operator==(const CreateTest&, const CreateTest&) = default;
  // The case's labelled values: loginURI: ..., enrollURI: ...
  void describe(architecture::TextWriter& out) const {
    out.raw("loginURI: ").value(loginURI).raw(", enrollURI: ").value(enrollURI);
  }
};

// The prompt a simulated authentication showed and whether the user allowed it.
struct LogAuthResponse {
  platform::nexal::AuthenticationPrompt prompt;
  bool allowed = false;
  friend bool operator==(const LogAuthResponse&, const LogAuthResponse&) = default;
  // The case's two values: the prompt, then the answer.
  void describe(architecture::TextWriter& out) const { out.value(prompt).raw(", ").value(allowed); }
};

// The settings feature's actions, payload cases first.
struct SettingsAction
    : std::variant<
          architecture::Case<"createTest", CreateTest>,
          architecture::Case<"onRetirementCheckResponse", std::optional<platform::nexal::CheckRetireResponse>>,
          architecture::Case<"errorReport", services::ErrorReportAction>,
          architecture::Case<"openErrorReportViewControllerWithError", shared::RuntimeError>,
          architecture::Case<"versionRetirement", services::VersionRetirementAction>,
          architecture::Case<"logAuthResponse", LogAuthResponse>,
          architecture::Case<"halvex", halvex::Halvex_v2>,
          architecture::Case<"didSaveHalvex", std::optional<QUrl>>,
          architecture::Case<"onDidDeleteContentsOfLogsDirectory", std::expected<void, shared::RuntimeError>>,
          architecture::Case<"remoteConfigTracking", services::RemoteConfigTrackingAction>,
          architecture::Case<"simulateCrash">, architecture::Case<"simulateTeskCrash">,
          architecture::Case<"showSuccessToast">, architecture::Case<"showFailureToast">,
          architecture::Case<"showSuccessToastFromTop">, architecture::Case<"showFailureToastFromTop">,
          architecture::Case<"showExternalToast">, architecture::Case<"checkRetirementSwitch">,
          architecture::Case<"simulateAuthenticationPrompt">, architecture::Case<"getHalvex">,
          architecture::Case<"didPresentHalvex">, architecture::Case<"checkForUpdates">,
          architecture::Case<"submitFeedback">, architecture::Case<"generateLogs">, architecture::Case<"showAbout">,
          architecture::Case<"unsetShowAbout">, architecture::Case<"quit">> {
  using variant::variant;

  template <architecture::CaseName Name>
  static SettingsAction make() {
    // Serves the cases without a payload, for example `make<"getHalvex">()`; a payload case is a
    // different type, `Case<Name, Payload>`, and needs its value.
    return SettingsAction(architecture::Case<Name>{});
  }
  static SettingsAction createTest(std::optional<std::string> loginURI, std::optional<std::string> enrollURI) {
    // The outer braces build the case and the inner ones the `CreateTest` inside it.
    return SettingsAction(architecture::Case<"createTest", CreateTest>{{std::move(loginURI), std::move(enrollURI)}});
  }
  static SettingsAction errorReport(services::ErrorReportAction action) {
    return SettingsAction(architecture::Case<"errorReport", services::ErrorReportAction>{std::move(action)});
  }
  static SettingsAction versionRetirement(services::VersionRetirementAction action) {
    return SettingsAction(architecture::Case<"versionRetirement", services::VersionRetirementAction>{std::move(action)});
  }
};

// Ten cases with a payload plus seventeen without. Adding or removing a case stops the build here
// until the number is changed, and a new case also needs its own branch in `reduceCase`.
static_assert(std::variant_size_v<SettingsAction::variant> == 27, "the settings feature has 27 actions");

}  // namespace app::ui::settings

ARCHITECTURE_DISPLAY_NAME("SettingsState", app::ui::settings::SettingsState);
ARCHITECTURE_DISPLAY_NAME("SettingsAction", app::ui::settings::SettingsAction);
