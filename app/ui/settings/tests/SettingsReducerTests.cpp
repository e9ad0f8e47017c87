/*
 * Checks the settings reducer one action at a time, comparing the state it leaves, the effect it
 * returns and what that effect does when run. A fake dependency record, reached through Current(),
 * logs a line per operation and answers from a small settable world, so results arrive before
 * run() returns. A table holds the actions that fit one pattern, and separate tests cover a call
 * made while building, the failure toast and the full log-generation loop through a store. Log
 * lines from building and running are kept apart by clearing the log in between. The relay between
 * settings and posture is tested without the fake.
 */
#include "app/ui/settings/SettingsReducer.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string_view>
#include <string>
#include <vector>

#include "architecture/Store.h"

namespace {

using app::posture::HalvexAction;
using app::shell::AuthEvent;
using app::shell::Current;
using app::shell::LegacyEnvironment;
using app::shell::LogCategory;
using app::shell::StartingPosition;
using app::shell::ToastEvent;
using app::ui::settings::HalvexPart;
using app::ui::settings::SettingsAction;
using app::ui::settings::SettingsFeatureAction;
using app::ui::settings::SettingsFeatureEnvironment;
using app::ui::settings::SettingsFeatureState;
using app::ui::settings::SettingsPart;
using app::ui::settings::SettingsState;
using architecture::Case;
using architecture::Effect;
using architecture::Never;
using shared::RuntimeError;

using Result = std::expected<void, RuntimeError>;
using Retire = std::optional<platform::nexal::CheckRetireResponse>;

// What the fake dependency record did, in order, with UUIDs written as <UUID> (after checking
// their form: upper-case hexadecimal, 8-4-4-4-12).
struct Calls {
  // Shared by all operations of the fake, so the order of lines is the order in which the effects
  // ran, across different operations.
  std::vector<std::string> lines;
  // Tries every 36-character window, and the bound is written as a sum so that a line shorter than
  // 36 gives no windows instead of wrapping below zero. In "successToast fromBottom Success " plus
  // a UUID, the UUID starts at 32 and the length is 68, so the last window (32 + 36 = 68) matches
  // and the line shrinks to 38.
  void add(std::string line) {
    for (std::size_t at = 0; at + 36 <= line.size(); ++at) {
      // The view is taken anew for each window because the replacement changes the string and its
      // size, which the loop condition reads again.
      if (isUUID(std::string_view(line).substr(at, 36))) line.replace(at, 36, "<UUID>");
    }
    lines.push_back(std::move(line));
  }
  // Expects exactly 36 characters, as the caller cuts them; a shorter text would be judged on its
  // prefix alone. Lower-case digits are refused, so such an identifier stays in the line and the
  // comparison with <UUID> fails.
  static bool isUUID(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      // Dashes at these four places leave groups of 8 (0 to 7), 4 (9 to 12), 4 (14 to 17), 4 (19
      // to 22) and 12 (24 to 35).
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      const char c = text[i];
      if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
  }
};

// How the fake world answers.
struct World {
  // Default construction means success, so a test sets this only when it wants the delete to fail.
  Result deleteResult;
  std::optional<QUrl> savedURL = QUrl("file:///tmp/halvex.html");
  // Empty by default, which is why the table's retirement check emits an absent answer.
  Retire retirement;
  bool tapReport = false;  // the error toast's report button is tapped once when it shows
  bool allow = true;       // the prompt's answer
};

// An operation of the fake record: a named effect whose run appends `line` (and runs `then`).
template <class T = Never>
Effect<T> op(Calls& calls, std::string label, std::string line, std::function<void(const std::function<void(T)>&)> then = {}) {
  return Effect<T>::named({}, label, [&calls, line, then](const auto& callback) {
    calls.add(line);
    if (then) then(callback);
  });
}

// Starts from the live record and replaces entries one by one, so an operation not replaced here
// keeps its live behaviour: add a fake before testing an action that uses another one. The log and
// the world are held by reference and must outlive the record. The world is read when an effect
// runs, so a test may change it after the record is built.
LegacyEnvironment fakeRecord(Calls& calls, World& world, std::shared_ptr<app::services::AutoReportRecorder> reports) {
  LegacyEnvironment record = LegacyEnvironment::live();
  // Toast texts carry a fresh UUID, so the labels name the position only; the text is in the call.
  record.showSuccessToast = [&calls](const std::string& message, StartingPosition position) {
    // The message is left out of the effect's identity, so an expected effect can be built with an
    // empty text and still match; the wording is checked through the logged line instead.
    return Effect<Never>::named({position}, "showSuccessToast(_:startingPosition:)", [&calls, message, position](const auto&) {
      calls.add("successToast " + architecture::describe(position) + " " + message);
    });
  };
  record.showErrorToast = [&calls, &world](const std::string& message, StartingPosition position,
                                           const std::optional<RuntimeError>& error, bool explicitText) {
    // Unlike the text, the error and the explicit flag belong to the identity, so an expected
    // effect must be given the right ones.
    return Effect<ToastEvent>::named(
        {position, error, explicitText}, "showErrorToast(_:startingPosition:error:explicitCopy:)",
        [&calls, &world, message, position, error, explicitText](const auto& callback) {
          calls.add("errorToast " + architecture::describe(position) + " " + message + " explicit=" +
                    (explicitText ? "1" : "0"));
          // The tap comes after the line is logged, at most once per run, and needs an error to
          // carry; a toast shown without one emits nothing even when tapReport is set.
          if (world.tapReport && error) callback(ToastEvent::onTap(*error));
        });
  };
  // Nothing is listed in the identity, since the text is a fresh UUID; the log shows that it was
  // passed.
  record.showExternalSuccessToast = [&calls](const std::string& text) {
    return Effect<Never>::named({}, "showExternalSuccessToast(_:)", [&calls, text](const auto&) { calls.add("externalToast " + text); });
  };
  record.analyticsTrack = [&calls](const app::services::Analytics::Event& event) {
    // The event is part of the identity, so tracking a different event fails the comparison of
    // effects even before the logged name is checked.
    return Effect<Never>::named({event}, "analyticsTrack(_:)", [&calls, event](const auto&) {
      calls.add("track " + std::string(event.name()));
    });
  };
  // These entries are ready-made effects rather than functions that return one, so reading them
  // logs nothing and every run appends its line.
  record.checkForUpdate = op(calls, "checkForUpdate", "checkForUpdate");
  record.quit = op(calls, "quit", "quit");
  record.testCrash = op(calls, "testCrash", "testCrash");
  record.saveJSON = [&calls, &world](const std::string& text) {
    // The identity holds the length of the text, not the text. The expected effect must therefore
    // serialise the same record with the same formatting flag to match.
    return Effect<std::optional<QUrl>>::named({text.size()}, "saveJSON(_:)", [&calls, &world](const auto& callback) {
      calls.add("saveJSON");
      // Answers at once, and also when savedURL is empty, so the caller hears about a page that
      // was not saved.
      callback(world.savedURL);
    });
  };
  record.showAuthenticationPrompt = [&calls, &world](const platform::nexal::AuthenticationPrompt& prompt) {
    // The identity has the application name alone; the number of detail rows is checked through
    // the logged line, as in "rows=3".
    return Effect<AuthEvent>::named({prompt.appName}, "showAuthenticationPrompt(_:)", [&calls, &world, prompt](const auto& callback) {
      calls.add("prompt " + prompt.appName + " rows=" + std::to_string(prompt.detailList.size()));
      callback(AuthEvent::onTap(world.allow));
    });
  };
  // The line is added during the call itself and the returned effect is empty. The table clears
  // the log between reducing and running and would lose this line, so the action has a test of its
  // own.
  record.core.createTest = [&calls](const std::optional<std::string>& login, const std::optional<std::string>& enroll) {
    calls.add("createTest " + login.value_or("nil") + " " + enroll.value_or("nil"));  // called when built
    return Effect<Never>::none();
  };
  record.core.testTeskCrash = op(calls, "testTeskCrash", "testTeskCrash");
  record.core.checkRetirement = op<Retire>(calls, "checkRetirement", "checkRetirement",
                                           [&world](const auto& callback) { callback(world.retirement); });
  // Builds one logging function per level. The name serves both as the effect's label and as the
  // start of the logged line, so the levels can't be mistaken for one another. Here the message is
  // part of the identity, unlike for toasts, and expected effects must spell it out in full.
  auto level = [&calls](std::string name) {
    return [&calls, name](LogCategory category, const std::string& message) {
      return Effect<Never>::named({category, message}, name + "(_:_:)", [&calls, name, category, message](const auto&) {
        calls.add(name + " " + architecture::describe(category) + " " + message);
      });
    };
  };
  record.logging.logDefault = level("logDefault");
  record.logging.logInfo = level("logInfo");
  record.logging.logError = level("logError");
  // Reads deleteResult at the time of the run, which lets a test choose a failure after the
  // fixture has installed the record.
  record.logging.deleteLogsDirectory = op<Result>(calls, "deleteLogsDirectory", "deleteLogsDirectory",
                                                  [&world](const auto& callback) { callback(world.deleteResult); });
  record.logging.collectAndPersistLogs = op(calls, "collectAndPersistLogs", "write log file");
  // Ignores the record it is given: the log shows that a file was written, not what was in it.
  record.logging.persistHalvexToLogsDirectory = [&calls](const halvex::Halvex_v2&) {
    return Effect<Never>::named({}, "persistHalvexToLogsDirectory(_:)", [&calls](const auto&) { calls.add("write halvex file"); });
  };
  // Takes over this copy of the shared pointer; the fixture keeps its own to read the submitted
  // reports afterwards.
  record.errorReport = app::services::ErrorReportEnvironment::fake(std::move(reports));
  return record;
}

// Member order matters: the fake record is built from the log, the world and the recorder, so they
// are declared before it. They are also destroyed after it, which keeps the references it holds
// valid.
struct Fixture : ::testing::Test {
  Calls calls;
  World world;
  std::shared_ptr<app::services::AutoReportRecorder> reports = std::make_shared<app::services::AutoReportRecorder>();
  // From here on Current() gives the fake record, both to the code that reduces and to the code
  // that builds expected effects.
  app::shell::ScopedCurrent current{fakeRecord(calls, world, reports)};

  // Runs an effect and collects what it emits.
  static std::vector<SettingsAction> run(const Effect<SettingsAction>& effect) {
    std::vector<SettingsAction> out;
    effect.run([&out](SettingsAction action) { out.push_back(std::move(action)); });
    return out;
  }
};

SettingsAction act(auto value) { return SettingsAction(std::move(value)); }

// Actions compare by their text: the posture record has no equality of its own.
template <class A>
std::vector<std::string> texts(const std::vector<A>& actions) {
  std::vector<std::string> out;
  for (const auto& action : actions) out.push_back(architecture::describe(action));
  return out;
}
// An effect of type Never has no values to convert, so no function is needed; the mapping just
// gives it the type that merging and comparing with settings effects require.
Effect<SettingsAction> mapped(const Effect<Never>& effect) { return effect.map<SettingsAction>(); }

// Input and expectation each call this, so the comparison of saved pages relies on two default
// records giving JSON of equal length.
halvex::Halvex_v2 sampleRecord() { return halvex::Halvex_v2::default_(); }

app::services::ErrorReportState errorForm(const std::string& text) {
  return app::services::ErrorReportState::with(app::services::ErrorReportState::Mode::error(RuntimeError::description(text)));
}

// One row: the action, how the state looks before and after, the effect expected (built from the
// same fake record) and what running that effect does and emits.
struct Row {
  const char* name;
  SettingsAction action;
  // Changes a default state into the one the action meets.
  std::function<void(SettingsState&)> before;
  // Applied to a copy of the state that before has already prepared, so it describes only the
  // difference; keep means that the action must leave the state as it was.
  std::function<void(SettingsState&)> after;
  // A function, so that the effect is built while its row is being checked. The result is compared
  // by description and not run.
  std::function<Effect<SettingsAction>()> effect;
  // Lines logged while the reducer's own effect runs; lines from building either effect are not
  // included.
  std::vector<std::string> calls;
  std::vector<SettingsAction> emitted;
};

TEST_F(Fixture, EveryActionChangesStateAndReturnsItsEffect) {
  // The two answers differ in the flag that decides between storing a notice and showing the
  // toast, which is also what an absent answer leads to.
  const auto retired = platform::nexal::CheckRetireResponse{7, true, "old", "https://example.com/info"};
  const auto notRetired = platform::nexal::CheckRetireResponse{7, false, "", ""};
  const auto keep = [](SettingsState&) {};
  const auto prompt = app::ui::settings::sampleAuthenticationPrompt();
  const auto url = QUrl("file:///tmp/halvex.html");
  const auto getHalvex = SettingsAction::make<"getHalvex">();

  const std::vector<Row> rows = {
      {"retired answer stores the notice, replacing one with a hidden info button",
       act(Case<"onRetirementCheckResponse", Retire>{retired}),
       [&](SettingsState& s) { s.versionRetirement = app::services::VersionRetirementState{notRetired, true}; },
       [&](SettingsState& s) { s.versionRetirement = app::services::VersionRetirementState{retired, false}; },
       [] { return Effect<SettingsAction>::none(); }, {}, {}},
      {"absent answer shows the not-retired toast", act(Case<"onRetirementCheckResponse", Retire>{std::nullopt}),
       [&](SettingsState& s) { s.versionRetirement = app::services::VersionRetirementState{retired, false}; }, keep,
       [] { return mapped(Current().showSuccessToast("", StartingPosition::fromBottom)); },
       {"successToast fromBottom This version of Corvane is not retired."}, {}},
      {"not-retired answer shows the same toast", act(Case<"onRetirementCheckResponse", Retire>{notRetired}), keep, keep,
       [] { return mapped(Current().showSuccessToast("", StartingPosition::fromBottom)); },
       {"successToast fromBottom This version of Corvane is not retired."}, {}},
      {"form dismissed clears the report", SettingsAction::errorReport(app::services::ErrorReportAction::didDismissViewController()),
       [&](SettingsState& s) { s.errorReport = errorForm("x"); }, [](SettingsState& s) { s.errorReport.reset(); },
       [] { return Effect<SettingsAction>::none(); }, {}, {}},
      {"other form actions leave the report to its own reducer",
       SettingsAction::errorReport(app::services::ErrorReportAction(Case<"viewDidLoad">{})),
       [&](SettingsState& s) { s.errorReport = errorForm("x"); }, keep, [] { return Effect<SettingsAction>::none(); }, {}, {}},
      {"report tap opens the error form and tracks the tap",
       act(Case<"openErrorReportViewControllerWithError", RuntimeError>{RuntimeError::description("This is an error")}),
       [](SettingsState& s) { s.errorReport = app::services::ErrorReportState::with(app::services::ErrorReportState::Mode::feedback()); },
       [](SettingsState& s) { s.errorReport = errorForm("This is an error"); },
       [] {
         // The same action is written twice in this row: here as the description of the effect,
         // and below as what comes out when the reducer's effect runs.
         return Effect<SettingsAction>::value(act(Case<"remoteConfigTracking", app::services::RemoteConfigTrackingAction>{
             app::services::RemoteConfigTrackingAction::track(app::services::RemoteConfigEvent::reportErrorToastButtonTapped)}));
       },
       {},
       {act(Case<"remoteConfigTracking", app::services::RemoteConfigTrackingAction>{
           app::services::RemoteConfigTrackingAction::track(app::services::RemoteConfigEvent::reportErrorToastButtonTapped)})}},
      {"retirement window actions change nothing", SettingsAction::versionRetirement(app::services::VersionRetirementAction(Case<"showInfo">{})),
       keep, keep, [] { return Effect<SettingsAction>::none(); }, {}, {}},
      {"allowed prompt is logged", act(Case<"logAuthResponse", app::ui::settings::LogAuthResponse>{{prompt, true}}), keep, keep,
       [] { return mapped(Current().logging.logInfo(LogCategory::authenticationPrompt, "User allowed authentication for app: Acme App")); },
       {"logInfo authenticationPrompt User allowed authentication for app: Acme App"}, {}},
      {"denied prompt is logged", act(Case<"logAuthResponse", app::ui::settings::LogAuthResponse>{{prompt, false}}), keep, keep,
       [] {
         return mapped(Current().logging.logInfo(LogCategory::authenticationPrompt,
                                                 "User did not allow authentication or authentication failed for app: Acme App"));
       },
       {"logInfo authenticationPrompt User did not allow authentication or authentication failed for app: Acme App"}, {}},
      {"record is saved as a page", act(Case<"halvex", halvex::Halvex_v2>{sampleRecord()}), keep, keep,
       [] {
         // The page must exist, since the optional is dereferenced. Its length has to equal that
         // of the reducer's page for the effects to match.
         return Current().saveJSON(*sampleRecord().toJSONString(true)).map<SettingsAction>([](std::optional<QUrl> u) {
           return act(Case<"didSaveHalvex", std::optional<QUrl>>{std::move(u)});
         });
       },
       {"saveJSON"}, {act(Case<"didSaveHalvex", std::optional<QUrl>>{url})}},
      {"record after emptying the logs goes into the logs folder", act(Case<"halvex", halvex::Halvex_v2>{sampleRecord()}),
       [](SettingsState& s) { s.shouldPersistHalvex = true; }, [](SettingsState& s) { s.shouldPersistHalvex = false; },
       [] { return mapped(Current().logging.persistHalvexToLogsDirectory(sampleRecord())); }, {"write halvex file"}, {}},
      {"saved page is to be opened", act(Case<"didSaveHalvex", std::optional<QUrl>>{url}), keep,
       [&](SettingsState& s) {
         s.halvexURL = url;
         s.shouldPresentHalvex = true;
       },
       [] { return Effect<SettingsAction>::none(); }, {}, {}},
      {"no page clears the address and still asks to present",
       act(Case<"didSaveHalvex", std::optional<QUrl>>{std::nullopt}), [&](SettingsState& s) { s.halvexURL = url; },
       [](SettingsState& s) {
         s.halvexURL.reset();
         s.shouldPresentHalvex = true;
       },
       [] { return Effect<SettingsAction>::none(); }, {}, {}},
      {"emptied logs: log line, collection, then a fresh record",
       act(Case<"onDidDeleteContentsOfLogsDirectory", Result>{Result{}}), keep,
       [](SettingsState& s) { s.shouldPersistHalvex = true; },
       [&] {
         // The merge order is the running order: the log line, the collection, then getHalvex.
         // Setting shouldPersistHalvex in the same step is what later sends the answering record
         // into the logs folder instead of to a saved page.
         return Effect<SettingsAction>::merge(
             mapped(Current().logging.logDefault(LogCategory::other, "Result of clearing out logs directory: success")),
             Effect<SettingsAction>::merge(mapped(Current().logging.collectAndPersistLogs),
                                           Effect<SettingsAction>::value(getHalvex)));
       },
       {"logDefault other Result of clearing out logs directory: success", "write log file"}, {getHalvex}},
      {"failed emptying logs the error's text",
       act(Case<"onDidDeleteContentsOfLogsDirectory", Result>{std::unexpected(RuntimeError::description("busy"))}), keep,
       [](SettingsState& s) { s.shouldPersistHalvex = true; },
       [&] {
         // A failed delete takes the same route as a successful one, with the same flag and the
         // same follow-up; only the logged text differs, here ending in "failure: busy".
         return Effect<SettingsAction>::merge(
             mapped(Current().logging.logDefault(LogCategory::other, "Result of clearing out logs directory: failure: busy")),
             Effect<SettingsAction>::merge(mapped(Current().logging.collectAndPersistLogs),
                                           Effect<SettingsAction>::value(getHalvex)));
       },
       {"logDefault other Result of clearing out logs directory: failure: busy", "write log file"}, {getHalvex}},
      {"tracking goes to the remote configuration",
       act(Case<"remoteConfigTracking", app::services::RemoteConfigTrackingAction>{
           app::services::RemoteConfigTrackingAction::track(app::services::RemoteConfigEvent::reportErrorToastButtonTapped)}),
       keep, keep, [] { return Effect<SettingsAction>::none(); }, {}, {}},
      {"a fresh record is the relay's business", getHalvex, keep, keep, [] { return Effect<SettingsAction>::none(); }, {}, {}},
      {"presented page", SettingsAction::make<"didPresentHalvex">(), [](SettingsState& s) { s.shouldPresentHalvex = true; },
       [](SettingsState& s) { s.shouldPresentHalvex = false; }, [] { return Effect<SettingsAction>::none(); }, {}, {}},
      {"check for updates", SettingsAction::make<"checkForUpdates">(), keep, keep,
       [] { return mapped(Current().checkForUpdate); }, {"checkForUpdate"}, {}},
      {"feedback replaces an open error form", SettingsAction::make<"submitFeedback">(),
       [](SettingsState& s) {
         // The name typed into the old form makes a partial update visible: the expected state is
         // a newly made feedback form, so nothing entered before may carry over.
         s.errorReport = errorForm("x");
         s.errorReport->displayedName = "Ann";
       },
       [](SettingsState& s) { s.errorReport = app::services::ErrorReportState::with(app::services::ErrorReportState::Mode::feedback()); },
       [] { return Effect<SettingsAction>::none(); }, {}, {}},
      {"generate logs empties the folder first", SettingsAction::make<"generateLogs">(), keep, keep,
       [] {
         // With the world's default result the delete succeeds, so the emitted action carries an
         // empty, successful Result.
         return Current().logging.deleteLogsDirectory.map<SettingsAction>(
             [](Result r) { return act(Case<"onDidDeleteContentsOfLogsDirectory", Result>{std::move(r)}); });
       },
       {"deleteLogsDirectory"}, {act(Case<"onDidDeleteContentsOfLogsDirectory", Result>{Result{}})}},
      {"about", SettingsAction::make<"showAbout">(), keep, [](SettingsState& s) { s.shouldPresentAbout = true; },
       [] { return mapped(Current().analyticsTrack(app::services::Analytics::Event::aboutPressed())); },
       {"track " + std::string(app::services::Analytics::Event::aboutPressed().name())}, {}},
      {"about shown", SettingsAction::make<"unsetShowAbout">(), [](SettingsState& s) { s.shouldPresentAbout = true; },
       [](SettingsState& s) { s.shouldPresentAbout = false; }, [] { return Effect<SettingsAction>::none(); }, {}, {}},
      {"quit tracks before it terminates", SettingsAction::make<"quit">(), keep, keep,
       [] {
         // Tracking comes first in the merge, and the list of calls below checks that order; with
         // quit first, the application could end before the event is sent.
         return Effect<SettingsAction>::merge(mapped(Current().analyticsTrack(app::services::Analytics::Event::appProcessEnded())),
                                              mapped(Current().quit));
       },
       {"track app.process.ended", "quit"}, {}},
      // Developer commands.
      {"simulate crash", SettingsAction::make<"simulateCrash">(), keep, keep, [] { return mapped(Current().testCrash); }, {"testCrash"}, {}},
      {"simulate core crash", SettingsAction::make<"simulateTeskCrash">(), keep, keep,
       [] { return mapped(Current().core.testTeskCrash); }, {"testTeskCrash"}, {}},
      {"success toast", SettingsAction::make<"showSuccessToast">(), keep, keep,
       [] { return mapped(Current().showSuccessToast("", StartingPosition::fromBottom)); }, {"successToast fromBottom Success <UUID>"}, {}},
      {"success toast from top", SettingsAction::make<"showSuccessToastFromTop">(), keep, keep,
       [] { return mapped(Current().showSuccessToast("", StartingPosition::fromTop)); }, {"successToast fromTop Success <UUID>"}, {}},
      {"external toast", SettingsAction::make<"showExternalToast">(), keep, keep,
       [] { return mapped(Current().showExternalSuccessToast("")); }, {"externalToast <UUID>"}, {}},
      {"retirement check", SettingsAction::make<"checkRetirementSwitch">(), keep, keep,
       [] {
         return Current().core.checkRetirement.map<SettingsAction>([](Retire r) { return act(Case<"onRetirementCheckResponse", Retire>{r}); });
       },
       {"checkRetirement"}, {act(Case<"onRetirementCheckResponse", Retire>{std::nullopt})}},
      {"simulated prompt logs the answer", SettingsAction::make<"simulateAuthenticationPrompt">(), keep, keep,
       [&] {
         // The mapping may return an empty response because this expected effect is not run. The
         // real conversion is checked by the emitted action, which must hold the prompt and the
         // answer true from the world's default.
         return Current().showAuthenticationPrompt(prompt).map<SettingsAction>(
             [](AuthEvent) { return act(Case<"logAuthResponse", app::ui::settings::LogAuthResponse>{}); });
       },
       {"prompt Acme App rows=3"}, {act(Case<"logAuthResponse", app::ui::settings::LogAuthResponse>{{prompt, true}})}},
  };

  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    calls.lines.clear();
    SettingsPart part;
    // Set before the copy is taken, so that a reducer which switched the flag off would be noticed
    // below.
    part.two.latest.isEnabled = true;
    row.before(part.one);
    // Must be copied after before has run and before reducing, because reduce changes part in
    // place.
    SettingsState expected = part.one;
    row.after(expected);
    const auto flag = part.two;

    const auto effect = app::ui::settings::settingsReducer().reduce(part, row.action, Current());
    EXPECT_EQ(part.one, expected);
    EXPECT_EQ(architecture::describe(part.two), architecture::describe(flag));
    EXPECT_EQ(effect.descriptionLines(), row.effect().descriptionLines());
    // Drops whatever was logged while the two effects were being built, leaving the lines of the
    // run alone to be compared.
    calls.lines.clear();
    const auto emitted = run(effect);
    EXPECT_EQ(calls.lines, row.calls);
    EXPECT_EQ(texts(emitted), texts(row.emitted));
  }
}

TEST_F(Fixture, CreateTestCallsTheCoreWhenTheEffectIsBuilt) {
  for (const auto& [login, enroll, line] :
       {std::tuple<std::optional<std::string>, std::optional<std::string>, std::string>{std::nullopt, std::nullopt, "createTest nil nil"},
        {"https://a.example/l", "https://a.example/e", "createTest https://a.example/l https://a.example/e"}}) {
    calls.lines.clear();
    SettingsPart part;
    const auto effect = app::ui::settings::settingsReducer().reduce(part, SettingsAction::createTest(login, enroll), Current());
    // Checked before any run: the line is already there because the reducer calls the core
    // directly. Missing addresses are logged as nil.
    EXPECT_EQ(calls.lines, std::vector<std::string>{line});
    EXPECT_EQ(effect, mapped(Effect<Never>::none()));
    EXPECT_EQ(part.one, SettingsState{});
  }
}

TEST_F(Fixture, FailureToastReportsOnceAndItsReportTapOpensTheErrorForm) {
  // Makes the fake toast call back with its error, so that running the effect also exercises the
  // mapping from tap to action.
  world.tapReport = true;
  for (const bool explicitCopy : {false, true}) {
    SCOPED_TRACE(explicitCopy);
    calls.lines.clear();
    SettingsPart part;
    // The feature flag decides whether the toast is shown with explicit text, so the loop expects
    // explicit=0 for false and explicit=1 for true.
    part.two.latest.isEnabled = explicitCopy;
    const auto effect = app::ui::settings::settingsReducer().reduce(part, SettingsAction::make<"showFailureToastFromTop">(), Current());
    // Built for its description and not run, so the tap may map to any action; quit has no meaning
    // here. The automatic report in it must not count either, which the total of two reports after
    // the loop confirms.
    const auto expected = Effect<SettingsAction>::merge(
        Current()
            .showErrorToast("", StartingPosition::fromTop, RuntimeError::description("This is an error"), explicitCopy)
            .map<SettingsAction>([](ToastEvent) { return SettingsAction::make<"quit">(); }),
        mapped(Current().errorReport.submitAutoReport(RuntimeError::description("This is a test error"),
                                                      {{"some_arbitrary_context", "some_arbitrary_context_value"}})));
    EXPECT_EQ(effect.descriptionLines(), expected.descriptionLines());

    const auto emitted = run(effect);
    // The automatic report leaves no line here, as it goes to the recorder. The toast is therefore
    // the single call expected.
    EXPECT_EQ(calls.lines, std::vector<std::string>{std::string("errorToast fromTop Failure <UUID> explicit=") + (explicitCopy ? "1" : "0")});
    const std::vector<SettingsAction> tapped{
        act(Case<"openErrorReportViewControllerWithError", RuntimeError>{RuntimeError::description("This is an error")})};
    EXPECT_EQ(texts(emitted), texts(tapped));
  }
  // Two equal reports, one for each pass of the loop. Their text, "This is a test error", differs
  // from the toast's "This is an error", so a mix-up of the two errors would show.
  const std::vector<app::services::SubmittedAutoReport> sent(
      2, {RuntimeError::description("This is a test error"), {{"some_arbitrary_context", "some_arbitrary_context_value"}}});
  EXPECT_EQ(reports->reports(), sent);  // once per command

  // The tap, sent back, opens "This is an error" and tracks the tap with the remote configuration.
  SettingsPart part;
  const auto effect = app::ui::settings::settingsReducer().reduce(
      part, act(Case<"openErrorReportViewControllerWithError", RuntimeError>{RuntimeError::description("This is an error")}), Current());
  EXPECT_EQ(part.one.errorReport, errorForm("This is an error"));
  const auto tracked = run(effect);
  // Stops the test when the count is wrong, since the next check reads the first element.
  ASSERT_EQ(tracked.size(), 1u);
  EXPECT_EQ(architecture::describe(tracked[0]), "remoteConfigTracking(track(reportErrorToastButtonTapped))");
  EXPECT_EQ(app::services::rawValue(app::services::RemoteConfigEvent::reportErrorToastButtonTapped),
            std::string("report_error_toast_button_tapped"));
}

// The probe posture reducer: answers `update` with a finished record, counts what it sees.
struct Probe {
  // Shows that one request for logs asks for one record and doesn't start a loop.
  int updates = 0;
  std::vector<std::string> seen;
};

TEST_F(Fixture, GenerateLogsStillWritesBothFilesAfterAFailedDelete) {
  world.deleteResult = std::unexpected(RuntimeError::description("Permission denied"));
  // Shared between the reducer's closure and the test, so the count can be read after the store
  // has done its work.
  auto probe = std::make_shared<Probe>();
  const app::ui::settings::HalvexReducer halvexProbe([probe](HalvexPart&, const HalvexAction& action, const LegacyEnvironment&) {
    probe->seen.push_back(architecture::describe(action).substr(0, 13));
    if (std::holds_alternative<Case<"update">>(action)) {
      ++probe->updates;
      // Answers in the same pass, so the finished record comes back through the store as an action
      // of the posture side.
      return Effect<HalvexAction>::value(HalvexAction::halvexUpdated(sampleRecord()));
    }
    // The probe's own halvexUpdated ends up here, which stops the exchange; passing the record on
    // is the relay's task.
    return Effect<HalvexAction>::none();
  });
  const auto feature = app::ui::settings::makeSettingsFeatureReducer(halvexProbe);

  SettingsFeatureState initial{HalvexPart{{}, app::root::AppInstanceId("I")}, SettingsPart{}};
  // The environment has one record per side, and both must be the fake for the log to show
  // everything that runs.
  architecture::Store<SettingsFeatureState, SettingsFeatureAction> store(
      initial, feature, SettingsFeatureEnvironment{Current(), Current()});
  std::optional<SettingsFeatureState> last;
  // Overwritten at each notification, so after sending it holds the latest state reported.
  auto subscription = store.subscribe([&last](const SettingsFeatureState& state) { last = state; });

  // One action sets off the whole chain: the delete fails, its answer sets shouldPersistHalvex and
  // emits getHalvex, the relay turns that into update, the probe returns a record, and the relay
  // hands it back as halvex. Because every fake answers at once, the chain is finished when send
  // returns and no waiting is needed.
  store.send(SettingsFeatureAction::right(SettingsAction::make<"generateLogs">()));

  // The outer parentheses keep the macro from splitting the list at its commas. The absence of
  // saveJSON shows that the record went to the logs folder and not to a page.
  EXPECT_EQ(calls.lines, (std::vector<std::string>{
                             "deleteLogsDirectory",
                             "logDefault other Result of clearing out logs directory: failure: Permission denied",
                             "write log file",
                             "write halvex file",
                         }));
  EXPECT_EQ(probe->updates, 1);
  // Must hold before the state is dereferenced in the checks below.
  ASSERT_TRUE(last);
  EXPECT_FALSE(last->right.one.shouldPersistHalvex);  // cleared by the record it wrote
  EXPECT_FALSE(last->right.one.shouldPresentHalvex);  // and no page to open
}

// Uses live environments and no fixture, as the actions tried here lead just to translated actions
// or to nothing. Settings actions are on the right and posture actions on the left.
TEST(HalvexRelay, AsksForARecordAndHandsTheFinishedOneBack) {
  SettingsFeatureState state{HalvexPart{{}, app::root::AppInstanceId("I")}, SettingsPart{}};
  const SettingsFeatureEnvironment environment{LegacyEnvironment::live(), LegacyEnvironment::live()};
  const auto& relay = app::ui::settings::halvexRelayReducer();
  // Runs the relay alone, without a store, so an emitted action is collected and not fed back in.
  auto emitted = [&](const SettingsFeatureAction& action) {
    std::vector<SettingsFeatureAction> out;
    relay.reduce(state, action, environment).run([&out](SettingsFeatureAction a) { out.push_back(std::move(a)); });
    return out;
  };
  EXPECT_EQ(texts(emitted(SettingsFeatureAction::right(SettingsAction::make<"getHalvex">()))),
            texts(std::vector<SettingsFeatureAction>{SettingsFeatureAction::left(HalvexAction::update())}));
  EXPECT_EQ(texts(emitted(SettingsFeatureAction::left(HalvexAction::halvexUpdated(sampleRecord())))),
            texts(std::vector<SettingsFeatureAction>{
                SettingsFeatureAction::right(SettingsAction(Case<"halvex", halvex::Halvex_v2>{sampleRecord()}))}));
  // An update on its own must emit nothing, or the relay would answer the very request it
  // produces. Settings actions without a translation, such as quit, are likewise passed over.
  EXPECT_TRUE(emitted(SettingsFeatureAction::left(HalvexAction::update())).empty());
  EXPECT_TRUE(emitted(SettingsFeatureAction::right(SettingsAction::make<"quit">())).empty());
}

}  // namespace
