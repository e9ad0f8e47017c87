#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "app/credentials/url/ResultHandler.h"
#include "app/services/Features.h"
#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/Reducer.h"
#include "architecture/ValueText.h"
#include "platform/nexal/Nexal.h"
#include "platform/nexal/NexalText.h"
#include "shared/FlowType.h"
#include "shared/RuntimeError.h"

namespace app::shell {
struct LegacyEnvironment;
}

namespace app::credentials::url {

// Whether a sign-in URL's source is trusted: it came through the agent's local web server.
enum class AuthenticationUrlType { trusted, untrusted };

// One sign-in URL being handled.
struct AuthenticationState {
  std::string url;
  shared::FlowType flowType = shared::FlowType::unknown;
  AuthenticationUrlType urlType = AuthenticationUrlType::untrusted;

  friend bool operator==(const AuthenticationState&, const AuthenticationState&) = default;

  // The URL (it carries the sign-in query) prints only as its length in the log rendering.
  void describe(architecture::TextWriter& out) const;
};

// How a sign-in ended. `pageStoppedWaiting`: the page that asked for it stopped waiting before it
// ended (the agent answered it), so whatever the core did is not shown as done.
struct AuthResult : std::variant<architecture::Case<"profile", platform::nexal::Profile>,
                                 architecture::Case<"error", shared::RuntimeError>, architecture::Case<"userCanceled">,
                                 architecture::Case<"pageStoppedWaiting">> {
  using variant::variant;
  static AuthResult profile(platform::nexal::Profile profile) {
    return AuthResult(architecture::Case<"profile", platform::nexal::Profile>{std::move(profile)});
  }
  static AuthResult error(shared::RuntimeError error) {
    return AuthResult(architecture::Case<"error", shared::RuntimeError>{std::move(error)});
  }
  static AuthResult userCanceled() { return AuthResult(architecture::Case<"userCanceled">{}); }
  static AuthResult pageStoppedWaiting() { return AuthResult(architecture::Case<"pageStoppedWaiting">{}); }
};

struct AuthenticationAction
    : std::variant<architecture::Case<"beginAuthentication", std::optional<ResultHandler>>,
                   architecture::Case<"onAuthResult", std::tuple<URLOutcome, std::optional<ResultHandler>>>,
                   architecture::Case<"endAuthentication", std::tuple<AuthResult, shared::FlowType>>> {
  using variant::variant;
  using BeginAuthentication = architecture::Case<"beginAuthentication", std::optional<ResultHandler>>;
  using OnAuthResult = architecture::Case<"onAuthResult", std::tuple<URLOutcome, std::optional<ResultHandler>>>;
  using EndAuthentication = architecture::Case<"endAuthentication", std::tuple<AuthResult, shared::FlowType>>;

  static AuthenticationAction beginAuthentication(std::optional<ResultHandler> handler) {
    return AuthenticationAction(BeginAuthentication{std::move(handler)});
  }
  static AuthenticationAction onAuthResult(URLOutcome outcome, std::optional<ResultHandler> handler) {
    return AuthenticationAction(OnAuthResult{{std::move(outcome), std::move(handler)}});
  }
  static AuthenticationAction endAuthentication(AuthResult result, shared::FlowType flowType) {
    return AuthenticationAction(EndAuthentication{{std::move(result), flowType}});
  }

  // The log rendering leaves the redirect of a result out (URLResult's own rule).
};

// What the authentication reducer sees: the flow's state, the remote feature that decides
// whether trusted sign-ins are enabled (only `latest.isEnabled` is read), and whether the page
// that asked for the sign-in has stopped waiting for it. The reducer changes none of them.
struct AuthenticationLocalState {
  AuthenticationState authentication;
  services::Feature<services::TrustedAuthentication> trustedAuthentication;
  bool pageStoppedWaiting = false;

  friend bool operator==(const AuthenticationLocalState&, const AuthenticationLocalState&) = default;
  void describe(architecture::TextWriter& out) const;
};

// The log line of a sign-in whose page stopped waiting, before the outcome that follows it.
inline constexpr std::string_view pageStoppedWaitingLine = "The page stopped waiting for this sign-in; its outcome is not used: ";

// The description of an error that counts as a cancellation by the user.
inline constexpr std::string_view userCancelledText = "operation cancelled by the user";

using AuthenticationReducer =
    architecture::Reducer<AuthenticationLocalState, AuthenticationAction, shell::LegacyEnvironment>;

// Runs one sign-in: asks the core (through Current()) to handle the URL with the trust its
// source and the feature allow, answers the request's handler, logs and tracks the outcome, and
// on success makes the profile the default one and shows the success toast. Built once.
// Once the page that asked has stopped waiting, nothing goes to the handler and the outcome
// (whatever it was) ends the flow as `pageStoppedWaiting`: no default profile, no success toast;
// a flow that had not asked the core yet does not ask it.
const AuthenticationReducer& authenticationReducer();

}  // namespace app::credentials::url

ARCHITECTURE_DISPLAY_NAME("AuthenticationUrlType", app::credentials::url::AuthenticationUrlType);
ARCHITECTURE_DISPLAY_NAME("AuthenticationState", app::credentials::url::AuthenticationState);
ARCHITECTURE_DISPLAY_NAME("AuthResult", app::credentials::url::AuthResult);
ARCHITECTURE_DISPLAY_NAME("AuthenticationAction", app::credentials::url::AuthenticationAction);
ARCHITECTURE_DISPLAY_NAME("AuthenticationLocalState", app::credentials::url::AuthenticationLocalState);

template <>
struct architecture::ValueText<app::credentials::url::AuthenticationUrlType> {
  static void write(TextWriter& out, app::credentials::url::AuthenticationUrlType type) {
    out.raw(type == app::credentials::url::AuthenticationUrlType::trusted ? "trusted" : "untrusted");
  }
};
