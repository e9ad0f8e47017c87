#pragma once

// What the card's screens read from a card state and the actions they send, in one place.

#include <optional>
#include <string>
#include <utility>

#include <QUrl>

#include "app/profiles/card/Card.h"

class QWidget;
namespace app::ui {
class ImageTextButton;
}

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

// The close button of the export and posture screens: the "cancel" image and the close title in
// Overpass 13, the image in the label colour.
app::ui::ImageTextButton* makeCloseButton(QWidget& parent);
// Places the button centred at the bottom of its parent, `bottomGap` above the edge and never
// wider than the parent; returns the button's top.
int placeCloseButton(app::ui::ImageTextButton& button, int bottomGap);

}  // namespace app::profiles::card
