/*
 * Carries one sign-in URL through the core in a chain of three actions. beginAuthentication hands
 * the URL to the core, onAuthResult answers the request's handler and turns the outcome into an
 * AuthResult, and endAuthentication stores and shows the profile of a success. The state is only
 * read: each of the first two steps passes its result on inside the action its effect emits. Both
 * also check pageStoppedWaiting first, and when it is set they go straight to the end.
 */
#include "app/credentials/url/Authentication.h"

#include "FailureEvent.h"
#include "app/services/Redacted.h"
#include "app/shell/LegacyEnvironment.h"
#include "platform/nexal/NexalText.h"

namespace app::credentials::url {

using architecture::Effect;
using services::Analytics;
using shell::Current;
using shell::LogCategory;

// The URL must stay wrapped in Redacted here; as a plain string its sign-in query could reach the
// log.
void AuthenticationState::describe(architecture::TextWriter& out) const {
  out.record("AuthenticationState")
      .field("url", services::Redacted{url})
      .field("flowType", flowType)
      .field("urlType", urlType);
}

void AuthenticationLocalState::describe(architecture::TextWriter& out) const {
  out.record("AuthenticationLocalState")
      .field("authentication", authentication)
      .field("trustedAuthentication", trustedAuthentication)
      .field("pageStoppedWaiting", pageStoppedWaiting);
}

namespace {

using Action = AuthenticationAction;

// The feature switch is tested before the URL's source, so with the feature off even a trusted URL
// gives inactiveFeature. With it on, urlType alone decides between trustedSource and
// untrustedSource.
platform::nexal::TrustedSource trustedSource(const AuthenticationLocalState& state) {
  if (!state.trustedAuthentication.latest.isEnabled) return platform::nexal::TrustedSource::inactiveFeature;
  return state.authentication.urlType == AuthenticationUrlType::trusted ? platform::nexal::TrustedSource::trustedSource
                                                                         : platform::nexal::TrustedSource::untrustedSource;
}

// The end of a sign-in whose page stopped waiting: the log says so and what came of it, and the
// failure is tracked with a reason of its own (not the person's cancel).
Effect<Action> stoppedWaiting(shared::FlowType flowType, const std::string& outcome) {
  const auto& env = Current();
  // map gives the log and tracking effects the reducer's action type, so that they can merge with
  // the closing action. For a flow stopped before the core was asked, the log line ends in "its
  // outcome is not used: not started".
  return Effect<Action>::merge(
      Effect<Action>::merge(
          env.logging.logError(LogCategory::registrationAndSigning, std::string(pageStoppedWaitingLine) + outcome)
              .map<Action>(),
          env.analyticsTrack(Analytics::Event::urlHandlingFailed(
                                 flowType, Analytics::FailureReason::named(Analytics::NamedFailure::pageStoppedWaiting)))
              .map<Action>()),
      Effect<Action>::value(Action::endAuthentication(AuthResult::pageStoppedWaiting(), flowType)));
}

// The flag is tested again although beginAuthentication tested it, because the page can give up
// while the core is working. The test has to stay ahead of the handler call.
Effect<Action> onAuthResult(const AuthenticationLocalState& state, const URLOutcome& outcome,
                            const std::optional<ResultHandler>& handler) {
  if (state.pageStoppedWaiting) {
    // Nobody waits for the answer: the agent has told the page already, and a signature sent now
    // would reach no one. A sign-in the person approved is not reported as done either.
    return stoppedWaiting(state.authentication.flowType,
                          outcome ? "signed with profile " + outcome->profile.handle
                                  : "failed with: " + outcome.error().localizedDescription());
  }
  // The agent's page is answered first, before anything else happens to the result.
  if (handler) (*handler)(outcome);
  const auto flowType = state.authentication.flowType;
  const auto& env = Current();
  if (!outcome) {
    const auto& error = outcome.error();
    const auto& description = error.localizedDescription();
    // A cancellation is recognised by its text alone: a case-sensitive search anywhere in the
    // description. "Signing failed: operation cancelled by the user" matches, while the spelling
    // "canceled" does not and ends as an ordinary error.
    if (description.find(userCancelledText) != std::string::npos) {
      return Effect<Action>::merge(
          Effect<Action>::merge(
              env.logging
                  .logError(LogCategory::registrationAndSigning,
                            "Registration or signing canceled by the user: " + description)
                  .map<Action>(),
              env.analyticsTrack(Analytics::Event::urlHandlingFailed(
                                     flowType, Analytics::FailureReason::named(Analytics::NamedFailure::userCanceled)))
                  .map<Action>()),
          Effect<Action>::value(Action::endAuthentication(AuthResult::userCanceled(), flowType)));
    }
    return Effect<Action>::merge(env.analyticsTrack(urlFailureEvent(error, flowType)).map<Action>(),
                                 Effect<Action>::value(Action::endAuthentication(AuthResult::error(error), flowType)));
  }
  // This reference points into the outcome, but the log text and the AuthResult built from it hold
  // their own copies, so the effects do not depend on the action staying alive.
  const auto& profile = outcome->profile;
  return Effect<Action>::merge(
      Effect<Action>::merge(
          env.logging.logDefault(LogCategory::registrationAndSigning, "Registration with profile: " + profile.handle)
              .map<Action>(),
          env.analyticsTrack(Analytics::Event::signingSelfIssueCompleted(flowType)).map<Action>()),
      Effect<Action>::value(Action::endAuthentication(AuthResult::profile(profile), flowType)));
}

Effect<Action> endAuthentication(const AuthResult& result) {
  const auto* profile = std::get_if<architecture::Case<"profile", platform::nexal::Profile>>(&result);
  // Errors, cancellations and abandoned sign-ins stop here, which leaves the stored default
  // profile as it was.
  if (profile == nullptr) return Effect<Action>::none();
  const auto& env = Current();
  return Effect<Action>::merge(
      env.defaults.setString(shell::DefaultsKey::profileHandle, profile->value.handle).map<Action>(),
      env.showExternalSuccessToastWithImageURL(profile->value.logoURL,
                                               ui::LocalizedString::signingSuccessWithCredential().text())
          .map<Action>());
}

}  // namespace

const AuthenticationReducer& authenticationReducer() {
  // The reducer captures nothing, so one static instance can serve every flow.
  static const AuthenticationReducer reducer(
      [](AuthenticationLocalState& state, const Action& action, const shell::LegacyEnvironment&) -> Effect<Action> {
        if (const auto* begin = std::get_if<Action::BeginAuthentication>(&action)) {
          if (state.pageStoppedWaiting) return stoppedWaiting(state.authentication.flowType, "not started");
          // The handler is captured by value because the outcome may arrive after this action is
          // gone. The copy shares its single answer with the original.
          return Current()
              .core.handleURL(state.authentication.url, trustedSource(state))
              .map<Action>([handler = begin->value](const URLOutcome& outcome) {
                return Action::onAuthResult(outcome, handler);
              });
        }
        if (const auto* result = std::get_if<Action::OnAuthResult>(&action)) {
          return onAuthResult(state, std::get<0>(result->value), std::get<1>(result->value));
        }
        // Reached only by the third case. An action case added without its own branch above would
        // make std::get throw here.
        const auto& end = std::get<Action::EndAuthentication>(action);
        return endAuthentication(std::get<0>(end.value));
      });
  return reducer;
}

}  // namespace app::credentials::url
