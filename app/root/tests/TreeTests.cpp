/*
 * Runs the app's root reducer against recording fakes and checks what it logs, which child
 * reducers it calls and what effects it returns. Tests of behaviour send actions through a store,
 * which also runs the resulting effects; tests of structure call `reduce` directly and read the
 * effect tree without running it. The child reducers are mostly probes that append their names to
 * one shared trace, so a test can compare the exact order of calls. A running app's actions have
 * an effect on the children only after start-up has finished, so those tests first bring the store
 * into the running state or build that state by hand.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "../src/Cases.h"
#include "Probes.h"
#include "RootFixture.h"
#include "app/root/AppReducer.h"
#include "shared/Config.h"

namespace app::root::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Initialized = AppState::Initialized;
using InitializedAction = AppAction::Initialized;
using profiles::home::HomeAction;
using RootStore = architecture::Store<AppState, AppAction>;

// The helpers nest from the inside out: `home(x)` gives `onInitialized(home(x))`, the shape the
// root reducer takes, so a test can write just the innermost action.
AppAction running(InitializedAction action) { return cases::make<"onInitialized", AppAction>(std::move(action)); }
AppAction home(HomeAction action) { return running(cases::make<"home", InitializedAction>(std::move(action))); }
AppAction initialize() {
  return cases::make<"initializing", AppAction>(cases::make<"initialize", AppAction::Initializing>());
}

// Every test gets its own fakes, trace and reducer. The environment variable is set around each
// test and removed afterwards; the test that needs the full launch unsets it in its own body.
class TreeTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("XCTestConfigurationFilePath", "", 1); }
  void TearDown() override { ::unsetenv("XCTestConfigurationFilePath"); }

  RootFakes fakes;
  Trace trace = std::make_shared<std::vector<std::string>>();
  // Built from `trace`, so it has to stay declared after it: members are initialized in
  // declaration order, and the probes would otherwise be handed an unconstructed pointer.
  RootReducer reducer = makeAppReducer(probeChildren(trace));

  // Start-up completes inside the single `send`, so the returned store is already running. The
  // trace and the logs are then emptied, which lets a test compare them with only what its own
  // actions cause. The trace is cleared in place because the probes share that same vector.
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
  // `nullopt` means that nothing is stored, while an empty string is a stored value. The two take
  // different roads: the first generates an identifier, the second is accepted as it is.
  std::optional<std::string> stored;
  std::string id;
  std::vector<std::string> logs;
};

// The complete log is compared, so an extra, missing or reordered step fails the test. With
// nothing stored the road is fetched(nil), generated(UUID-1), appInstanceId(UUID-1); with "A-B"
// stored, the generating step and its two messages drop out.
TEST_F(TreeTest, StartUpReadsOrCreatesTheIdentifierWithinOneSend) {
  const std::vector<StartCase> cases{
      {"first launch", std::nullopt, "UUID-1",
       {"Info other: initializing(initialize)", "Info other: initializing(appInstanceIdFetched(nil))",
        "Default other: No App Instance Id found. Generating a new one.",
        "Info other: initializing(appInstanceIdGenerated(UUID-1))", "Default other: App Instance Id generated: UUID-1", "Info other: initializing(appInstanceId(UUID-1))",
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
    // Fresh fakes for each row: the logs would otherwise pile up, and the identifier saved by the
    // first row would still be stored for the next ones.
    RootFakes f;
    if (c.stored) f.defaults["appInstanceId"] = *c.stored;
    RootStore store(cases::make<"initializing", AppState>(), reducer, f.environment());
    store.send(initialize());
    EXPECT_EQ(f.logs, c.logs);
    // For the first launch this shows that the generated identifier was also saved, as nothing had
    // been put there beforehand.
    EXPECT_EQ(f.defaults["appInstanceId"], c.id);
    // The state is kept in a local because `cases::get` returns a pointer into it, which is used
    // until the end of the loop body.
    const AppState root = store.getState();
    const auto* state = cases::get<"onInitialized">(root);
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
  // Hides the fixture's reducer of the same name. This one takes the start-up actions directly,
  // without the outer `initializing` wrapper.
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
  // The last part is a plain value effect, which is how the next start-up action, carrying the
  // same identifier X, gets back to the store.
  EXPECT_EQ(generated.tree().children()[1].children()[1].value, "Effect<Initializing>(value: appInstanceId(X))");
}

// ---- The running app's tree ----

TEST_F(TreeTest, RunningActionsWaitForTheRunningState) {
  // Built without `started()`, so the state is still initializing. The action is logged but no
  // child sees it and the state stays as it was.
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
  // The log effect has to be the first child of the outer merge, so that it comes before anything
  // the action itself causes.
  EXPECT_EQ(effect.tree().children()[0].value, "map(AppAction)");
  EXPECT_EQ(effect.tree().children()[0].children()[0].value, "logInfo: (other, onInitialized(appShown)) -> Effect<Never>");
}

// Nothing here opens the add-profile flow, yet its reducer is still called, and before the home
// reducer that contains it.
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
  // The trace needs no clearing in between, since the first action left it empty. The exact match
  // also shows that `home` was not called.
  store.send(running(cases::make<"halvex_v2", InitializedAction>(posture::HalvexAction::update())));
  EXPECT_THAT(*trace, ElementsAre("halvex"));
}

TEST_F(TreeTest, TrackingWithoutAClientGivesNoEffect) {
  Initialized state = initialRunningState(AppInstanceId("i"));
  ChildReducers children = probeChildren(trace);
  // Only this child is real; the others stay probes. The tree below the app level is used
  // directly, without the action's log line that the whole app reducer adds.
  children.remoteConfigTracking = services::remoteConfigTrackingReducer();
  const auto tree = makeInitializedReducer(children);
  const auto effect = tree.reduce(state,
                                  cases::make<"remoteConfigTracking", InitializedAction>(services::RemoteConfigTrackingAction::track(
                                      services::RemoteConfigEvent::reportErrorToastButtonTapped)),
                                  fakes.environment());
  // merge(merge(Effect.none, ...)) down to A5, whose part is Effect.none.
  for (const auto& line : architecture::descriptionLines(effect.tree())) {
    // The search is case-sensitive: a label with "remoteConfigTracking" does not match, as its T
    // is a capital, while one with "track" does.
    EXPECT_EQ(line.find("track"), std::string::npos) << line;
  }
}


// With every child a probe, each action reaches the children on its path in the tree's order,
// then the app level, then the initial-state reducer; their effects merge in the same order, after the action's log line.
TEST_F(TreeTest, ChildrenRunInTreeOrderAndTheirEffectsMergeLikewise) {
  using credentials::url::URLHandlerAction;
  using credentials::url::URLHandlerState;
  const auto track = services::RemoteConfigTrackingAction::track(services::RemoteConfigEvent::reportErrorToastButtonTapped);
  const auto dismissReport = cases::make<"didDismissViewController", services::ErrorReportAction>();
  struct Row {
    const char* name;
    InitializedAction action;
    std::vector<std::string> order;
  };
  // The same `track` action appears at two levels: wrapped in `home` it passes through the home
  // reducer as well, sent directly it does not. Each `order` serves twice, as the expected trace
  // and as the expected order of effects.
  const std::vector<Row> rows{
      {"home tracking", cases::make<"home", InitializedAction>(cases::make<"remoteConfigTracking", HomeAction>(track)),
       {"remoteConfigTracking", "home", "appLevel", "initialState"}},
      {"sign-in", cases::make<"urlHandler", InitializedAction>(URLHandlerAction::authentication(
                      cases::make<"onAuthResult", credentials::url::AuthenticationAction>(
                          credentials::url::URLOutcome(std::unexpected(RuntimeError::description("x"))), std::nullopt))),
       {"urlHandler", "authentication", "appLevel", "initialState"}},
      {"app error report", cases::make<"errorReport", InitializedAction>(dismissReport), {"errorReport", "appLevel", "initialState"}},
      {"remote configuration",
       cases::make<"remoteConfig", InitializedAction>(services::RemoteConfigAction::flagsReady({})),
       {"remoteConfig", "appLevel", "initialState"}},
      {"posture", cases::make<"halvex_v2", InitializedAction>(posture::HalvexAction::update()), {"halvex", "appLevel", "initialState"}},
      {"app tracking", cases::make<"remoteConfigTracking", InitializedAction>(track), {"remoteConfigTracking", "appLevel", "initialState"}},
  };
  // With `true`, the app level and the initial-state reducer report to the trace too. The
  // fixture's reducer leaves them out, which is why the earlier tests expect shorter traces such
  // as "addProfile", "home".
  const RootReducer all = makeAppReducer(probeChildren(trace, true));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Initialized running = initialRunningState(AppInstanceId("i"));
    // A freshly started app has neither a URL handler nor an error report, so both are filled in
    // for the rows whose actions are aimed at them.
    running.urlHandler = URLHandlerState::authentication(credentials::url::AuthenticationState{});
    running.errorReport = services::ErrorReportState::with(services::ErrorReportState::Mode::feedback());
    AppState state = cases::make<"onInitialized", AppState>(running);
    trace->clear();
    const auto effect = all.reduce(state, cases::make<"onInitialized", AppAction>(row.action), fakes.environment());
    EXPECT_EQ(*trace, row.order);
    const auto lines = architecture::descriptionLines(effect.tree());
    // The action's log line comes first, then the children's effects in their run order.
    std::vector<std::string> labels;
    for (const auto& line : lines) {
      // Strips the indentation that shows depth in the tree. Every line must hold something other
      // than spaces, because `substr` throws when given `npos`.
      const std::string label = line.substr(line.find_first_not_of(' '));
      if (label.rfind("▿ logInfo: (other, onInitialized(", 0) == 0) labels.push_back("log");
      for (const auto& name : row.order) {
        // `rfind` with position 0 tests for a prefix. The colon after the name matters: without it
        // "remoteConfig" would also match a line for "remoteConfigTracking". Only names from the
        // row are looked for; a child that should not have run is caught by the trace comparison
        // above.
        if (label.rfind("▿ " + name + ": ", 0) == 0) labels.push_back(name);
      }
    }
    std::vector<std::string> expected{"log"};
    expected.insert(expected.end(), row.order.begin(), row.order.end());
    EXPECT_EQ(labels, expected);
  }
}

// The road from start-up to the launch with the real remote configuration and a client that is
// off (no SDK key): the saved data file cannot be read and the start fails, so the flags become
// ready twice, empty; the core and the launch effects still start once.
TEST_F(TreeTest, FlagsFromAClientThatIsOffStartTheLaunchOnce) {
  ::unsetenv("XCTestConfigurationFilePath");
  using services::RemoteConfigClient;
  using services::RemoteConfigStartEvent;
  // A reference into the fakes' own environment. The replacements below have to be in place before
  // the store is built from it and started.
  auto& config = fakes.environment().remoteConfig;
  std::vector<std::string> keys;
  config.createClient = [&keys](const services::RemoteConfigSdkKey& key, const services::DownloadInterval& interval) {
    keys.push_back("[" + key.rawValue + "] " + std::to_string(static_cast<int>(interval.rawValue)));
    // The client exists but has nothing behind it, so the later check that the state holds a
    // client still passes.
    return std::function<Effect<RemoteConfigClient>(architecture::Unit)>(
        [](architecture::Unit) { return Effect<RemoteConfigClient>::value(RemoteConfigClient::over(nullptr)); });
  };
  // Finding the path succeeds, so that the failure comes one step later, when the file is loaded.
  config.dataFileURL = Effect<std::expected<std::filesystem::path, RuntimeError>>::value(
      std::filesystem::path("/nowhere/remoteConfigDataFile"));
  config.loadDataFile = [](const std::filesystem::path&) {
    return Effect<std::expected<services::DataFile, RuntimeError>>::value(
        std::unexpected(RuntimeError::description("Failed to load data from contents of file")));
  };
  config.startWithoutDataFile = [](const RemoteConfigClient&, const services::RemoteConfigResourceTimeout&) {
    return Effect<RemoteConfigStartEvent>::value(
        RemoteConfigStartEvent::error(RuntimeError::description("No endpoint configured")));
  };
  ChildReducers children = probeChildren(trace);
  // The real reducer replaces the probe for this child alone; it is what turns the two failures
  // into flags.
  children.remoteConfig = ChildReducers::live().remoteConfig;
  RootStore store(cases::make<"initializing", AppState>(), makeAppReducer(children), fakes.environment());
  store.send(initialize());

  const std::string sdkKey = shared::configValue(shared::ConfigKey::XCCONFIG_OPTIMIZELY_SDK_KEY);
  // The expected key is read from the configuration and not written out, so the check follows the
  // build's setting. A single element also means that the client was created once.
  EXPECT_THAT(keys, ElementsAre("[" + sdkKey + "] 120"));
  EXPECT_THAT(fakes.callsStarting("initializeCore"), ElementsAre("initializeCore"));
  EXPECT_THAT(fakes.callsStarting("observeDistributedNotification"), ::testing::SizeIs(1));
  EXPECT_THAT(fakes.callsStarting("initializeAnalytics"), ::testing::SizeIs(1));
  const AppState root = store.getState();
  const auto* running = cases::get<"onInitialized">(root);
  ASSERT_NE(running, nullptr);
  EXPECT_EQ(running->coreStart, CoreStart::started);
  EXPECT_TRUE(running->remoteConfig.client);
  // The feature's default lines are written at the debug level; its failures as errors.
  EXPECT_THAT(fakes.logs, ::testing::Contains("Error remoteConfig: No endpoint configured"));
  EXPECT_THAT(fakes.logs, ::testing::Contains(::testing::StartsWith("Debug remoteConfig: Session flags ready: ")));
  EXPECT_THAT(fakes.logs, ::testing::Not(::testing::Contains(::testing::StartsWith("Default remoteConfig"))));
  const auto ready = std::count_if(fakes.logs.begin(), fakes.logs.end(), [](const std::string& line) {
    return line.find("Info other: onInitialized(remoteConfig(flagsReady") == 0;
  });
  // Two ready actions, one for the file that failed to load and one for the failed start, set
  // against the single `initializeCore` call checked above.
  EXPECT_EQ(ready, 2);
}

// The action log shows requests, arguments and pasted text without their secrets.
TEST_F(TreeTest, ActionLogHoldsNoQueryTextOrPastedValue) {
  // The logs start out empty here, so the lines searched below come from the four actions sent
  // next. They cover each way in: command line, notification, paste and scheme URL.
  auto store = started();
  const std::string url = "corvane://self-issue?token=SECRET#FRAGMENT";
  store.send(running(cases::make<"handleURLFromCommandLineArguments", InitializedAction>(
      std::vector<std::string>{"/opt/Corvane/Corvane", "url", url, "localhost"})));
  store.send(running(cases::make<"handleURLFromDistributedNotification", InitializedAction>(
      credentials::url::HandleURLRequestNotification{url, shared::FlowType::localhost})));
  store.send(running(cases::make<"pastedValue", InitializedAction>(std::optional<std::string>("SECRET-PASTE"))));
  store.send(running(cases::make<"handleSchemeURL", InitializedAction>(url)));
  // Without this check the loop below would pass on an empty log.
  ASSERT_FALSE(fakes.logs.empty());
  for (const auto& line : fakes.logs) {
    EXPECT_EQ(line.find("SECRET"), std::string::npos) << line;
    EXPECT_EQ(line.find("FRAGMENT"), std::string::npos) << line;
  }
  // The part before the query must still be there, which shows that the URL was shortened and not
  // simply left out.
  EXPECT_THAT(fakes.logs, ::testing::Contains(::testing::HasSubstr("corvane://self-issue")));
}

}  // namespace
}  // namespace app::root::testing
