/*
 * Drives the error report form. Each action changes the state in place and returns the effects
 * that follow. Loading the view reads the stored name and email, which come back as further
 * actions and fill the form. Submitting checks the form, stores the name and email, hands the
 * report to the error report environment, asks for the form to be closed and shows a success
 * toast. Closing is a flag in the state that one action raises and another lowers.
 */
#include "app/services/ErrorReportReducer.h"

#include <variant>

#include "app/ui/LocalizedString.h"

namespace app::services {

namespace {

using architecture::Effect;
using shell::DefaultsKey;
using Action = ErrorReportAction;

// Gives an effect whose output is of no interest here the action type, so that it can stand beside
// real actions in a merge.
template <class T>
Effect<Action> silent(Effect<T> effect) {
  return std::move(effect).template map<Action>();
}

Effect<Action> reduce(ErrorReportState& state, const Action& action) {
  // Dependencies are taken from the current shell environment on every action, which is why the
  // environment passed to the reducer below goes unused.
  const auto& current = shell::Current();
  return std::visit(
      [&](const auto& which) -> Effect<Action> {
        // The case name is a compile time constant, so only the matching branch is compiled for
        // each case type. That is what lets a branch use which.value although some cases carry
        // none. A case without a branch changes nothing and returns no effect.
        constexpr std::string_view name = std::remove_cvref_t<decltype(which)>::caseName;
        if constexpr (name == "setDisplayedName") {
          state.displayedName = which.value;
        } else if constexpr (name == "setDisplayedEmail") {
          state.displayedEmail = which.value;
        } else if constexpr (name == "viewDidLoad") {
          // Each stored text arrives on its own as a set action. A text that was never stored
          // arrives as nil and sets the field to nil.
          return Effect<Action>::merge(
              current.defaults.getString(DefaultsKey::userFeedbackName).template map<Action>([](std::optional<std::string> value) {
                return Action(architecture::Case<"setDisplayedName", std::optional<std::string>>{std::move(value)});
              }),
              current.defaults.getString(DefaultsKey::userFeedbackEmail).template map<Action>([](std::optional<std::string> value) {
                return Action(architecture::Case<"setDisplayedEmail", std::optional<std::string>>{std::move(value)});
              }));
        } else if constexpr (name == "dismissViewController") {
          state.shouldDismissViewController = true;
        } else if constexpr (name == "didDismissViewController") {
          // Lowered again once the form is gone, so that a later dismiss action is seen as a new
          // change.
          state.shouldDismissViewController = false;
        } else if constexpr (name == "submitErrorReport") {
          const ErrorReportState::UserInfo& info = which.value;
          // What was typed stays in the form, also when the check below fails.
          state.displayedName = info.name;
          state.displayedEmail = info.email;
          std::optional<shared::RuntimeError> error;
          // A form opened for an error sends a new error made from its description alone. The
          // comments check hangs on the else, so such a report may go out with empty comments.
          if (const auto* failure = std::get_if<architecture::Case<"error", shared::RuntimeError>>(&state.mode)) {
            error = shared::RuntimeError::description(failure->value.localizedDescription());
          } else if (info.comments && info.comments->empty()) {
            state.formError = ErrorReportState::FormError(
                architecture::Case<"comments", std::string>{ui::LocalizedString::sendFeedbackCommentsEmptyError().text()});
            // Leaves before the loading flag is set: nothing is stored or sent, and the form stays
            // open with the message.
            return Effect<Action>::none();
          }
          state.isLoading = true;
          // Clears the comments message a previous failed attempt may have left.
          state.formError = ErrorReportState::FormError::none();
          // Stored for the next report, handed off, closed, confirmed: in this order, each as one
          // side of a two-way merge.
          return Effect<Action>::merge(
              silent(current.defaults.setString(DefaultsKey::userFeedbackName, info.name.value_or(""))),
              Effect<Action>::merge(
                  silent(current.defaults.setString(DefaultsKey::userFeedbackEmail, info.email.value_or(""))),
                  Effect<Action>::merge(
                      silent(current.errorReport.submit(info, error)),
                      Effect<Action>::merge(
                          Effect<Action>::value(Action(architecture::Case<"dismissViewController">{})),
                          silent(current.showSuccessToast(ui::LocalizedString::userFeedbackSubmissionSuccessMessage().text(),
                                                          shell::StartingPosition::fromBottom))))));
        }
        return Effect<Action>::none();
      },
      static_cast<const Action::variant&>(action));
}

}  // namespace

const ErrorReportReducer& errorReportReducer() {
  static const ErrorReportReducer reducer([](ErrorReportState& state, const ErrorReportAction& action,
                                             const shell::LegacyEnvironment&) { return reduce(state, action); });
  return reducer;
}

}  // namespace app::services
