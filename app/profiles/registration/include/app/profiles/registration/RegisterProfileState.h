/*
 * Defines the values that the registration window's store works on: a state, and the actions sent
 * to change it. Each choice is a variant of labelled cases; the label is part of the type, so
 * cases with the same payload stay distinct and std::get_if can pick one by its label. The static
 * functions build a value by moving their argument into the matching case. Views subscribe to the
 * state, look at its screen and send actions back.
 */
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "app/credentials/core/TeskError.h"
#include "app/credentials/url/URLResult.h"
#include "app/services/ErrorReport.h"
#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "shared/FlowType.h"
#include "shared/RuntimeError.h"

namespace app::profiles::registration {

// The registration window's state: one registration URL on its way through the credential core.
struct RegisterProfileState {
  // Why a registration failed; both carry the core's structured error.
  struct FailureMode : std::variant<architecture::Case<"linkInvalid", credentials::core::TeskError>,
                                    architecture::Case<"generalError", credentials::core::TeskError>> {
    using variant::variant;
    // Both modes hold a TeskError, so the label alone tells them apart.
    static FailureMode linkInvalid(credentials::core::TeskError error) {
      return FailureMode(architecture::Case<"linkInvalid", credentials::core::TeskError>{std::move(error)});
    }
    // The mode for which FailureView adds the button that sends an error report.
    static FailureMode generalError(credentials::core::TeskError error) {
      return FailureMode(architecture::Case<"generalError", credentials::core::TeskError>{std::move(error)});
    }
  };

  // What the window shows.
  struct Screen : std::variant<architecture::Case<"success", credentials::url::URLResult>,
                               architecture::Case<"failure", FailureMode>, architecture::Case<"loading">> {
    using variant::variant;
    static Screen success(credentials::url::URLResult result) {
      return Screen(architecture::Case<"success", credentials::url::URLResult>{std::move(result)});
    }
    // Nests one variant in another: a reader first takes the "failure" case from the screen, then
    // asks its value which mode it holds.
    static Screen failure(FailureMode mode) {
      return Screen(architecture::Case<"failure", FailureMode>{std::move(mode)});
    }
    static Screen loading() { return Screen(architecture::Case<"loading">{}); }
  };

  std::string url;
  shared::FlowType flowType = shared::FlowType::unknown;
  // The initializer is needed: a default-constructed Screen would hold the variant's first
  // alternative, which is success.
  Screen screen = Screen::loading();
  bool shouldDismissViewController = false;
  std::optional<services::ErrorReportState> errorReport;

  // The state of a registration URL that has just been taken: loading, nothing to dismiss, no
  // error report.
  static RegisterProfileState loading(std::string url, shared::FlowType flowType) {
    // Only two fields are set; the others rely on their member initializers. For the url "u" the
    // result has screen loading, shouldDismissViewController false and an empty errorReport.
    // Changing one of those initializers changes what a fresh registration starts with.
    RegisterProfileState state;
    state.url = std::move(url);
    state.flowType = flowType;
    return state;
  }

  // Compares all five fields, so two states with the same screen but different urls are unequal. A
  // new member joins the comparison by itself and needs an == of its own, or this operator is
  // deleted.
  friend bool operator==(const RegisterProfileState&, const RegisterProfileState&) = default;
};

// The actions of the registration window, in declaration order.
struct RegisterProfileAction
    : std::variant<architecture::Case<"goToScreen", RegisterProfileState::Screen>,
                   architecture::Case<"onRegistrationSuccess", credentials::url::URLResult>,
                   architecture::Case<"onRegistrationFailure", shared::RuntimeError>,
                   architecture::Case<"errorReport", services::ErrorReportAction>, architecture::Case<"viewDidLoad">,
                   architecture::Case<"dismissViewController">, architecture::Case<"didDismissViewController">,
                   architecture::Case<"openErrorReportViewControllerForGeneralError">> {
  using variant::variant;

  static RegisterProfileAction goToScreen(RegisterProfileState::Screen screen) {
    return RegisterProfileAction(architecture::Case<"goToScreen", RegisterProfileState::Screen>{std::move(screen)});
  }
  static RegisterProfileAction onRegistrationSuccess(credentials::url::URLResult result) {
    return RegisterProfileAction(
        architecture::Case<"onRegistrationSuccess", credentials::url::URLResult>{std::move(result)});
  }
  static RegisterProfileAction onRegistrationFailure(shared::RuntimeError error) {
    return RegisterProfileAction(architecture::Case<"onRegistrationFailure", shared::RuntimeError>{std::move(error)});
  }
  static RegisterProfileAction errorReport(services::ErrorReportAction action) {
    return RegisterProfileAction(architecture::Case<"errorReport", services::ErrorReportAction>{std::move(action)});
  }
  static RegisterProfileAction viewDidLoad() { return RegisterProfileAction(architecture::Case<"viewDidLoad">{}); }
  // FailureView sends this from both its home and its cancel handler.
  static RegisterProfileAction dismissViewController() {
    return RegisterProfileAction(architecture::Case<"dismissViewController">{});
  }
  static RegisterProfileAction didDismissViewController() {
    return RegisterProfileAction(architecture::Case<"didDismissViewController">{});
  }
  // Carries no payload: the error it concerns stays in the state's failure screen.
  static RegisterProfileAction openErrorReportViewControllerForGeneralError() {
    return RegisterProfileAction(architecture::Case<"openErrorReportViewControllerForGeneralError">{});
  }
};

}  // namespace app::profiles::registration

// These stand at global scope, after the namespace has closed, so each type is written fully
// qualified. The nested types get short names, without RegisterProfileState in front.
ARCHITECTURE_DISPLAY_NAME("RegisterProfileState", app::profiles::registration::RegisterProfileState);
ARCHITECTURE_DISPLAY_NAME("Screen", app::profiles::registration::RegisterProfileState::Screen);
ARCHITECTURE_DISPLAY_NAME("FailureMode",
                          app::profiles::registration::RegisterProfileState::FailureMode);
ARCHITECTURE_DISPLAY_NAME("RegisterProfileAction", app::profiles::registration::RegisterProfileAction);
