/*
 * Runs the error-report and version-retirement reducers against a recorded environment and checks
 * state, effects and side effects together. World supplies operations that append to a journal
 * when their effect runs, and ScopedCurrent installs that record as the current environment. A
 * test then reduces an action, runs the returned effect and compares the journal with the expected
 * lines. Reducing alone writes nothing to the journal, so a test that skips the run sees no side
 * effects. The error-report fixture also feeds emitted actions back into the reducer, which lets
 * it follow a whole submission through to closing.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "app/services/ErrorReportReducer.h"
#include "app/services/VersionRetirementReducer.h"
#include "app/shell/LegacyEnvironment.h"
#include "app/ui/LocalizedString.h"
#include "architecture/ValueText.h"

namespace {

using namespace app::services;
using app::shell::DefaultsKey;
using app::shell::LegacyEnvironment;
using app::shell::LogCategory;
using app::shell::StartingPosition;
using architecture::Case;
using architecture::Effect;
using architecture::Never;
using shared::RuntimeError;
using Info = ErrorReportState::UserInfo;

// A dependency record whose operations write what they do into `journal`, with the user
// defaults in a map.
struct World {
  std::vector<std::string> journal;
  std::map<std::string, std::string> defaults;
  // Read by the toast: the form's state at the moment the toast starts.
  const ErrorReportState* form = nullptr;

  // The closures capture this World by address, so it must stay in place and outlive the record
  // and any effect made from it.
  LegacyEnvironment record() {
    // Operations that are not replaced below keep what live() gives them. A test that reaches a
    // further operation needs a replacement here first.
    LegacyEnvironment record = LegacyEnvironment::live();
    record.defaults.getString = [this](DefaultsKey key) {
      return Effect<std::optional<std::string>>::named({key}, "getString(_:run:)", [this, key](const auto& out) {
        // The lookup happens when the effect runs, not when it is built, so it sees values stored
        // in between. A missing key gives nullopt, while a stored empty text comes back as "".
        const auto found = defaults.find(std::string(rawValue(key)));
        out(found == defaults.end() ? std::nullopt : std::optional<std::string>(found->second));
      });
    };
    record.defaults.setString = [this](DefaultsKey key, const std::string& value) {
      // An Effect<Never> emits no action, so the callback is ignored. The list of arguments is
      // what the effect's printed description shows, and the closure does the work.
      return Effect<Never>::named({key, value}, "setString(_:_:run:)", [this, key, value](const auto&) {
        journal.push_back("set " + std::string(rawValue(key)) + "=" + value);
        defaults[std::string(rawValue(key))] = value;
      });
    };
    record.errorReport.submit = [this](const Info& info, const std::optional<RuntimeError>& error) {
      return Effect<Never>::named({info, error}, "submit(_:error:)", [this, info, error](const auto&) {
        journal.push_back("submit comments=" + info.comments.value_or("nil") +
                          " error=" + (error ? error->localizedDescription() : "nil"));
      });
    };
    record.showSuccessToast = [this](const std::string& message, StartingPosition position) {
      return Effect<Never>::named({message, position}, "showSuccessToast(_:startingPosition:)",
                                  [this, message, position](const auto&) {
                                    // The form is read while the toast runs, so " closing" appears
                                    // only if the dismissal has already been reduced. With no form
                                    // set, as in tests that use their own World without send, the
                                    // suffix is left out.
                                    journal.push_back("toast " + message + " " + architecture::describe(position) +
                                                      (form && form->shouldDismissViewController ? " closing" : ""));
                                  });
    };
    record.logging.logInfo = [this](LogCategory category, const std::string& text) {
      return Effect<Never>::named({category, text}, "logInfo(_:_:)", [this, category, text](const auto&) {
        journal.push_back("log " + architecture::describe(category) + " " + text);
      });
    };
    // This operation takes no arguments, so the record holds the effect itself rather than a
    // function that makes one.
    record.checkForUpdate = Effect<Never>::named({}, "checkForUpdate(_:run:)", [this](const auto&) {
      journal.push_back("checkForUpdate");
    });
    record.openURL = [this](const QUrl& url) {
      // The argument list is left empty, so the address shows up in the journal but not in the
      // effect's description.
      return Effect<Never>::named({}, "openURL(_:run:)", [this, url](const auto&) {
        journal.push_back("open " + url.toString().toStdString());
      });
    };
    return record;
  }
};

// The order of the members matters: world must exist before current calls record() on it, and it
// is destroyed after current, whose closures point into it.
struct ErrorReportTest : ::testing::Test {
  World world;
  app::shell::ScopedCurrent current{world.record()};
  ErrorReportState state = ErrorReportState::with(ErrorReportState::Mode::feedback());
  std::vector<std::string> sent;

  // Runs the action through the reducer and every emitted action back at once, as the store does.
  Effect<ErrorReportAction> send(const ErrorReportAction& action) {
    // Noted before reducing, so sent lists actions in the order they arrive, with the test's own
    // action ahead of those it causes.
    sent.push_back(architecture::describe(action));
    world.form = &state;
    Effect<ErrorReportAction> effect = errorReportReducer().reduce(state, action, app::shell::Current());
    // The state is already updated when the effect runs. An emitted action goes through send
    // recursively and is reduced before the next effect of the chain starts, which is how a
    // dismissal can be visible to a later toast. The effect returned is that of the outer action
    // alone.
    effect.run([this](ErrorReportAction out) { send(out); });
    return effect;
  }
  static ErrorReportAction submit(Info info) {
    return ErrorReportAction(Case<"submitErrorReport", Info>{std::move(info)});
  }
};

std::string text(app::ui::LocalizedString string) { return string.text(); }

TEST_F(ErrorReportTest, LoadingFillsNameAndEmailFromTheDefaultsAbsentWhenNothingIsStored) {
  const auto effect = send(ErrorReportAction(Case<"viewDidLoad">{}));
  EXPECT_EQ(effect.descriptionLines(),
            (std::vector<std::string>{"▿ map(ErrorReportAction)", "    ▿ getString: (userFeedbackName) -> Effect<Optional<String>>",
                                      "▿ map(ErrorReportAction)", "    ▿ getString: (userFeedbackEmail) -> Effect<Optional<String>>"}));
  // Three actions: the load itself and one answer for each of the two reads. They prove that the
  // nil values checked below were delivered rather than just left at their defaults.
  ASSERT_EQ(sent.size(), 3u);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // printed payload open.
  EXPECT_EQ(sent[1].rfind("setDisplayedName", 0), 0u) << sent[1];
  EXPECT_EQ(sent[2].rfind("setDisplayedEmail", 0), 0u) << sent[2];
  EXPECT_EQ(state.displayedName, std::nullopt);
  EXPECT_EQ(state.displayedEmail, std::nullopt);
}

// Which submissions are handed off, and what the form shows when one is refused.
TEST_F(ErrorReportTest, OnlyFeedbackWithEmptyCommentsIsRefused) {
  struct Row {
    ErrorReportState::Mode mode;
    std::optional<std::string> comments;
    std::string submitted;  // the submit line, or "" when nothing is handed off
  };
  // Refusal needs both feedback mode and a present but empty text. Three spaces pass untrimmed,
  // which is why four spaces stand before "error" in that row: three from the comments and one
  // separator. Absent comments pass too, and in error mode even an empty text is accepted because
  // the error itself is reported.
  const std::vector<Row> rows{
      {ErrorReportState::Mode::feedback(), "", ""},
      {ErrorReportState::Mode::feedback(), "   ", "submit comments=    error=nil"},
      {ErrorReportState::Mode::feedback(), std::nullopt, "submit comments=nil error=nil"},
      {ErrorReportState::Mode::error(RuntimeError::description("Disk full")), "", "submit comments= error=Disk full"},
  };
  for (const auto& row : rows) {
    // A fresh World per row hides the fixture's one, so the journal holds the lines of this row
    // alone.
    World world;
    app::shell::ScopedCurrent scoped{world.record()};
    ErrorReportState form = ErrorReportState::with(row.mode);
    const auto effect = errorReportReducer().reduce(form, submit(Info{"Ada", "ada@example.com", row.comments}),
                                                    app::shell::Current());
    // Emitted actions are dropped here, so the form shows what the submit action did by itself,
    // without the dismissal that follows it.
    effect.run([](ErrorReportAction) {});
    SCOPED_TRACE(architecture::describe(row.mode) + " " + row.comments.value_or("nil"));
    // Name and e-mail are kept in the state for refused submissions as well, so the reporter's
    // entries survive a refusal.
    EXPECT_EQ(form.displayedName, "Ada");
    EXPECT_EQ(form.displayedEmail, "ada@example.com");
    if (row.submitted.empty()) {
      EXPECT_EQ(form.formError, ErrorReportState::FormError(Case<"comments", std::string>{
                                    text(app::ui::LocalizedString::sendFeedbackCommentsEmptyError())}));
      EXPECT_FALSE(form.isLoading);
      EXPECT_EQ(effect, Effect<ErrorReportAction>::none());
      EXPECT_TRUE(world.journal.empty());
    } else {
      EXPECT_TRUE(form.isLoading);
      EXPECT_EQ(form.formError, ErrorReportState::FormError::none());
      // Two stored defaults, the submission and the toast make four lines, with the submission at
      // index 2. The assertion stops the test before that index could be out of range.
      ASSERT_EQ(world.journal.size(), 4u);
      EXPECT_EQ(world.journal[2], row.submitted);
    }
  }
}

TEST_F(ErrorReportTest, AValidSubmissionAfterARefusalStoresSendsClosesAndThenConfirms) {
  send(submit(Info{"", "", ""}));
  // Without an error in place first, the later check that a valid submission clears it would prove
  // nothing.
  ASSERT_NE(state.formError, ErrorReportState::FormError::none());

  const auto effect = send(submit(Info{"", "", "It broke"}));
  EXPECT_EQ(state.formError, ErrorReportState::FormError::none());
  EXPECT_TRUE(state.isLoading);
  EXPECT_TRUE(state.shouldDismissViewController);
  const std::string success = text(app::ui::LocalizedString::userFeedbackSubmissionSuccessMessage());
  // The refused attempt left no line, so these four all come from the second submission. "
  // closing" on the last one shows that the dismissal was reduced before the toast began.
  EXPECT_EQ(world.journal, (std::vector<std::string>{"set userFeedbackName=", "set userFeedbackEmail=",
                                                     "submit comments=It broke error=nil",
                                                     "toast " + success + " fromBottom closing"}));
  EXPECT_EQ(sent.back(), "dismissViewController");
  // A chain of two-way merges: each merge prints no line, so the five effects print in order.
  std::vector<std::string> operations;
  // The dismissal is an emitted action and writes no journal line, so its place among the five
  // effects is checked through the printed description. A line counts once, for the first name
  // found in it.
  for (const auto& line : effect.descriptionLines()) {
    for (const char* name : {"setString", "submit", "dismissViewController", "showSuccessToast"}) {
      if (line.find(name) != std::string::npos) {
        operations.push_back(name);
        break;
      }
    }
  }
  EXPECT_EQ(operations, (std::vector<std::string>{"setString", "setString", "submit", "dismissViewController",
                                                  "showSuccessToast"}));

  // An empty name was stored as the empty text, so the next form gets "" rather than nothing.
  ErrorReportState next = ErrorReportState::with(ErrorReportState::Mode::feedback());
  // The emitted answers are reduced straight into next, bypassing send, so the fixture's state and
  // sent list stay as they were.
  errorReportReducer().reduce(next, ErrorReportAction(Case<"viewDidLoad">{}), app::shell::Current())
      .run([&next](ErrorReportAction out) { errorReportReducer().reduce(next, out, app::shell::Current()); });
  EXPECT_EQ(next.displayedName, std::optional<std::string>(""));
  EXPECT_EQ(next.displayedEmail, std::optional<std::string>(""));
}

TEST_F(ErrorReportTest, CancellingClosesWithoutStoringOrSending) {
  EXPECT_EQ(send(ErrorReportAction(Case<"dismissViewController">{})), Effect<ErrorReportAction>::none());
  EXPECT_TRUE(state.shouldDismissViewController);
  // The flag is a request to close that stays set until the form reports that it has closed.
  // Neither step returns an effect.
  EXPECT_EQ(send(ErrorReportAction::didDismissViewController()), Effect<ErrorReportAction>::none());
  EXPECT_FALSE(state.shouldDismissViewController);
  EXPECT_TRUE(world.journal.empty());
}

TEST_F(ErrorReportTest, LogLinesOfStateAndActionsHoldNoneOfTheReportersTexts) {
  const auto action = submit(Info{"Ada Lovelace", "ada@example.com", "my secret comment"});
  // Sending first puts the name and e-mail into the state, so the check on the printed state below
  // has something to hide.
  send(action);
  std::vector<std::string> printed{architecture::describeForLog(action), architecture::describeForLog(state)};
  printed.push_back(architecture::describeForLog(
      ErrorReportAction(Case<"setDisplayedEmail", std::optional<std::string>>{"ada@example.com"})));
  for (const auto& line : printed) {
    // Fragments of the name and comment are searched for, so a partly printed text fails as well.
    for (const char* secret : {"Ada", "ada@example.com", "secret comment"}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

// One case of the retirement reducer. The hidden flag also picks the checks: true expects no
// effect at all, false expects an unchanged state and an effect to run.
struct RetirementRow {
  std::string infoURL;
  VersionRetirementAction action;
  std::vector<std::string> journal;
  bool hidden;
};

TEST(VersionRetirementReducer, LogsThenActsAndHidesTheInfoButtonForALinkThatIsNoURL) {
  // A usable link is logged first and then opened. An empty link or one with a space in its host
  // leaves the journal empty, without even the log line, and hides the button instead.
  const std::vector<RetirementRow> rows{
      {"https://example.com/retired", VersionRetirementAction::checkForUpdate(),
       {"log versionRetirement Checking for retirement status.", "checkForUpdate"}, false},
      {"https://example.com/retired", VersionRetirementAction::showInfo(),
       {"log versionRetirement Checking app info", "open https://example.com/retired"}, false},
      {"", VersionRetirementAction::showInfo(), {}, true},
      {"https://exa mple.com/", VersionRetirementAction::showInfo(), {}, true},
  };
  for (const auto& row : rows) {
    World world;
    app::shell::ScopedCurrent scoped{world.record()};
    VersionRetirementState state;
    state.checkRetirementSwitchResponse.infoURL = row.infoURL;
    // Copied after the link is set, so the later comparison picks up changes made by the reducer
    // alone.
    const VersionRetirementState before = state;
    const auto effect = versionRetirementReducer().reduce(state, row.action, app::shell::Current());
    effect.run([](VersionRetirementAction) {});
    SCOPED_TRACE(row.infoURL);
    EXPECT_EQ(world.journal, row.journal);
    EXPECT_EQ(state.shouldHideInfoButton, row.hidden);
    if (row.hidden) {
      EXPECT_EQ(effect, Effect<VersionRetirementAction>::none());
    } else {
      EXPECT_EQ(state, before);
      EXPECT_EQ(effect.descriptionLines().front(), "▿ map(VersionRetirementAction)");
    }
  }
}

}  // namespace
