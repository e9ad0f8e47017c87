#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "app/credentials/url/Authentication.h"
#include "app/credentials/url/ResultHandler.h"
#include "app/credentials/url/URLResult.h"
#include "app/profiles/registration/RegisterProfileState.h"
#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/Reducer.h"
#include "shared/FlowType.h"
#include "shared/RuntimeError.h"

namespace app::credentials::url {

// The one URL being handled: classified, then a sign-in or a registration.
struct URLHandlerState
    : std::variant<architecture::Case<"authentication", AuthenticationState>,
                   architecture::Case<"registerProfile", profiles::registration::RegisterProfileState>,
                   architecture::Case<"parsingURL">> {
  using variant::variant;
  using Authentication = architecture::Case<"authentication", AuthenticationState>;
  using RegisterProfile = architecture::Case<"registerProfile", profiles::registration::RegisterProfileState>;
  using ParsingURL = architecture::Case<"parsingURL">;

  static URLHandlerState authentication(AuthenticationState state) {
    return URLHandlerState(Authentication{std::move(state)});
  }
  static URLHandlerState registerProfile(profiles::registration::RegisterProfileState state) {
    return URLHandlerState(RegisterProfile{std::move(state)});
  }
  static URLHandlerState parsingURL() { return URLHandlerState(ParsingURL{}); }
};

struct URLHandlerAction
    : std::variant<
          architecture::Case<"handleURL", std::tuple<std::string, shared::FlowType, std::optional<ResultHandler>>>,
          architecture::Case<"urlResult",
                             std::tuple<std::expected<URLResultType, shared::RuntimeError>, std::optional<std::string>,
                                        shared::FlowType, std::optional<ResultHandler>>>,
          architecture::Case<"failure", std::tuple<shared::RuntimeError, shared::FlowType>>,
          architecture::Case<"registerProfile", profiles::registration::RegisterProfileAction>,
          architecture::Case<"authentication", AuthenticationAction>> {
  using variant::variant;
  using HandleURL = architecture::Case<"handleURL", std::tuple<std::string, shared::FlowType, std::optional<ResultHandler>>>;
  using URLResultCase =
      architecture::Case<"urlResult", std::tuple<std::expected<URLResultType, shared::RuntimeError>,
                                                 std::optional<std::string>, shared::FlowType, std::optional<ResultHandler>>>;
  using Failure = architecture::Case<"failure", std::tuple<shared::RuntimeError, shared::FlowType>>;
  using RegisterProfile = architecture::Case<"registerProfile", profiles::registration::RegisterProfileAction>;
  using Authentication = architecture::Case<"authentication", AuthenticationAction>;

  static URLHandlerAction handleURL(std::string url, shared::FlowType flowType, std::optional<ResultHandler> handler) {
    return URLHandlerAction(HandleURL{{std::move(url), flowType, std::move(handler)}});
  }
  static URLHandlerAction urlResult(std::expected<URLResultType, shared::RuntimeError> result,
                                    std::optional<std::string> url, shared::FlowType flowType,
                                    std::optional<ResultHandler> handler);
  static URLHandlerAction failure(shared::RuntimeError error, shared::FlowType flowType) {
    return URLHandlerAction(Failure{{std::move(error), flowType}});
  }
  static URLHandlerAction registerProfile(profiles::registration::RegisterProfileAction action) {
    return URLHandlerAction(RegisterProfile{std::move(action)});
  }
  static URLHandlerAction authentication(AuthenticationAction action) {
    return URLHandlerAction(Authentication{std::move(action)});
  }

  // URLs print without their query in the log rendering.
  void describe(architecture::TextWriter& out) const;
};

// The refusal of a URL that is neither a sign-in nor a registration.
inline constexpr std::string_view unknownURLTypeText = "Unknown url type provided";
// The answer to a request from the agent that the app goes on with by itself (a registration, an
// untrusted sign-in): the waiting page is released at once.
inline constexpr std::string_view requestContinuesText = "The request continues in Corvane.";

using URLHandlerReducer = architecture::Reducer<URLHandlerState, URLHandlerAction, shell::LegacyEnvironment>;

// Classifies the URL (through Current()) and opens the flow that serves it; tracks and logs every
// refusal. A request's handler goes on only with a trusted sign-in; every other request that
// carries one is answered before the handler is dropped. Built once.
const URLHandlerReducer& urlHandlerReducer();

}  // namespace app::credentials::url

ARCHITECTURE_DISPLAY_NAME("URLHandlerState", app::credentials::url::URLHandlerState);
ARCHITECTURE_DISPLAY_NAME("URLHandlerAction", app::credentials::url::URLHandlerAction);
