#include "app/shell/Seams.h"

#include "app/credentials/prompt/AuthenticationPromptView.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/Application.h"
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

namespace {

// Where the status item is on screen: the stand-in window's button, else the tray icon's place
// when the desktop tells it; unknown otherwise (the prompt then opens at the top right).
std::optional<QRect> statusItemGeometry() {
  AppDelegate* delegate = applicationDelegate();
  if (delegate == nullptr) return std::nullopt;
  if (const QWidget* anchor = delegate->statusItem().anchor(); anchor && anchor->isVisible()) {
    return QRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
  }
  if (const QSystemTrayIcon* tray = delegate->statusItem().tray(); tray && tray->geometry().isValid()) {
    return tray->geometry();
  }
  return std::nullopt;
}

}  // namespace

void showAuthenticationPrompt(const platform::nexal::AuthenticationPrompt& prompt, std::function<void(bool)> onClick) {
  auto& view = credentials::prompt::AuthenticationPromptView::shared();
  view.setAnchorProvider(&statusItemGeometry);
  view.show(prompt, std::move(onClick));
}

}  // namespace app::shell
