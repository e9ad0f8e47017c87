/*
 * Checks the add-profile reducer by feeding it actions and comparing the new state, the parts of
 * the returned effect and what reaches the fakes. A test calls reduce to look at one step without
 * running its effect, or send to run the effect and feed emitted actions back in until nothing is
 * left. The fixture replaces toasts and camera requests in the current environment with named
 * effects, and labels turns an effect into an ordered list of such names. The flow's state is
 * optional in the pair, so tests empty it for a closed flow and fill it again to start afresh.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "../../home/tests/ProfileFixture.h"
#include "app/profiles/add/AddProfileReducer.h"
#include "app/ui/LocalizedString.h"

namespace app::profiles::add {
namespace {

using architecture::Effect;
using platform::nexal::FakeNexal;
using shared::RuntimeError;
using testing::makeProfile;
using Action = AddProfileAction;
using Call = FakeNexal::Call;

Screen codeScreen(CodeModeState state = {}) { return Screen::import(Mode::code(std::move(state))); }
Screen scanScreen(CameraModeState state = {}) { return Screen::import(Mode::camera(std::move(state))); }

// Only the code is set; flags, loading and message keep their defaults, so comparing whole screens
// also shows a flag that was changed by mistake.
CodeModeState typed(std::string code) {
  CodeModeState state;
  state.rendCode = Code(std::move(code));
  return state;
}

// Holds the pair the reducer works on. `pair.one` is the open flow and may be empty; `pair.two` is
// there without a flow too, and AbsentFlowDoesNothing checks that it is left alone.
class AddProfileReducerTest : public testing::ProfileFixture {
 protected:
  AddProfilePair pair{AddProfileState::initial(), {}};
  std::vector<std::string> toastsShown;  // success and error toasts, in order
  // What a subscriber saw after each action the store handled.
  std::vector<std::optional<CodeModeState>> codeStates;
  // When set, send plays the part of the home feature: after dismissViewController it reports the
  // dismissal and empties the flow. Otherwise the flow's final state stays there to be checked.
  bool homeEndsFlowOnDismiss = false;

  // The effects installed here are named, because labels reads those names, and they do their
  // recording only when run. A test that merely reduces therefore sees "showSuccessToast" in the
  // list while toastsShown stays empty.
  AddProfileReducerTest() {
    auto& r = current.record();
    r.showSuccessToast = [this](const std::string& message, shell::StartingPosition) {
      return Effect<architecture::Never>::named({message}, "showSuccessToast(_:_:run:)",
                                                [this, message](const auto&) { toastsShown.push_back(message); });
    };
    r.showErrorToast = [this](const std::string& message, shell::StartingPosition,
                              const std::optional<RuntimeError>& error, bool explicitText) {
      // Puts the arguments into the text so one comparison covers them: message "m" with an error
      // and explicit text is recorded as "error: m with error explicit". Success toasts are
      // recorded as the bare message.
      const std::string shown = "error: " + message + (error ? " with error" : "") + (explicitText ? " explicit" : "");
      return Effect<shell::ToastEvent>::named({message}, "showErrorToast(_:run:)",
                                              [this, shown](const auto&) { toastsShown.push_back(shown); });
    };
    // Both camera requests answer at once, so under send their answers are handled before anything
    // that was already waiting.
    r.camera.isCameraAvailable = Effect<CameraStatus>::named({}, "isCameraAvailable(_:run:)",
                                                             [](const auto& callback) { callback(CameraStatus::notDetermined); });
    r.camera.requestAccess = Effect<CameraStatus>::named({}, "requestAccess(_:run:)",
                                                         [](const auto& callback) { callback(CameraStatus::authorized); });
  }

  // Needs an open flow: once `pair.one` has been reset there is nothing to refer to.
  AddProfileState& state() { return *pair.one; }

  // Changes the state at once but only returns the effect. Log lines, tracking, toasts and calls
  // to the fake appear after somebody runs it.
  Effect<Action> reduce(const Action& action) { return addProfileReducer().reduce(pair, action, shell::Current()); }

  // Reduces, runs the effect's work and feeds what it emits back in, as the store does. When the
  // flow asks to be dismissed, the window answers at once and the home feature ends the flow.
  void send(const Action& action) {
    // `pending` holds actions still to be reduced, and `now` collects those emitted while the
    // current effect is being run. With D waiting and an action that emits B and C at once, the
    // order becomes B, C, D; an action that arrives after run has returned goes behind D.
    std::vector<Action> pending{action};
    std::vector<Action> now;
    bool running = true;
    while (!pending.empty()) {
      running = true;
      now.clear();
      const Action next = pending.front();
      pending.erase(pending.begin());
      const auto effect = reduce(next);
      // The state is noted after the reduction and before the effect runs, which is when a
      // subscriber would see it. Another screen is noted as an empty entry, and a closed flow adds
      // no entry.
      if (pair.one) {
        const auto* import = std::get_if<AC<"import", Mode>>(&pair.one->screen);
        const auto* code = import ? std::get_if<AC<"code", CodeModeState>>(&import->value) : nullptr;
        codeStates.push_back(code ? std::optional(code->value) : std::nullopt);
      }
      // What the effect emits at once runs before anything already waiting, as in the store.
      effect.run([&](Action emitted) { (running ? now : pending).push_back(std::move(emitted)); });
      // From here on, the callback puts late answers at the end of `pending` instead of into
      // `now`.
      running = false;
      pending.insert(pending.begin(), now.begin(), now.end());
      // The dismissal is reported before the loop runs, so answers still queued meet a closed
      // flow. The effect of that report is dropped.
      if (homeEndsFlowOnDismiss && std::holds_alternative<AC<"dismissViewController">>(next)) {
        reduce(Action::make<"didDismissViewController">());
        pair.one.reset();
      }
      // Delivers queued work inside the loop, so actions that come back from it are picked up by
      // the next pass. It also has to happen before send returns, because the emit callback refers
      // to this function's local variables.
      loop->runAll();
    }
  }

  // The effect's parts in order: operations by their name, emitted actions as "=> action".
  static std::vector<std::string> labels(const Effect<Action>& effect) {
    std::vector<std::string> out;
    for (const auto& line : effect.descriptionLines()) {
      const std::string marker = "▿ ";
      const std::string text = line.substr(line.find(marker) + marker.size());
      // Mapping, merging and empty effects only give structure, so they are skipped and the list
      // keeps just the parts that do something.
      if (text.rfind("map(", 0) == 0 || text == "Effect.none" || text.rfind("merge", 0) == 0) continue;
      const std::string value = ">(value: ";
      // An effect that merely emits an action prints as its type followed by the value.
      // "Effect<X>(value: camera(stopRunning))" becomes "=> camera(stopRunning)"; the final 1
      // drops the closing bracket.
      if (const auto at = text.find(value); text.rfind("Effect<", 0) == 0 && at != std::string::npos) {
        out.push_back("=> " + text.substr(at + value.size(), text.size() - at - value.size() - 1));
        continue;
      }
      // Cuts at the first colon or bracket, so "isCameraAvailable(_:run:)" becomes
      // "isCameraAvailable". An effect without a name shows its type instead, which explains
      // expected texts such as "Effect<Result<".
      out.push_back(text.substr(0, text.find_first_of(":(")));
    }
    return out;
  }
  static std::string describe(const Action& action) { return architecture::describe(action); }

  // The count adds up over a whole test: OneCodeStartsOneImport expects 1 and later 2 from the
  // same fake.
  int calls(Call call) const {
    const auto all = nexal->calls();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [call](const auto& c) { return c.call == call; }));
  }
};

TEST_F(AddProfileReducerTest, AbsentFlowDoesNothing) {
  pair.one.reset();
  // Set to true first, so that an action which wrongly cleared it would show.
  pair.two.latest.isEnabled = true;
  for (const auto& action : {Action::make<"viewDidLoad">(), Action::goToScreen(Screen::importChoice()),
                             Action::make<"cleanUpAndClose">(), Action::make<"beginImport">(Code("ABCDEFGHI"))}) {
    EXPECT_EQ(reduce(action), Effect<Action>::none());
    EXPECT_FALSE(pair.one);
    EXPECT_TRUE(pair.two.latest.isEnabled);
  }
}

// Only the scan screen starts the camera; the other five stop it. Availability is asked for on the
// import choice alone, and access on the scan screen alone.
TEST_F(AddProfileReducerTest, EnteringEachScreenSetsNavigationAndCamera) {
  struct Case {
    Screen screen;
    LeftNavigation left;
    RightNavigation right;
    std::vector<std::string> effects;
  };
  const std::vector<Case> cases = {
      {Screen::addProfile(), LeftNavigation::none(), RightNavigation::cancel, {"=> camera(stopRunning)"}},
      {Screen::registerNewProfile(), LeftNavigation::back(Screen::addProfile()), RightNavigation::close,
       {"=> camera(stopRunning)"}},
      {Screen::importChoice(), LeftNavigation::back(Screen::addProfile()), RightNavigation::cancel,
       {"=> camera(stopRunning)", "isCameraAvailable"}},
      {codeScreen(), LeftNavigation::back(Screen::importChoice()), RightNavigation::cancel, {"=> camera(stopRunning)"}},
      {scanScreen(), LeftNavigation::back(Screen::importChoice()), RightNavigation::cancel,
       {"=> camera(startRunning)", "requestAccess"}},
      {Screen::genericError(RuntimeError::description("boom")), LeftNavigation::none(), RightNavigation::none,
       {"=> camera(stopRunning)"}},
  };
  // The cases run one after another on the same state, so each screen is entered from the one
  // before it. Navigation left over from the previous screen would fail the comparison.
  for (const auto& c : cases) {
    SCOPED_TRACE(architecture::describe(c.screen));
    const auto effect = reduce(Action::goToScreen(c.screen));
    EXPECT_EQ(state().screen, c.screen);
    EXPECT_EQ(state().navigation, (Navigation{c.left, c.right}));
    EXPECT_EQ(labels(effect), c.effects) << effect;
  }
}

TEST_F(AddProfileReducerTest, BackAndCloseButtons) {
  reduce(Action::goToScreen(codeScreen()));
  // Going back restores the screen and stops the camera, but unlike goToScreen it does not ask for
  // the camera's availability again.
  const auto back = reduce(Action::make<"didTapLeftNavigationButton">());
  EXPECT_EQ(state().screen, Screen::importChoice());
  EXPECT_EQ(labels(back), std::vector<std::string>{"=> camera(stopRunning)"}) << "no new availability request";
  reduce(Action::make<"didTapLeftNavigationButton">());
  EXPECT_EQ(state().screen, Screen::addProfile());
  // The start screen has no back target, so the tap must leave nothing to run.
  EXPECT_EQ(reduce(Action::make<"didTapLeftNavigationButton">()), Effect<Action>::none());

  for (const auto& screen : {Screen::addProfile(), Screen::registerNewProfile()}) {
    reduce(Action::goToScreen(screen));
    EXPECT_EQ(labels(reduce(Action::make<"didTapRightNavigationButton">())),
              std::vector<std::string>{"=> cleanUpAndClose"});
  }
  // The generic error screen has no right button, so even a stray tap must not close the flow.
  reduce(Action::goToScreen(Screen::genericError(RuntimeError::description("boom"))));
  EXPECT_EQ(reduce(Action::make<"didTapRightNavigationButton">()), Effect<Action>::none());
}

TEST_F(AddProfileReducerTest, CameraAccessAndScannedCode) {
  reduce(Action::goToScreen(scanScreen()));
  // A refusal is only remembered in the state. Granted access has to prepare the camera before it
  // starts it, so the order of the two parts matters.
  EXPECT_EQ(reduce(Action::make<"onDidRequestCameraAccess">(CameraStatus::denied)), Effect<Action>::none());
  EXPECT_EQ(state().cameraStatus, CameraStatus::denied);
  EXPECT_EQ(labels(reduce(Action::make<"onDidRequestCameraAccess">(CameraStatus::authorized))),
            (std::vector<std::string>{"=> camera(prepareCamera)", "=> camera(startRunning)"}));
  reduce(Action::make<"setCameraStatus">(CameraStatus::notAvailable));
  EXPECT_EQ(state().cameraStatus, CameraStatus::notAvailable);

  // A received code stops the camera first and then begins the import. The `ready` event below
  // asks for nothing.
  const auto scanned = reduce(Action::camera(CameraAction::observe(camera::Camera::CaptureSession::Event::received(Code("../../x")))));
  const auto parts = labels(scanned);
  ASSERT_EQ(parts.size(), 2u) << scanned;
  EXPECT_EQ(parts[0], "=> camera(stopRunning)");
  EXPECT_EQ(parts[1].rfind("=> beginImport", 0), 0u);
  EXPECT_EQ(reduce(Action::camera(CameraAction::observe(camera::Camera::CaptureSession::Event::ready()))),
            Effect<Action>::none());
}

TEST_F(AddProfileReducerTest, CodeEntryFeedbackAndPaste) {
  // Code actions on the scan screen are ignored.
  reduce(Action::goToScreen(scanScreen()));
  reduce(Action::code(CodeAction::make<"invalidEntry">()));
  EXPECT_EQ(state().screen, scanScreen());
  EXPECT_EQ(reduce(Action::code(CodeAction::make<"filled">())), Effect<Action>::none());

  // Starts with the paste menu open to show that an invalid entry sets shouldShake and nothing
  // else: the typed code and the menu flag stay.
  CodeModeState entry = typed("ABC");
  entry.shouldShowPasteMenu = true;
  reduce(Action::goToScreen(codeScreen(entry)));
  reduce(Action::code(CodeAction::make<"invalidEntry">()));
  entry.shouldShake = true;
  EXPECT_EQ(state().screen, codeScreen(entry));
  // The two flags are cleared by separate actions, and the typed code outlasts both.
  reduce(Action::make<"shakeInitiated">());
  reduce(Action::make<"unsetShouldShowPasteMenu">());
  EXPECT_EQ(state().screen, codeScreen(typed("ABC")));
  reduce(Action::make<"setShouldShowPasteMenu">());
  EXPECT_TRUE(state().enteredCode());

  const auto filled = labels(reduce(Action::code(CodeAction::make<"filled">())));
  ASSERT_EQ(filled.size(), 1u);
  EXPECT_EQ(filled[0].rfind("=> beginImport", 0), 0u);

  // Pasting takes two steps: `paste` asks for the value, and the answer comes back as
  // onDidPasteValue. An empty answer does nothing, while text is passed on as a `set` code action
  // with its spaces untouched, as " abc def " shows.
  EXPECT_EQ(labels(reduce(Action::make<"paste">())), std::vector<std::string>{"pastedValue"});
  EXPECT_EQ(reduce(Action::make<"onDidPasteValue">(std::optional<std::string>())), Effect<Action>::none());
  std::vector<Action> emitted;
  reduce(Action::make<"onDidPasteValue">(std::optional<std::string>(" abc def "))).run([&](Action a) { emitted.push_back(a); });
  ASSERT_EQ(emitted.size(), 1u);
  using SetCase = architecture::Case<"set", std::string>;
  EXPECT_EQ(std::get<SetCase>(std::get<AC<"code", CodeAction>>(emitted[0]).value).value, " abc def ");
}

TEST_F(AddProfileReducerTest, ResetsOnEachImportScreen) {
  // The entry has its flags and loading mark set, so the comparison with `cleared` proves that a
  // reset replaces the whole entry and leaves only the message.
  CodeModeState entry = typed("ABCDEFGHI");
  entry.shouldShake = entry.shouldShowPasteMenu = entry.isLoading = true;
  reduce(Action::goToScreen(codeScreen(entry)));
  EXPECT_EQ(reduce(Action::make<"resetWithErrorMessage">(std::string("m"))), Effect<Action>::none());
  CodeModeState cleared;
  cleared.errorMessage = "m";
  EXPECT_EQ(state().screen, codeScreen(cleared));
  reduce(Action::make<"reset">());
  EXPECT_EQ(state().screen, codeScreen());

  // On the scan screen both resets only start the camera again. The message stays "old" even when
  // a new one is passed, because finishImportWithError has already stored the message by then.
  reduce(Action::goToScreen(scanScreen(CameraModeState{false, "old"})));
  for (const auto& action : {Action::make<"reset">(), Action::make<"resetWithErrorMessage">(std::string("new"))}) {
    EXPECT_EQ(labels(reduce(action)), std::vector<std::string>{"=> camera(startRunning)"});
    EXPECT_EQ(state().screen, scanScreen(CameraModeState{false, "old"}));
  }
}

TEST_F(AddProfileReducerTest, OpeningRetirementErrorFormsAndQuit) {
  // Opening the window tracks it, asks whether this version is retired and starts the camera's
  // life cycle. The camera state exists from then on but is not yet prepared.
  const auto opened = labels(reduce(Action::make<"viewDidLoad">()));
  EXPECT_EQ(opened, (std::vector<std::string>{"analyticsTrack", "checkRetirement",
                                              "=> camera(cameraLifecycle(start(())))"}));
  ASSERT_TRUE(state().camera);
  EXPECT_FALSE(state().camera->didPrepareCamera);

  // An answer that does not retire the version must leave versionRetirement empty, so that no
  // notice appears.
  reduce(Action::make<"onRetirementCheckResponse">(std::optional(platform::nexal::CheckRetireResponse{1, false, "", ""})));
  EXPECT_FALSE(state().versionRetirement);
  const platform::nexal::CheckRetireResponse retired{2, true, "old", "https://example.com/info"};
  reduce(Action::make<"onRetirementCheckResponse">(std::optional(retired)));
  ASSERT_TRUE(state().versionRetirement);
  EXPECT_FALSE(state().versionRetirement->shouldHideInfoButton);

  // From a toast: the form for the error's text, and the tap is tracked.
  const auto fromToast = reduce(Action::make<"openErrorReportViewControllerWithError">(RuntimeError::description("toast error")));
  EXPECT_EQ(labels(fromToast), std::vector<std::string>{"=> remoteConfigTracking(track(reportErrorToastButtonTapped))"});
  using Form = services::ErrorReportState;
  EXPECT_EQ(state().errorReport, Form::with(Form::Mode::error(RuntimeError::description("toast error"))));
  reduce(Action::make<"errorReport">(services::ErrorReportAction::didDismissViewController()));
  EXPECT_FALSE(state().errorReport);

  // From the generic-error screen only.
  EXPECT_EQ(reduce(Action::make<"openErrorReportViewControllerFromGenericError">()), Effect<Action>::none());
  EXPECT_FALSE(state().errorReport);
  reduce(Action::goToScreen(Screen::genericError(RuntimeError::description("shown"))));
  reduce(Action::make<"openErrorReportViewControllerFromGenericError">());
  EXPECT_EQ(state().errorReport, Form::with(Form::Mode::error(RuntimeError::description("shown"))));

  // Runs through send because tracking and terminating happen in the effect; a bare reduce would
  // leave both untouched.
  send(Action::make<"quit">());
  EXPECT_EQ(fakes.tracked.back().rfind("app.process.ended", 0), 0u);
  EXPECT_EQ(fakes.terminated, 1);
}

TEST_F(AddProfileReducerTest, BeginImportMarksLoadingOnImportScreensOnly) {
  for (const auto& screen : {Screen::addProfile(), Screen::importChoice(), Screen::registerNewProfile(),
                             Screen::genericError(RuntimeError::description("e"))}) {
    // Set directly instead of through goToScreen, so no navigation step can affect the comparison.
    state().screen = screen;
    EXPECT_EQ(reduce(Action::make<"beginImport">(Code("ABCDEFGHI"))), Effect<Action>::none());
    EXPECT_EQ(state().screen, screen);
  }
  // On the code screen only isLoading changes: the typed code and the earlier message stay visible
  // while the import runs.
  CodeModeState entry = typed("ABCDEFGHI");
  entry.errorMessage = "earlier";
  state().screen = codeScreen(entry);
  EXPECT_EQ(labels(reduce(Action::make<"beginImport">(Code("ABCDEFGHI")))),
            (std::vector<std::string>{"analyticsTrack", "Effect<Result<Optional<Dictionary<String, Profile>>, RuntimeError>>"}));
  entry.isLoading = true;
  EXPECT_EQ(state().screen, codeScreen(entry));

  // The scan screen differs from the code screen: the old message is dropped as loading begins.
  state().screen = scanScreen(CameraModeState{false, "old"});
  reduce(Action::make<"beginImport">(Code("ABCDEFGHI")));
  EXPECT_EQ(state().screen, scanScreen(CameraModeState{true, std::nullopt}));
}

TEST_F(AddProfileReducerTest, SuccessByNumberOfProfiles) {
  using Profiles = std::map<std::string, platform::nexal::Profile>;
  struct Case {
    Profiles profiles;
    std::string toast;
    std::optional<std::string> defaultWrite;
  };
  // An empty result is reported as a profile that already exists, one profile gets its own text,
  // and three are counted in the toast. The map is ordered by key, so "h1" becomes the default
  // profile although "h3" is written first.
  const std::vector<Case> cases = {
      {{}, "error: " + ui::LocalizedString::importFailureCredentialAlreadyExists().text() + " explicit", std::nullopt},
      {{{"h1", makeProfile("h1", "A")}}, ui::LocalizedString::importSuccessWithSingleCredential().text(), "h1"},
      {{{"h3", makeProfile("h3", "C")}, {"h1", makeProfile("h1", "A")}, {"h2", makeProfile("h2", "B")}},
       ui::LocalizedString::importSuccessWithMultipleCredentialsCount("3").text(), "h1"},
  };
  pair.two.latest.isEnabled = true;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profiles.size());
    pair.one = AddProfileState::initial();
    state().screen = codeScreen(typed("ABCDEFGHI"));
    toastsShown.clear();
    defaultsWrites.clear();
    // This first pass only inspects the effect and never runs it, so the log, tracking and toast
    // checks below see the results of send alone.
    const auto effect = reduce(Action::make<"finishImportWithSuccess">(c.profiles));
    auto parts = labels(effect);
    std::vector<std::string> expected{"analyticsTrack", "logDefault", "informClient", "=> camera(stopRunning)",
                                      "=> camera(cameraLifecycle(stop))", "=> dismissViewController"};
    // The default profile is written after the dismissal and before the toast, and only when at
    // least one profile came in.
    if (c.defaultWrite) expected.push_back("setString");
    expected.push_back(c.profiles.empty() ? "showErrorToast" : "showSuccessToast");
    EXPECT_EQ(parts, expected) << effect;

    send(Action::make<"finishImportWithSuccess">(c.profiles));
    EXPECT_EQ(toastsShown, std::vector<std::string>{c.toast});
    EXPECT_EQ(logLines().back(), "import: Imported " + std::to_string(c.profiles.size()) + " profiles");
    EXPECT_EQ(fakes.tracked.back().rfind("import.completed {\"num_profiles\":" + std::to_string(c.profiles.size()), 0), 0u)
        << fakes.tracked.back();
    EXPECT_EQ(defaultsWrites, c.defaultWrite ? std::vector<std::string>{"profileHandle=" + *c.defaultWrite}
                                             : std::vector<std::string>{});
    EXPECT_TRUE(state().shouldDismissViewController);
  }
  // A success without a map counts as empty.
  pair.one = AddProfileState::initial();
  state().screen = codeScreen(typed("ABCDEFGHI"));
  // Goes the whole way from beginImport through the fake's answer, unlike the cases above, which
  // hand the result straight to the reducer.
  nexal->answerImport(std::vector<platform::nexal::Profile>{});
  toastsShown.clear();
  send(Action::make<"beginImport">(Code("ABCDEFGHI")));
  EXPECT_EQ(toastsShown, std::vector<std::string>{cases[0].toast});
}

TEST_F(AddProfileReducerTest, FailureClassesInOrderAndCaseSensitive) {
  struct Case {
    std::string text;
    std::optional<std::string> message;  // the named class's text; none for a generic failure
    std::string reason;
  };
  // The class is found by searching the text, with unknownToken tried first: "serviceUnavailable
  // then unknownToken" is reported as unknown_token. Case counts, so "UnknownToken" matches no
  // class and becomes a generic failure whose own text is the tracked reason.
  const std::vector<Case> cases = {
      {"x unknownToken y", ui::LocalizedString::importFailureWithUnknownToken().text(), "unknown_token"},
      {"serviceUnavailable then unknownToken", ui::LocalizedString::importFailureWithUnknownToken().text(), "unknown_token"},
      {"connectionTimeout", ui::LocalizedString::networkErrorConnectionTimeout().text(), "network_error_connection_timeout"},
      {"{serviceUnavailable}", ui::LocalizedString::networkErrorServiceUnavailable().text(), "network_error_connection_unavailable"},
      {"UnknownToken", std::nullopt, "UnknownToken"},
      {"broken {json", std::nullopt, "broken {json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The same classes must hold on both import screens, though the screens keep different state.
    for (const bool scanning : {false, true}) {
      CodeModeState entry = typed("ABCDEFGHI");
      entry.isLoading = entry.shouldShowPasteMenu = true;
      const Screen before = scanning ? scanScreen(CameraModeState{true, std::nullopt}) : codeScreen(entry);
      state().screen = before;
      const auto effect = reduce(Action::make<"finishImportWithError">(RuntimeError::description(c.text)));
      const auto parts = labels(effect);
      ASSERT_EQ(parts.size(), 3u) << effect;
      EXPECT_EQ(parts[0], "logError");
      EXPECT_EQ(parts[1], "analyticsTrack");
      // A named failure already changes the screen in this step: loading ends, the message appears
      // and the code entry shakes with the code still in it. Clearing is left to the
      // resetWithErrorMessage that follows. A generic failure leaves the screen alone until
      // goToScreen is handled.
      if (c.message) {
        EXPECT_EQ(parts[2].rfind("=> resetWithErrorMessage", 0), 0u);
        entry.shouldShake = true;
        entry.isLoading = false;
        entry.errorMessage = c.message;
        EXPECT_EQ(state().screen, scanning ? scanScreen(CameraModeState{false, c.message}) : codeScreen(entry));
      } else {
        EXPECT_EQ(parts[2].rfind("=> goToScreen(genericError", 0), 0u) << parts[2];
        EXPECT_EQ(state().screen, before);
      }
    }
    // Now the effect is run, starting from the scan screen that the last inner pass left behind.
    send(Action::make<"finishImportWithError">(RuntimeError::description(c.text)));
    const auto lines = logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "import: Error importing: " + c.text), lines.end());
    EXPECT_NE(fakes.tracked.back().find(c.reason), std::string::npos) << fakes.tracked.back();
    if (!c.message) {
      EXPECT_EQ(state().screen, Screen::genericError(RuntimeError::description(c.text)));
    }
  }
}

// The first entry comes from finishImportWithError and the second from the reset it emits. If both
// were done in one step, a subscriber would never see shouldShake and the code would vanish
// without a shake.
TEST_F(AddProfileReducerTest, SubscriberSeesShakeWithOldCodeThenClearedCode) {
  state().screen = codeScreen(typed("ABCDEFGHI"));
  codeStates.clear();
  send(Action::make<"finishImportWithError">(RuntimeError::description("unknownToken")));
  ASSERT_EQ(codeStates.size(), 2u);
  EXPECT_TRUE(codeStates[0]->shouldShake);
  EXPECT_EQ(codeStates[0]->rendCode, Code("ABCDEFGHI"));
  EXPECT_FALSE(codeStates[1]->shouldShake);
  EXPECT_EQ(codeStates[1]->rendCode, Code(""));
  EXPECT_EQ(codeStates[1]->errorMessage, ui::LocalizedString::importFailureWithUnknownToken().text());
}

TEST_F(AddProfileReducerTest, CloseOrderAndCancelLogLines) {
  // The first part has no name, so its type is shown; the list for a successful import does not
  // have it. The camera is stopped before the window is asked to close.
  EXPECT_EQ(labels(reduce(Action::make<"cleanUpAndClose">())),
            (std::vector<std::string>{"Effect<Result<", "informClient", "=> camera(stopRunning)",
                                      "=> camera(cameraLifecycle(stop))", "=> dismissViewController"}));
  // The answer to a cancel request is only logged, whether it succeeded or failed.
  send(Action::make<"onDidCancelImport">(std::expected<void, RuntimeError>()));
  EXPECT_EQ(logLines().back(), "other: Successfully canceled import");
  send(Action::make<"onDidCancelImport">(std::expected<void, RuntimeError>(std::unexpected(RuntimeError::description("busy")))));
  EXPECT_EQ(logLines().back(), "other: Failed to cancel import with error: busy");
}

// A success closes the flow without cancelling the import that is still delivering; a user's
// close while loading does cancel it.
TEST_F(AddProfileReducerTest, SuccessDoesNotCancelItsOwnImport) {
  homeEndsFlowOnDismiss = true;
  state().screen = codeScreen(typed("ABCDEFGHI"));
  nexal->scriptImportStatuses({{platform::nexal::CoreImportStatus::Case::manifestReceived, "h1|h2"}});
  // The answer is delivered on the main queue, so it arrives in runAll, after beginImport has been
  // handled. The success then dismisses the flow while that delivery is still under way, and a
  // cancel sent at this point would count in the fake.
  nexal->answerImport(std::vector{makeProfile("h1", "A"), makeProfile("h2", "B")}, platform::dispatch::mainQueue());
  send(Action::make<"beginImport">(Code("ABCDEFGHI")));
  EXPECT_EQ(calls(Call::importProfiles), 1);
  EXPECT_EQ(calls(Call::cancel), 0);
  EXPECT_FALSE(pair.one);
  // The toast still appears although the flow is already gone, because it belongs to the effect of
  // the success.
  EXPECT_EQ(toastsShown.size(), 1u);

  pair.one = AddProfileState::initial();
  state().screen = codeScreen(typed("ABCDEFGHI"));
  nexal->answerImport(std::vector{makeProfile("h1", "A")}, platform::dispatch::mainQueue());
  nexal->answerCancel({});
  // Starts the import but throws away what it emits, so the flow is still loading when the close
  // button is tapped.
  reduce(Action::make<"beginImport">(Code("ABCDEFGHI"))).run([](Action) {});
  send(Action::make<"didTapRightNavigationButton">());
  EXPECT_EQ(calls(Call::cancel), 1);
}

// One code starts one import: repeated scans of the same QR and a paste while loading start
// nothing more.
TEST_F(AddProfileReducerTest, OneCodeStartsOneImport) {
  // The screen starts out not loading, so the first of the five scans is accepted; beginImport
  // then sets the loading mark that turns the later ones away.
  state().screen = scanScreen();
  nexal->answerImport(std::unexpected(platform::nexal::BridgeError::coreError("pending")), platform::dispatch::mainQueue());
  std::vector<Action> emitted;
  for (int i = 0; i < 5; ++i) {
    emitted.clear();
    reduce(Action::camera(CameraAction::observe(camera::Camera::CaptureSession::Event::received(Code("ABCDEFGHI")))))
        .run([&](Action a) { emitted.push_back(a); });
    // Follow-up results are discarded on purpose. Nothing clears the loading mark between passes,
    // as the outcome of an import would.
    for (const auto& a : emitted) reduce(a).run([](Action) {});
  }
  loop->runAll();
  EXPECT_EQ(calls(Call::importProfiles), 1);
  // Tracking is checked apart from the import call, since a repeated scan could be turned away and
  // still be counted.
  EXPECT_EQ(std::count_if(fakes.tracked.begin(), fakes.tracked.end(),
                          [](const std::string& event) { return event.rfind("import.camera", 0) == 0; }),
            1);

  // A fresh code screen is not loading, so this import is accepted and the running count rises to
  // 2.
  state().screen = codeScreen(typed("ABCDEFGHI"));
  reduce(Action::make<"beginImport">(Code("ABCDEFGHI"))).run([](Action) {});
  EXPECT_EQ(calls(Call::importProfiles), 2);
  emitted.clear();
  // A filled code still emits beginImport while loading. It is beginImport itself that refuses,
  // returning no effect, so the count stays at 2.
  reduce(Action::code(CodeAction::make<"filled">())).run([&](Action a) { emitted.push_back(a); });
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(reduce(emitted[0]), Effect<Action>::none());
  EXPECT_EQ(calls(Call::importProfiles), 2);
}

}  // namespace
}  // namespace app::profiles::add
