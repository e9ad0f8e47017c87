/*
 * Checks how the registration reducer answers successes, failures and the view's actions, by the
 * state it changes and the effect it returns. reduce() hands the reducer the fixture's own state,
 * so successive calls in one test build on each other. labels() lists an effect's parts without
 * running it. Emitted actions don't return to the reducer by themselves: a test sends the next one
 * by hand.
 */
#include <gtest/gtest.h>

#include "../../home/tests/ProfileFixture.h"
#include "app/profiles/registration/RegisterProfileReducer.h"
#include "app/ui/LocalizedString.h"

namespace app::profiles::registration {
namespace {

using architecture::Effect;
using credentials::core::TeskError;
using shared::RuntimeError;
using Action = RegisterProfileAction;
using FailureMode = RegisterProfileState::FailureMode;
using Screen = RegisterProfileState::Screen;

// Puts a JSON error between the markers -->( and )<--, after some leading text. Domain and message
// are fixed, so structured("invalidToken") is expected to parse as domain reg, name invalidToken,
// message m.
std::string structured(const std::string& name) {
  return R"(registration failed -->({"Domain":"reg","Name":")" + name + R"(","Msg":"m"})<--)";
}

class RegisterProfileReducerTest : public testing::ProfileFixture {
 protected:
  RegisterProfileState state = RegisterProfileState::loading("https://example.com/register?token=secret", shared::FlowType::unknown);

  Effect<Action> reduce(const Action& action) { return registerProfileReducer().reduce(state, action, shell::Current()); }

  // The effect's parts in order: operations by name, emitted actions as "=> action".
  static std::vector<std::string> labels(const Effect<Action>& effect) {
    std::vector<std::string> out;
    for (const auto& line : effect.descriptionLines()) {
      const std::string marker = "▿ ";
      const std::string text = line.substr(line.find(marker) + marker.size());
      if (text.rfind("map(", 0) == 0 || text == "Effect.none") continue;
      if (text.rfind("Effect<RegisterProfileAction>(value: ", 0) == 0) {
        // The prefix has 37 characters and the text ends in a closing parenthesis, hence size
        // minus 38. With dismissViewController the text has 59 characters, and substr(37, 21)
        // yields the bare name.
        out.push_back("=> " + text.substr(37, text.size() - 38));
        continue;
      }
      out.push_back(text.substr(0, text.find_first_of(":(")));
    }
    return out;
  }
};

TEST_F(RegisterProfileReducerTest, SuccessTracksClosesThenToasts) {
  const auto effect = reduce(Action::onRegistrationSuccess(credentials::url::URLResult{}));
  EXPECT_EQ(labels(effect), (std::vector<std::string>{"analyticsTrack", "=> dismissViewController", "showSuccessToast"}))
      << effect;
  // merge(analytics, merge(dismiss, toast))
  ASSERT_EQ(effect.tree().children().size(), 2u);
  // labels() flattens the nesting, so the shape of the merge is checked by counting children.
  EXPECT_EQ(effect.tree().children()[1].children().size(), 2u);
  EXPECT_EQ(state.screen, Screen::loading());
  reduce(Action::dismissViewController());
  EXPECT_TRUE(state.shouldDismissViewController);
  reduce(Action::didDismissViewController());
  EXPECT_FALSE(state.shouldDismissViewController);
}

// A declined registration closes quietly: no failure screen, no report, no toast.
TEST_F(RegisterProfileReducerTest, DeclineClosesWithoutAFailure) {
  const auto effect = reduce(Action::onRegistrationFailure(RuntimeError::description(
      R"(-->({"Domain":"registration","Name":"userCanceled","Msg":"operation cancelled by the user"})<--)")));
  EXPECT_EQ(labels(effect), (std::vector<std::string>{"logError", "analyticsTrack", "=> dismissViewController"}))
      << effect;
  EXPECT_EQ(state.screen, Screen::loading());
}

TEST_F(RegisterProfileReducerTest, FailureModes) {
  struct Case {
    std::string text;
    bool linkInvalid;
    std::optional<std::string> name;  // the parsed name; none for the fallback
  };
  // alreadyRegistered and invalidToken give the invalid-link mode, while a parsed but unfamiliar
  // name such as somethingNew gives the general one. The last two don't parse: one has no markers,
  // the other has them around broken JSON.
  const std::vector<Case> cases = {
      {structured("alreadyRegistered"), true, "alreadyRegistered"},
      {structured("invalidToken"), true, "invalidToken"},
      {structured("profileExists"), false, "profileExists"},
      {structured("somethingNew"), false, "somethingNew"},
      {"timeout", false, std::nullopt},
      {"-->({broken json})<--", false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The cases share one state and one report list, so both are reset; a leftover from the
    // previous case could otherwise satisfy the checks.
    state.screen = Screen::loading();
    reports.clear();
    const auto effect = reduce(Action::onRegistrationFailure(RuntimeError::description(c.text)));
    EXPECT_EQ(labels(effect), (std::vector<std::string>{"analyticsTrack", "submitAutoReport"})) << effect;
    // Without a parsed name the whole text becomes the message: timeout gives registration,
    // InternalError, timeout.
    const TeskError expected = c.name ? TeskError{"reg", *c.name, "m", std::nullopt}
                                      : TeskError{"registration", "InternalError", c.text, std::nullopt};
    EXPECT_EQ(state.screen, Screen::failure(c.linkInvalid ? FailureMode::linkInvalid(expected)
                                                          : FailureMode::generalError(expected)));
    effect.run([](Action) {});
    loop->runAll();
    // The report carries the text as received, markers included, not the parsed message.
    EXPECT_EQ(reports, std::vector<std::string>{c.text});
    EXPECT_FALSE(fakes.tracked.empty());
  }
}

TEST_F(RegisterProfileReducerTest, ReportFormOnlyForGeneralErrors) {
  using Form = services::ErrorReportState;
  for (const auto& screen : {Screen::loading(), Screen::success(credentials::url::URLResult{}),
                             Screen::failure(FailureMode::linkInvalid(TeskError{"reg", "tokenExpired", "m", std::nullopt}))}) {
    state.screen = screen;
    reduce(Action::openErrorReportViewControllerForGeneralError());
    EXPECT_FALSE(state.errorReport);
  }
  // The loop leaves the state at the invalid-link failure; this replaces it with a general one,
  // from which the form does open.
  reduce(Action::onRegistrationFailure(RuntimeError::description("timeout")));
  reduce(Action::openErrorReportViewControllerForGeneralError());
  // The form's text is the fallback error's domain, name and message joined by line breaks.
  EXPECT_EQ(state.errorReport, Form::with(Form::Mode::error(RuntimeError::description("registration\nInternalError\ntimeout"))));
  reduce(Action::errorReport(services::ErrorReportAction::didDismissViewController()));
  EXPECT_FALSE(state.errorReport);
}

TEST_F(RegisterProfileReducerTest, ViewDidLoadHandsTheUrlToTheCore) {
  nexal->answerHandleURL(std::unexpected(platform::nexal::BridgeError::coreError(structured("tokenExpired"))));
  std::vector<Action> emitted;
  // The callback collects actions without reducing them, so the core's failure reaches the state
  // when the single emitted action is sent below.
  reduce(Action::viewDidLoad()).run([&](Action a) { emitted.push_back(a); });
  loop->runAll();
  const auto calls = nexal->calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().call, platform::nexal::FakeNexal::Call::handleURL);
  ASSERT_EQ(emitted.size(), 1u);
  reduce(emitted[0]);
  using Failure = architecture::Case<"failure", FailureMode>;
  EXPECT_TRUE(std::holds_alternative<Failure>(state.screen));
}

}  // namespace
}  // namespace app::profiles::registration
