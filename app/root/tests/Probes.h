#pragma once

// Child reducers for tree tests: each probe notes its name in a shared trace when it runs and
// returns an effect labelled with its name, so the run order and the merge order both show.

#include <memory>
#include <string>
#include <vector>

#include "app/root/AppReducer.h"

namespace app::root::testing {

using Trace = std::shared_ptr<std::vector<std::string>>;

template <class R>
struct Probe;

template <class S, class A, class E>
struct Probe<architecture::Reducer<S, A, E>> {
  static architecture::Reducer<S, A, E> make(Trace trace, std::string name) {
    return architecture::Reducer<S, A, E>([trace, name](S&, const A&, const E&) {
      trace->push_back(name);
      return architecture::Effect<A>::named({}, name + "(_:)", [](const auto&) {});
    });
  }
};

#define CORVANE_PROBE(field) Probe<decltype(ChildReducers::field)>::make(trace, #field)

// Probes for every child; start-up and the app level are the real ones unless `probeAll`.
inline ChildReducers probeChildren(const Trace& trace, bool probeAll = false) {
  return ChildReducers{
      CORVANE_PROBE(errorReport),
      CORVANE_PROBE(versionRetirement),
      CORVANE_PROBE(code),
      CORVANE_PROBE(camera),
      CORVANE_PROBE(addProfile),
      CORVANE_PROBE(settings),
      CORVANE_PROBE(card),
      CORVANE_PROBE(setUpPopover),
      CORVANE_PROBE(home),
      CORVANE_PROBE(registerProfile),
      CORVANE_PROBE(urlHandler),
      CORVANE_PROBE(authentication),
      CORVANE_PROBE(remoteConfig),
      CORVANE_PROBE(halvex),
      CORVANE_PROBE(remoteConfigTracking),
      probeAll ? CORVANE_PROBE(appLevel) : appLevelReducer(),
      probeAll ? CORVANE_PROBE(initializing) : initializingReducer(),
      probeAll ? CORVANE_PROBE(initialState) : initialStateReducer(),
      ui::settings::SettingsFeatureEnvironment{shell::Current(), shell::Current()},
  };
}

#undef CORVANE_PROBE

}  // namespace app::root::testing
