#pragma once

#include <optional>
#include <string>
#include <variant>

#include "architecture/DisplayName.h"
#include "architecture/Enum.h"
#include "architecture/ValueText.h"
#include "shared/RuntimeError.h"

namespace app::services {

// The state of the open error-report or feedback form.
struct ErrorReportState {
  // What the form reports: a failure (compared by its description) or free feedback.
  struct Mode : std::variant<architecture::Case<"error", shared::RuntimeError>, architecture::Case<"feedback">> {
    using variant::variant;
    static Mode error(shared::RuntimeError value) {
      return Mode(architecture::Case<"error", shared::RuntimeError>{std::move(value)});
    }
    static Mode feedback() { return Mode(architecture::Case<"feedback">{}); }
  };

  // The validation message the form shows, if any.
  struct FormError
      : std::variant<architecture::Case<"comments", std::string>, architecture::Case<"name", std::string>,
                     architecture::Case<"email", std::string>, architecture::Case<"submission", std::string>,
                     architecture::Case<"none">> {
    using variant::variant;
    static FormError none() { return FormError(architecture::Case<"none">{}); }
  };

  // What the reporter typed.
  struct UserInfo {
    std::optional<std::string> name;
    std::optional<std::string> email;
    std::optional<std::string> comments;
    friend bool operator==(const UserInfo&, const UserInfo&) = default;
    // UserInfo(name: ..., email: ..., comments: ...); in a log line each text shows its length.
    void describe(architecture::TextWriter& out) const;
  };

  Mode mode = Mode::feedback();
  std::optional<std::string> displayedName;
  std::optional<std::string> displayedEmail;
  FormError formError = FormError::none();
  bool isLoading = false;
  bool shouldDismissViewController = false;

  // A fresh form in the given mode.
  static ErrorReportState with(Mode mode) {
    ErrorReportState state;
    state.mode = std::move(mode);
    return state;
  }

  friend bool operator==(const ErrorReportState&, const ErrorReportState&) = default;
  // In a log line the displayed name and e-mail show only their length.
  void describe(architecture::TextWriter& out) const;
};

// The actions of the error-report form, payload cases first.
struct ErrorReportAction
    : std::variant<architecture::Case<"setDisplayedName", std::optional<std::string>>,
                   architecture::Case<"setDisplayedEmail", std::optional<std::string>>,
                   architecture::Case<"submitErrorReport", ErrorReportState::UserInfo>,
                   architecture::Case<"viewDidLoad">, architecture::Case<"dismissViewController">,
                   architecture::Case<"didDismissViewController">> {
  using variant::variant;
  static ErrorReportAction didDismissViewController() {
    return ErrorReportAction(architecture::Case<"didDismissViewController">{});
  }
  // In a log line the name, e-mail and comments show only their length.
  void describe(architecture::TextWriter& out) const;
};

}  // namespace app::services

ARCHITECTURE_DISPLAY_NAME("ErrorReportState", app::services::ErrorReportState);
ARCHITECTURE_DISPLAY_NAME("Mode", app::services::ErrorReportState::Mode);
ARCHITECTURE_DISPLAY_NAME("FormError", app::services::ErrorReportState::FormError);
ARCHITECTURE_DISPLAY_NAME("UserInfo", app::services::ErrorReportState::UserInfo);
ARCHITECTURE_DISPLAY_NAME("ErrorReportAction", app::services::ErrorReportAction);
