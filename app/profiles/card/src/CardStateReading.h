#pragma once

// What the card's screens read from a card state and the actions they send, in one place.

#include <optional>
#include <string>
#include <utility>

#include <QUrl>

#include "app/profiles/card/Card.h"

namespace app::profiles::card {

enum class ScreenKind { halvex, exportInfo, profileInfo };

ScreenKind screenKind(const CardState& state);
// The posture screen's content while the card shows it, else null.
const CardState::HalvexState* halvexScreen(const CardState& state);
// The profile and message of a posture result, else null.
const std::tuple<platform::nexal::Profile, Qv_Halvex>* halvexResult(const CardState::HalvexState& state);
// The export screen's content while the card shows it, else null.
const CardState::ExportState* exportScreen(const CardState& state);
bool isExportLoading(const CardState::ExportState& state);
// The rendezvous code the export screen holds, else null.
const std::string* exportToken(const CardState::ExportState& state);
// The error report's mode, or none while no report is open.
std::optional<app::services::ErrorReportState::Mode> errorReportMode(const CardState& state);

CardAction goToProfileInfo();
CardAction goToHalvexLoading();
CardAction goToExportLoading();
CardAction askToDeleteProfileAction();
CardAction cancelExportAction();
CardAction setUpOtherDevicesButtonDidDisplayAction();
CardAction onProfileDeletionConfirmationAction();
CardAction unsetShouldShowDeleteAlertAction();
CardAction unsetShouldShowLoginButtonPopoverAction();
CardAction openURLAction(const QUrl& url);

}  // namespace app::profiles::card
