#pragma once

// The app's root as the application delegate sees it: the one root store over the root
// reducer, the delegate's actions, the values it watches and the screens it shows, each on a
// store scoped from the root store.

#include <functional>
#include <memory>
#include <thread>

#include "app/profiles/home/Home.h"
#include "app/profiles/registration/RegisterProfileState.h"
#include "app/root/AppState.h"
#include "app/root/StartUp.h"
#include "app/shell/RootBinding.h"
#include "app/ui/AppMenu.h"
#include "architecture/Store.h"
#include "platform/dispatch/Queues.h"

namespace app::root {

using RootStore = architecture::Store<AppState, AppAction>;
using HomeStore = architecture::Store<profiles::home::HomeState, profiles::home::HomeAction>;
using RegisterProfileStore =
    architecture::Store<profiles::registration::RegisterProfileState, profiles::registration::RegisterProfileAction>;

// The makers of the four windows, each over its scoped store. The features that own the screens
// fill them in `liveWindowFactories`; until then each shows an empty screen.
struct WindowFactories {
  using Controller = std::shared_ptr<shell::ViewController>;
  std::function<Controller(HomeStore)> home;
  std::function<Controller(ui::ErrorReportStore)> errorReport;
  std::function<Controller(ui::VersionRetirementStore)> versionRetirement;
  std::function<Controller(RegisterProfileStore)> registerProfile;
};
WindowFactories liveWindowFactories();

// The root's answer to the delegate's action.
AppAction rootAction(const shell::DelegateAction& action);

// The delegate's binding over a root store of `reducer` (the app's own by default), starting
// from `initializing`, with a copy of `environment`.
shell::RootBinding appRootBinding(RootReducer reducer, shell::LegacyEnvironment environment,
                                  WindowFactories windows = liveWindowFactories());
shell::RootBinding appRootBinding();

}  // namespace app::root
