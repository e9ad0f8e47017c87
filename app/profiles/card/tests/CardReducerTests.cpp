/*
 * Tests the card's reducer by sending it actions and checking the state, the labels of the
 * returned effects and what the fakes recorded. There are two ways in: reduce changes the state
 * and hands back the effect without running it, while send also runs it and follows the actions it
 * emits until none are left. Logs, toasts, reports and tracked events therefore appear only after
 * an effect has run and the loop has been drained. Answers from nexal are set before the action
 * that needs them.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "../../home/tests/ProfileFixture.h"
#include "app/profiles/card/CardReducer.h"
#include "app/ui/LocalizedString.h"

namespace app::profiles::card {
namespace {

using architecture::Effect;
using shared::RuntimeError;
using testing::makeProfile;
using Screen = CardState::Screen;
using ExportState = CardState::ExportState;

class CardReducerTest : public testing::ProfileFixture {
 protected:
  // GoogleTest builds a new fixture for each test, so every test starts from this card; within a
  // test the state carries over from one action to the next.
  CardState state = CardState::with(makeProfile("h1", "Acme"));

  // Changes the state member in place and returns the effect unrun, so a test can inspect its
  // labels without causing any work.
  Effect<CardAction> reduce(const CardAction& action) { return cardReducer().reduce(state, action, shell::Current()); }

  // Reduces, runs the effect's work and feeds what it emits back in, as the store would.
  void send(const CardAction& action) {
    // Actions are handled first in, first out. An effect that kept emitting would keep this loop
    // from ending.
    std::vector<CardAction> pending{action};
    while (!pending.empty()) {
      const CardAction next = pending.front();
      pending.erase(pending.begin());
      // An emitted action is only queued here, so one reduction and its effect are finished before
      // the next begins.
      reduce(next).run([&pending](CardAction emitted) { pending.push_back(std::move(emitted)); });
      // Drains deferred work before the queue is checked again; otherwise the loop could end while
      // an action was still on its way.
      loop->runAll();
    }
  }

  // The operations an effect runs, in order, read from its labels.
  static std::vector<std::string> operations(const Effect<CardAction>& effect) {
    // The labels come from the effect's printed tree. What stands before the marker is cut off,
    // and lines that only describe a mapping or an empty effect are skipped.
    std::vector<std::string> out;
    for (const auto& line : effect.descriptionLines()) {
      const std::string marker = "▿ ";
      const std::string text = line.substr(line.find(marker) + marker.size());
      if (text.rfind("map(", 0) == 0 || text == "Effect.none") continue;
      // Keeps the name before the first colon, so "logError: text" becomes "logError"; a label
      // without a colon is kept whole.
      out.push_back(text.substr(0, text.find(':')));
    }
    return out;
  }

  // The error carries nothing but its text, so the reducer has to work out the cause of the
  // failure from that string.
  static CardAction failed(std::string text) { return CardAction::make<"onExportFailed">(RuntimeError::description(std::move(text))); }
};

// Builds a failure text with a JSON part between arrows. For "generic" the Name field is "generic"
// and Msg is "m"; that "m" returns in the toast expected for localAuthenticationUnavailable.
std::string structured(const std::string& name) {
  return R"(export failed -->({"Domain":"migrate","Name":")" + name + R"(","Msg":"m"})<--)";
}

TEST_F(CardReducerTest, ScreensStartTheirWork) {
  // Going to the profile screen changes the state and starts no work.
  EXPECT_EQ(reduce(CardAction::goToScreen(Screen::profileInfo())), Effect<CardAction>::none());
  EXPECT_EQ(state.screen, Screen::profileInfo());

  const auto posture = reduce(CardAction::goToScreen(Screen::halvex(CardState::HalvexState::loading())));
  EXPECT_EQ(state.screen, Screen::halvex(CardState::HalvexState::loading()));
  // Asserted before the first entry is read: the tracking comes first, and at least one more
  // operation has to follow it.
  ASSERT_GE(operations(posture).size(), 2u) << posture;
  EXPECT_EQ(operations(posture)[0], "analyticsTrack");

  const auto exporting = reduce(CardAction::goToScreen(Screen::exportInfo(ExportState::loading())));
  EXPECT_EQ(state.screen, Screen::exportInfo(ExportState::loading()));
  ASSERT_GE(operations(exporting).size(), 2u) << exporting;
  EXPECT_EQ(operations(exporting)[0], "analyticsTrack");
  // Emitted actions are thrown away, so the state stays on the loading screen and only the tracked
  // event is checked.
  exporting.run([](CardAction) {});
  loop->runAll();
  EXPECT_EQ(fakes.tracked.back(), R"(export.single {"num_profiles":1})");
}

TEST_F(CardReducerTest, ExportStates) {
  // No retirement answer, or one that is not retired: the export starts.
  state.screen = Screen::exportInfo(ExportState::loading());
  for (const auto& answer : {std::optional<platform::nexal::CheckRetireResponse>(),
                             std::optional(platform::nexal::CheckRetireResponse{1, false, "", ""})}) {
    const auto effect = reduce(CardAction::make<"onRetirementCheckResponse">(answer));
    EXPECT_EQ(operations(effect).size(), 1u);
    // rfind with position 0 looks only at the start of the string, so a result of 0 means the
    // label begins with this text.
    EXPECT_EQ(effect.tree().children()[0].value.rfind("Effect<", 0), 0u) << effect;
    EXPECT_FALSE(state.versionRetirement);
  }
  // A retired answer blocks the export and leaves the spinner up.
  const platform::nexal::CheckRetireResponse retired{2, true, "old", "https://example.com/info"};
  // The empty effect is what proves that no export was started.
  EXPECT_EQ(reduce(CardAction::make<"onRetirementCheckResponse">(std::optional(retired))), Effect<CardAction>::none());
  ASSERT_TRUE(state.versionRetirement);
  EXPECT_EQ(state.versionRetirement->checkRetirementSwitchResponse, retired);
  EXPECT_FALSE(state.versionRetirement->shouldHideInfoButton);
  EXPECT_EQ(state.screen, Screen::exportInfo(ExportState::loading()));

  // Codes replace each other on the export screen and are dropped anywhere else.
  using credentials::core::ExportResult;
  EXPECT_EQ(reduce(CardAction::make<"onExportTokenReceived">(std::string("ABCDEFGHI"))), Effect<CardAction>::none());
  EXPECT_EQ(state.screen, Screen::exportInfo(ExportState::exportResult(ExportResult::token("ABCDEFGHI"))));
  reduce(CardAction::make<"onExportTokenReceived">(std::string("JKLMNOPQR")));
  EXPECT_EQ(state.screen, Screen::exportInfo(ExportState::exportResult(ExportResult::token("JKLMNOPQR"))));
  // The same kind of action is sent from another screen: the code is dropped and the screen does
  // not change.
  state.screen = Screen::profileInfo();
  reduce(CardAction::make<"onExportTokenReceived">(std::string("ABCDEFGHI")));
  EXPECT_EQ(state.screen, Screen::profileInfo());

  state.screen = Screen::exportInfo(ExportState::loading());
  send(CardAction::make<"onExportDone">());
  EXPECT_EQ(state.screen, Screen::profileInfo());
  EXPECT_EQ(fakes.tracked.back(), R"(export.completed {"num_profiles":1})");

  state.screen = Screen::exportInfo(ExportState::loading());
  // The fake's answer has to be in place before cancelExport runs and asks for it.
  nexal->answerCancel({});
  send(CardAction::make<"cancelExport">());
  EXPECT_EQ(state.screen, Screen::profileInfo());
  EXPECT_EQ(logLines().back(), "other: Successfully canceled export");
  nexal->answerCancel(std::unexpected(platform::nexal::BridgeError::coreError("nothing to cancel")));
  send(CardAction::make<"cancelExport">());
  // Only the start of the message is fixed; the wording of the error after it is left open.
  EXPECT_NE(logLines().back().find("other: Failed to cancel export with error: "), std::string::npos);
}

TEST_F(CardReducerTest, ExportFailuresByStructuredName) {
  // One row per failure. An empty toast means the person is told nothing, and then no report is
  // expected either.
  struct Case {
    std::string text;
    std::optional<std::string> toast;  // the toast's text, when one shows; with it an automatic report
    std::string reason;                // in the tracked event
  };
  // Known names have their own toast and reason, apart from "generic", which shares the general
  // ones with unknown names. Text without a structured part gets the general toast too, but is
  // tracked with its own wording as the reason.
  const std::vector<Case> cases = {
      {structured("userCanceled"), std::nullopt, "user_canceled"},
      {structured("localAuthenticationFailed"), std::nullopt, "local_authentication_failed"},
      // A device not set up to confirm the person: the toast gives the reason, and it is reported
      // as sign-in and registration report it.
      {structured("localAuthenticationUnavailable"),
       ui::LocalizedString::localAuthenticationUnavailableWithReason("m").text(), "local_authentication_unavailable"},
      {structured("connectionTimeout"), ui::LocalizedString::networkErrorConnectionTimeout().text(), "network_error_connection_timeout"},
      {structured("serviceUnavailable"), ui::LocalizedString::networkErrorServiceUnavailable().text(),
       "network_error_connection_unavailable"},
      {structured("generic"), ui::LocalizedString::exportGenericFailure().text(), "export failed"},
      {structured("somethingNew"), ui::LocalizedString::exportGenericFailure().text(), "export failed"},
      {structured("UserCanceled"), ui::LocalizedString::exportGenericFailure().text(), "export failed"},  // case counts
      {"plain failure text", ui::LocalizedString::exportGenericFailure().text(), "plain failure text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Toasts and reports are compared as whole lists, so leftovers from the last row would fail
    // the next. Logs and tracked events are read from the end and need no clearing.
    toasts.clear();
    reports.clear();
    // The row before ended on the profile screen, so the export screen has to be set again.
    state.screen = Screen::exportInfo(ExportState::loading());
    const auto effect = reduce(failed(c.text));
    EXPECT_EQ(state.screen, Screen::profileInfo());
    // The order counts as well: the error is logged first, and the report, when there is one,
    // comes last.
    std::vector<std::string> expected =
        c.toast ? std::vector<std::string>{"logError", "showErrorToast", "analyticsTrack", "submitAutoReport"}
                : std::vector<std::string>{"logError", "analyticsTrack"};
    EXPECT_EQ(operations(effect), expected);
    effect.run([](CardAction) {});
    loop->runAll();
    // The log keeps the full raw text, the structured part included, even when the toast shows
    // something general.
    EXPECT_EQ(logLines().back(), "export: " + c.text);
    EXPECT_EQ(toasts, c.toast ? std::vector<std::string>{*c.toast} : std::vector<std::string>{});
    EXPECT_EQ(reports.size(), c.toast ? 1u : 0u);
    EXPECT_EQ(fakes.tracked.back().rfind("export.failed ", 0), 0u);
    EXPECT_NE(fakes.tracked.back().find(c.reason), std::string::npos) << fakes.tracked.back();
    EXPECT_NE(fakes.tracked.back().find(R"("num_profiles":1)"), std::string::npos);
  }
}

TEST_F(CardReducerTest, DeletionAskConfirmAndOutcome) {
  send(CardAction::make<"askToDeleteProfile">());
  EXPECT_TRUE(state.shouldShowDeleteAlert);
  EXPECT_EQ(logLines().back(), "ui: Did click delete profile: h1");
  // The "nil" after the name is how an event without properties is recorded.
  EXPECT_EQ(fakes.tracked.back(), "profile.delete.pressed nil");
  send(CardAction::make<"unsetShouldShowDeleteAlert">());
  EXPECT_FALSE(state.shouldShowDeleteAlert);

  // Confirming leaves the whole state as it was; the deletion happens in the effect. This first
  // effect is only inspected, and the send below runs one.
  const CardState before = state;
  const auto confirm = reduce(CardAction::make<"onProfileDeletionConfirmation">());
  EXPECT_EQ(state, before);
  EXPECT_EQ(operations(confirm).at(0), "analyticsTrack");
  nexal->answerDeleteProfile({});
  send(CardAction::make<"onProfileDeletionConfirmation">());
  EXPECT_EQ(fakes.tracked.back(), "profile.delete.success nil");
  // The last call names the profile by "h1", the first argument given to makeProfile.
  EXPECT_EQ(nexal->calls().back().arguments, std::vector<std::string>{"h1"});

  // The failure is sent in by hand, so its effect can be checked without a failing answer from the
  // fake.
  const auto failure = reduce(CardAction::make<"onProfileDeleteFailure">(RuntimeError::description("locked")));
  // Here the toast comes before the log entry, the reverse of a failed export.
  EXPECT_EQ(operations(failure), (std::vector<std::string>{"showErrorToast", "logError", "analyticsTrack", "submitAutoReport"}));
  failure.run([](CardAction) {});
  // The list was never cleared in this test, so a single entry also shows that the successful
  // deletion raised no toast.
  EXPECT_EQ(toasts, std::vector<std::string>{ui::LocalizedString::deleteCredentialFailure().text()});
  EXPECT_EQ(logLines().back(), "profile: Error deleting profile: locked");
  // The report carries the original error text, while the toast shows only the general message.
  EXPECT_EQ(reports, std::vector<std::string>{"locked"});
}

TEST_F(CardReducerTest, ErrorReportOpensAndOnlyDidDismissCloses) {
  reduce(CardAction::make<"openErrorReportViewControllerWithError">(RuntimeError::description("first")));
  // A second error replaces the first one while the report is open; they do not queue up.
  reduce(CardAction::make<"openErrorReportViewControllerWithError">(RuntimeError::description("second")));
  ASSERT_TRUE(state.errorReport);
  EXPECT_EQ(*state.errorReport,
            services::ErrorReportState::with(services::ErrorReportState::Mode::error(RuntimeError::description("second"))));
  // Asking to dismiss is not enough to clear the report; the state is kept until the action below
  // says the dismissal has happened.
  reduce(CardAction::make<"errorReport">(services::ErrorReportAction(architecture::Case<"dismissViewController">{})));
  EXPECT_TRUE(state.errorReport);
  reduce(CardAction::make<"errorReport">(services::ErrorReportAction::didDismissViewController()));
  EXPECT_FALSE(state.errorReport);
}

// A posture answer moves the card to the posture screen from anywhere but a running export,
// which it would otherwise leave without a way to stop it.
TEST_F(CardReducerTest, LatePostureAnswerNeverLeavesARunningExport) {
  Qv_Halvex message;
  reduce(CardAction::make<"onDidGetHalvex">(message));
  // The result pairs the answer with the profile already in the state, as the action itself brings
  // only the message.
  EXPECT_EQ(state.screen, Screen::halvex(CardState::HalvexState::result(state.profile, message)));

  state.screen = Screen::exportInfo(ExportState::loading());
  // During an export the answer is dropped entirely: no effect, and the screen stays as it was.
  EXPECT_EQ(reduce(CardAction::make<"onDidGetHalvex">(message)), Effect<CardAction>::none());
  EXPECT_EQ(state.screen, Screen::exportInfo(ExportState::loading()));
}

TEST_F(CardReducerTest, LoginAddressAndFlags) {
  send(CardAction::make<"openURL">(QUrl("https://login.example.com/a")));
  EXPECT_EQ(fakes.opened, std::vector<QUrl>{QUrl("https://login.example.com/a")});
  send(CardAction::make<"setShouldShowLoginButtonPopover">());
  EXPECT_TRUE(state.shouldShowLoginButtonPopover);
  send(CardAction::make<"unsetShouldShowLoginButtonPopover">());
  EXPECT_FALSE(state.shouldShowLoginButtonPopover);
  const CardState before = state;
  // The action is accepted without any effect, and the comparison with the copy shows that the
  // state stays equal too.
  EXPECT_EQ(reduce(CardAction::make<"setUpOtherDevicesButtonDidDisplay">()), Effect<CardAction>::none());
  EXPECT_EQ(state, before);
}

}  // namespace
}  // namespace app::profiles::card
