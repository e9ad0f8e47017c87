#pragma once

#include <QMenuBar>
#include <QObject>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/credentials/url/HandleURLRequestNotification.h"
#include "app/shell/RootBinding.h"
#include "app/shell/StatusItem.h"
#include "app/shell/URLRequestCenter.h"
#include "app/shell/WindowController.h"
#include "architecture/Cancellable.h"

namespace app::shell {

// The spine of the app: it owns the root store (through its binding), turns every application
// event into one root action, builds the status item, the main menu and the main window, and
// shows the screens the root state asks for. One instance lives for the life of the process; all
// of it runs on the GUI thread.
class AppDelegate final : public URLRequestObserver, public std::enable_shared_from_this<AppDelegate> {
 public:
  // Runs the initializer: status item, store, SIGPIPE ignored, the five watches, main menu,
  // appearance observation, main window, and the decision on the command line (`arguments`, the
  // program path first). With no argument the main window is shown here.
  static std::shared_ptr<AppDelegate> make(RootBinding binding, std::vector<std::string> arguments,
                                           std::unique_ptr<StatusItem> statusItem = nullptr);
  ~AppDelegate() override;

  // Application events.
  void applicationWillFinishLaunching();
  void applicationDidFinishLaunching();
  void applicationDidBecomeActive();
  void applicationWillResignActive();
  void applicationWillTerminate();
  void statusItemClicked();
  // A second start of the app, or a click on the app while it runs: brings the main window to the
  // front and makes it key; sends nothing. Answers false: nothing else is to be done.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  // The agent's request, as the request center delivers it.
  void handleURLFromDistributedNotification(const credentials::url::HandleURLRequestNotification& request);
  // The selector of that method, for observeDistributedNotification.
  static Selector handleURLFromDistributedNotificationSelector();
  // The agent answered the page of a request itself: the request is dropped, or its outcome is
  // not shown as done.
  void handleURLRequestEnded(const std::string& url) override;

  std::string observerName() const override { return "AppDelegate"; }

  StatusItem& statusItem() const { return *statusItem_; }
  WindowController* windowController() const { return windowController_.get(); }
  ui::AppMenu* appMenu() const { return appMenu_.get(); }

 private:
  AppDelegate(RootBinding binding, std::vector<std::string> arguments, std::unique_ptr<StatusItem> statusItem);
  void initialize();
  void setUpStatusItemAndMainWindow(std::shared_ptr<ViewController> content);
  void observeAppearance();
  void send(const DelegateAction& action) const { binding_.send(action); }

  std::unique_ptr<StatusItem> statusItem_;
  std::unique_ptr<WindowController> windowController_;
  std::unique_ptr<ui::AppMenu> appMenu_;
  std::unique_ptr<QObject> appearanceObserver_;
  RootBinding binding_;
  std::vector<std::string> arguments_;
  architecture::CancellableBag watches_;
};

}  // namespace app::shell
