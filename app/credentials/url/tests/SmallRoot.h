#pragma once

// The app's part of the URL road in miniature, for tests: the URL handler's state (absent once a
// flow ends or a URL is refused), the trusted-authentication feature, and the two reducers
// composed the way the app's root composes them.

#include <functional>
#include <optional>
#include <string>

#include "app/credentials/url/URLHandler.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Reducer.h"

namespace app::credentials::url::testing {

struct TestState {
  std::optional<URLHandlerState> handler = URLHandlerState::parsingURL();
  services::Feature<services::TrustedAuthentication> trusted;
};

using TestReducer = architecture::Reducer<TestState, URLHandlerAction, shell::LegacyEnvironment>;

// `note` hears "end <outcome>" when a sign-in ends.
inline TestReducer smallRoot(std::function<void(const std::string&)> note) {
  using architecture::Effect;
  return TestReducer([note](TestState& state, const URLHandlerAction& action, const shell::LegacyEnvironment& env) {
    if (!state.handler) return Effect<URLHandlerAction>::none();
    auto effect = urlHandlerReducer().reduce(*state.handler, action, env);
    if (const auto* auth = std::get_if<URLHandlerAction::Authentication>(&action)) {
      if (const auto* flow = std::get_if<URLHandlerState::Authentication>(&*state.handler)) {
        AuthenticationLocalState local{flow->value, state.trusted};
        effect = Effect<URLHandlerAction>::merge(std::move(effect),
                                                 authenticationReducer().reduce(local, auth->value, env).map<URLHandlerAction>(
                                                     &URLHandlerAction::authentication));
      }
      if (const auto* end = std::get_if<AuthenticationAction::EndAuthentication>(&auth->value)) {
        note("end " + architecture::describe(std::get<0>(end->value)));
        state.handler.reset();
      }
    }
    if (std::holds_alternative<URLHandlerAction::Failure>(action)) state.handler.reset();
    return effect;
  });
}

}  // namespace app::credentials::url::testing
