/*
 * Builds the root binding the app uses while its real root is not ready. A store with an empty,
 * constant state backs the watched values, which all report "nothing to do", while actions sent
 * through the binding go on to the caller's callback. Screens are blank placeholders of the main
 * content's size. The menu is a real one, wired to the current environment's windows but to a
 * store that never delivers a state.
 */
#include "app/shell/RootBinding.h"

#include "app/shell/Application.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/shell/WindowController.h"
#include "architecture/Fatal.h"

namespace app::shell {

namespace {

// The root state while the app initializes: nothing to watch yet.
struct InitializingState {};

// An empty screen the size of the main window's content.
class PlaceholderViewController final : public ViewController {
 protected:
  QWidget* loadView() override {
    auto* view = new QWidget();
    view->setObjectName(QStringLiteral("placeholderContent"));
    // A fixed size keeps the layout from shrinking around a widget that has no content of its own.
    view->setFixedSize(mainContentWidth, mainContentHeight);
    return view;
  }
};

}  // namespace

// The sent callback may be empty; actions are then dropped. The binding's closures hold copies of
// the store, so it outlives this call.
RootBinding initializingRootBinding(std::function<void(const DelegateAction&)> sent) {
  using Store = architecture::Store<InitializingState, DelegateAction>;
  auto state = std::make_shared<InitializingState>();
  Store store([state] { return *state; },
              [](Store::Subscriber subscriber) {
                // Delivers the one state during the subscribe call itself, so a watcher gets its
                // first value without waiting for a change.
                subscriber(InitializingState{});
                // Nothing ever changes: the subscription has nothing more to deliver.
                return std::make_shared<architecture::Cancellable>([] {});
              },
              [sent](const DelegateAction& action) {
                if (sent) sent(action);
              });
  RootBinding binding;
  binding.send = [store](const DelegateAction& action) { store.send(action); };
  binding.shouldOpenApp = watch(store, [](const InitializingState&) { return false; });
  binding.errorReport = watch(store, [](const InitializingState&) { return false; });
  binding.versionRetirement = watch(store, [](const InitializingState&) { return false; });
  // An empty optional stands for no registration, as false does for the flags around it.
  binding.registration = watch(store, [](const InitializingState&) { return std::optional<std::string>(); });
  binding.autoUpdater = watch(store, [](const InitializingState&) { return false; });
  // Each call makes a new controller, so no two screens share a widget.
  binding.homeViewController = [] { return std::make_shared<PlaceholderViewController>(); };
  binding.errorReportViewController = [] { return std::make_shared<PlaceholderViewController>(); };
  binding.versionRetirementViewController = [] { return std::make_shared<PlaceholderViewController>(); };
  binding.registerProfileViewController = [] { return std::make_shared<PlaceholderViewController>(); };
  binding.mainMenu = [] {
    // The menu's store delivers nothing while the root initializes, and its actions change nothing.
    ui::AppMenuStore menuStore([]() -> ui::AppMenuState { architecture::fatalError("The app has not initialized."); },
                               [](ui::AppMenuStore::Subscriber) { return std::make_shared<architecture::Cancellable>([] {}); },
                               [](const ui::settings::SettingsAction&) {});
    auto operations = ui::AppMenuOperations::live();
    // Replaces the window operations that live() set. Each closure looks up Current() when it is
    // called, not when the menu is built, so it follows a later change of environment. The two
    // store arguments are ignored, since both screens are placeholders here.
    operations.useWindows(ui::AppMenuWindows<ViewController>{
        [] { return Current().ui.topViewController(); },
        [](ViewController& presenter, std::shared_ptr<ViewController> presented) {
          Current().ui.present(presenter, std::move(presented));
        },
        [](std::shared_ptr<ViewController> controller) { Current().ui.presentBlocking(std::move(controller)); },
        [] { Current().ui.openApp(); },
        [](ui::ErrorReportStore) -> std::shared_ptr<ViewController> { return std::make_shared<PlaceholderViewController>(); },
        [](ui::VersionRetirementStore) -> std::shared_ptr<ViewController> {
          return std::make_shared<PlaceholderViewController>();
        },
    });
    // Looked up at each call, because the main window can be absent; the result is then null.
    operations.mainWindow = []() -> QWidget* {
      auto* window = mainWindowController();
      return window != nullptr ? window->window() : nullptr;
    };
    return std::make_unique<ui::AppMenu>(std::move(menuStore), std::move(operations));
  };
  return binding;
}

}  // namespace app::shell
