#pragma once

// The app level alone on a store, over a running state, with the recording record and a trace
// of every action the store receives (full text).

#include <string>
#include <utility>
#include <vector>

#include "../src/Cases.h"
#include "RootFixture.h"
#include "app/root/AppLevel.h"
#include "app/root/StartUp.h"
#include "architecture/Store.h"

namespace app::root::testing {

using Initialized = AppState::Initialized;
using InitializedAction = AppAction::Initialized;
using InitializedStore = architecture::Store<Initialized, InitializedAction>;

// A running-app action, by its case name.
template <architecture::CaseName Name, class... Args>
InitializedAction act(Args&&... args) {
  return cases::make<Name, InitializedAction>(std::forward<Args>(args)...);
}

class AppLevelHarness : public RootFakes {
 public:
  std::vector<std::string> actions;
  InitializedStore store{initialRunningState(AppInstanceId("instance")), tracing(appLevelReducer()), environment()};

  Initialized state() const { return store.getState(); }
  void send(const InitializedAction& action) { store.send(action); }

  // The traced actions whose text starts with `prefix`.
  std::vector<std::string> actionsStarting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& a : actions) {
      if (a.rfind(prefix, 0) == 0) out.push_back(a);
    }
    return out;
  }

 private:
  AppLevelReducer tracing(AppLevelReducer reducer) {
    return AppLevelReducer([this, reducer](Initialized& state, const InitializedAction& action,
                                           const shell::LegacyEnvironment& environment) {
      actions.push_back(architecture::describe(action));
      return reducer.reduce(state, action, environment);
    });
  }
};

}  // namespace app::root::testing
