/*
 * Turns the registration window's actions into changes of its state and into effects. viewDidLoad
 * hands the state's URL to the core, and the outcome returns as a success or failure action:
 * success is tracked, announced by a toast and followed by dismissal, while failure picks a
 * failure screen or, when the person cancelled, closes the window. Dismissal is a handshake over
 * shouldDismissViewController, raised here for the window to act on and lowered once the window
 * reports back. The report form works the same way: errorReport is filled to open it and emptied
 * when it has gone.
 */
#include "app/profiles/registration/RegisterProfileReducer.h"

#include <utility>

#include "app/services/Analytics.h"
#include "app/ui/LocalizedString.h"

namespace app::profiles::registration {

using architecture::Effect;
using credentials::core::TeskError;
using services::Analytics;
using shared::RuntimeError;
using shell::Current;
using Action = RegisterProfileAction;
using FailureMode = RegisterProfileState::FailureMode;
using Screen = RegisterProfileState::Screen;

namespace {

// The registration failed: a link the core refuses gets its own screen, every other failure the
// general one; both are tracked and reported automatically. A registration the person declined
// is no failure: it is logged and tracked as a declined sign-in is, and the window closes.
Effect<Action> registrationFailed(RegisterProfileState& state, const RuntimeError& error) {
  const std::string& description = error.localizedDescription();
  // Cancellation is recognised by this phrase alone, anywhere in the description, and before the
  // structured parse, so a structured error that contains it also counts as declined. state.screen
  // stays as it was.
  if (description.find("operation cancelled by the user") != std::string::npos) {
    return Effect<Action>::merge(
        Effect<Action>::merge(
            Current()
                .logging.logError(shell::LogCategory::registrationAndSigning,
                                  "Registration or signing canceled by the user: " + description)
                .map<Action>(),
            Current()
                .analyticsTrack(Analytics::Event::urlHandlingFailed(
                    state.flowType, Analytics::FailureReason::named(Analytics::NamedFailure::userCanceled)))
                .map<Action>()),
        Effect<Action>::value(Action::dismissViewController()));
  }
  // Stands for descriptions that do not parse; a structured error replaces it below with an event
  // chosen by its name.
  Analytics::Event event = Analytics::Event::urlHandlingFailed(state.flowType, Analytics::FailureReason::generic(error));
  if (const auto parsed = TeskError::parseStructuredError(description)) {
    const auto position = TeskError::nameCase(parsed->name);
    // These four names mean the link itself is of no use: "tokenExpired" leads to linkInvalid,
    // "InternalError" to generalError.
    const bool linkInvalid = parsed->name == "alreadyRegistered" || parsed->name == "missingToken" ||
                             parsed->name == "tokenExpired" || parsed->name == "invalidToken";
    state.screen = Screen::failure(linkInvalid ? FailureMode::linkInvalid(*parsed) : FailureMode::generalError(*parsed));
    // The last position in knownNames serves names the table lacks: with 20 names, an unknown one
    // is tracked as 19. The cast comes before the subtraction to keep the arithmetic signed.
    const int generic = static_cast<int>(TeskError::knownNames().size()) - 1;
    event = credentials::core::urlHandlingFailedEvent(position.value_or(generic), state.flowType, error);
  } else {
    // Plain text is wrapped as a TeskError so that the failure screen and the report form find a
    // domain, a name and a message here too.
    state.screen = Screen::failure(FailureMode::generalError(TeskError{"registration", "InternalError", description, std::nullopt}));
  }
  return Effect<Action>::merge(Current().analyticsTrack(event).map<Action>(),
                               Current().errorReport.submitAutoReport(error, {}).map<Action>());
}

}  // namespace

const RegisterProfileReducer& registerProfileReducer() {
  // Built on the first call and shared by later callers. The lambda captures nothing, so what must
  // last between actions belongs in the state.
  static const RegisterProfileReducer reducer(
      [](RegisterProfileState& state, const RegisterProfileAction& action, const shell::LegacyEnvironment&) {
        const auto& current = Current();
        // The lambda is instantiated once per action case and if constexpr drops the other
        // branches, which is why c.value may be used where the case has one. A case whose name
        // matches no branch lands in the last one, the report form, so a new action needs its own
        // branch.
        return std::visit(
            [&](const auto& c) -> Effect<Action> {
              using C = std::decay_t<decltype(c)>;
              constexpr std::string_view name = C::caseName;
              if constexpr (name == "goToScreen") {
                state.screen = c.value;
                return Effect<Action>::none();
              } else if constexpr (name == "onRegistrationSuccess") {
                // The screen is not changed on success: the toast carries the news while the
                // window closes.
                return Effect<Action>::merge(
                    current.analyticsTrack(Analytics::Event::registrationCompleted(state.flowType)).template map<Action>(),
                    Effect<Action>::merge(
                        Effect<Action>::value(Action::dismissViewController()),
                        current
                            .showSuccessToast(ui::LocalizedString::importSuccessWithSingleCredential().text(),
                                              shell::StartingPosition::fromTop)
                            .template map<Action>()));
              } else if constexpr (name == "onRegistrationFailure") {
                return registrationFailed(state, c.value);
              } else if constexpr (name == "errorReport") {
                // Emptying the child state on this one action marks the form as closed; its other
                // actions change nothing here.
                if (std::holds_alternative<architecture::Case<"didDismissViewController">>(c.value)) state.errorReport.reset();
                return Effect<Action>::none();
              } else if constexpr (name == "viewDidLoad") {
                // The core's answer arrives later as a new action, so the state is not touched
                // from the callback.
                return current.core.handleURL(state.url, platform::nexal::TrustedSource::inactiveFeature)
                    .template map<Action>([](std::expected<credentials::url::URLResult, RuntimeError> result) {
                      if (!result) return Action::onRegistrationFailure(result.error());
                      return Action::onRegistrationSuccess(std::move(*result));
                    });
              } else if constexpr (name == "dismissViewController") {
                state.shouldDismissViewController = true;
                return Effect<Action>::none();
              } else if constexpr (name == "didDismissViewController") {
                state.shouldDismissViewController = false;
                return Effect<Action>::none();
              } else {
                // The report form for a general failure: its error in three lines.
                const auto* failure = std::get_if<architecture::Case<"failure", FailureMode>>(&state.screen);
                // Loading and success have no error to report, and neither has linkInvalid below:
                // the action is then ignored.
                if (!failure) return Effect<Action>::none();
                const auto* general = std::get_if<architecture::Case<"generalError", TeskError>>(&failure->value);
                if (!general) return Effect<Action>::none();
                const TeskError& e = general->value;
                // For domain "registration", name "InternalError" and message "No reply" the form
                // gets "registration\nInternalError\nNo reply".
                state.errorReport = services::ErrorReportState::with(services::ErrorReportState::Mode::error(
                    RuntimeError::description(e.domain + "\n" + e.name + "\n" + e.message)));
                return Effect<Action>::none();
              }
            },
            action);
      });
  return reducer;
}

}  // namespace app::profiles::registration
