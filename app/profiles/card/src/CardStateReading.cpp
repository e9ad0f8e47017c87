/*
 * Gives the card's views plain answers about a card state and ready-made actions to send, so that
 * they need not take the nested variants apart themselves. The readers return pointers into the
 * state they are given, or null when it holds something else. Such a pointer is good only while
 * that state lives and is not reassigned. The close button shared by two screens is also made and
 * placed here.
 */
#include "CardStateReading.h"

#include "app/ui/Buttons.h"
#include "app/ui/LocalizedString.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Images.h"

namespace app::profiles::card {

using architecture::Case;

ScreenKind screenKind(const CardState& state) {
  if (std::holds_alternative<Case<"halvex", CardState::HalvexState>>(state.screen)) return ScreenKind::halvex;
  if (std::holds_alternative<Case<"exportInfo", CardState::ExportState>>(state.screen)) return ScreenKind::exportInfo;
  // Whatever is neither posture nor export counts as the info screen, so a new screen case would
  // end up here until it gets its own test.
  return ScreenKind::profileInfo;
}

const CardState::HalvexState* halvexScreen(const CardState& state) {
  const auto* screen = std::get_if<Case<"halvex", CardState::HalvexState>>(&state.screen);
  return screen != nullptr ? &screen->value : nullptr;
}

// Null while the posture is still loading, so a caller can tell loading from a result by this
// pointer alone.
const std::tuple<platform::nexal::Profile, Qv_Halvex>* halvexResult(const CardState::HalvexState& state) {
  const auto* result = std::get_if<Case<"result", std::tuple<platform::nexal::Profile, Qv_Halvex>>>(&state);
  return result != nullptr ? &result->value : nullptr;
}

const CardState::ExportState* exportScreen(const CardState& state) {
  const auto* screen = std::get_if<Case<"exportInfo", CardState::ExportState>>(&state.screen);
  return screen != nullptr ? &screen->value : nullptr;
}

bool isExportLoading(const CardState::ExportState& state) { return std::holds_alternative<Case<"loading">>(state); }

// Null both while the export is loading and when the result is done, since only a token result has
// a code to show.
const std::string* exportToken(const CardState::ExportState& state) {
  const auto* result = std::get_if<Case<"exportResult", ExportResult>>(&state);
  if (result == nullptr || result->value.kind != ExportResult::Case::token) return nullptr;
  return &result->value.code;
}

std::optional<app::services::ErrorReportState::Mode> errorReportMode(const CardState& state) {
  if (!state.errorReport) return std::nullopt;
  return state.errorReport->mode;
}

CardAction goToProfileInfo() { return CardAction::goToScreen(CardState::Screen::profileInfo()); }
// Sending this also makes the reducer fetch the posture, so each send starts a new fetch.
CardAction goToHalvexLoading() {
  return CardAction::goToScreen(CardState::Screen::halvex(CardState::HalvexState::loading()));
}
// Sending this also starts the retirement check, and through it the export.
CardAction goToExportLoading() {
  return CardAction::goToScreen(CardState::Screen::exportInfo(CardState::ExportState::loading()));
}
// Only asks for the confirmation alert; onProfileDeletionConfirmationAction is the one that
// deletes.
CardAction askToDeleteProfileAction() { return CardAction::make<"askToDeleteProfile">(); }
CardAction cancelExportAction() { return CardAction::make<"cancelExport">(); }
CardAction setUpOtherDevicesButtonDidDisplayAction() { return CardAction::make<"setUpOtherDevicesButtonDidDisplay">(); }
CardAction onProfileDeletionConfirmationAction() { return CardAction::make<"onProfileDeletionConfirmation">(); }
CardAction unsetShouldShowDeleteAlertAction() { return CardAction::make<"unsetShouldShowDeleteAlert">(); }
CardAction unsetShouldShowLoginButtonPopoverAction() { return CardAction::make<"unsetShouldShowLoginButtonPopover">(); }
CardAction openURLAction(const QUrl& url) { return CardAction::make<"openURL">(url); }

app::ui::ImageTextButton* makeCloseButton(QWidget& parent) {
  namespace IT = app::ui::ImageTextButtonStyle;
  // The parent owns the button through Qt's object tree, so callers must not delete it after the
  // parent is gone.
  auto* button = new app::ui::ImageTextButton(&parent);
  shared::ui::composedStyle(IT::font(shared::ui::font(QStringLiteral("Overpass"), 13)),
                            IT::image(shared::ui::cancelImage()),
                            IT::text(QString::fromStdString(app::ui::LocalizedString::iconTitleButtonClose().text())),
                            IT::layout())(*button);
  // The button's palette is its parent's: the tint follows it through appearance switches.
  shared::ui::followAppearance(*button, [button] { button->imageView().setTint(button->palette().color(QPalette::WindowText)); });
  return button;
}

// The button must have a parent, since it is dereferenced untested. In a parent of 344 by 344, a
// size hint of 80 by 20 and a gap of 10 give top 344 - 10 - 20 = 314 and left (344 - 80) / 2 =
// 132. A hint 400 wide is cut to 344 and starts at 0.
int placeCloseButton(app::ui::ImageTextButton& button, int bottomGap) {
  const QWidget& parent = *button.parentWidget();
  const QSize size = button.sizeHint();
  const int width = std::min(size.width(), parent.width());
  const int top = parent.height() - bottomGap - size.height();
  button.setGeometry((parent.width() - width) / 2, top, width, size.height());
  return top;
}

}  // namespace app::profiles::card
