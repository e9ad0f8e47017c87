/*
 * Checks how the app level launches and how it reacts to the events of the app's life.
 * `onInitialized` starts the feature flags; once they are ready the core starts, and the remaining
 * launch effects follow in a fixed order. The login item also needs the command line, so it runs
 * when both that and the core are there, whichever comes first. The state remembers that the core
 * has started, which keeps a second readiness of the flags from repeating the chain. The tests
 * play the flag service by sending its action themselves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "../src/Cases.h"
#include "AppLevelHarness.h"

namespace app::root::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes the place of the flag service's answer, so a test can begin the chain without sending
// `onInitialized`.
InitializedAction flagsReady() {
  return act<"remoteConfig">(services::RemoteConfigAction::flagsReady({}));
}

// Compared with the recorded calls as a whole, so an effect added to or moved within the launch
// has to change here too. The login item entry repeats the arguments that the chain test sends
// beforehand.
const std::vector<std::string> launchSequence{
    "log Default rustCore: Rust Core is enabled",
    "initializeCore",
    "appDelegate",
    "initializeAnalytics",
    "track app.process.started",
    "addAgentToLoginItems url(\"corvane://self-issue\", scheme)",
    "observeDistributedNotification handleURLFromDistributedNotificationWithNotification:",
    "getHalvexAsDictionary",
    "initializeSentry",
    "checkRetirement",
    "startNetworkTypeUpdates",
};

class LaunchTest : public ::testing::Test {
 protected:
  // Cleared before the test as well as after it: a value inherited from the test runner would keep
  // the flags from starting, and one test sets the variable itself.
  void SetUp() override { ::unsetenv("XCTestConfigurationFilePath"); }
  void TearDown() override { ::unsetenv("XCTestConfigurationFilePath"); }
  AppLevelHarness h;
};

TEST_F(LaunchTest, StartsFeatureFlagsUnlessUnderTheTestHarness) {
  h.send(act<"onInitialized">());
  EXPECT_THAT(h.actions, ElementsAre("onInitialized", "remoteConfig(start)"));

  ::setenv("XCTestConfigurationFilePath", "", 1);
  h.actions.clear();
  h.send(act<"onInitialized">());
  EXPECT_THAT(h.actions, ElementsAre("onInitialized"));
}

TEST_F(LaunchTest, ChainRunsTheLaunchEffectsOnceInOrder) {
  // Sent first so that the login item has its arguments when the core starts. Handling the URL has
  // effects of its own, which are cleared before the chain begins.
  h.send(act<"handleURLFromCommandLineArguments">(
      std::vector<std::string>{"/opt/Corvane/Corvane", "url", "corvane://self-issue", "scheme"}));
  h.calls.clear();
  h.actions.clear();
  h.send(flagsReady());
  // The profile reload is an action of the home feature, between retirement and the monitor.
  EXPECT_EQ(h.calls, launchSequence);
  EXPECT_EQ(h.actionsStarting("home"), std::vector<std::string>{"home(updateProfiles)"});

  // Flags that become ready again start nothing twice: one core, one observer, one login item.
  h.calls.clear();
  h.send(flagsReady());
  EXPECT_THAT(h.calls, IsEmpty());
  // This is the state that makes the second `flagsReady` do nothing.
  EXPECT_EQ(h.state().coreStart, CoreStart::started);
}

TEST_F(LaunchTest, CoreThatFailsToStartLogsAndExits) {
  h.coreStart = std::unexpected(shared::RuntimeError::description("store migration failed"));
  h.send(flagsReady());
  // The chain stops at the core: the error is logged, the app exits, and no later launch effect
  // runs. The fake records the exit, so the test itself goes on.
  EXPECT_THAT(h.calls, ElementsAre("log Default rustCore: Rust Core is enabled", "initializeCore",
                                   "log Default other: store migration failed", "exit"));
}

TEST_F(LaunchTest, UserLaunchPassesNoArgumentToTheLoginItem) {
  // A command line with nothing but the program path has been read and holds no command, which
  // gives the login item `nil`. That is different from one that has not arrived yet.
  h.send(act<"handleURLFromCommandLineArguments">(std::vector<std::string>{"/opt/Corvane/Corvane"}));
  h.calls.clear();
  h.send(flagsReady());
  EXPECT_EQ(h.callsStarting("addAgentToLoginItems"), std::vector<std::string>{"addAgentToLoginItems nil"});
}

// The core may start before the delegate's command line has been read. The launch does not take
// the missing command line for a launch by the user (which restarts the agent, and with it the
// page waiting for this app): the login item waits for the command line, the rest runs at once.
TEST_F(LaunchTest, LoginItemWaitsForACommandLineThatComesAfterTheCore) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
      {{"/opt/Corvane/Corvane", "hidden"}, "addAgentToLoginItems hidden"},
      {{"/opt/Corvane/Corvane"}, "addAgentToLoginItems nil"},
  };
  for (const auto& [arguments, loginItem] : cases) {
    SCOPED_TRACE(loginItem);
    AppLevelHarness harness;
    harness.send(flagsReady());
    std::vector<std::string> withoutLoginItem = launchSequence;
    // Removes just the login item, so the comparison still checks the order of the other launch
    // effects.
    std::erase_if(withoutLoginItem, [](const std::string& call) { return call.starts_with("addAgentToLoginItems"); });
    EXPECT_EQ(harness.calls, withoutLoginItem);

    harness.calls.clear();
    harness.send(act<"handleURLFromCommandLineArguments">(arguments));
    // Only the login item calls are compared, because reading the arguments also writes to the
    // log.
    EXPECT_EQ(harness.callsStarting("addAgentToLoginItems"), std::vector<std::string>{loginItem});
    // Once: a second start of the flags changes nothing.
    harness.calls.clear();
    harness.send(flagsReady());
    EXPECT_THAT(harness.callsStarting("addAgentToLoginItems"), IsEmpty());
  }
}

TEST_F(LaunchTest, OpenAppIsAPulse) {
  std::vector<bool> seen;
  auto subscription = h.store.subscribe([&seen](const Initialized& s) { seen.push_back(s.shouldOpenApp); });
  h.send(act<"openApp">());
  // The subscriber first gets the current false; one `openApp` then raises the flag and lowers it
  // again, so the next one can be noticed too.
  EXPECT_THAT(seen, ElementsAre(false, true, false));
}

TEST_F(LaunchTest, AppLifeEvents) {
  h.send(act<"appShown">());
  // Showing the app checks retirement again and reads the pasteboard, which is empty in the fakes;
  // hence the closing log line.
  EXPECT_THAT(h.calls, ElementsAre("track app.opened", "checkRetirement", "pastedValue",
                                   "log Default registrationAndSigning: No pasted value found"));
  h.actions.clear();
  h.calls.clear();
  h.send(act<"appHidden">());
  EXPECT_THAT(h.calls, ElementsAre("track app.closed"));
  EXPECT_THAT(h.actionsStarting("home"), ElementsAre("home(setSideMenuNeedsReset)", "home(unsetShouldShowAlert)"));
  h.actions.clear();
  h.calls.clear();
  h.send(act<"appTerminated">());
  EXPECT_THAT(h.calls, ElementsAre("track app.process.ended"));
  EXPECT_EQ(h.actions.back(), "remoteConfig(stop)");
}

TEST_F(LaunchTest, RetirementAndErrorReport) {
  const platform::nexal::CheckRetireResponse first{1, true, "a", ""};
  const platform::nexal::CheckRetireResponse second{2, true, "b", ""};
  h.send(act<"retirementCheck">(std::optional(first)));
  h.send(act<"retirementCheck">(std::optional(second)));
  // An answer that does not retire the app leaves the earlier retirement in place, while a newer
  // retiring one replaces it: `second` remains.
  h.send(act<"retirementCheck">(std::optional(platform::nexal::CheckRetireResponse{3, false, "", ""})));
  ASSERT_TRUE(h.state().versionRetirement);
  EXPECT_EQ(h.state().versionRetirement->checkRetirementSwitchResponse, second);

  h.send(act<"openErrorReportViewControllerWithError">(shared::RuntimeError::description("one")));
  h.send(act<"openErrorReportViewControllerWithError">(shared::RuntimeError::description("two")));
  ASSERT_TRUE(h.state().errorReport);
  // The second error replaces the first report instead of waiting behind it.
  EXPECT_NE(architecture::describe(*h.state().errorReport).find("two"), std::string::npos);
  EXPECT_EQ(h.actions.back(), "remoteConfigTracking(track(reportErrorToastButtonTapped))");
  h.send(act<"errorReport">(cases::make<"didDismissViewController", services::ErrorReportAction>()));
  EXPECT_FALSE(h.state().errorReport);
}

}  // namespace
}  // namespace app::root::testing
