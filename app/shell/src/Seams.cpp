#include "app/shell/Seams.h"

#include <mutex>

#include "app/credentials/prompt/AuthenticationPromptView.h"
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

// Whether the main window is on screen: a notice drawn into its content is seen only then.
bool mainWindowOnScreen() {
  const QWidget* content = mainContentView();
  if (content == nullptr) return false;
  const QWidget* window = content->window();
  return window->isVisible() && !window->isMinimized();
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

// A notice meant for the main window shows there while the window is on screen. Without it (the
// app started hidden for a web page's sign-in, or its window closed) the notice shows at the
// status item, where a sign-in's confirmation shows, rather than in a window nobody sees. The
// status item's notice has no report button; a click on it opens the app.
void showSuccess(const std::string& message, StartingPosition position) {
  connectToasts();
  platform::dispatch::mainQueue()->post([message, position] {
    if (mainWindowOnScreen()) {
      ui::Toast::shared().showSuccess(message, toToast(position));
    } else {
      ui::ExternalToast::shared().show(shared::ui::checkImage(), ui::systemGreen(), QString::fromStdString(message));
    }
  });
}

void showError(const std::string& message, StartingPosition position, bool explicitText,
               std::function<void()> onReportError) {
  connectToasts();
  platform::dispatch::mainQueue()->post([message, position, explicitText, onReportError = std::move(onReportError)] {
    if (mainWindowOnScreen()) {
      ui::Toast::shared().showError(message, toToast(position), explicitText, onReportError);
    } else {
      ui::ExternalToast::shared().show(shared::ui::cancelImage(), ui::systemRed(), QString::fromStdString(message));
    }
  });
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

void showAuthenticationPrompt(const platform::nexal::AuthenticationPrompt& prompt, std::function<void(bool)> onClick) {
  auto& view = credentials::prompt::AuthenticationPromptView::shared();
  view.setAnchorProvider(&statusAnchor);
  view.show(prompt, std::move(onClick));
}

void closeAuthenticationPrompt() { credentials::prompt::AuthenticationPromptView::shared().withdraw(); }

}  // namespace app::shell
