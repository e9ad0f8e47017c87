#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QUrl>

#include "app/root/AppInstanceId.h"
#include "app/services/ErrorReport.h"
#include "app/services/VersionRetirement.h"
#include "app/ui/settings/Settings.h"
#include "architecture/Cancellable.h"
#include "architecture/Store.h"
#include "architecture/Tuple.h"
#include "shared/Config.h"

namespace app::ui {

// The menu's view of the app: the settings state beside the app instance identifier.
using AppMenuState = architecture::Tuple2<settings::SettingsState, root::AppInstanceId>;
using AppMenuStore = architecture::Store<AppMenuState, settings::SettingsAction>;
using ErrorReportStore = architecture::Store<services::ErrorReportState, services::ErrorReportAction>;
using VersionRetirementStore = architecture::Store<services::VersionRetirementState, services::VersionRetirementAction>;

// The window operations of the app shell the menu uses, over the shell's view-controller type,
// and the makers of the two windows it opens.
template <class Controller>
struct AppMenuWindows {
  std::function<std::shared_ptr<Controller>()> topViewController;
  std::function<void(Controller& presenting, std::shared_ptr<Controller> presented)> present;
  std::function<void(std::shared_ptr<Controller> controller)> presentBlocking;
  std::function<void()> openApp;
  std::function<std::shared_ptr<Controller>(ErrorReportStore)> makeErrorReportViewController;
  std::function<std::shared_ptr<Controller>(VersionRetirementStore)> makeVersionRetirementViewController;
};

// Everything the menu reaches outside itself, as function values.
struct AppMenuOperations {
  // Opens the error-report window over the topmost view controller; nothing when there is none.
  std::function<void(ErrorReportStore)> presentErrorReport;
  // Brings the app to the front, then makes the retirement notice the main window's content.
  std::function<void()> openApp;
  std::function<void(VersionRetirementStore)> presentVersionRetirement;
  // The standard About panel, without blocking: the application-version line and the version line.
  std::function<void(const QString& applicationVersion, const QString& version)> showAboutPanel;
  // Opens a file or address in the user's default application; the answer is ignored.
  std::function<bool(const QUrl&)> openURL;
  std::function<std::string(shared::ConfigKey)> configValue;
  std::function<bool()> isDeveloperChannel;
  // The window the window commands act on when no window is active.
  std::function<QWidget*()> mainWindow;

  // The live panel, workspace, configuration and channel; the window operations come from
  // `useWindows`.
  static AppMenuOperations live();

  template <class Controller>
  AppMenuOperations& useWindows(AppMenuWindows<Controller> windows) {
    presentErrorReport = [windows](ErrorReportStore store) {
      std::shared_ptr<Controller> top = windows.topViewController();
      if (!top) return;
      windows.present(*top, windows.makeErrorReportViewController(std::move(store)));
    };
    openApp = windows.openApp;
    presentVersionRetirement = [windows](VersionRetirementStore store) {
      windows.presentBlocking(windows.makeVersionRetirementViewController(std::move(store)));
    };
    return *this;
  }
};

// The placeholder addresses of "Create Test With Login Button".
inline constexpr const char* kTestLoginURI = "https://login.example.com/corvane/test-login";
inline constexpr const char* kTestEnrollURI = "https://enroll.example.com/corvane/test-enroll";

// The app's menu bar, built once at start-up: standard commands for the focused widget and the
// window, settings commands sent to the store, and on developer channels a Developer submenu. It
// also opens what the settings state asks for: the error-report window, the retirement notice, the
// About panel and the saved posture page.
class AppMenu {
 public:
  struct Submenu {
    QMenu* menu = nullptr;
  };
  struct Application : Submenu {};
  struct Services : Submenu {};
  struct File : Submenu {};
  struct Edit : Submenu {};
  struct Find : Submenu {};
  struct Spelling : Submenu {};
  struct View : Submenu {};
  struct Window : Submenu {};
  struct Help : Submenu {};
  struct Developer : Submenu {};

  AppMenu(AppMenuStore store, AppMenuOperations operations);
  ~AppMenu();
  AppMenu(const AppMenu&) = delete;
  AppMenu& operator=(const AppMenu&) = delete;

  // The menu bar. The main window takes it with setMenuBar; until then the menu owns it.
  QPointer<QMenuBar> main;
  Application application;
  Services services;
  File file;
  Edit edit;
  Find find;
  Spelling spelling;
  View view;
  Window window;
  Help help;
  std::optional<Developer> developer;

 private:
  void build();
  void observe();
  QWidget* targetWindow() const;
  QAction* addClosureItem(QMenu* menu, const QString& title, std::function<void()> closure,
                          const QKeySequence& shortcut = {});
  void send(const settings::SettingsAction& action) const { store_.send(action); }

  AppMenuStore store_;
  AppMenuOperations operations_;
  std::vector<std::shared_ptr<architecture::Cancellable>> observations_;
};

}  // namespace app::ui
