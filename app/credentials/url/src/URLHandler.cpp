/*
 * Decides what the app does with an incoming URL, as a reducer over actions. handleURL asks the
 * core what kind of URL it is, urlResult turns the reply into a new state, a follow-up action or a
 * failure, and failure logs and tracks the error. The optional handler travels with the actions,
 * so that the waiting page is answered at the point where the outcome is known. The environment is
 * read through Current() and not from the reducer's own parameter.
 */
#include "app/credentials/url/URLHandler.h"

#include "FailureEvent.h"
#include "app/services/Redacted.h"
#include "app/shell/LegacyEnvironment.h"

namespace app::credentials::url {

using architecture::Effect;
using services::Analytics;
using shell::Current;
using shell::LogCategory;
using Action = URLHandlerAction;

// Out of line: inlined with an absent handler, g++ 12 takes the empty optional's storage for
// uninitialized.
URLHandlerAction URLHandlerAction::urlResult(std::expected<URLResultType, shared::RuntimeError> result,
                                             std::optional<std::string> url, shared::FlowType flowType,
                                             std::optional<ResultHandler> handler) {
  return URLHandlerAction(URLResultCase{{std::move(result), std::move(url), flowType, std::move(handler)}});
}

void URLHandlerAction::describe(architecture::TextWriter& out) const {
  // The URL of a request may carry a sign-in query: the log rendering leaves those payloads out.
  services::writeWithSecrets(out, *this, {"handleURL", "urlResult"});
}

namespace {

Effect<Action> emitAction(Action action) { return Effect<Action>::value(std::move(action)); }

// A request the app goes on with by itself releases the agent's waiting page at once.
void release(const std::optional<ResultHandler>& handler) {
  if (handler) (*handler)(std::unexpected(shared::RuntimeError::description(std::string(requestContinuesText))));
}

// Only a recognised kind of URL changes the state; errors and unknown requests leave it as it was
// and go on as a failure action.
Effect<Action> urlResult(URLHandlerState& state, const Action::URLResultCase& action) {
  const auto& [result, url, flowType, handler] = action.value;
  if (!result) {
    // A refused request is answered with the refusal, not left to the agent's time-out.
    if (handler) (*handler)(std::unexpected(result.error()));
    return emitAction(Action::failure(result.error(), flowType));
  }
  if (!url) return Effect<Action>::none();
  switch (*result) {
    case URLResultType::trustedSelfIssue:
      state = URLHandlerState::authentication(AuthenticationState{*url, flowType, AuthenticationUrlType::trusted});
      // The one case that passes the handler on: the page keeps waiting, and authentication takes
      // over the duty to answer it.
      return emitAction(Action::authentication(AuthenticationAction::beginAuthentication(handler)));
    case URLResultType::selfIssue:
      release(handler);
      state = URLHandlerState::authentication(AuthenticationState{*url, flowType, AuthenticationUrlType::untrusted});
      // No handler goes along, because release has already used up the one answer it can give.
      return emitAction(Action::authentication(AuthenticationAction::beginAuthentication(std::nullopt)));
    case URLResultType::register_:
      release(handler);
      // Registration starts from its loading state, and no follow-up action is sent from here.
      state = URLHandlerState::registerProfile(profiles::registration::RegisterProfileState::loading(*url, flowType));
      return Effect<Action>::none();
    // Leaves the switch for the shared ending below, which answers the page and reports the same
    // error as a failure.
    case URLResultType::unknownRequest: break;
  }
  const auto error = shared::RuntimeError::description(std::string(unknownURLTypeText));
  if (handler) (*handler)(std::unexpected(error));
  return emitAction(Action::failure(error, flowType));
}

// Touches neither the state nor the handler: urlResult has answered the page before it emits this
// action.
Effect<Action> failure(const shared::RuntimeError& error, shared::FlowType flowType) {
  const auto& env = Current();
  return Effect<Action>::merge(
      env.logging.logError(LogCategory::registrationAndSigning, error.localizedDescription()).map<Action>(),
      env.analyticsTrack(urlFailureEvent(error, flowType)).map<Action>());
}

}  // namespace

const URLHandlerReducer& urlHandlerReducer() {
  // Built on first use and shared from then on; the lambda captures nothing, so whatever lasts
  // between actions is in the state.
  static const URLHandlerReducer reducer(
      [](URLHandlerState& state, const Action& action, const shell::LegacyEnvironment&) -> Effect<Action> {
        // The numbers are positions in the action's variant: 0 is HandleURL, 1 URLResultCase and 2
        // Failure. They must follow its declared order, or std::get throws for the wrong
        // alternative.
        switch (action.index()) {
          case 0: {
            const auto& [url, flowType, handler] = std::get<Action::HandleURL>(action).value;
            const auto& env = Current();
            // Tracking and classification are separate effects, so the start is tracked whatever
            // the core answers.
            return Effect<Action>::merge(
                env.analyticsTrack(Analytics::Event::urlHandlingInitiated(flowType)).map<Action>(),
                env.core.getUrlResultType(url, flowType)
                    .map<Action>([url, flowType, handler](const std::expected<URLResultType, shared::RuntimeError>& result) {
                      return Action::urlResult(result, url, flowType, handler);
                    }));
          }
          case 1: return urlResult(state, std::get<Action::URLResultCase>(action));
          case 2: {
            const auto& [error, flowType] = std::get<Action::Failure>(action).value;
            return failure(error, flowType);
          }
          // Other actions, such as the authentication ones emitted above, change nothing in this
          // reducer.
          default: return Effect<Action>::none();
        }
      });
  return reducer;
}

}  // namespace app::credentials::url
