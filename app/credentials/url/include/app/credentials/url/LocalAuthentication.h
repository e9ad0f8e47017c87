#pragma once

// Local authentication before the core signs: the ask-to-sign callback handed to every core.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/localauth/LocalAuth.h"
#include "platform/nexal/Nexal.h"

namespace app::credentials::url {

// Makes the context of one request. The live factory makes the PAM context that asks with the
// password dialog.
using LocalAuthenticationContextFactory = std::function<std::unique_ptr<platform::localauth::Context>()>;
std::unique_ptr<platform::localauth::Context> makeLiveLocalAuthenticationContext();
// Replaces the factory every later request uses; an empty one puts the live factory back.
void setLocalAuthenticationContextFactory(LocalAuthenticationContextFactory factory);

// The reason shown to the person: the export text for the operation "export" (exactly), the
// generic one for anything else or none.
std::string biometricPromptReason(bool isExport);

// The core's answer for a context's reply. Only an explicit success without an error succeeds;
// a cancel by the user, the app or the system is `canceled`; anything else, including a failure
// without an error, is `generic`.
std::expected<void, platform::nexal::AuthenticationFailure> authenticationResult(
    bool success, const std::optional<platform::localauth::Error>& error);

// The ask-to-sign callback. With `skip` it answers success at once, on the calling thread.
// Otherwise a new context for this request answers `notAvailable` when it cannot evaluate, else
// evaluates with the reason and answers once, on the thread the context replies on.
void promptForLocalAuthentication(
    std::optional<std::string> operation, bool skip,
    std::function<void(std::expected<void, platform::nexal::AuthenticationFailure>)> completion);

// Ends the local authentication of every sign-in still waiting for its check (the operation
// none): nobody waits for that sign-in any more. Each answers `canceled` at once, on the calling
// thread, so the core signs nothing; the check's own answer, when the person gives it, is dropped.
// Registrations and exports are left to their checks.
void endSignInLocalAuthentication();

}  // namespace app::credentials::url
