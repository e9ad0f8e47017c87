/*
 * Turns each settings action into a change of state and an effect, and joins that reducer to the
 * posture one. `settingsReducer` unpacks the action and hands it to `reduceCase`, which picks a
 * branch by the case's name at compile time; effects that yield a result map it to a further
 * settings action, so longer jobs run as chains of actions. The relay links the two sides: it
 * turns `getHalvex` into a posture update and the finished record into `halvex`. State kept
 * between the steps of a chain, such as `shouldPersistHalvex`, decides what a later action does.
 */
#include "app/ui/settings/SettingsReducer.h"

#include <string>
#include <type_traits>
#include <utility>

#include "platform/foundation/Uuid.h"
#include "shared/Config.h"

namespace app::ui::settings {

namespace {

using architecture::Effect;
using architecture::Never;
using shell::Current;
using shell::LogCategory;
using shell::StartingPosition;

using Result = Effect<SettingsAction>;

// A member's effect with no outputs, mapped into the feature's actions.
Result mapped(const Effect<Never>& effect) { return effect.template map<SettingsAction>(); }

// A new UUID string: upper-case hexadecimal in groups of 8-4-4-4-12.
std::string newUUID() { return platform::foundation::Uuid::random().uuidString(); }

// Builds a new error from the localized description alone, so the report state carries the text
// and not the original error value.
services::ErrorReportState errorSubState(const shared::RuntimeError& error) {
  return services::ErrorReportState::with(
      services::ErrorReportState::Mode::error(shared::RuntimeError::description(error.localizedDescription())));
}

// "success", or "failure: " + the error's text.
std::string resultText(const std::expected<void, shared::RuntimeError>& result) {
  return result ? std::string("success") : "failure: " + result.error().localizedDescription();
}

// The failure-toast test: the error toast, whose report tap opens the error-report window, then
// the automatic report.
Result failureToast(const SettingsPart& part, StartingPosition position) {
  // Reads only the flag half of `part`, for the wording of the report button; the state changes
  // later, when the tap's action arrives.
  const auto& current = Current();
  Result toast = current
                     .showErrorToast("Failure " + newUUID(), position,
                                     shared::RuntimeError::description("This is an error"),
                                     part.two.latest.isEnabled)
                     .template map<SettingsAction>([](const shell::ToastEvent& event) {
                       // A tap on the report button is turned into an action carrying the event's
                       // error, and the branch for that action fills `errorReport`.
                       return SettingsAction(architecture::Case<"openErrorReportViewControllerWithError", shared::RuntimeError>{
                           std::get<0>(event).value});
                     });
  // Independent of the tap: the automatic report is submitted even if the user ignores the toast.
  Result report = mapped(current.errorReport.submitAutoReport(
      shared::RuntimeError::description("This is a test error"),
      services::AutoReportExtra{{autoReportContextKey, autoReportContextValue}}));
  return Result::merge(std::move(toast), std::move(report));
}

// Instantiated once for each alternative of the action. `if constexpr` discards the other
// branches, which is why a branch can use `which.value` with the type of its own payload, or have
// no payload at all.
template <class C>
Result reduceCase(SettingsPart& part, const C& which) {
  SettingsState& state = part.one;
  const auto& current = Current();
  constexpr std::string_view name = C::caseName;

  if constexpr (name == "createTest") {
    return mapped(current.core.createTest(which.value.loginURI, which.value.enrollURI));
  } else if constexpr (name == "onRetirementCheckResponse") {
    // The optional is tested before it is read. A retired version fills the sub-state and returns
    // here, so the toast below is not shown for it.
    if (which.value && which.value->isRetired) {
      state.versionRetirement = services::VersionRetirementState{*which.value, false};
      return Result::none();
    }
    // This local `name` hides the case name above within this branch.
    const std::string name = shared::configValue(shared::ConfigKey::XCCONFIG_PRODUCT_DISPLAY_NAME);
    return mapped(current.showSuccessToast("This version of " + name + " is not retired.", StartingPosition::fromBottom));
  } else if constexpr (name == "errorReport") {
    // Of the report's actions only the dismissal matters here; the others leave the state as it
    // is.
    if (std::holds_alternative<architecture::Case<"didDismissViewController">>(which.value)) {
      state.errorReport.reset();
    }
    return Result::none();
  } else if constexpr (name == "openErrorReportViewControllerWithError") {
    state.errorReport = errorSubState(which.value);
    // The tap is tracked by sending a further action, not by a direct call; this reducer answers
    // that action with no effect.
    return Result::value(SettingsAction(architecture::Case<"remoteConfigTracking", services::RemoteConfigTrackingAction>{
        services::RemoteConfigTrackingAction::track(services::RemoteConfigEvent::reportErrorToastButtonTapped)}));
  } else if constexpr (name == "versionRetirement" || name == "remoteConfigTracking" || name == "getHalvex") {
    // Nothing to do on this side. `getHalvex` is picked up by the relay, which sees the same
    // action.
    return Result::none();
  } else if constexpr (name == "logAuthResponse") {
    const std::string line = which.value.allowed
                                 ? "User allowed authentication for app: " + which.value.prompt.appName
                                 : "User did not allow authentication or authentication failed for app: " +
                                       which.value.prompt.appName;
    return mapped(current.logging.logInfo(LogCategory::authenticationPrompt, line));
  } else if constexpr (name == "halvex") {
    // The switch is cleared before the effect is returned, so one log collection takes one record
    // and the next `halvex` goes to the save step below.
    if (state.shouldPersistHalvex) {
      state.shouldPersistHalvex = false;
      return mapped(current.logging.persistHalvexToLogsDirectory(which.value));
    }
    auto text = which.value.toJSONString(true);
    // A record that cannot be turned into JSON ends the chain with a log line: no `didSaveHalvex`
    // follows and nothing is presented.
    if (!text) return mapped(current.logging.logError(LogCategory::other, text.error().text()));
    return current.saveJSON(*text).template map<SettingsAction>([](std::optional<QUrl> url) {
      return SettingsAction(architecture::Case<"didSaveHalvex", std::optional<QUrl>>{std::move(url)});
    });
  } else if constexpr (name == "didSaveHalvex") {
    state.halvexURL = which.value;
    // Set even when the address is empty; whoever presents the record has to look at `halvexURL`.
    state.shouldPresentHalvex = true;
    return Result::none();
  } else if constexpr (name == "onDidDeleteContentsOfLogsDirectory") {
    // Raised before `getHalvex` is sent, so the record that comes back is written to the logs
    // directory. The whole chain is `generateLogs`, `onDidDeleteContentsOfLogsDirectory`,
    // `getHalvex`, a posture update, `halvexUpdated`, `halvex`. It goes on whether or not the
    // deletion succeeded; the result is only logged.
    state.shouldPersistHalvex = true;
    return Result::merge(
        mapped(current.logging.logDefault(LogCategory::other,
                                          "Result of clearing out logs directory: " + resultText(which.value))),
        Result::merge(mapped(current.logging.collectAndPersistLogs),
                      Result::value(SettingsAction::make<"getHalvex">())));
  } else if constexpr (name == "simulateCrash") {
    return mapped(current.testCrash);
  } else if constexpr (name == "simulateTeskCrash") {
    return mapped(current.core.testTeskCrash);
  } else if constexpr (name == "showSuccessToast") {
    return mapped(current.showSuccessToast("Success " + newUUID(), StartingPosition::fromBottom));
  } else if constexpr (name == "showSuccessToastFromTop") {
    return mapped(current.showSuccessToast("Success " + newUUID(), StartingPosition::fromTop));
  } else if constexpr (name == "showFailureToast") {
    return failureToast(part, StartingPosition::fromBottom);
  } else if constexpr (name == "showFailureToastFromTop") {
    return failureToast(part, StartingPosition::fromTop);
  } else if constexpr (name == "showExternalToast") {
    return mapped(current.showExternalSuccessToast(newUUID()));
  } else if constexpr (name == "checkRetirementSwitch") {
    return current.core.checkRetirement.template map<SettingsAction>([](std::optional<platform::nexal::CheckRetireResponse> r) {
      return SettingsAction(
          architecture::Case<"onRetirementCheckResponse", std::optional<platform::nexal::CheckRetireResponse>>{
              std::move(r)});
    });
  } else if constexpr (name == "simulateAuthenticationPrompt") {
    const auto prompt = sampleAuthenticationPrompt();
    // The closure keeps its own copy of the prompt, because the answer comes after this function
    // has returned and `logAuthResponse` needs both.
    return current.showAuthenticationPrompt(prompt).template map<SettingsAction>([prompt](const shell::AuthEvent& event) {
      return SettingsAction(architecture::Case<"logAuthResponse", LogAuthResponse>{{prompt, std::get<0>(event).value}});
    });
  } else if constexpr (name == "didPresentHalvex") {
    // Lowers only the request to present; `halvexURL` keeps its value until the next save replaces
    // it.
    state.shouldPresentHalvex = false;
    return Result::none();
  } else if constexpr (name == "checkForUpdates") {
    return mapped(current.checkForUpdate);
  } else if constexpr (name == "submitFeedback") {
    state.errorReport = services::ErrorReportState::with(services::ErrorReportState::Mode::feedback());
    return Result::none();
  } else if constexpr (name == "generateLogs") {
    return current.logging.deleteLogsDirectory.template map<SettingsAction>([](std::expected<void, shared::RuntimeError> r) {
      return SettingsAction(
          architecture::Case<"onDidDeleteContentsOfLogsDirectory", std::expected<void, shared::RuntimeError>>{
              std::move(r)});
    });
  } else if constexpr (name == "showAbout") {
    state.shouldPresentAbout = true;
    return mapped(current.analyticsTrack(services::Analytics::Event::aboutPressed()));
  } else if constexpr (name == "unsetShowAbout") {
    state.shouldPresentAbout = false;
    return Result::none();
  } else {
    // The condition depends on the template parameter, so it is checked for each case that reaches
    // this last branch: an action without a branch of its own fails to compile instead of quitting
    // the app.
    static_assert(name == "quit", "every settings action is handled above");
    return Result::merge(mapped(current.analyticsTrack(services::Analytics::Event::appProcessEnded())),
                         mapped(current.quit));
  }
}

}  // namespace

platform::nexal::AuthenticationPrompt sampleAuthenticationPrompt() {
  return {"Acme App", {{"OS", "macOS"}, {"Nearby", "Brooklyn, NY"}, {"Info", "12987987498"}}};
}

const SettingsReducer& settingsReducer() {
  // A function-local static, built on the first call and shared by later callers. It captures
  // nothing, so what differs between calls comes in through the arguments and `Current()`.
  static const SettingsReducer reducer([](SettingsPart& part, const SettingsAction& action, const shell::LegacyEnvironment&) {
    // The cast gives `std::visit` the variant base itself; it is a reference cast, so the action
    // is not copied.
    return std::visit([&part](const auto& which) { return reduceCase(part, which); },
                      static_cast<const SettingsAction::variant&>(action));
  });
  return reducer;
}

const SettingsFeatureReducer& halvexRelayReducer() {
  static const SettingsFeatureReducer reducer(
      [](SettingsFeatureState&, const SettingsFeatureAction& action, const SettingsFeatureEnvironment&) {
        using Out = Effect<SettingsFeatureAction>;
        // Right is the settings side and left the posture side; a message from one side is
        // answered with an action for the other.
        if (const auto* right = std::get_if<SettingsFeatureAction::RightCase>(&action)) {
          if (std::holds_alternative<architecture::Case<"getHalvex">>(right->value)) {
            return Out::value(SettingsFeatureAction::left(posture::HalvexAction::update()));
          }
          return Out::none();
        }
        const auto& left = std::get<SettingsFeatureAction::LeftCase>(action).value;
        if (const auto* updated = std::get_if<posture::PC<"halvexUpdated", halvex::Halvex_v2>>(&left)) {
          // The record is copied out of the posture action, which is const here and is also seen
          // by the other reducers.
          return Out::value(SettingsFeatureAction::right(
              SettingsAction(architecture::Case<"halvex", halvex::Halvex_v2>{updated->value})));
        }
        return Out::none();
      });
  return reducer;
}

SettingsFeatureReducer makeSettingsFeatureReducer(HalvexReducer halvexReducer) {
  // Each pullback names the state, action and environment of one half, so a reducer written for
  // its half alone fits the combined feature. Right goes with settings and left with posture in
  // all three.
  auto settings = settingsReducer().pullback(&SettingsFeatureState::right, SettingsFeatureAction::rightPath(),
                                             &SettingsFeatureEnvironment::right);
  auto posture = halvexReducer.pullback(&SettingsFeatureState::left, SettingsFeatureAction::leftPath(),
                                        &SettingsFeatureEnvironment::left);
  // The relay stands last, so both halves have already handled an action when the relay answers
  // it.
  return SettingsFeatureReducer::combine(
      {SettingsFeatureReducer::combine({std::move(settings), std::move(posture)}), halvexRelayReducer()});
}

}  // namespace app::ui::settings
