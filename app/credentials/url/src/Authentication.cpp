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

void AuthenticationState::describe(architecture::TextWriter& out) const {
  out.record("AuthenticationState")
      .field("url", services::Redacted{url})
      .field("flowType", flowType)
      .field("urlType", urlType);
}

void AuthenticationLocalState::describe(architecture::TextWriter& out) const {
  out.record("AuthenticationLocalState")
      .field("authentication", authentication)
      .field("trustedAuthentication", trustedAuthentication);
}

namespace {

using Action = AuthenticationAction;

platform::nexal::TrustedSource trustedSource(const AuthenticationLocalState& state) {
  if (!state.trustedAuthentication.latest.isEnabled) return platform::nexal::TrustedSource::inactiveFeature;
  return state.authentication.urlType == AuthenticationUrlType::trusted ? platform::nexal::TrustedSource::trustedSource
                                                                         : platform::nexal::TrustedSource::untrustedSource;
}

Effect<Action> onAuthResult(const AuthenticationLocalState& state, const URLOutcome& outcome,
                            const std::optional<ResultHandler>& handler) {
  // The agent's page is answered first, before anything else happens to the result.
  if (handler) (*handler)(outcome);
  const auto flowType = state.authentication.flowType;
  const auto& env = Current();
  if (!outcome) {
    const auto& error = outcome.error();
    const auto& description = error.localizedDescription();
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
  static const AuthenticationReducer reducer(
      [](AuthenticationLocalState& state, const Action& action, const shell::LegacyEnvironment&) -> Effect<Action> {
        if (const auto* begin = std::get_if<Action::BeginAuthentication>(&action)) {
          return Current()
              .core.handleURL(state.authentication.url, trustedSource(state))
              .map<Action>([handler = begin->value](const URLOutcome& outcome) {
                return Action::onAuthResult(outcome, handler);
              });
        }
        if (const auto* result = std::get_if<Action::OnAuthResult>(&action)) {
          return onAuthResult(state, std::get<0>(result->value), std::get<1>(result->value));
        }
        const auto& end = std::get<Action::EndAuthentication>(action);
        return endAuthentication(std::get<0>(end.value));
      });
  return reducer;
}

}  // namespace app::credentials::url
