// The root reducer tree beside the plain alternative, in one run: one send of a running-app
// action through the app's root store (the action log, every binding of the tree, the app level)
// beside calling the running app's reducer directly on the same state and running its effect.

#include <benchmark/benchmark.h>

#include <string>

#include "app/root/AppReducer.h"
#include "app/shell/LegacyEnvironment.h"
#include "architecture/Store.h"
#include "platform/foundation/InfoDictionary.h"
#include "shared/Config.h"

namespace {

using namespace app;
using root::AppAction;
using root::AppState;

// A record whose operations do nothing: the figures are the tree's own cost.
shell::LegacyEnvironment quietRecord() {
  shell::LegacyEnvironment record = shell::LegacyEnvironment::live();
  const auto quiet = [](shell::LogCategory, const std::string&) { return architecture::Effect<architecture::Never>::none(); };
  record.logging.logDefault = quiet;
  record.logging.logInfo = quiet;
  record.logging.logDebug = quiet;
  record.logging.logError = quiet;
  return record;
}

void installConfiguration() {
  platform::foundation::PlistDictionary dictionary;
  for (shared::ConfigKey key : shared::allConfigKeys) dictionary.emplace(std::string(shared::rawValue(key)), "value");
  platform::foundation::InfoDictionary::install(std::move(dictionary));
}

// A running-app action that every binding looks at and the app level answers with a pulse.
AppAction::Initialized pulse() { return AppAction::Initialized::make<"clearOpenAppFlag">(); }

void BM_SendThroughRootTree(benchmark::State& state) {
  installConfiguration();
  shell::ScopedCurrent current(quietRecord());
  architecture::Store<AppState, AppAction> store(AppState::onInitialized(root::initialRunningState(root::AppInstanceId("b"))),
                                                 root::makeAppReducer(root::ChildReducers::live()), current.record());
  const AppAction action = AppAction::onInitialized(pulse());
  for (auto _ : state) store.send(action);
}
BENCHMARK(BM_SendThroughRootTree);

void BM_InitializedReducerDirect(benchmark::State& state) {
  installConfiguration();
  shell::ScopedCurrent current(quietRecord());
  const auto reducer = root::makeInitializedReducer(root::ChildReducers::live());
  AppState::Initialized running = root::initialRunningState(root::AppInstanceId("b"));
  const auto action = pulse();
  for (auto _ : state) {
    auto effect = reducer.reduce(running, action, current.record());
    effect.run([](const AppAction::Initialized&) {});
    benchmark::DoNotOptimize(running);
  }
}
BENCHMARK(BM_InitializedReducerDirect);

}  // namespace

BENCHMARK_MAIN();
