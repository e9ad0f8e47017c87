#include "app/shell/Seams.h"

#include "app/shell/LegacyEnvironment.h"

namespace app::shell {

namespace {

void logToast(const std::string& what) {
  Current().setup.log(LogType::info, LogCategory::ui, what, __FILE__, "toast", __LINE__).run([](architecture::Never) {});
}

}  // namespace

namespace toast {

void showSuccess(const std::string& message, StartingPosition position) {
  logToast("Success toast (" + architecture::describe(position) + "): " + message);
}

void showError(const std::string& message, StartingPosition position, bool, std::function<void()>) {
  logToast("Error toast (" + architecture::describe(position) + "): " + message);
}

void showExternalSuccessWithImageURL(const std::string&, const std::string& text) {
  logToast("External success toast: " + text);
}

void showExternalSuccess(const std::string& text) { logToast("External success toast: " + text); }

}  // namespace toast

std::shared_ptr<PresentationAnimator> makeDefaultAnimator() { return std::make_shared<OverlayAnimator>(); }

void showAuthenticationPrompt(const platform::nexal::AuthenticationPrompt&, std::function<void(bool)>) {}

}  // namespace app::shell
