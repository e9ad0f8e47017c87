#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../src/Cases.h"
#include "Probes.h"
#include "RootFixture.h"
#include "app/root/AppReducer.h"

namespace app::root::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Initialized = AppState::Initialized;
using InitializedAction = AppAction::Initialized;
using profiles::home::HomeAction;
using RootStore = architecture::Store<AppState, AppAction>;

AppAction running(InitializedAction action) { return cases::make<"onInitialized", AppAction>(std::move(action)); }
AppAction home(HomeAction action) { return running(cases::make<"home", InitializedAction>(std::move(action))); }
AppAction initialize() {
  return cases::make<"initializing", AppAction>(cases::make<"initialize", AppAction::Initializing>());
}

class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XCTestConfigurationFilePath", "", 1); }
  void TearDown() override { ::unsetenv("XCTestConfigurationFilePath"); }

  RootFakes fakes;
  Trace trace = std::make_shared<std::vector<std::string>>();
  RootReducer reducer = makeAppReducer(probeChildren(trace));

  RootStore started() {
    RootStore store(cases::make<"initializing", AppState>(), reducer, fakes.environment());
    store.send(initialize());
    trace->clear();
    fakes.logs.clear();
    return store;
  }
};

// ---- Start-up ----

struct StartCase {
  const char* name;
  std::optional<std::string> stored;
  std::string id;
  std::vector<std::string> logs;
};

TEST_F(TreeTest, StartUpReadsOrCreatesTheIdentifierWithinOneSend) {
  const std::vector<StartCase> cases{
      {"first launch", std::nullopt, "UUID-1",
       {"Info other: initializing(initialize)", "Default other: No App Instance Id found. Generating a new one.",
        "Info other: initializing(appInstanceIdFetched(nil))", "Default other: App Instance Id generated: UUID-1",
        "Info other: initializing(appInstanceIdGenerated(UUID-1))", "Info other: initializing(appInstanceId(UUID-1))",
        "Info other: initializing(onInitialized(UUID-1))", "Info other: onInitialized(onInitialized)"}},
      {"stored", "A-B", "A-B",
       {"Info other: initializing(initialize)", "Info other: initializing(appInstanceIdFetched(A-B))",
        "Info other: initializing(appInstanceId(A-B))", "Info other: initializing(onInitialized(A-B))",
        "Info other: onInitialized(onInitialized)"}},
      {"stored empty", "", "",
       {"Info other: initializing(initialize)", "Info other: initializing(appInstanceIdFetched())",
        "Info other: initializing(appInstanceId())", "Info other: initializing(onInitialized())",
        "Info other: onInitialized(onInitialized)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RootFakes f;
    if (c.stored) f.defaults["appInstanceId"] = *c.stored;
    RootStore store(cases::make<"initializing", AppState>(), reducer, f.environment());
    store.send(initialize());
    EXPECT_EQ(f.logs, c.logs);
    EXPECT_EQ(f.defaults["appInstanceId"], c.id);
    const auto* state = cases::get<"onInitialized">(store.getState());
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->appInstanceId.rawValue, c.id);
    EXPECT_EQ(state->recentlyUsedURLs.capacity, 20);
    EXPECT_TRUE(state->recentlyUsedURLs.contents.empty());
    EXPECT_TRUE(state->pendingURLs.empty());
    EXPECT_EQ(architecture::describe(state->halvex), "unavailable");
    EXPECT_EQ(state->remoteConfig.resourceTimeout.rawValue, 3);
    EXPECT_TRUE(state->autoUpdater);
    EXPECT_FALSE(state->urlHandler || state->errorReport || state->versionRetirement || state->commandLineArgs);
  }
}

TEST_F(TreeTest, StartUpEffectTrees) {
  const auto& reducer = initializingReducer();
  AppState state = cases::make<"initializing", AppState>();
  const auto none = reducer.reduce(state, cases::make<"appInstanceIdFetched", AppAction::Initializing>(
                                              std::optional<AppInstanceId>()),
                                   fakes.environment());
  EXPECT_EQ(none.tree().value, "merge");
  ASSERT_EQ(none.tree().children().size(), 2u);
  EXPECT_EQ(none.tree().children()[0].value, "map(Initializing)");
  EXPECT_EQ(none.tree().children()[1].value, "map(Initializing)");
  const auto generated = reducer.reduce(
      state, cases::make<"appInstanceIdGenerated", AppAction::Initializing>(AppInstanceId("X")), fakes.environment());
  ASSERT_EQ(generated.tree().children().size(), 2u);
  EXPECT_EQ(generated.tree().children()[1].value, "merge");
  EXPECT_EQ(generated.tree().children()[1].children()[1].value, "Effect<Initializing>(value: appInstanceId(X))");
}

// ---- The running app's tree ----

TEST_F(TreeTest, RunningActionsWaitForTheRunningState) {
  RootStore store(cases::make<"initializing", AppState>(), reducer, fakes.environment());
  store.send(running(cases::make<"openApp", InitializedAction>()));
  EXPECT_THAT(*trace, IsEmpty());
  EXPECT_TRUE(cases::is<"initializing">(store.getState()));
  EXPECT_THAT(fakes.logs, ElementsAre("Info other: onInitialized(openApp)"));
}

TEST_F(TreeTest, EveryActionIsLoggedFirst) {
  AppState state = cases::make<"initializing", AppState>();
  const auto effect = reducer.reduce(state, running(cases::make<"appShown", InitializedAction>()), fakes.environment());
  EXPECT_EQ(effect.tree().value, "merge");
  EXPECT_EQ(effect.tree().children()[0].value, "map(AppAction)");
  EXPECT_EQ(effect.tree().children()[0].children()[0].value, "logInfo: (other, onInitialized(appShown)) -> Effect<Never>");
}

TEST_F(TreeTest, AddProfileActionReachesItsFlowThenHomeEvenWithoutState) {
  auto store = started();
  store.send(home(cases::make<"addProfile", HomeAction>(cases::make<"errorReport", profiles::add::AddProfileAction>(
      cases::make<"viewDidLoad", services::ErrorReportAction>()))));
  EXPECT_THAT(*trace, ElementsAre("addProfile", "home"));
}

TEST_F(TreeTest, ActionsOutsideHomeSkipTheMainWindow) {
  auto store = started();
  store.send(running(cases::make<"versionRetirement", InitializedAction>(cases::make<"showInfo", services::VersionRetirementAction>())));
  EXPECT_THAT(*trace, IsEmpty());  // no retirement notice is open
  store.send(running(cases::make<"halvex_v2", InitializedAction>(posture::HalvexAction::update())));
  EXPECT_THAT(*trace, ElementsAre("halvex"));
}

TEST_F(TreeTest, TrackingWithoutAClientGivesNoEffect) {
  Initialized state = initialRunningState(AppInstanceId("i"));
  ChildReducers children = probeChildren(trace);
  children.remoteConfigTracking = services::remoteConfigTrackingReducer();
  const auto tree = makeInitializedReducer(children);
  const auto effect = tree.reduce(state,
                                  cases::make<"remoteConfigTracking", InitializedAction>(services::RemoteConfigTrackingAction::track(
                                      services::RemoteConfigEvent::reportErrorToastButtonTapped)),
                                  fakes.environment());
  // merge(merge(Effect.none, ...)) down to A5, whose part is Effect.none.
  for (const auto& line : architecture::descriptionLines(effect.tree())) {
    EXPECT_EQ(line.find("track"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace app::root::testing
