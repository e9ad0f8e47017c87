/*
 * Exercises the clickable controls without showing a window: styles are applied, the widget is
 * given a size and rendered with grab(), and the resulting child geometry, size hints or layer
 * colours are compared with worked-out numbers. The fixture starts from a light palette and an
 * application that counts as active, so hover and colour results do not depend on the desktop.
 * Colour tests then change the palette or post an appearance name, flush posted events, and read
 * the colours again. The empty profile view is tested with the same fixture.
 */
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QFontMetricsF>

#include "../../../shared/ui/tests/QtTestApp.h"
#include "app/ui/Buttons.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/Images.h"

namespace ui = app::ui;
namespace D = app::ui::DisplayButtonStyle;
namespace Li = app::ui::ListButtonStyle;
namespace IT = app::ui::ImageTextButtonStyle;

namespace {

// Two clearly different colours, so a layer read back as one cannot be mistaken for the other.
const QColor kRest(200, 0, 0), kHover(0, 200, 0);

void enter(QWidget& w) { sendEnter(w); }
void leave(QWidget& w) { sendLeave(w); }

// Opaque black picture of a chosen size. The geometry checks depend on its width and height alone,
// for example 64 by 32 for a 2:1 ratio.
QImage solid(int w, int h) {
  QImage image(w, h, QImage::Format_ARGB32);
  image.fill(Qt::black);
  return image;
}

class AppButtonTest : public ::testing::Test {
 protected:
  // The active source is a process-wide setting on the Button class. Answering true makes buttons
  // behave as in the foreground application, whichever window has the focus while the tests run.
  void SetUp() override {
    setDarkPalette(false);
    shared::ui::Button::setApplicationActiveSource([] { return true; });
  }
};

TEST_F(AppButtonTest, GeometryTable) {
  // A 100-point tile shows a 32-point image, centred, with the block inside the insets.
  ui::DisplayButton tile;
  shared::ui::composedStyle(D::layout(), D::image(solid(10, 10)), D::text1(QStringLiteral("Scan")))(tile);
  EXPECT_EQ(tile.heightForWidth(100), 100);
  tile.resize(100, 100);
  // The tile is never shown, so grab() is what forces pending resizing and layout to happen before
  // the child geometry is read.
  tile.grab();
  EXPECT_EQ(tile.imageView().geometry().size(), QSize(32, 32));
  // A 32-point image centred in 100 points starts at (100 - 32) / 2 = 34 and covers 34 to 65.
  // QRect::center() works on whole pixels, so the middle is (34 + 65) / 2 = 49, not 50.
  EXPECT_EQ(tile.imageView().geometry().center().x(), 49);
  EXPECT_EQ(tile.insets, (ui::EdgeInsets{32, -32, 8, -8}));

  // A list row keeps a 30-point image centred vertically and grows with wrapped text.
  ui::ListButton row;
  shared::ui::composedStyle(Li::layout(), Li::image(solid(10, 10)), Li::text1(QStringLiteral("Register")),
                    Li::text2(QString(QStringLiteral("A long description that wraps. ")).repeated(6)))(row);
  EXPECT_EQ(row.insets, (ui::EdgeInsets{16, -16, 32, -32}));
  // The same text needs more lines at 250 than at 800, so the height must be asked for again
  // whenever the width changes.
  EXPECT_GT(row.heightForWidth(250), row.heightForWidth(800));
  row.resize(300, row.heightForWidth(300));
  row.grab();
  EXPECT_EQ(row.imageView().geometry().size(), QSize(30, 30));
  // Left inset 32, image width 30 and a gap of 24 put the text at 86.
  EXPECT_EQ(row.text1().geometry().left(), 32 + 30 + 24);
  ui::ListButton bare;
  // No layout style and no image here: the insets and the gap are gone, yet the text still starts
  // at 30 because the image's width stays reserved.
  Li::text1(QStringLiteral("Flush"))(bare);
  bare.resize(300, 60);
  bare.grab();
  EXPECT_EQ(bare.imageView().geometry().left(), 0);
  EXPECT_EQ(bare.text1().geometry().left(), 30);

  // Icon buttons: 20 high, width from the aspect ratio; no title means exactly the icon.
  ui::IconTitleButton wide(solid(64, 32), QString());
  // Height is fixed at 20, and 64:32 gives a width of 20 * 2 = 40. With an empty title nothing is
  // added around the icon.
  EXPECT_EQ(wide.sizeHint(), QSize(40, 20));
  ui::IconTitleButton titled(solid(20, 20), QStringLiteral("Update now"));
  EXPECT_GE(titled.sizeHint().width(), titled.label().sizeHint().width());
  EXPECT_GT(titled.sizeHint().height(), 28);

  // The image beside a title is 1.5 times the font's cap height, and follows a new font.
  ui::ImageTextButton cta;
  const QFont big = shared::ui::titleFont();
  shared::ui::composedStyle(IT::text(QStringLiteral("Add a profile")), IT::font(big), IT::image(solid(8, 8)))(cta);
  // The image height is computed from the font given through the style, not from the 8 by 8 source
  // picture.
  EXPECT_DOUBLE_EQ(cta.imageHeight, 1.5 * QFontMetricsF(big).capHeight());
  // Without the layout style the button is exactly as tall as its image, rounded to whole points.
  // The layout style applied next adds 16 to that height.
  EXPECT_EQ(cta.sizeHint().height(), std::lround(cta.imageHeight));
  IT::layout()(cta);
  EXPECT_EQ(cta.sizeHint().height(), std::lround(cta.imageHeight) + 16);
}

// An open notice's icon button takes the new palette's colours on an appearance switch.
TEST_F(AppButtonTest, IconTitleButtonFollowsAnAppearanceSwitch) {
  setDarkPalette(false);
  QWidget notice;
  // The notice is the parent and deletes the button, so the reference stays valid until the notice
  // goes out of scope at the end of the test.
  auto& button = *new ui::IconTitleButton(solid(20, 20), QStringLiteral("Update now"), &notice);
  // Copied by value before the switch, so the old colours are still at hand for comparison
  // afterwards.
  const QColor lightTint = *button.imageView().tint();
  const QColor lightTitle = button.label().textColor();
  setDarkPalette(true);
  // Delivers whatever the palette change queued. Reading the colours before this could still see
  // the old ones.
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(button.imageView().tint(), QApplication::palette().color(QPalette::WindowText));
  // The title takes the placeholder role while the icon takes the window text role, so the two
  // colours are compared with different palette entries.
  EXPECT_EQ(button.label().textColor(), QApplication::palette().color(QPalette::PlaceholderText));
  EXPECT_NE(*button.imageView().tint(), lightTint);
  EXPECT_NE(button.label().textColor(), lightTitle);
  setDarkPalette(false);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(button.imageView().tint(), lightTint);
}

TEST_F(AppButtonTest, DisplayButtonDisabledUnderThePointerKeepsItsHoverColour) {
  ui::DisplayButton tile;
  shared::ui::composedStyle(D::color([](shared::ui::Appearance) { return kRest; }),
                    D::selectionColor([](shared::ui::Appearance) { return kHover; }))(tile);
  EXPECT_EQ(shared::ui::layerOf(tile)->backgroundColor, kRest);  // colour paints at once
  enter(tile);
  // Order matters: the tile is disabled after the pointer entered and before it leaves. A disabled
  // tile does not go back to its resting colour on leave, so the hover colour remains.
  D::enabled(false)(tile);
  leave(tile);
  EXPECT_EQ(shared::ui::layerOf(tile)->backgroundColor, kHover);
  // An appearance update makes the tile choose its colour afresh, which ends the leftover hover
  // state.
  shared::ui::postAppearanceUpdated(QString::fromLatin1(shared::ui::kAppearanceAqua.data()));
  EXPECT_EQ(shared::ui::layerOf(tile)->backgroundColor, kRest);
}

}  // namespace

#include "app/ui/EmptyProfileView.h"

namespace {

TEST_F(AppButtonTest, EmptyProfileViewLayoutTapAndBackground) {
  app::ui::EmptyProfileView view;
  view.resize(800, 550);
  view.grab();
  // The title takes half of the view's width: 400 of 800 here, and 150 of 300 further down.
  EXPECT_EQ(view.title().width(), 400);
  EXPECT_EQ(view.title().y(), 72);
  // QRect::bottom() is the last row inside the rectangle, so 1 is added to reach the edge before
  // the gap of 48.
  EXPECT_EQ(view.callToAction().y(), view.title().geometry().bottom() + 1 + 48);
  const int wideTop = view.callToAction().y();
  view.resize(300, 550);
  view.grab();
  EXPECT_EQ(view.title().width(), 150);
  EXPECT_GT(view.callToAction().y(), wideTop);  // the title wraps onto more lines

  view.callToAction().click();  // no action: nothing happens
  int taps = 0;
  view.onDidTapAddProfile = [&] { ++taps; };
  view.callToAction().click();
  EXPECT_EQ(taps, 1);

  EXPECT_EQ(shared::ui::layerOf(view)->backgroundColor, QColor(255, 255, 255));
  // The posted name alone turns the background dark while the palette is still light. The palette
  // switch that follows must then leave it at the same dark value, and the switch back must
  // restore white.
  shared::ui::postAppearanceUpdated(QString::fromLatin1(shared::ui::kAppearanceDarkAqua.data()));
  EXPECT_EQ(shared::ui::layerOf(view)->backgroundColor, QColor(18, 18, 18));
  setDarkPalette(true);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(shared::ui::layerOf(view)->backgroundColor, QColor(18, 18, 18));
  setDarkPalette(false);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(shared::ui::layerOf(view)->backgroundColor, QColor(255, 255, 255));
}

}  // namespace
