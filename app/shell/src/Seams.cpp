#include "app/shell/Seams.h"

#include <mutex>

#include "app/shell/AppDelegate.h"
#include "app/shell/Application.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/ui/ExternalToast.h"
#include "app/ui/Popover.h"
#include "app/ui/Toast.h"
#include "platform/dispatch/Queues.h"

namespace app::shell {

namespace {

ui::Toast::StartingPosition toToast(StartingPosition position) {
  return position == StartingPosition::fromTop ? ui::Toast::StartingPosition::fromTop
                                               : ui::Toast::StartingPosition::fromBottom;
}

// The main window's content widget, while there is a main window.
QWidget* mainContentView() {
  const AppDelegate* delegate = applicationDelegate();
  if (delegate == nullptr || delegate->windowController() == nullptr) return nullptr;
  const auto& content = delegate->windowController()->contentViewController();
  return content ? content->view() : nullptr;
}

// The status item's place on screen: the stand-in window's button, else the tray icon's
// geometry when the desktop tells it.
std::optional<QRect> statusAnchor() {
  const AppDelegate* delegate = applicationDelegate();
  if (delegate == nullptr) return std::nullopt;
  const StatusItem& item = delegate->statusItem();
  if (const QWidget* anchor = item.anchor(); anchor != nullptr && anchor->isVisible()) {
    return QRect(anchor->mapToGlobal(QPoint(0, 0)), anchor->size());
  }
  if (item.tray() != nullptr && item.tray()->geometry().isValid()) return item.tray()->geometry();
  return std::nullopt;
}

// Hands the toasts what they reach in the app, once, on first use.
void connectToasts() {
  static std::once_flag once;
  std::call_once(once, [] {
    ui::Toast::shared().setContentViewSource(mainContentView);
    ui::ExternalToast::Host host;
    host.anchor = statusAnchor;
    host.openApp = [] { Current().ui.openApp(); };
    host.log = [](const std::string& message) {
      Current().setup.log(LogType::standard, LogCategory::ui, message, __FILE__, "showSuccessWith(imageURL:text:)", __LINE__)
          .run([](architecture::Never) {});
    };
    ui::ExternalToast::shared().setHost(std::move(host));
  });
}

}  // namespace

namespace toast {

void showSuccess(const std::string& message, StartingPosition position) {
  connectToasts();
  ui::Toast::shared().showSuccess(message, toToast(position));
}

void showError(const std::string& message, StartingPosition position, bool explicitText,
               std::function<void()> onReportError) {
  connectToasts();
  ui::Toast::shared().showError(message, toToast(position), explicitText, std::move(onReportError));
}

void showExternalSuccessWithImageURL(const std::string& imageURL, const std::string& text) {
  connectToasts();
  // The image loader works on the main thread.
  platform::dispatch::mainQueue()->post([imageURL, text] { ui::ExternalToast::shared().showSuccessWith(imageURL, text); });
}

void showExternalSuccess(const std::string& text) {
  connectToasts();
  ui::ExternalToast::shared().showSuccess(text);
}

}  // namespace toast

std::shared_ptr<PresentationAnimator> makeDefaultAnimator() { return std::make_shared<ui::DefaultAnimator>(); }

void showAuthenticationPrompt(const platform::nexal::AuthenticationPrompt&, std::function<void(bool)>) {}

}  // namespace app::shell
