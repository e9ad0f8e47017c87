/*
 * Checks the add-profile flow's value types on their own, with no window, store or reducer. Each
 * test builds states, screens or actions through their factory functions and compares the results
 * by value, so the tests share nothing and can run in any order. They cover the starting state,
 * the path that reads and writes the entered code, equality of nested values, and the two text
 * forms of an action. The text and index checks pin exact values, so renaming a field or
 * reordering the actions shows up here.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/profiles/add/AddProfile.h"

namespace {

using app::profiles::add::AddProfileAction;
using app::profiles::add::AddProfileState;
using app::profiles::add::CameraModeState;
using app::profiles::add::Code;
using app::profiles::add::CodeAction;
using app::profiles::add::CodeModeState;
using app::profiles::add::LeftNavigation;
using app::profiles::add::Mode;
using app::profiles::add::Navigation;
using app::profiles::add::RightNavigation;
using app::profiles::add::Screen;

TEST(AddProfileTypes, ANewStateShowsTheStartScreenWithOnlyACancelButton) {
  const auto state = AddProfileState::initial();
  EXPECT_EQ(state.screen, Screen::addProfile());
  EXPECT_EQ(state.navigation, (Navigation{LeftNavigation::none(), RightNavigation::cancel}));
  EXPECT_EQ(state.cameraStatus, app::profiles::camera::CameraStatus::notDetermined);
  EXPECT_FALSE(state.shouldDismissViewController);
  // Joined with "or" under one EXPECT_FALSE, so the check passes when all three optionals are
  // empty; a failure does not tell which one was set.
  EXPECT_FALSE(state.errorReport || state.versionRetirement || state.camera);
}

TEST(AddProfileTypes, TheEnteredCodeExistsOnlyOnTheCodeEntryScreenAndWritesOnlyTheCode) {
  AddProfileState state = AddProfileState::initial();
  // Screens without a code field: a write must be dropped silently, leaving the screen equal to
  // what it was rather than switching it to code entry.
  for (const auto& screen : {Screen::addProfile(), Screen::importChoice(), Screen::import(Mode::camera()),
                             Screen::genericError(shared::RuntimeError::description("x"))}) {
    state.screen = screen;
    state.setEnteredCode(Code("ABC"));
    EXPECT_EQ(state.enteredCode(), std::nullopt);
    EXPECT_EQ(state.screen, screen);
  }

  CodeModeState entry;
  // All three flags are set against their default of false, so a write that rebuilt the mode from
  // defaults would fail the last comparison.
  entry.shouldShake = entry.shouldShowPasteMenu = entry.isLoading = true;
  entry.errorMessage = "importFailureWithUnknownToken";
  state.screen = Screen::import(Mode::code(entry));
  // The view tests attach the code reducer to the flow through this same path, so what it leaves
  // untouched here also holds for that reducer's writes.
  const auto path = AddProfileState::enteredCodePath();
  path.set(state, Code("K7Q"));
  EXPECT_EQ(state.enteredCode(), Code("K7Q"));
  path.set(state, std::nullopt);  // writing nothing changes nothing
  // Until now entry has held the default empty code; adding K7Q to it gives the expected value.
  entry.rendCode = Code("K7Q");
  EXPECT_EQ(state.screen, Screen::import(Mode::code(entry)));  // the flags and message are kept
}

TEST(AddProfileTypes, NestedTypesCompareFieldByField) {
  EXPECT_NE(Screen::import(Mode::code()), Screen::import(Mode::camera()));
  // Both sides are camera modes and differ in one flag, so equality has to look inside the mode's
  // state, not just at which mode it is.
  EXPECT_NE(Screen::import(Mode::camera(CameraModeState{true, std::nullopt})), Screen::import(Mode::camera()));
  // Two errors built separately from the same text are equal: the text counts, not the object's
  // identity.
  EXPECT_EQ(Screen::genericError(shared::RuntimeError::description("a")),
            Screen::genericError(shared::RuntimeError::description("a")));
  EXPECT_NE(Screen::genericError(shared::RuntimeError::description("a")),
            Screen::genericError(shared::RuntimeError::description("b")));
  EXPECT_NE(LeftNavigation::back(Screen::addProfile()), LeftNavigation::back(Screen::importChoice()));
  EXPECT_NE(LeftNavigation::back(Screen::addProfile()), LeftNavigation::none());
  // The standard lets unequal values share a hash; this test asks for distinct ones for these two
  // buttons.
  EXPECT_NE(std::hash<RightNavigation>{}(RightNavigation::cancel), std::hash<RightNavigation>{}(RightNavigation::close));
}

TEST(AddProfileTypes, CodesAndPastedTextAreLabelledInFullAndLoggedByLength) {
  struct Row {
    AddProfileAction action;
    std::string full;
    std::string log;
  };
  // The log form hides the text but keeps its length: "k7q-2m9" counts 7, hyphen included, and "é"
  // counts 1 although it takes several bytes in UTF-8. An absent paste stays nil, while an empty
  // code still reads as 0 characters. Redaction also reaches codes nested in camera events and
  // screen states, leaving the flags beside them readable.
  const Row rows[] = {
      {AddProfileAction::make<"beginImport">(Code("K7Q2M9XW4")), "beginImport(K7Q2M9XW4)",
       "beginImport(<redacted, 9 characters>)"},
      {AddProfileAction::make<"onDidPasteValue">(std::optional<std::string>("k7q-2m9")),
       "onDidPasteValue(\"k7q-2m9\")", "onDidPasteValue(<redacted, 7 characters>)"},
      {AddProfileAction::make<"onDidPasteValue">(std::optional<std::string>()), "onDidPasteValue(nil)",
       "onDidPasteValue(nil)"},
      {AddProfileAction::code(CodeAction::set("abc")), "code(set(\"abc\"))", "code(set(<redacted, 3 characters>))"},
      {AddProfileAction::code(CodeAction::append("é")), "code(append(\"é\"))",
       "code(append(<redacted, 1 character>))"},
      {AddProfileAction::camera(app::profiles::camera::CameraAction::observe(
           app::profiles::camera::Camera::CaptureSession::Event::received(Code("K7Q2M9XW4")))),
       "camera(observe(received(K7Q2M9XW4)))", "camera(observe(received(<redacted, 9 characters>)))"},
      {AddProfileAction::goToScreen(Screen::import(Mode::code())),
       "goToScreen(import(code(state: CodeModeState(rendCode: \"\", shouldShake: false, shouldShowPasteMenu: false, "
       "isLoading: false, errorMessage: nil))))",
       "goToScreen(import(code(state: CodeModeState(rendCode: <redacted, 0 characters>, shouldShake: false, "
       "shouldShowPasteMenu: false, isLoading: false, errorMessage: nil))))"},
      {AddProfileAction::make<"remoteConfigTracking">(app::services::RemoteConfigTrackingAction::track(
           app::services::RemoteConfigEvent::reportErrorToastButtonTapped)),
       "remoteConfigTracking(track(reportErrorToastButtonTapped))",
       "remoteConfigTracking(track(reportErrorToastButtonTapped))"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(architecture::describe(row.action), row.full);
    EXPECT_EQ(architecture::describeForLog(row.action), row.log);
  }
  // The index is the zero-based position among the action's alternatives, so adding, removing or
  // moving one ahead of this action changes the 31.
  EXPECT_EQ(AddProfileAction::make<"remoteConfigTracking">(app::services::RemoteConfigTrackingAction::track(
                                                              app::services::RemoteConfigEvent::reportErrorToastButtonTapped))
                .index(),
            31u);
}

}  // namespace
