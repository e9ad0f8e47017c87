/*
 * Turns results of the delete and export effects into card actions, and writes card state and
 * actions as text with the export code passed on as a secret.
 */
#include "app/profiles/card/Card.h"

#include "app/services/Redacted.h"

namespace app::profiles::card {

void CardState::describe(architecture::TextWriter& out) const {
  out.record("CardState")
      .field("profile", profile)
      .field("screen", screen)
      .field("shouldShowDeleteAlert", shouldShowDeleteAlert)
      .field("errorReport", errorReport)
      .field("versionRetirement", versionRetirement)
      .field("shouldShowExplicitErrorToastCopy", shouldShowExplicitErrorToastCopy)
      .field("shouldShowLoginButtonPopover", shouldShowLoginButtonPopover);
}

CardAction CardAction::fromDeleteResult(const std::expected<void, shared::RuntimeError>& result) {
  if (result) return make<"onProfileDeleteSuccess">();
  return make<"onProfileDeleteFailure">(result.error());
}

// An error becomes onExportFailed. A token result becomes onExportTokenReceived with its code, and
// the remaining kind, done, becomes onExportDone.
CardAction CardAction::fromExportResult(const std::expected<ExportResult, shared::RuntimeError>& result) {
  if (!result) return make<"onExportFailed">(result.error());
  if (result->kind == ExportResult::Case::token) return make<"onExportTokenReceived">(result->code);
  return make<"onExportDone">();
}

void CardAction::describe(architecture::TextWriter& out) const {
  // The listed name must match the case's spelling, or the code would not be marked as a secret.
  services::writeWithSecrets(out, *this, {"onExportTokenReceived"});
}

}  // namespace app::profiles::card

void architecture::ValueText<app::credentials::core::ExportResult>::write(
    TextWriter& out, const app::credentials::core::ExportResult& result) {
  if (result.kind == app::credentials::core::ExportResult::Case::done) {
    out.raw("done");
    return;
  }
  // A token is written with its code wrapped in Redacted, so the bare string is not handed to the
  // writer.
  out.raw("token(").value(app::services::Redacted{result.code}).raw(")");
}
