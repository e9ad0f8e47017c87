#include "app/credentials/url/LocalAuthentication.h"

#include <QApplication>

#include <mutex>
#include <utility>

#include "app/credentials/url/PasswordDialog.h"
#include "app/ui/LocalizedString.h"

namespace app::credentials::url {

namespace localauth = platform::localauth;
using platform::nexal::AuthenticationFailure;

namespace {

std::mutex factoryMutex;
LocalAuthenticationContextFactory& factorySlot() {
  static LocalAuthenticationContextFactory slot;
  return slot;
}

std::unique_ptr<localauth::Context> makeContext() {
  LocalAuthenticationContextFactory factory;
  {
    std::lock_guard lock(factoryMutex);
    factory = factorySlot();
  }
  return factory ? factory() : makeLiveLocalAuthenticationContext();
}

}  // namespace

std::unique_ptr<localauth::Context> makeLiveLocalAuthenticationContext() {
  localauth::PamSeams seams = localauth::livePamSeams();
  seams.guiPresent = [] { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; };
  return localauth::makePamContext(std::move(seams), &askForPassword);
}

void setLocalAuthenticationContextFactory(LocalAuthenticationContextFactory factory) {
  std::lock_guard lock(factoryMutex);
  factorySlot() = std::move(factory);
}

std::string biometricPromptReason(bool isExport) {
  return (isExport ? ui::LocalizedString::biometricPromptExportMacOS() : ui::LocalizedString::biometricPromptGeneric())
      .text();
}

std::expected<void, AuthenticationFailure> authenticationResult(bool success,
                                                                const std::optional<localauth::Error>& error) {
  if (!error) {
    if (success) return {};
    return std::unexpected(AuthenticationFailure::generic("Authentication failed"));
  }
  switch (error->code) {
    case localauth::ErrorCode::userCancel:
    case localauth::ErrorCode::systemCancel:
    case localauth::ErrorCode::appCancel:
      return std::unexpected(AuthenticationFailure::canceled());
    default:
      return std::unexpected(AuthenticationFailure::generic(error->localizedDescription));
  }
}

void promptForLocalAuthentication(std::optional<std::string> operation, bool skip,
                                  std::function<void(std::expected<void, AuthenticationFailure>)> completion) {
  if (skip) {
    completion({});
    return;
  }
  const std::string reason = biometricPromptReason(operation && *operation == "export");
  std::shared_ptr<localauth::Context> context = makeContext();
  if (!context->canEvaluate()) {
    completion(std::unexpected(AuthenticationFailure::notAvailable(context->unavailableReason().value_or(""))));
    return;
  }
  // The reply keeps the context alive while the evaluation is pending, and lets it go once the
  // answer is given.
  auto pending = std::make_shared<std::shared_ptr<localauth::Context>>(context);
  context->evaluate(reason, [pending, completion = std::move(completion)](bool success,
                                                                        std::optional<localauth::Error> error) {
    const std::shared_ptr<localauth::Context> held = std::exchange(*pending, nullptr);
    if (held) completion(authenticationResult(success, error));
  });
}

}  // namespace app::credentials::url
