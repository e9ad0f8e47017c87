/*
 * Turns add-profile actions into state changes and effects. An action is matched by its case name,
 * the state is edited, and the returned effects bring follow-up actions back to be reduced in
 * their turn. An import starts from a scanned, typed or pasted code, passes through beginImport,
 * and ends in a success that closes the window or a failure that allows another try or moves to
 * the error screen. The environment from Current() supplies the core, camera, logging, analytics
 * and toasts.
 */
#include "app/profiles/add/AddProfileReducer.h"

#include <initializer_list>
#include <string>
#include <utility>

#include "app/services/Analytics.h"
#include "app/ui/LocalizedString.h"

namespace app::profiles::add {

using architecture::Effect;
using services::Analytics;
using shared::RuntimeError;
using shell::Current;
using shell::LogCategory;
using ui::LocalizedString;

namespace {

using Action = AddProfileAction;

// Folds the effects into one, starting from none, so an empty list gives none. The elements of an
// initializer_list are const, which is why each effect is copied into the merge.
Effect<Action> merged(std::initializer_list<Effect<Action>> effects) {
  Effect<Action> result = Effect<Action>::none();
  for (const auto& effect : effects) result = Effect<Action>::merge(std::move(result), effect);
  return result;
}

// The action comes back through an effect, not through a nested call, so state changes made in the
// current step are complete before it is reduced.
Effect<Action> just(Action action) { return Effect<Action>::value(std::move(action)); }
// Camera commands travel as ordinary flow actions. They therefore also reach the camera branch of
// reduceFlow, which ignores all but an observed code.
Effect<Action> emitCamera(CameraAction action) { return just(Action::camera(std::move(action))); }
Effect<Action> startRunning() { return emitCamera(CameraAction::make<"startRunning">()); }
Effect<Action> stopRunning() { return emitCamera(CameraAction::make<"stopRunning">()); }
Effect<Action> track(const Analytics::Event& event) { return Current().analyticsTrack(event).map<Action>(); }

template <architecture::CaseName Name, class S>
bool is(const S& value) {
  // Compares names, not types, so one helper serves all the variants here. A misspelled name still
  // compiles and simply gives false.
  return std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseName == Name.view(); }, value);
}

// The result points into state.screen, so it must not be used after the screen is assigned. Null
// means another screen, or the import screen in camera mode.
CodeModeState* codeMode(AddProfileState& state) {
  auto* import = std::get_if<AC<"import", Mode>>(&state.screen);
  if (!import) return nullptr;
  auto* code = std::get_if<AC<"code", CodeModeState>>(&import->value);
  return code ? &code->value : nullptr;
}

CameraModeState* cameraMode(AddProfileState& state) {
  auto* import = std::get_if<AC<"import", Mode>>(&state.screen);
  if (!import) return nullptr;
  auto* camera = std::get_if<AC<"camera", CameraModeState>>(&import->value);
  return camera ? &camera->value : nullptr;
}

bool onCameraScreen(const AddProfileState& state) {
  const auto* import = std::get_if<AC<"import", Mode>>(&state.screen);
  return import && is<"camera">(import->value);
}

// The navigation buttons each screen gets.
Navigation navigationFor(const Screen& screen) {
  // Back targets are fixed per screen and not taken from a history: from code entry, back leads to
  // the import choice, and from there to the first screen.
  if (is<"addProfile">(screen)) return {LeftNavigation::none(), RightNavigation::cancel};
  if (is<"registerNewProfile">(screen)) return {LeftNavigation::back(Screen::addProfile()), RightNavigation::close};
  if (is<"importChoice">(screen)) return {LeftNavigation::back(Screen::addProfile()), RightNavigation::cancel};
  if (is<"import">(screen)) return {LeftNavigation::back(Screen::importChoice()), RightNavigation::cancel};
  // Any other screen, such as the generic error, gets no buttons, and the tap handlers then ignore
  // taps.
  return {LeftNavigation::none(), RightNavigation::none};
}

// Enters a screen; the camera runs only on the scan screen. Returns the camera command.
Effect<Action> enter(AddProfileState& state, const Screen& screen) {
  // Screen and navigation change together here, so the buttons always match the screen. Code that
  // assigned state.screen directly would leave the old back target in place.
  state.screen = screen;
  state.navigation = navigationFor(screen);
  // Leaving the scan screen needs no step of its own, because entering any other screen sends the
  // stop, even when the camera was not running.
  return Effect<Action>::merge(Effect<Action>::none(), onCameraScreen(state) ? startRunning() : stopRunning());
}

void resetCode(CodeModeState& code, std::optional<std::string> message) {
  // Replacing the whole value drops the code, the loading mark, the shake and the paste menu at
  // once; only the given message survives.
  code = CodeModeState{};
  code.errorMessage = std::move(message);
}

services::ErrorReportState errorForm(RuntimeError error) {
  return services::ErrorReportState::with(services::ErrorReportState::Mode::error(std::move(error)));
}

// The close steps after a cancellation: tell the core, stop the capture, give up the handle,
// close the window.
Effect<Action> closeWithoutCancel() {
  return merged({Current().core.informClient.map<Action>(), stopRunning(),
                 emitCamera(CameraAction::cameraLifecycle(camera::CameraLifecycleAction::stop())),
                 just(Action::make<"dismissViewController">())});
}

// Handles a finished import by its number of profiles. Tracking, logging and closing happen for
// any count, zero included; the stored handle and the toast depend on it.
Effect<Action> importSucceeded(const std::map<std::string, platform::nexal::Profile>& profiles, bool explicitCopy) {
  const auto& current = Current();
  const auto n = static_cast<std::int64_t>(profiles.size());
  // A success closes without cancelling: the core reports a preliminary map while the import is
  // still running, and cancelling then would abort the very import that is succeeding.
  Effect<Action> effect =
      merged({track(Analytics::Event::importCompleted(n)),
              current.logging.logDefault(LogCategory::import, "Imported " + std::to_string(n) + " profiles").map<Action>(),
              closeWithoutCancel()});
  // The map is ordered by key, so the smallest key becomes the stored profile handle: with keys
  // "a" and "b" it is "a". An empty map has no first entry to read, hence the check.
  if (n > 0) {
    effect = Effect<Action>::merge(std::move(effect),
                                   current.defaults.setString(shell::DefaultsKey::profileHandle, profiles.begin()->first)
                                       .map<Action>());
  }
  Effect<Action> toast = Effect<Action>::none();
  // An import that succeeds but brings no profiles is shown as an error, with the text that the
  // credential already exists, although it was tracked above as completed with 0.
  if (n == 0) {
    toast = current
                .showErrorToast(LocalizedString::importFailureCredentialAlreadyExists().text(),
                                shell::StartingPosition::fromTop, std::nullopt, explicitCopy)
                .map<Action>([](shell::ToastEvent event) {
                  // An event from the error toast carries the error, which opens the error report
                  // through its own action.
                  return Action::make<"openErrorReportViewControllerWithError">(std::get<0>(event).value);
                });
  } else if (n == 1) {
    toast = current.showSuccessToast(LocalizedString::importSuccessWithSingleCredential().text(),
                                     shell::StartingPosition::fromTop)
                .map<Action>();
  } else {
    toast = current.showSuccessToast(LocalizedString::importSuccessWithMultipleCredentialsCount(std::to_string(n)).text(),
                                     shell::StartingPosition::fromTop)
                .map<Action>();
  }
  return Effect<Action>::merge(std::move(effect), std::move(toast));
}

// Sorts failures into two kinds. A recognized one keeps the user on the import screen with a
// message, ready to try again; any other leads to the generic error screen.
Effect<Action> importFailed(AddProfileState& state, const RuntimeError& error) {
  const std::string& description = error.localizedDescription();
  Effect<Action> log = Current().logging.logError(LogCategory::import, "Error importing: " + description).map<Action>();
  // The structured error's name is looked for in the text, case-sensitively, in this order.
  struct Named {
    std::string_view name;
    Analytics::NamedFailure failure;
    LocalizedString text;
  };
  const Named classes[] = {
      {"unknownToken", Analytics::NamedFailure::unknownToken, LocalizedString::importFailureWithUnknownToken()},
      {"connectionTimeout", Analytics::NamedFailure::networkErrorConnectionTimeout,
       LocalizedString::networkErrorConnectionTimeout()},
      {"serviceUnavailable", Analytics::NamedFailure::networkErrorServiceUnavailable,
       LocalizedString::networkErrorServiceUnavailable()},
  };
  // The first match wins: a description containing both "connectionTimeout" and
  // "serviceUnavailable" counts as a connection timeout, because that entry comes earlier in the
  // table.
  for (const auto& named : classes) {
    if (description.find(named.name) == std::string::npos) continue;
    const std::string text = named.text.text();
    // This marks the entry for a shake while the refused code is still in place. The
    // resetWithErrorMessage action sent below then replaces the entry's state and carries the same
    // text, so the message outlives the reset.
    if (auto* code = codeMode(state)) {
      code->shouldShake = true;
      code->isLoading = false;
      code->errorMessage = text;
    } else if (auto* camera = cameraMode(state)) {
      *camera = CameraModeState{false, text};
    }
    return merged({log, track(Analytics::Event::importFailed(Analytics::FailureReason::named(named.failure))),
                   just(Action::make<"resetWithErrorMessage">(text))});
  }
  // The generic error screen keeps the description as its error, and
  // openErrorReportViewControllerFromGenericError later reads it from there to fill the report.
  return merged({log, track(Analytics::Event::importFailed(Analytics::FailureReason::generic(error))),
                 just(Action::goToScreen(Screen::genericError(RuntimeError::description(description))))});
}

// Starts an import from whichever import mode is showing. The mode also decides which analytics
// event is sent, and its isLoading mark is what holds back a second start.
Effect<Action> beginImport(AddProfileState& state, const Code& code) {
  Effect<Action> tracking = Effect<Action>::none();
  if (auto* entry = codeMode(state)) {
    // One code starts one import: a repeated scan or paste while it runs starts nothing.
    if (entry->isLoading) return Effect<Action>::none();
    // Set before the import effect is returned, so a second beginImport finds it already true. A
    // recognized failure clears it again.
    entry->isLoading = true;
    tracking = track(Analytics::Event::importCode());
  } else if (auto* scan = cameraMode(state)) {
    if (scan->isLoading) return Effect<Action>::none();
    *scan = CameraModeState{true, std::nullopt};
    tracking = track(Analytics::Event::importCamera());
  } else {
    // The action may arrive after the user has left the import screen; no import is started then.
    return Effect<Action>::none();
  }
  return merged({tracking, Current().core.importProfiles(code).map<Action>(
                               [](std::expected<credentials::core::CoreEnvironment::ImportedProfiles, RuntimeError> result) {
                                 if (!result) return Action::make<"finishImportWithError">(result.error());
                                 // A result without a map becomes an empty one, so importSucceeded
                                 // sees n = 0 and shows the error toast.
                                 return Action::make<"finishImportWithSuccess">(
                                     result->value_or(std::map<std::string, platform::nexal::Profile>{}));
                               })});
}

Effect<Action> reduceFlow(AddProfileState& state, const Action& action, bool explicitCopy) {
  const auto& current = Current();
  return std::visit(
      [&](const auto& c) -> Effect<Action> {
        using C = std::decay_t<decltype(c)>;
        // The visitor is instantiated once per case, and if constexpr keeps only the matching
        // branch, so a branch may use c.value although some cases have none. A name that matches
        // no branch falls silently to the last else.
        constexpr std::string_view name = C::caseName;
        if constexpr (name == "viewDidLoad") {
          state.camera = CameraState{};
          return merged({track(Analytics::Event::importInitiated()),
                         current.core.checkRetirement.template map<Action>(
                             [](std::optional<platform::nexal::CheckRetireResponse> answer) {
                               return Action::make<"onRetirementCheckResponse">(std::move(answer));
                             }),
                         emitCamera(CameraAction::cameraLifecycle(camera::CameraLifecycleAction::start({})))});
        } else if constexpr (name == "goToScreen") {
          Effect<Action> effect = enter(state, c.value);
          if (is<"importChoice">(c.value)) {
            return Effect<Action>::merge(std::move(effect), current.camera.isCameraAvailable.template map<Action>(
                                                                [](CameraStatus status) {
                                                                  return Action::make<"setCameraStatus">(status);
                                                                }));
          }
          if (onCameraScreen(state)) {
            return Effect<Action>::merge(std::move(effect), current.camera.requestAccess.template map<Action>(
                                                                [](CameraStatus status) {
                                                                  return Action::make<"onDidRequestCameraAccess">(status);
                                                                }));
          }
          return effect;
        } else if constexpr (name == "didTapLeftNavigationButton") {
          const auto* back = std::get_if<AC<"back", Screen>>(&state.navigation.left);
          if (!back) return Effect<Action>::none();
          // Copied because enter replaces state.navigation, which holds this target; a reference
          // into it would not outlive that assignment.
          const Screen target = back->value;
          return enter(state, target);
        } else if constexpr (name == "didTapRightNavigationButton") {
          // Cancel and close differ only as buttons; both run the same clean-up, which cancels the
          // import and closes the window.
          if (state.navigation.right == RightNavigation::none) return Effect<Action>::none();
          return just(Action::make<"cleanUpAndClose">());
        } else if constexpr (name == "setCameraStatus") {
          state.cameraStatus = c.value;
          return Effect<Action>::none();
        } else if constexpr (name == "onDidRequestCameraAccess") {
          state.cameraStatus = c.value;
          // The status is recorded whatever the answer, but only an authorized camera is prepared
          // and started.
          if (c.value != CameraStatus::authorized) return Effect<Action>::none();
          return merged({emitCamera(CameraAction::make<"prepareCamera">()), startRunning()});
        } else if constexpr (name == "camera") {
          const auto* observed = std::get_if<CameraAction::Observe>(&c.value);
          if (!observed) return Effect<Action>::none();
          const auto* received = std::get_if<architecture::Case<"received", Code>>(&observed->value);
          if (!received) return Effect<Action>::none();
          // One scanned code is enough, so the capture is stopped before the import begins. A
          // recognized failure starts it again through resetWithErrorMessage.
          return merged({stopRunning(), just(Action::make<"beginImport">(received->value))});
        } else if constexpr (name == "code") {
          auto* entry = codeMode(state);
          if (!entry) return Effect<Action>::none();
          if (is<"invalidEntry">(c.value)) entry->shouldShake = true;
          // The filled case carries no code, so the import takes the one stored in the state.
          if (is<"filled">(c.value)) return just(Action::make<"beginImport">(entry->rendCode));
          return Effect<Action>::none();
        } else if constexpr (name == "shakeInitiated" || name == "setShouldShowPasteMenu" ||
                             name == "unsetShouldShowPasteMenu") {
          if (auto* entry = codeMode(state)) {
            // Acknowledges the shake by lowering the mark, so the next invalid entry can raise it
            // again.
            if constexpr (name == "shakeInitiated") entry->shouldShake = false;
            if constexpr (name == "setShouldShowPasteMenu") entry->shouldShowPasteMenu = true;
            if constexpr (name == "unsetShouldShowPasteMenu") entry->shouldShowPasteMenu = false;
          }
          return Effect<Action>::none();
        } else if constexpr (name == "paste") {
          return current.pastedValue.template map<Action>(
              [](std::optional<std::string> value) { return Action::make<"onDidPasteValue">(std::move(value)); });
        } else if constexpr (name == "onDidPasteValue") {
          if (!c.value) return Effect<Action>::none();
          // Pasted text goes in as a code action instead of being written to the state, so the
          // code entry's own rules apply to it.
          return just(Action::code(CodeAction::set(*c.value)));
        } else if constexpr (name == "reset" || name == "resetWithErrorMessage") {
          if (auto* entry = codeMode(state)) {
            if constexpr (name == "reset") {
              resetCode(*entry, std::nullopt);
            } else {
              resetCode(*entry, c.value);
            }
            return Effect<Action>::none();
          }
          // The scan screen has no typed code to clear. Its capture was stopped when a code
          // arrived, so a reset means scanning again; the failure text was already set by
          // importFailed.
          if (onCameraScreen(state)) return startRunning();
          return Effect<Action>::none();
        } else if constexpr (name == "onRetirementCheckResponse") {
          // A missing answer counts as not retired, so a check that yields nothing never raises
          // the notice.
          if (c.value && c.value->isRetired) state.versionRetirement = services::VersionRetirementState{*c.value, false};
          return Effect<Action>::none();
        } else if constexpr (name == "openErrorReportViewControllerWithError") {
          state.errorReport = errorForm(RuntimeError::description(c.value.localizedDescription()));
          return just(Action::make<"remoteConfigTracking">(
              services::RemoteConfigTrackingAction::track(services::RemoteConfigEvent::reportErrorToastButtonTapped)));
        } else if constexpr (name == "openErrorReportViewControllerFromGenericError") {
          if (const auto* shown = std::get_if<AC<"genericError", RuntimeError>>(&state.screen)) {
            state.errorReport = errorForm(shown->value);
          }
          return Effect<Action>::none();
        } else if constexpr (name == "errorReport") {
          // Clearing the report once its window is gone matters because a window opens the report
          // when it becomes present; a leftover one would hide the next request.
          if (is<"didDismissViewController">(c.value)) state.errorReport.reset();
          return Effect<Action>::none();
        } else if constexpr (name == "showCameraPrivacySettings") {
          return current.showExternalSettings.template map<Action>();
        } else if constexpr (name == "quit") {
          return merged({track(Analytics::Event::appProcessEnded()), current.quit.template map<Action>()});
        } else if constexpr (name == "dismissViewController") {
          // Only raises a flag for the window to act on; didDismissViewController lowers it
          // afterwards.
          state.shouldDismissViewController = true;
          return Effect<Action>::none();
        } else if constexpr (name == "didDismissViewController") {
          state.shouldDismissViewController = false;
          return Effect<Action>::none();
        } else if constexpr (name == "beginImport") {
          return beginImport(state, c.value);
        } else if constexpr (name == "finishImportWithSuccess") {
          // A result that arrives after the user has left the import screen is dropped, so it
          // neither closes the window nor shows a toast. Both import modes pass this check.
          if (!is<"import">(state.screen)) return Effect<Action>::none();
          return importSucceeded(c.value, explicitCopy);
        } else if constexpr (name == "finishImportWithError") {
          if (!is<"import">(state.screen)) return Effect<Action>::none();
          return importFailed(state, c.value);
        } else if constexpr (name == "cancelImport") {
          return current.core.cancelImport.template map<Action>(
              [](std::expected<void, RuntimeError> result) { return Action::make<"onDidCancelImport">(std::move(result)); });
        } else if constexpr (name == "onDidCancelImport") {
          // The outcome of a cancellation is only logged. It changes no state, and closing does
          // not depend on it.
          if (c.value) {
            return current.logging.logDefault(LogCategory::other, "Successfully canceled import").template map<Action>();
          }
          return current.logging
              .logError(LogCategory::other, "Failed to cancel import with error: " + c.value.error().localizedDescription())
              .template map<Action>();
        } else if constexpr (name == "informClient") {
          return current.core.informClient.template map<Action>();
        } else if constexpr (name == "cleanUpAndClose") {
          return Effect<Action>::merge(current.core.cancelImport.template map<Action>([](std::expected<void, RuntimeError> result) {
            return Action::make<"onDidCancelImport">(std::move(result));
          }),
                                       closeWithoutCancel());
        } else {
          // versionRetirement, remoteConfigTracking: their own reducers act.
          return Effect<Action>::none();
        }
      },
      action);
}

}  // namespace

const AddProfileReducer& addProfileReducer() {
  static const AddProfileReducer reducer(
      [](AddProfilePair& pair, const AddProfileAction& action, const shell::LegacyEnvironment&) {
        // The first half of the pair is optional: without a flow state the action is ignored. The
        // second half is only read, for the flag that importSucceeded hands to the error toast.
        if (!pair.one) return Effect<AddProfileAction>::none();
        // The step works on a copy that is stored once it is complete, so an exception on the way
        // leaves the old state untouched. The effects take their values by copy, so none of them
        // refers to this local state.
        AddProfileState copy = *pair.one;
        Effect<AddProfileAction> effect = reduceFlow(copy, action, pair.two.latest.isEnabled);
        pair.one = std::move(copy);
        return effect;
      });
  return reducer;
}

}  // namespace app::profiles::add
