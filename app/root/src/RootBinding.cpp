/*
 * Joins the shell to the root store. Shell events become root actions and are sent to the store;
 * state returns as watched values that tell the shell which screens to show. Each screen gets a
 * store scoped to its own part of the state, and its actions are wrapped back, level by level,
 * into a root action. State is read through the running case, so before initialization finishes
 * the readers report false or nothing.
 */
#include "app/root/RootBinding.h"

#include "Cases.h"
#include "app/profiles/home/HomeViewController.h"
#include "app/profiles/registration/RegisterProfileViewController.h"
#include "app/root/AppReducer.h"
#include "app/services/ServiceWindows.h"
#include "app/shell/Application.h"
#include "app/shell/WindowController.h"

namespace app::root {

namespace {

using Initialized = AppState::Initialized;
using InitializedAction = AppAction::Initialized;
using shell::DelegateAction;

// Null while the state is still in its initializing case. The pointer leads into the given state,
// so use it only within the callback that received that state.
const Initialized* running(const AppState& state) { return cases::get<"onInitialized">(state); }

AppAction runningAction(InitializedAction action) { return cases::make<"onInitialized", AppAction>(std::move(action)); }

}  // namespace

// The window constructors are passed as values, so a caller of the three-argument appRootBinding
// can supply others.
WindowFactories liveWindowFactories() {
  return WindowFactories{
      profiles::home::makeHomeViewController,
      services::makeErrorReportViewController,
      services::makeVersionRetirementViewController,
      profiles::registration::makeRegisterProfileViewController,
  };
}

// Initialize is the one event sent to the initializing side; the rest are wrapped as actions of
// the running app.
AppAction rootAction(const DelegateAction& action) {
  if (std::holds_alternative<DelegateAction::Initialize>(action)) {
    return cases::make<"initializing", AppAction>(cases::make<"initialize", AppAction::Initializing>());
  }
  if (const auto* arguments = std::get_if<DelegateAction::HandleURLFromCommandLineArguments>(&action)) {
    return runningAction(InitializedAction::make<"handleURLFromCommandLineArguments">(arguments->value));
  }
  if (const auto* request = std::get_if<DelegateAction::HandleURLFromDistributedNotification>(&action)) {
    return runningAction(InitializedAction::make<"handleURLFromDistributedNotification">(request->value));
  }
  if (const auto* ended = std::get_if<DelegateAction::URLRequestEnded>(&action)) {
    return runningAction(InitializedAction::make<"urlRequestEnded">(ended->value));
  }
  if (std::holds_alternative<DelegateAction::OpenApp>(action)) return runningAction(InitializedAction::make<"openApp">());
  if (std::holds_alternative<DelegateAction::AppShown>(action)) return runningAction(InitializedAction::make<"appShown">());
  if (std::holds_alternative<DelegateAction::AppHidden>(action)) return runningAction(InitializedAction::make<"appHidden">());
  // AppTerminated is what remains after the tests above. A new DelegateAction alternative needs
  // its own test before this line, or it would be sent as appTerminated.
  return runningAction(InitializedAction::make<"appTerminated">());
}

shell::RootBinding appRootBinding(RootReducer reducer, shell::LegacyEnvironment environment, WindowFactories windows) {
  // The store begins in the initializing case, so the running parts stay absent until the start-up
  // reducer swaps the state.
  RootStore store(cases::make<"initializing", AppState>(), deliveringOnMainThread(std::move(reducer)),
                  std::move(environment));
  shell::RootBinding binding;
  // This closure and those below that outlive the function capture the store by value, because the
  // local variable is gone once the binding is returned.
  binding.send = [store](const DelegateAction& action) { store.send(rootAction(action)); };
  binding.shouldOpenApp = shell::watch(store, [](const AppState& s) {
    const auto* r = running(s);
    return r != nullptr && r->shouldOpenApp;
  });
  // Only the report's mode: the name and e-mail it loads, a submission's flags and the closing
  // request change the report without asking for another screen.
  binding.errorReport = shell::watchPresence(store, [](const AppState& s) -> std::optional<services::ErrorReportState::Mode> {
    const auto* r = running(s);
    if (r == nullptr || !r->errorReport) return std::nullopt;
    return r->errorReport->mode;
  });
  // The whole optional is handed over, so an absent retirement and a state that is not yet running
  // look alike to the watcher.
  binding.versionRetirement = shell::watchPresence(store, [](const AppState& s) {
    const auto* r = running(s);
    return r != nullptr ? r->versionRetirement : std::nullopt;
  });
  // Has a value only while the URL flow is in its registerProfile case. Just the URL is picked, so
  // a change elsewhere in that window's state yields the same value.
  binding.registration = shell::watch(store, [](const AppState& s) -> std::optional<std::string> {
    const auto* r = running(s);
    if (r == nullptr || !r->urlHandler) return std::nullopt;
    const auto* window = cases::get<"registerProfile">(*r->urlHandler);
    if (window == nullptr) return std::nullopt;
    return window->url;
  });
  // The running state is created with an updater already in place, so this turns true when
  // start-up completes.
  binding.autoUpdater = shell::watch(store, [](const AppState& s) {
    const auto* r = running(s);
    return r != nullptr && r->autoUpdater != nullptr;
  });

  // Kept as a case path because its embed wraps a HomeAction; the closure below carries a copy of
  // it.
  const auto home = cases::path<"home", InitializedAction>();
  binding.homeViewController = [store, windows, home] {
    return windows.home(store.scope(
        [](const AppState& s) {
          const auto* r = running(s);
          return r != nullptr ? std::optional(r->home) : std::nullopt;
        },
        [home](const profiles::home::HomeAction& a) { return runningAction(home.embed(a)); }));
  };
  // The scoped state is the optional report itself, so it becomes empty when the report is
  // cleared, even if the controller still exists.
  binding.errorReportViewController = [store, windows] {
    return windows.errorReport(store.scope(
        [](const AppState& s) {
          const auto* r = running(s);
          return r != nullptr ? r->errorReport : std::nullopt;
        },
        [](const services::ErrorReportAction& a) {
          return runningAction(cases::make<"errorReport", InitializedAction>(a));
        }));
  };
  binding.versionRetirementViewController = [store, windows] {
    return windows.versionRetirement(store.scope(
        [](const AppState& s) {
          const auto* r = running(s);
          return r != nullptr ? r->versionRetirement : std::nullopt;
        },
        [](const services::VersionRetirementAction& a) {
          return runningAction(cases::make<"versionRetirement", InitializedAction>(a));
        }));
  };
  // The register state sits two cases deep, under urlHandler and then registerProfile. Reading
  // gives nothing if either does not match, and actions are wrapped in the reverse order:
  // registerProfile first, then urlHandler, then the running action.
  binding.registerProfileViewController = [store, windows] {
    return windows.registerProfile(store.scope(
        [](const AppState& s) -> std::optional<profiles::registration::RegisterProfileState> {
          const auto* r = running(s);
          if (r == nullptr || !r->urlHandler) return std::nullopt;
          const auto* window = cases::get<"registerProfile">(*r->urlHandler);
          return window != nullptr ? std::optional(*window) : std::nullopt;
        },
        [](const profiles::registration::RegisterProfileAction& a) {
          return runningAction(cases::make<"urlHandler", InitializedAction>(
              cases::make<"registerProfile", credentials::url::URLHandlerAction>(a)));
        }));
  };
  binding.mainMenu = [store, windows] {
    ui::AppMenuStore menuStore = store.scope(
        [](const AppState& s) -> std::optional<ui::AppMenuState> {
          const auto* r = running(s);
          if (r == nullptr) return std::nullopt;
          // The menu state is assembled from two places, the settings inside home and the instance
          // id beside it, so no single field of the root state matches it.
          return ui::AppMenuState{r->home.settings, r->appInstanceId};
        },
        [](const ui::settings::SettingsAction& a) {
          // A settings action from the menu travels the same route as one from the home screen: it
          // is placed on the right side of the settings feature action, then wrapped as settings,
          // home and the running action.
          return runningAction(cases::make<"home", InitializedAction>(cases::make<"settings", profiles::home::HomeAction>(
              ui::settings::SettingsFeatureAction::right(a))));
        });
    auto operations = ui::AppMenuOperations::live();
    // The window calls ask shell::Current() when they run, not when the menu is built, so they use
    // the environment in force at that moment. The two factories are the same ones the binding
    // uses, which keeps menu windows and shell windows alike.
    operations.useWindows(ui::AppMenuWindows<shell::ViewController>{
        [] { return shell::Current().ui.topViewController(); },
        [](shell::ViewController& presenter, std::shared_ptr<shell::ViewController> presented) {
          shell::Current().ui.present(presenter, std::move(presented));
        },
        [](std::shared_ptr<shell::ViewController> controller) { shell::Current().ui.presentBlocking(std::move(controller)); },
        [] { shell::Current().ui.openApp(); },
        windows.errorReport,
        windows.versionRetirement,
    });
    // Looked up on each call, since the main window controller may not exist yet; null then means
    // no main window.
    operations.mainWindow = []() -> QWidget* {
      auto* window = shell::mainWindowController();
      return window != nullptr ? window->window() : nullptr;
    };
    return std::make_unique<ui::AppMenu>(std::move(menuStore), std::move(operations));
  };
  return binding;
}

// The binding with the app's own reducer, the live environment and the default window factories.
shell::RootBinding appRootBinding() { return appRootBinding(appReducer(), shell::LegacyEnvironment::live()); }

}  // namespace app::root
