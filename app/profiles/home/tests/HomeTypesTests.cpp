/*
 * Pins down the value types that the home window, the card and the posture state pass around: case
 * numbers, defaults, equality and printed text. Each test builds its own values and compares them
 * directly, so the tests share no state and may run in any order. The printed forms come in two
 * kinds: describe gives the full value, while describeForLog hides an export code.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>

#include "app/posture/Halvex.h"
#include "app/profiles/card/Card.h"
#include "app/profiles/home/Home.h"
#include "app/profiles/home/SetUpPopover.h"

namespace {

using app::profiles::card::CardAction;
using app::profiles::card::CardState;
using app::profiles::home::AlertState;
using app::profiles::home::HomeAction;
using app::profiles::home::HomeState;
using app::profiles::home::ProfileDetail;
using app::profiles::home::SetUpPopoverAction;
using app::profiles::home::SetUpPopoverState;
using platform::nexal::Profile;

TEST(SetUpPopoverTypes, CasesKeepTheirOrderNumberOneByteAndHashByCaseNumber) {
  // Each row pairs the state and the action that must share one number. Moving a case in either
  // enum breaks its row: with the first two states swapped, disabled would give 1 where 0 is
  // expected.
  const std::tuple<SetUpPopoverState, SetUpPopoverAction, std::size_t, const char*, const char*> cases[] = {
      {SetUpPopoverState::disabled, SetUpPopoverAction::reset, 0, "disabled", "reset"},
      {SetUpPopoverState::registrationSucceeded, SetUpPopoverAction::registrationSucceeded, 1,
       "registrationSucceeded", "registrationSucceeded"},
      {SetUpPopoverState::sourceViewDidDisplay, SetUpPopoverAction::sourceViewDidDisplay, 2, "sourceViewDidDisplay",
       "sourceViewDidDisplay"},
  };
  // Checked at compile time, so a wider underlying type stops the build before a test runs.
  static_assert(sizeof(SetUpPopoverState) == 1 && sizeof(SetUpPopoverAction) == 1);
  for (const auto& [state, action, number, stateName, actionName] : cases) {
    EXPECT_EQ(static_cast<std::size_t>(state), number);
    EXPECT_EQ(static_cast<std::size_t>(action), number);
    // The hash is that of the bare number, so a state and an action with the same number hash
    // alike.
    EXPECT_EQ(std::hash<SetUpPopoverState>{}(state), std::hash<std::size_t>{}(number));
    EXPECT_EQ(std::hash<SetUpPopoverAction>{}(action), std::hash<std::size_t>{}(number));
    EXPECT_EQ(architecture::describe(state), stateName);
    EXPECT_EQ(architecture::describe(action), actionName);
  }
  EXPECT_EQ(HomeState{}.setUpPopover, SetUpPopoverState::disabled);
}

TEST(HomeTypes, ANewHomeStateHasNothingOpenAndNoProfiles) {
  // A const object without an initializer compiles only while the type supplies its own defaults,
  // so a plain member added without one can stop the build here.
  const HomeState home;
  EXPECT_FALSE(home.addProfile.has_value());
  EXPECT_EQ(home.profileDetail, ProfileDetail{});
  EXPECT_TRUE(home.cards.empty());
  EXPECT_EQ(home.settings, app::ui::settings::SettingsState{});
  EXPECT_EQ(home.shouldShowAlert, AlertState::hide());
  // Joined with ||, so one raised flag fails the check, but the failure does not tell which.
  EXPECT_FALSE(home.shouldOpenAddProfileViewController || home.shouldShowLoading || home.sideMenuNeedsReset);
}

TEST(HomeTypes, ProfileDetailAndAlertEquality) {
  const Profile a("h1", "A"), b("h2", "B");
  // The extra parentheses stop the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_NE((ProfileDetail{std::nullopt, {a, b}}), (ProfileDetail{std::nullopt, {b, a}}));  // order counts
  // The same list with and without a default profile counts as a change.
  EXPECT_NE((ProfileDetail{a, {a, b}}), (ProfileDetail{std::nullopt, {a, b}}));
  EXPECT_EQ((ProfileDetail{a, {a, b}}), (ProfileDetail{a, {a, b}}));
  // Both alerts are shown, so only the flow type tells them apart.
  EXPECT_NE(AlertState::show(shared::FlowType::localhost), AlertState::show(shared::FlowType::scheme));
  EXPECT_NE(AlertState::show(shared::FlowType::scheme), AlertState::hide());
  EXPECT_EQ(AlertState::hide(), AlertState::hide());
}

TEST(CardTypes, ScreensCompareByCaseAndContent) {
  using Screen = CardState::Screen;
  using Export = CardState::ExportState;
  using Posture = CardState::HalvexState;
  using app::credentials::core::ExportResult;
  const Profile profile("h1", "A");
  Qv_Halvex message;
  // Asking for the mutable field marks it as present though nothing is written into it. That alone
  // makes this message differ from the empty Qv_Halvex compared below.
  message.mutable_os_version();
  // The second profile is built separately, so equality rests on content, not on identity.
  EXPECT_EQ(CardState::with(profile), CardState::with(Profile("h1", "A")));
  EXPECT_NE(CardState::with(profile), CardState::with(profile, true));
  EXPECT_EQ(Screen::exportInfo(Export::loading()), Screen::exportInfo(Export::loading()));
  EXPECT_EQ(Screen::exportInfo(Export::exportResult(ExportResult::token("ABC"))),
            Screen::exportInfo(Export::exportResult(ExportResult::token("ABC"))));
  EXPECT_NE(Screen::exportInfo(Export::exportResult(ExportResult::token("ABC"))),
            Screen::exportInfo(Export::exportResult(ExportResult::token("ABD"))));
  EXPECT_NE(Screen::exportInfo(Export::loading()), Screen::exportInfo(Export::exportResult(ExportResult::token("A"))));
  EXPECT_EQ(Screen::halvex(Posture::result(profile, message)), Screen::halvex(Posture::result(profile, message)));
  EXPECT_NE(Screen::halvex(Posture::result(profile, message)), Screen::halvex(Posture::result(profile, Qv_Halvex{})));
  EXPECT_NE(Screen::halvex(Posture::result(profile, message)), Screen::halvex(Posture::loading()));
  EXPECT_EQ(Screen::halvex(Posture::loading()), Screen::halvex(Posture::loading()));
}

TEST(CardTypes, ExportCodesAreLabelledInFullAndLoggedByLength) {
  const auto token = HomeAction::card(2, CardAction::make<"onExportTokenReceived">(std::string("K7Q2M9XW4")));
  EXPECT_EQ(architecture::describe(token),
            "card(Indexed(index: 2, value: onExportTokenReceived(\"K7Q2M9XW4\")))");
  // The index and the case name stay readable in the log; only the code gives way to its length, 9
  // for K7Q2M9XW4.
  EXPECT_EQ(architecture::describeForLog(token),
            "card(Indexed(index: 2, value: onExportTokenReceived(<redacted, 9 characters>)))");
  const auto screen = CardAction::goToScreen(CardState::Screen::exportInfo(
      CardState::ExportState::exportResult(app::credentials::core::ExportResult::token("K7Q2M9XW4"))));
  // Searching for the first four characters also catches a code that was merely cut short.
  EXPECT_EQ(architecture::describeForLog(screen).find("K7Q2"), std::string::npos);
  // Shows that the code really is inside this nested value, without which the check above would
  // prove nothing.
  EXPECT_NE(architecture::describe(screen).find("K7Q2M9XW4"), std::string::npos);
}

TEST(CardTypes, CaseNumbersFollowDeclarationOrderPayloadCasesFirst) {
  // Numbers start at zero and openURL, at 10, is the last case with a payload. One more payload
  // case would move askToDeleteProfile from 11 to 12.
  EXPECT_EQ(CardAction::make<"openURL">(QUrl("https://example.com")).caseNumber(), 10u);
  EXPECT_EQ(CardAction::make<"askToDeleteProfile">().caseNumber(), 11u);
  EXPECT_EQ(CardAction::make<"unsetShouldShowLoginButtonPopover">().caseNumber(), 20u);
  EXPECT_EQ(architecture::describe(CardAction::fromExportResult(app::credentials::core::ExportResult::done())),
            "onExportDone");
  // The failed result becomes the failure case, with the error kept as its payload.
  EXPECT_EQ(architecture::describe(CardAction::fromDeleteResult(std::unexpected(shared::RuntimeError::description("gone")))),
            "onProfileDeleteFailure(description(\"gone\"))");
}

TEST(PostureTypes, AFreshStateIsUnavailableAndARebuildCompletesOnlyWithEveryFlag) {
  using app::posture::HalvexState;
  // Counting from zero, 2 is the third alternative, so the default has to be chosen explicitly
  // rather than left to the first one.
  EXPECT_EQ(HalvexState{}.index(), 2u);
  HalvexState::Updates updates;
  // The flags arrive as references, so the fold writes true into updates itself, however many
  // flags there are.
  std::apply([](auto&... flag) { ((flag = true), ...); }, updates.flags());
  EXPECT_TRUE(updates.isComplete());
  // One cleared flag among otherwise set ones is enough to make the rebuild incomplete.
  updates.isHardwareSerialNumberUpdated = false;
  EXPECT_FALSE(updates.isComplete());
  EXPECT_EQ(architecture::describe(app::posture::HalvexAction::make<"model">(
                app::posture::ModelCollection::available("MacBookPro18,3"))),
            "model(available(\"MacBookPro18,3\"))");
}

}  // namespace
