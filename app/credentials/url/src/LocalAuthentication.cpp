/*
 * Asks the user to authenticate on this machine and reports the outcome through a completion.
 * promptForLocalAuthentication makes a context, registers the evaluation in a shared list and
 * starts it; the context's reply or endSignInLocalAuthentication then answers, whichever comes
 * first. One mutex guards the replaceable context factory, another the list, and each evaluation
 * has its own for its context and completion.
 */
#include "app/credentials/url/LocalAuthentication.h"

#include <QApplication>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <utility>
#include <vector>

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
    // The factory is copied under the lock and called outside it, so it may itself set another
    // factory without deadlocking.
    factory = factorySlot();
  }
  return factory ? factory() : makeLiveLocalAuthenticationContext();
}

using Completion = std::function<void(std::expected<void, AuthenticationFailure>)>;

// One evaluation waiting for its context's reply. The context stays alive until that reply,
// whoever answers the request first.
struct PendingEvaluation {
  std::mutex mutex;
  std::shared_ptr<localauth::Context> context;
  Completion completion;
  bool signIn = false;

  // The completion, once: empty for whoever comes second.
  Completion take() {
    const std::lock_guard lock(mutex);
    return std::exchange(completion, nullptr);
  }
};

std::mutex pendingMutex;
std::vector<std::shared_ptr<PendingEvaluation>>& pendingEvaluations() {
  static std::vector<std::shared_ptr<PendingEvaluation>> pending;
  return pending;
}

void forgetPending(const std::shared_ptr<PendingEvaluation>& evaluation) {
  const std::lock_guard lock(pendingMutex);
  std::erase(pendingEvaluations(), evaluation);
}

}  // namespace

std::unique_ptr<localauth::Context> makeLiveLocalAuthenticationContext() {
  localauth::PamSeams seams = localauth::livePamSeams();
  // Reports a GUI only when the running application object is a QApplication; with a plain
  // QCoreApplication no widget can be shown.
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
  // Without an error the success flag decides; with one the flag is ignored, so success together
  // with an error still counts as a failure.
  if (!error) {
    if (success) return {};
    return std::unexpected(AuthenticationFailure::generic("Authentication failed"));
  }
  switch (error->code) {
    // All three kinds of cancellation become the one canceled failure, which keeps them apart from
    // real errors.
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
  // Only the exact text "export" selects the export wording; no operation, or any other, gets the
  // generic one.
  const std::string reason = biometricPromptReason(operation && *operation == "export");
  std::shared_ptr<localauth::Context> context = makeContext();
  if (!context->canEvaluate()) {
    completion(std::unexpected(AuthenticationFailure::notAvailable(context->unavailableReason().value_or(""))));
    return;
  }
  // The reply keeps the context alive while the evaluation is pending, and lets it go once the
  // answer is given.
  auto pending = std::make_shared<PendingEvaluation>();
  pending->context = context;
  pending->completion = std::move(completion);
  // A prompt without an operation counts as a sign-in, and only those are ended by
  // endSignInLocalAuthentication.
  pending->signIn = !operation;
  {
    const std::lock_guard lock(pendingMutex);
    // Registered before evaluate is called, because the reply may come inside that call and must
    // find the entry to remove.
    pendingEvaluations().push_back(pending);
  }
  context->evaluate(reason, [pending](bool success, std::optional<localauth::Error> error) {
    std::shared_ptr<localauth::Context> held;
    {
      const std::lock_guard lock(pending->mutex);
      // Taking the context out of the evaluation breaks the ownership loop that exists if the
      // context stores this reply. Holding it in a local keeps it alive until the completion has
      // returned.
      held = std::exchange(pending->context, nullptr);
    }
    forgetPending(pending);
    // A second reply finds no context and is dropped. A first reply after the sign-in was ended
    // gets an empty completion from take, so nothing is called twice.
    if (const Completion completion = held ? pending->take() : nullptr) completion(authenticationResult(success, error));
  });
}

void endSignInLocalAuthentication() {
  std::vector<std::shared_ptr<PendingEvaluation>> signIns;
  {
    const std::lock_guard lock(pendingMutex);
    // The matches are copied so that the completions run without pendingMutex, which a completion
    // starting a new prompt would need to lock.
    std::ranges::copy_if(pendingEvaluations(), std::back_inserter(signIns),
                         [](const auto& evaluation) { return evaluation->signIn; });
  }
  for (const auto& evaluation : signIns) {
    // Only the completion is taken here; the entry and its context stay in the list until the
    // context replies.
    if (const Completion completion = evaluation->take()) completion(std::unexpected(AuthenticationFailure::canceled()));
  }
}

}  // namespace app::credentials::url
