/*
 * Decides how a card's state changes for each action and which effects run next. An effect's
 * outcome is mapped back into another action, so a longer task is a chain of actions. An export
 * goes from goToScreen to the retirement check, then to exportProfiles, and ends in onExportDone
 * or onExportFailed, with onExportTokenReceived showing a code. Deletion waits for
 * onProfileDeletionConfirmation after askToDeleteProfile has raised the alert flag. Answers can
 * arrive after the card has changed screens, so some branches look at the current screen before
 * they write to it.
 */
#include "app/profiles/card/CardReducer.h"

#include <utility>

#include "app/credentials/core/TeskError.h"
#include "app/services/Analytics.h"
#include "app/ui/LocalizedString.h"

namespace app::profiles::card {

using architecture::Effect;
using services::Analytics;
using shared::RuntimeError;
using shell::Current;
using shell::LogCategory;
using ui::LocalizedString;

namespace {

// Folds the list from the left: {a, b, c} becomes merge(merge(a, b), c). The first effect is taken
// as it is, not merged with none, and an empty list gives none.
Effect<CardAction> merged(std::initializer_list<Effect<CardAction>> effects) {
  Effect<CardAction> result = Effect<CardAction>::none();
  bool first = true;
  for (const auto& effect : effects) {
    result = first ? effect : Effect<CardAction>::merge(std::move(result), effect);
    first = false;
  }
  return result;
}

// Gives the tracking effect the card's action type, so that it can be merged with the other
// effects here.
Effect<CardAction> track(const Analytics::Event& event) { return Current().analyticsTrack(event).map<CardAction>(); }

// The error toast from the bottom of the window; a tap on its report button opens the card's
// error-report form for that error.
Effect<CardAction> errorToast(const LocalizedString& text, const RuntimeError& error, bool explicitCopy) {
  return Current()
      .showErrorToast(text.text(), shell::StartingPosition::fromBottom, error, explicitCopy)
      .map<CardAction>([](shell::ToastEvent event) {
        // The error is taken by position, so this mapping depends on the order of the contents of
        // ToastEvent.
        return CardAction::make<"openErrorReportViewControllerWithError">(std::get<0>(event).value);
      });
}

Effect<CardAction> autoReport(const RuntimeError& error) {
  return Current().errorReport.submitAutoReport(error, {}).map<CardAction>();
}

// Tells whether the export screen is up, whether it is still loading or already holds a result.
// Late answers are tested with it.
bool onExportScreen(const CardState& state) {
  return std::holds_alternative<CC<"exportInfo", CardState::ExportState>>(state.screen);
}

// A failed export: always logged, then shown, tracked and reported by its structured error's name.
Effect<CardAction> exportFailed(const CardState& state, const RuntimeError& error) {
  const std::string& text = error.localizedDescription();
  Effect<CardAction> log = Current().logging.logError(LogCategory::export_, text).map<CardAction>();
  // The failure's name is parsed out of the error's text. Text that does not parse leaves the name
  // empty, which matches none of the cases below and ends in the generic failure.
  const auto structured = credentials::core::TeskError::parseStructuredError(text);
  const std::string name = structured ? structured->name : std::string();
  auto named = [&](Analytics::NamedFailure failure) {
    return track(Analytics::Event::exportFailed(Analytics::FailureReason::named(failure), 1));
  };
  // A cancel by the user is logged and tracked but brings up no toast and no automatic report. A
  // failed local authentication is treated the same way.
  if (name == "userCanceled") return Effect<CardAction>::merge(std::move(log), named(Analytics::NamedFailure::userCanceled));
  if (name == "localAuthenticationFailed") {
    return Effect<CardAction>::merge(std::move(log), named(Analytics::NamedFailure::localAuthenticationFailed));
  }
  const bool explicitCopy = state.shouldShowExplicitErrorToastCopy;
  // The toast says why local authentication cannot run and what fixes it; the failure is reported
  // like any other, as sign-in and registration report it.
  if (name == credentials::core::kLocalAuthenticationUnavailable) {
    return merged({log, errorToast(credentials::core::structuredErrorMessage(structured), error, explicitCopy),
                   named(Analytics::NamedFailure::localAuthenticationUnavailable), autoReport(error)});
  }
  // The two network failures differ from the generic one only in the toast's text and the tracked
  // name. Logging, toast and automatic report stay the same.
  if (name == "connectionTimeout") {
    return merged({log, errorToast(LocalizedString::networkErrorConnectionTimeout(), error, explicitCopy),
                   named(Analytics::NamedFailure::networkErrorConnectionTimeout), autoReport(error)});
  }
  if (name == "serviceUnavailable") {
    return merged({log, errorToast(LocalizedString::networkErrorServiceUnavailable(), error, explicitCopy),
                   named(Analytics::NamedFailure::networkErrorServiceUnavailable), autoReport(error)});
  }
  // Any other name, or none, ends here. The tracked reason then carries the error itself instead
  // of a fixed name.
  return merged({log, errorToast(LocalizedString::exportGenericFailure(), error, explicitCopy),
                 track(Analytics::Event::exportFailed(Analytics::FailureReason::generic(error), 1)), autoReport(error)});
}

// Changes the state in place and returns the effects to run. The branch is picked at compile time
// from the case's name, so inside it c.value has that case's own type.
Effect<CardAction> reduceCard(CardState& state, const CardAction& action) {
  const auto& current = Current();
  return std::visit(
      [&](const auto& c) -> Effect<CardAction> {
        using C = std::decay_t<decltype(c)>;
        constexpr std::string_view name = C::caseName;
        if constexpr (name == "goToScreen") {
          // The screen is set before the effects are returned, so the loading content can show
          // while the fetch or check is still running.
          state.screen = c.value;
          if (std::holds_alternative<CC<"halvex", CardState::HalvexState>>(c.value)) {
            return Effect<CardAction>::merge(
                track(Analytics::Event::profileInfoPressed()),
                current.core.getHalvex.template map<CardAction>(
                    [](Qv_Halvex message) { return CardAction::make<"onDidGetHalvex">(std::move(message)); }));
          }
          // Nothing is exported yet. The export begins in onRetirementCheckResponse, once the
          // check has answered.
          if (std::holds_alternative<CC<"exportInfo", CardState::ExportState>>(c.value)) {
            return Effect<CardAction>::merge(
                track(Analytics::Event::exportSingle(1)),
                current.core.checkRetirement.template map<CardAction>(
                    [](std::optional<platform::nexal::CheckRetireResponse> answer) {
                      return CardAction::make<"onRetirementCheckResponse">(std::move(answer));
                    }));
          }
          return Effect<CardAction>::none();
        } else if constexpr (name == "onDidGetHalvex") {
          // A posture answer that arrives while the card exports would move the card off the
          // export screen and leave the export running with nothing to stop it: it is dropped.
          if (onExportScreen(state)) return Effect<CardAction>::none();
          // The result pairs the message with the card's own profile, so the posture screen gets
          // both from one value.
          state.screen = CardState::Screen::halvex(CardState::HalvexState::result(state.profile, c.value));
          return Effect<CardAction>::none();
        } else if constexpr (name == "onRetirementCheckResponse") {
          // Only an answer that says retired stops the export, and it fills versionRetirement
          // instead. A missing answer lets the export go ahead.
          if (c.value && c.value->isRetired) {
            state.versionRetirement = services::VersionRetirementState{*c.value, false};
            return Effect<CardAction>::none();
          }
          // The list holds just this card's profile, which is why the export events are tracked
          // with a count of 1.
          return current.core.exportProfiles({state.profile})
              .template map<CardAction>([](std::expected<credentials::core::ExportResult, RuntimeError> result) {
                return CardAction::fromExportResult(result);
              });
        } else if constexpr (name == "onExportTokenReceived") {
          // A token that arrives after the user has cancelled finds the card on another screen.
          // Without this test it would bring the export screen back.
          if (onExportScreen(state)) {
            state.screen = CardState::Screen::exportInfo(
                CardState::ExportState::exportResult(credentials::core::ExportResult::token(c.value)));
          }
          return Effect<CardAction>::none();
        } else if constexpr (name == "onExportDone") {
          // A finished export goes back to the info screen, which also drops the code that the
          // export screen held.
          state.screen = CardState::Screen::profileInfo();
          return track(Analytics::Event::exportCompleted(1));
        } else if constexpr (name == "cancelExport") {
          // The card leaves the export screen at once, without waiting for the cancel to finish.
          // The outcome comes back as onDidCancelExport and is only logged.
          state.screen = CardState::Screen::profileInfo();
          return current.core.cancelExport.template map<CardAction>([](std::expected<void, RuntimeError> result) {
            return CardAction::make<"onDidCancelExport">(std::move(result));
          });
        } else if constexpr (name == "onDidCancelExport") {
          if (c.value) {
            return current.logging.logDefault(LogCategory::other, "Successfully canceled export").template map<CardAction>();
          }
          return current.logging
              .logError(LogCategory::other, "Failed to cancel export with error: " + c.value.error().localizedDescription())
              .template map<CardAction>();
        } else if constexpr (name == "onExportFailed") {
          // The screen goes back whatever the reason for the failure. exportFailed reads only the
          // toast copy flag from the state, so it does not depend on the screen.
          state.screen = CardState::Screen::profileInfo();
          return exportFailed(state, c.value);
        } else if constexpr (name == "askToDeleteProfile") {
          // Only raises the flag for the alert. The profile is untouched until
          // onProfileDeletionConfirmation arrives.
          state.shouldShowDeleteAlert = true;
          return Effect<CardAction>::merge(
              current.logging.logDefault(LogCategory::ui, "Did click delete profile: " + state.profile.handle)
                  .template map<CardAction>(),
              track(Analytics::Event::profileDeletePressed()));
        } else if constexpr (name == "onProfileDeletionConfirmation") {
          // Does not lower the alert flag; unsetShouldShowDeleteAlert does that. The outcome
          // returns as onProfileDeleteSuccess or onProfileDeleteFailure.
          return Effect<CardAction>::merge(
              track(Analytics::Event::profileDeleteConfirm()),
              current.core.deleteProfile(state.profile).template map<CardAction>([](std::expected<void, RuntimeError> result) {
                return CardAction::fromDeleteResult(result);
              }));
        } else if constexpr (name == "onProfileDeleteSuccess") {
          // Success is only tracked, and the card's own state stays as it was.
          return track(Analytics::Event::profileDeleteSuccess());
        } else if constexpr (name == "onProfileDeleteFailure") {
          // A failed deletion leaves the state alone. The user gets the toast, whose report button
          // can lead to openErrorReportViewControllerWithError.
          return merged({errorToast(LocalizedString::deleteCredentialFailure(), c.value, state.shouldShowExplicitErrorToastCopy),
                         current.logging
                             .logError(LogCategory::profile, "Error deleting profile: " + c.value.localizedDescription())
                             .template map<CardAction>(),
                         track(Analytics::Event::profileDeleteFailure()), autoReport(c.value)});
        } else if constexpr (name == "openErrorReportViewControllerWithError") {
          // The form gets a new error built from the localized description alone, so other details
          // of the original error are not carried over.
          state.errorReport = services::ErrorReportState::with(
              services::ErrorReportState::Mode::error(RuntimeError::description(c.value.localizedDescription())));
          return Effect<CardAction>::none();
        } else if constexpr (name == "errorReport") {
          // Only the dismissal closes the report by emptying the optional. Other actions from the
          // form leave it open and change nothing here.
          if (std::holds_alternative<architecture::Case<"didDismissViewController">>(c.value)) state.errorReport.reset();
          return Effect<CardAction>::none();
        } else if constexpr (name == "openURL") {
          return current.openURL(c.value).template map<CardAction>();
        } else if constexpr (name == "setShouldShowDeleteAlert") {
          state.shouldShowDeleteAlert = true;
          return Effect<CardAction>::none();
        } else if constexpr (name == "unsetShouldShowDeleteAlert") {
          state.shouldShowDeleteAlert = false;
          return Effect<CardAction>::none();
        } else if constexpr (name == "setShouldShowLoginButtonPopover") {
          state.shouldShowLoginButtonPopover = true;
          return Effect<CardAction>::none();
        } else if constexpr (name == "unsetShouldShowLoginButtonPopover") {
          state.shouldShowLoginButtonPopover = false;
          return Effect<CardAction>::none();
        } else {
          // A case without a branch of its own lands here. The name is a compile-time constant, so
          // a new action that is neither handled above nor listed here stops the build.
          static_assert(name == "versionRetirement" || name == "setUpOtherDevicesButtonDidDisplay" ||
                            name == "onProfileDeleteFailure",
                        "every card action is handled above");
          return Effect<CardAction>::none();
        }
      },
      static_cast<const CardAction::variant&>(action));
}

}  // namespace

const architecture::Reducer<CardState, CardAction, shell::LegacyEnvironment>& cardReducer() {
  // A function-local static is initialised once even when several threads call at the same time,
  // so callers may keep the returned reference while the program runs.
  static const architecture::Reducer<CardState, CardAction, shell::LegacyEnvironment> reducer(
      [](CardState& state, const CardAction& action, const shell::LegacyEnvironment&) { return reduceCard(state, action); });
  return reducer;
}

}  // namespace app::profiles::card
