/*
 * Wires the app's shell together at launch and turns desktop events into actions. The delegate is
 * built, registered as the application's delegate and only then initialized: initialize subscribes
 * to the binding's state, makes the menu, and sets up the status item and main window before
 * deciding whether to show the window. From then on the launch, activation, click and URL methods
 * just wrap their event in an action and pass it to send. The registered pointer is shared state:
 * free functions here read it, and the destructor clears it.
 */
#include "app/shell/AppDelegate.h"

#include <QApplication>
#include <QEvent>
#include <QWidget>

#include <cmath>
#include <csignal>

#include "app/shell/Application.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/shell/Seams.h"
#include "app/ui/Alert.h"
#include "shared/Config.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Images.h"

namespace app::shell {

namespace {

// Does not own the delegate; whoever holds the pointer returned by make does. Null before the
// first delegate is made and after the registered one is destroyed, so callers must expect null.
AppDelegate* theDelegate = nullptr;

// Watches the application's appearance: the application object hears of every change of the
// application's palette. Posts "AppearanceUpdated" once for each change of the appearance's
// name; nothing at start.
class AppearanceObserver final : public QObject {
 public:
  // The name is read before the filter goes in, so the first event is compared with the appearance
  // in force at construction.
  AppearanceObserver() : last_(shared::ui::applicationAppearanceName()) { qApp->installEventFilter(this); }
  ~AppearanceObserver() override {
    // qApp is null once the application object has gone, and the filter went with it.
    if (qApp != nullptr) qApp->removeEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A filter on the application object sees the events of the widgets as well. Without the test
    // on watched, one change could be examined once for each widget that hears of it.
    if (watched == qApp &&
        (event->type() == QEvent::ApplicationPaletteChange || event->type() == QEvent::ThemeChange)) {
      const QString name = shared::ui::applicationAppearanceName();
      if (name != last_) {
        // Stored before posting, so that a palette event raised by a listener during the post
        // finds the name unchanged and does not post it again.
        last_ = name;
        shared::ui::postAppearanceUpdated(name);
      }
    }
    // False lets the event go on to its receiver: this object only listens.
    return false;
  }

 private:
  QString last_;
};

}  // namespace

AppDelegate* applicationDelegate() { return theDelegate; }
void setApplicationDelegate(AppDelegate* delegate) { theDelegate = delegate; }
WindowController* mainWindowController() { return theDelegate != nullptr ? theDelegate->windowController() : nullptr; }

// Works in two steps because initialize calls weak_from_this, which gives an empty pointer until a
// shared_ptr owns the object; the constructor could not do that work.
std::shared_ptr<AppDelegate> AppDelegate::make(RootBinding binding, std::vector<std::string> arguments,
                                               std::unique_ptr<StatusItem> statusItem) {
  std::shared_ptr<AppDelegate> delegate(new AppDelegate(std::move(binding), std::move(arguments), std::move(statusItem)));
  // The application knows its delegate from its creation on.
  setApplicationDelegate(delegate.get());
  delegate->initialize();
  return delegate;
}

AppDelegate::AppDelegate(RootBinding binding, std::vector<std::string> arguments, std::unique_ptr<StatusItem> statusItem)
    : statusItem_(statusItem ? std::move(statusItem) : std::make_unique<StatusItem>()),
      binding_(std::move(binding)),
      arguments_(std::move(arguments)) {}

AppDelegate::~AppDelegate() {
  // A newer delegate may have been registered since; destroying an older one must leave that
  // registration alone.
  if (theDelegate == this) theDelegate = nullptr;
  // Alert was given this window during set-up. It is told to forget it here, in the destructor's
  // body, while the window still exists: members are destroyed after the body.
  if (windowController_) ui::Alert::setMainWindow(nullptr);
}

void AppDelegate::initialize() {
  // Writes to a closed pipe or socket report an error instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);

  // The callbacks hold the delegate weakly, so a subscription does not keep it alive and a late
  // call after its end does nothing.
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  watches_.add(binding_.shouldOpenApp([](bool open) {
    if (open) Current().ui.openApp();
  }));
  watches_.add(binding_.errorReport([weak](bool present) {
    const auto self = weak.lock();
    if (!self || !present) return;
    const auto& ui = Current().ui;
    if (auto top = ui.topViewController()) ui.present(*top, self->binding_.errorReportViewController());
  }));
  watches_.add(binding_.versionRetirement([weak](bool present) {
    const auto self = weak.lock();
    if (!self || !present) return;
    Current().ui.openApp();
    Current().ui.presentBlocking(self->binding_.versionRetirementViewController());
  }));
  // Only the presence of a URL matters here; its text is not passed to the controller. The screen
  // is presented before the app is opened, and with no top controller the app is opened all the
  // same.
  watches_.add(binding_.registration([weak](const std::optional<std::string>& url) {
    const auto self = weak.lock();
    if (!self || !url) return;
    auto controller = self->binding_.registerProfileViewController();
    if (auto top = Current().ui.topViewController()) top->present(std::move(controller), makeDefaultAnimator());
    Current().ui.openApp();
  }));
  // No software-update framework runs here: an updater has nobody to be the delegate of.
  watches_.add(binding_.autoUpdater([](bool) {}));

  // Must come before the main window is set up, which takes its menu bar from appMenu_.
  if (binding_.mainMenu) appMenu_ = binding_.mainMenu();
  observeAppearance();
  setUpStatusItemAndMainWindow(binding_.homeViewController());

  // A launch with a recognised argument leaves the window built but not shown; without one it is
  // shown at once.
  if (!shared::CommandLineArgument::parse(arguments_)) {
    Current().ui.activationHack();
    if (windowController_) windowController_->showWindow();
  }
}

void AppDelegate::observeAppearance() { appearanceObserver_ = std::make_unique<AppearanceObserver>(); }

void AppDelegate::setUpStatusItemAndMainWindow(std::shared_ptr<ViewController> content) {
  const int height = statusItem_->buttonHeight();
  // A missing image stops the program here, before the channel is parsed.
  const QImage image =
      shared::ui::menuImage(QString::fromStdString(shared::configValue(shared::ConfigKey::XCCONFIG_CHANNEL_NAME)));
  const bool internal = shared::Channel::current() == shared::Channel::internal;
  // The image takes three quarters of the button's height, rounded to the nearest pixel with
  // halves going up: 24 gives 18, and 22 gives 16.5, hence 17.
  statusItem_->setImage(image, static_cast<int>(std::lround(0.75 * height)), internal ? 0.85 : 1.0);
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  statusItem_->setAction([weak] {
    if (const auto self = weak.lock()) self->statusItemClicked();
  });

  windowController_ = std::make_unique<WindowController>(std::move(content));
  QWidget* window = windowController_->window();
  window->setObjectName(QStringLiteral("mainWindow"));
  // The window manager keeps its title bar: Linux offers no way to hide it and keep its buttons.
  window->setWindowTitle(QString::fromStdString(shared::configValue(shared::ConfigKey::XCCONFIG_PRODUCT_DISPLAY_NAME)));
  if (appMenu_ && appMenu_->main) windowController_->setMenuBar(appMenu_->main);
  ui::Alert::setMainWindow(window);
}

void AppDelegate::applicationWillFinishLaunching() { send(DelegateAction::Initialize{}); }

void AppDelegate::applicationDidFinishLaunching() { send(DelegateAction::HandleURLFromCommandLineArguments{arguments_}); }

void AppDelegate::applicationDidBecomeActive() { send(DelegateAction::AppShown{}); }

void AppDelegate::applicationWillResignActive() { send(DelegateAction::AppHidden{}); }

void AppDelegate::applicationWillTerminate() { send(DelegateAction::AppTerminated{}); }

void AppDelegate::statusItemClicked() { send(DelegateAction::OpenApp{}); }

// The argument is ignored: the window is brought up whether or not one was visible, and the answer
// is false in either case.
bool AppDelegate::applicationShouldHandleReopen(bool) {
  if (windowController_) windowController_->showWindow();
  return false;
}

void AppDelegate::handleURLFromDistributedNotification(const credentials::url::HandleURLRequestNotification& request) {
  send(DelegateAction::HandleURLFromDistributedNotification{request});
}

void AppDelegate::handleURLRequestEnded(const std::string& url) { send(DelegateAction::URLRequestEnded{url}); }

Selector AppDelegate::handleURLFromDistributedNotificationSelector() {
  // The name serves labels and the comparison of selectors; the lambda does the call. Its
  // static_cast is not checked at run time, so this selector may only be registered together with
  // an observer that is an AppDelegate.
  return Selector{"handleURLFromDistributedNotificationWithNotification:",
                  [](URLRequestObserver& observer, const credentials::url::HandleURLRequestNotification& request) {
                    static_cast<AppDelegate&>(observer).handleURLFromDistributedNotification(request);
                  }};
}

}  // namespace app::shell
