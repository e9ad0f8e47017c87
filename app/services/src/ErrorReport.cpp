/*
 * Writes the error report form's state and actions as log text. The name, email and comments come
 * out only as their length, and an absent one stays nil, while the mode, the form error and the
 * flags are written as they are.
 */
#include "app/services/ErrorReport.h"

#include "app/services/Redacted.h"

namespace app::services {

namespace {
// An optional secret text: nil, or the text (its length in a log line).
std::optional<Redacted> secret(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return Redacted{*text};
}
}  // namespace

void ErrorReportState::UserInfo::describe(architecture::TextWriter& out) const {
  out.record("UserInfo").field("name", secret(name)).field("email", secret(email)).field("comments", secret(comments));
}

void ErrorReportState::describe(architecture::TextWriter& out) const {
  out.record("ErrorReportState")
      .field("mode", mode)
      .field("displayedName", secret(displayedName))
      .field("displayedEmail", secret(displayedEmail))
      .field("formError", formError)
      .field("isLoading", isLoading)
      .field("shouldDismissViewController", shouldDismissViewController);
}

void ErrorReportAction::describe(architecture::TextWriter& out) const {
  // The cases are picked by name, so these strings must match the ones errorReportReducer handles.
  // submitErrorReport needs no entry, since its UserInfo hides its own texts.
  writeWithSecrets(out, *this, {"setDisplayedName", "setDisplayedEmail"});
}

}  // namespace app::services
