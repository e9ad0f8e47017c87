// Draws the clickable controls, the spinner and the code views in the light and the dark
// appearance and saves the pictures for review (CORVANE_SCREENSHOT_DIR, else a folder in the
// temporary directory).
#include <gtest/gtest.h>

#include <QDir>
#include <QEnterEvent>
#include <QGridLayout>

#include "../../../shared/ui/tests/QtTestApp.h"
#include "app/ui/Buttons.h"
#include "app/ui/CodeViews.h"
#include "app/ui/EmptyProfileView.h"
#include "app/ui/LocalizedString.h"
#include "shared/ui/ActivityIndicator.h"
#include "shared/ui/Button.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Images.h"

namespace sui = shared::ui;
namespace p = shared::ui::palette;
namespace T = shared::ui::TextButtonStyle;
using app::ui::LocalizedString;

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Builds one window for one appearance. Several colours are resolved here from the appearance and
// handed over as fixed values, so a picture of the other appearance needs a new window. Once a
// control is added to the grid, the window is its parent and deletes it.
std::unique_ptr<QWidget> buildControls(bool dark) {
  // Comes before any control is made, because controls such as the icon button take colours from
  // the application palette.
  setDarkPalette(dark);
  sui::Button::setApplicationActiveSource([] { return true; });
  auto window = std::make_unique<QWidget>();
  const auto a = sui::appearanceFor(dark);
  sui::layerBackgroundColor(p::windowBackground(a))(*window);
  auto* grid = new QGridLayout(window.get());
  grid->setContentsMargins(16, 16, 16, 16);
  grid->setSpacing(16);

  // The extra style is applied last, so it can add padding or disable the button on top of the
  // common look.
  const auto textButton = [&](const QString& title, const sui::Style<sui::TextButton>& extra, bool hovered) {
    auto* button = new sui::TextButton;
    sui::composedStyle(T::text(title), T::font(sui::buttonFont()), T::textColor(Qt::white), T::color(p::primaryBlue),
                       T::selectionColor(p::primaryBlueSelected), T::cornerRadius(4), extra)(*button);
    if (hovered) {
      // A made-up enter event puts the button in its hover state. No leave event follows, so it is
      // still hovered when the picture is taken. sendEvent() delivers at once, which is why an
      // event on the stack is enough.
      QEnterEvent event(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
      QApplication::sendEvent(button, &event);
    }
    return button;
  };
  grid->addWidget(textButton(qs(LocalizedString::emptyCredentialViewCallToAction().text()), T::padded(), false), 0, 0);
  grid->addWidget(textButton(QStringLiteral("Hovered"), T::padded(), true), 0, 1);
  grid->addWidget(textButton(QStringLiteral("Wide"), T::widePadded(), false), 0, 2);
  // Padding and disabling are joined into one style, since the helper takes a single extra style.
  grid->addWidget(textButton(QStringLiteral("Disabled"), sui::composedStyle(T::padded(), T::enabled(false)), false), 0, 3);

  auto* row = new app::ui::ListButton;
  namespace Li = app::ui::ListButtonStyle;
  // The background colours are passed as functions of the appearance, so the button can resolve
  // them again. The tint and text colours are already resolved for this window.
  sui::composedStyle(Li::layout(), Li::color(p::buttonBackground), Li::selectionColor(p::buttonBackgroundSelected),
                     Li::image(sui::qrCodeScanImage()), Li::imageTint(p::foreground(a)),
                     Li::text1Font(sui::largeBoldFont()), Li::text1(QStringLiteral("Import a profile")),
                     Li::text2Font(sui::bodyFont()), Li::text2Color(p::mutedText(a)),
                     Li::text2(QStringLiteral("Move a profile from another device with a nine-character code.")))(*row);
  row->text1().setTextColor(p::foreground(a));
  // Asked after the style is applied, because fonts and wrapped texts decide how tall the row is
  // at 420.
  row->setFixedSize(420, row->heightForWidth(420));
  grid->addWidget(row, 1, 0, 1, 3);

  auto* tile = new app::ui::DisplayButton;
  namespace D = app::ui::DisplayButtonStyle;
  sui::composedStyle(D::layout(), D::color(p::buttonBackground), D::selectionColor(p::buttonBackgroundSelected),
                     D::image(sui::keyboardImage()), D::imageTint(p::foreground(a)), D::text1Font(sui::largeBoldFont()),
                     D::text1Color(p::foreground(a)), D::text1(QStringLiteral("Enter code")), D::text2Font(sui::captionFont()),
                     D::text2Color(p::mutedText(a)), D::text2(QStringLiteral("Type the code shown")))(*tile);
  tile->setFixedSize(180, 180);
  // Column 3, rows 1 and 2: the tile stands beside the list row and the row of icon buttons.
  grid->addWidget(tile, 1, 3, 2, 1);

  auto* cta = new app::ui::ImageTextButton;
  namespace IT = app::ui::ImageTextButtonStyle;
  sui::composedStyle(IT::font(sui::buttonFont()), IT::imageTint(Qt::white), IT::textColor(Qt::white),
                     IT::color(p::primaryBlue), IT::selectionColor(p::primaryBlueSelected), IT::layout(),
                     IT::text(qs(LocalizedString::emptyCredentialViewCallToAction().text())), IT::image(sui::plusImage()))(*cta);
  // The size hint depends on the font, the insets and the text, so it is fixed after the whole
  // style is in place.
  cta->setFixedSize(cta->sizeHint());
  grid->addWidget(cta, 2, 0);
  auto* icon = new app::ui::IconTitleButton(sui::arrowClockwiseImage(), QStringLiteral("Update"));
  icon->setFixedSize(icon->sizeHint());
  grid->addWidget(icon, 2, 1);
  // An empty title leaves just the icon, to compare with the titled button next to it.
  auto* bareIcon = new app::ui::IconTitleButton(sui::infoImage(), QString());
  bareIcon->setFixedSize(bareIcon->sizeHint());
  grid->addWidget(bareIcon, 2, 2);

  auto* spinner = new sui::ActivityIndicator;
  spinner->setFixedSize(32, 32);
  spinner->startAnimation();
  grid->addWidget(spinner, 3, 0);
  auto* plus = new app::ui::ImageButton;
  sui::composedStyle(app::ui::ImageButtonStyle::image(sui::plusImage()),
                     app::ui::ImageButtonStyle::imageTint(p::foreground(a)))(*plus);
  plus->setFixedSize(24, 24);
  grid->addWidget(plus, 3, 1);
  grid->addWidget(new app::ui::EnvironmentNameView(QStringLiteral("Rolling"), "E07A1F"), 3, 2);

  auto* code = new app::ui::RendCodeInputView;
  // Seven characters for nine cells, so the picture shows filled and empty cells together.
  code->set(QStringLiteral("ABC123X"));
  grid->addWidget(code, 4, 0, 1, 3);
  auto* qr = new app::ui::QRCodeView;
  qr->set(QStringLiteral("ABC123XYZ"));
  qr->setFixedSize(qr->sizeHint());
  // Column 3, rows 3 to 5. It begins below the tile and reaches past the code entry in row 4,
  // which keeps to the first three columns.
  grid->addWidget(qr, 3, 3, 3, 1);
  return window;
}

TEST(ControlGallery, SavesLightAndDarkPictures) {
  for (bool dark : {false, true}) {
    auto window = buildControls(dark);
    // The window is never shown, so it has to be given the size its grid asks for before it is
    // pictured.
    window->adjustSize();
    const QImage picture = window->grab().toImage();
    const QString path = QDir(kitScreenshotDir()).filePath(dark ? "controls-dark.png" : "controls-light.png");
    ASSERT_TRUE(picture.save(path)) << path.toStdString();
  }
  // The palette belongs to the whole application, so light is restored for the tests that run
  // next.
  setDarkPalette(false);
}

TEST(ControlGallery, SavesTheEmptyProfileView) {
  for (bool dark : {false, true}) {
    // The palette is set before the view is made, so each round pictures a view built in its own
    // appearance.
    setDarkPalette(dark);
    app::ui::EmptyProfileView view;
    view.resize(480, 550);
    const QString path = QDir(kitScreenshotDir()).filePath(dark ? "empty-profile-dark.png" : "empty-profile-light.png");
    ASSERT_TRUE(view.grab().toImage().save(path)) << path.toStdString();
  }
  setDarkPalette(false);
}

}  // namespace
