/*
 * Checks the installer's reducer, which takes a state and an action, changes the state in place
 * and returns the effect to start. The first test goes through all pairs of the listed states and
 * actions, comparing effects by equality without running them. The second pins the printed
 * structure of the effects, including the queues they use. The last one runs effects with fixed
 * results to see which actions come out, which the comparison by equality does not cover.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "TestHome.h"
#include "installer/Installer.h"
#include "installer/InstallerEnvironment.h"

namespace {

using architecture::Effect;
using installer::InstallerAction;
using installer::InstallerEnvironment;
using installer::InstallerState;

// An environment whose operations only record that they ran.
InstallerEnvironment recordingEnvironment() {
  // None of the system's operations are filled in. That is enough while effects are only compared
  // or described; the test that runs them puts fixed values in their place first.
  auto system = std::make_shared<installer::InstallerSystem>();
  return installer::makeInstallerEnvironment(system);
}

// Names the environment operation a pair should start, so the table can be written without
// building effects.
enum class Started { none, isUserAdmin, allUsers, currentUser, quit };

// showWindow(true) is listed, while the only setIsUserAdmin in the action list carries false. The
// expected showWindow(false) therefore differs from every state here and cannot pass for an
// unchanged one.
const std::array<InstallerState, 6> kStates = {
    InstallerState::showWindow(true),      InstallerState::initializing(),      InstallerState::showInstallButtons(),
    InstallerState::showInstallInProgress(), InstallerState::showInstallFailed(), InstallerState::showInstallSucceeded()};

// With six states and nine actions the test covers 54 pairs. A new state or action must be added
// to these lists, or its pairs go untested.
const std::array<InstallerAction, 9> kActions = {
    InstallerAction::setIsUserAdmin(false), InstallerAction::applicationLaunched(), InstallerAction::windowDidShow(),
    InstallerAction::installForAllUsers(),  InstallerAction::installForCurrentUser(), InstallerAction::installFailed(),
    InstallerAction::returnToStart(),       InstallerAction::installSucceeded(),    InstallerAction::quit()};

struct Expected {
  std::optional<InstallerState> next;  // absent: unchanged
  Started effect = Started::none;
};

// What every state makes of every action; anything not written here leaves the state alone and
// starts nothing.
Expected expected(std::size_t state, std::size_t action) {
  const auto& s = kStates[state];
  const auto& a = kActions[action];
  const bool initializing = s == InstallerState::initializing();
  const bool buttons = s == InstallerState::showInstallButtons();
  const bool inProgress = s == InstallerState::showInstallInProgress();
  if (a == InstallerAction::applicationLaunched() && initializing) return {std::nullopt, Started::isUserAdmin};
  if (a == InstallerAction::setIsUserAdmin(false) && initializing) return {InstallerState::showWindow(false)};
  // No state is required: the buttons appear after this action even from a failed or running
  // install.
  if (a == InstallerAction::windowDidShow()) return {InstallerState::showInstallButtons()};
  // Needs the buttons state, so a second install action during a running install starts nothing.
  if (a == InstallerAction::installForAllUsers() && buttons) return {InstallerState::showInstallInProgress(), Started::allUsers};
  if (a == InstallerAction::installForCurrentUser() && buttons) return {InstallerState::showInstallInProgress(), Started::currentUser};
  if (a == InstallerAction::installFailed() && inProgress) return {InstallerState::showInstallFailed()};
  if (a == InstallerAction::installSucceeded() && inProgress) return {InstallerState::showInstallSucceeded()};
  if (a == InstallerAction::returnToStart() && s == InstallerState::showInstallFailed()) return {InstallerState::showInstallButtons()};
  // Accepted in every state, and the state stays as it was.
  if (a == InstallerAction::quit()) return {std::nullopt, Started::quit};
  return {};
}

TEST(InstallerReducer, EveryStateAndActionPair) {
  const InstallerEnvironment environment = recordingEnvironment();
  // Wraps an operation the way the reducer does. The function given here returns quit for both
  // values, unlike the reducer's own, so the comparison relies on equality that looks at the
  // operation under the map and not at the function.
  const auto mapped = [](const auto& effect) {
    return effect.template map<InstallerAction>([](bool) { return InstallerAction::quit(); });
  };
  for (std::size_t s = 0; s < kStates.size(); ++s) {
    for (std::size_t a = 0; a < kActions.size(); ++a) {
      SCOPED_TRACE(architecture::describe(kStates[s]) + " / " + architecture::describe(kActions[a]));
      // A fresh copy for each pair, because reduce changes the state it is given.
      InstallerState state = kStates[s];
      const Effect<InstallerAction> effect = installer::installerReducer().reduce(state, kActions[a], environment);
      const Expected want = expected(s, a);
      EXPECT_EQ(state, want.next.value_or(kStates[s]));
      switch (want.effect) {
        case Started::none: EXPECT_EQ(effect, Effect<InstallerAction>::none()); break;
        case Started::isUserAdmin: EXPECT_EQ(effect, mapped(environment.isUserAdmin)); break;
        case Started::allUsers: EXPECT_EQ(effect, mapped(environment.installForAllUsers)); break;
        case Started::currentUser: EXPECT_EQ(effect, mapped(environment.installForCurrentUser)); break;
        // The quit effect has no outputs, so its map needs no function.
        case Started::quit: EXPECT_EQ(effect, environment.quit.map<InstallerAction>()); break;
      }
    }
  }
}

TEST(InstallerReducer, EffectTreesNameTheOperationUnderTheMap) {
  const InstallerEnvironment environment = recordingEnvironment();
  InstallerState state = InstallerState::initializing();
  EXPECT_EQ(installer::installerReducer().reduce(state, InstallerAction::applicationLaunched(), environment).descriptionLines(),
            (std::vector<std::string>{"▿ map(InstallerAction)", "    ▿ isUserAdmin: () -> Effect<Bool>"}));

  state = InstallerState::showInstallButtons();
  // Read from the inside out, the install is observed on the global queue and its result is
  // received on the main one, so the long copy stays off the main queue.
  EXPECT_EQ(installer::installerReducer().reduce(state, InstallerAction::installForCurrentUser(), environment).descriptionLines(),
            (std::vector<std::string>{"▿ map(InstallerAction)", "    ▿ receive(on: main, when: immediately)",
                                      "        ▿ observe(on: global, when: immediately)",
                                      "            ▿ installForCurrentUser: () -> Effect<Bool>"}));
  // The reduce above moved the state to in progress, where an install action yields no effect, so
  // the buttons state is set again.
  state = InstallerState::showInstallButtons();
  EXPECT_EQ(installer::installerReducer().reduce(state, InstallerAction::installForAllUsers(), environment).tree().children().size(), 1u);
  EXPECT_EQ(installer::installerReducer().reduce(state, InstallerAction::quit(), environment).descriptionLines(),
            (std::vector<std::string>{"▿ map(InstallerAction)", "    ▿ quit: () -> Effect<Never>"}));
}

// The outputs of each operation become the actions the store reduces next.
TEST(InstallerReducer, OperationResultsBecomeActions) {
  // These replacements deliver their value during run(), with no queue between, so the actions are
  // all collected before the comparison.
  auto environment = recordingEnvironment();
  environment.isUserAdmin = Effect<bool>::value(true);
  // One install yields false and the other true, so both the failed and the succeeded action are
  // seen.
  environment.installForCurrentUser = Effect<bool>::value(false);
  environment.installForAllUsers = Effect<bool>::value(true);
  std::vector<InstallerAction> sent;
  const auto collect = [&](const InstallerAction& action) { sent.push_back(action); };

  InstallerState state = InstallerState::initializing();
  installer::installerReducer().reduce(state, InstallerAction::applicationLaunched(), environment).run(collect);
  state = InstallerState::showInstallButtons();
  installer::installerReducer().reduce(state, InstallerAction::installForCurrentUser(), environment).run(collect);
  state = InstallerState::showInstallButtons();
  installer::installerReducer().reduce(state, InstallerAction::installForAllUsers(), environment).run(collect);
  // The order follows the three runs: the admin result keeps its true inside the action, the false
  // becomes installFailed and the true becomes installSucceeded.
  EXPECT_EQ(sent, (std::vector<InstallerAction>{InstallerAction::setIsUserAdmin(true), InstallerAction::installFailed(),
                                                InstallerAction::installSucceeded()}));
}

}  // namespace
