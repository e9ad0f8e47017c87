/*
 * Drives buttons through hover, appearance notices, enabling, styling and clicks, then reads back
 * the layer's stored values or the pixels the widget paints. Styles are functions applied to a
 * button, and composedStyle joins several into one. The fixture starts its tests with a light
 * palette and answers the question of whether the application is active from its own flag, so
 * hover does not depend on the real desktop. Two tests outside the fixture cover where the focus
 * ring is placed and when the activity indicator draws.
 */
#include <gtest/gtest.h>

#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QImage>
#include <QPixmap>

#include "QtTestApp.h"
#include "shared/ui/Button.h"

namespace ui = shared::ui;
namespace T = shared::ui::TextButtonStyle;

namespace {

QColor lightOrDark(ui::Appearance a, QColor light, QColor dark) { return a == ui::Appearance::dark ? dark : light; }

// Four distinct colours, so a single result reveals both the hover state and the appearance: (100,
// 0, 0) can only be rest in dark.
const QColor kRestLight(200, 0, 0), kRestDark(100, 0, 0), kHoverLight(0, 200, 0), kHoverDark(0, 100, 0);

ui::AppearanceColorFunction rest() {
  return [](ui::Appearance a) { return lightOrDark(a, kRestLight, kRestDark); };
}
ui::AppearanceColorFunction hover() {
  return [](ui::Appearance a) { return lightOrDark(a, kHoverLight, kHoverDark); };
}

void enter(QWidget& w) { sendEnter(w); }
void leave(QWidget& w) { sendLeave(w); }

// The colour in the middle of the button's picture, over a white window.
QColor centre(QWidget& w) {
  // grab() renders the widget even if it was never shown. The middle is taken from the image's own
  // size, which can differ from the widget's on a scaled display.
  QImage image = w.grab().toImage();
  return image.pixelColor(image.width() / 2, image.height() / 2);
}

// The active source is set on the Button class, not on one button, and the lambda holds a pointer
// to the fixture. TearDown has to replace it, or later buttons would call into a destroyed
// fixture.
class ButtonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setDarkPalette(false);
    ui::Button::setApplicationActiveSource([this] { return active; });
  }
  void TearDown() override {
    ui::Button::setApplicationActiveSource([] { return true; });
  }
  bool active = true;
};

// Each case runs its steps on a new button, so no hover or enabled state carries over. A dark
// notice paints the rest colour even under the pointer; the dark hover colour appears only after
// the pointer leaves and enters again.
TEST_F(ButtonTest, HoverTable) {
  enum class Step { enter, leave, darkNotice, noticeWithoutName, disable, enable };
  struct Case {
    const char* name;
    bool appActive;
    std::vector<Step> steps;
    QColor expected;  // the layer colour after the steps
  };
  const std::vector<Case> cases = {
      {"rest", true, {}, kRestLight},
      {"hover", true, {Step::enter}, kHoverLight},
      {"hover then leave", true, {Step::enter, Step::leave}, kRestLight},
      {"inactive app ignores hover", false, {Step::enter}, kRestLight},
      {"dark notice while hovered paints dark rest", true, {Step::enter, Step::darkNotice}, kRestDark},
      {"dark notice then out and in", true, {Step::enter, Step::darkNotice, Step::leave, Step::enter}, kHoverDark},
      {"notice without a name changes nothing", true, {Step::enter, Step::noticeWithoutName}, kHoverLight},
      {"disabling under the pointer repaints rest", true, {Step::enter, Step::disable}, kRestLight},
      {"disabled ignores hover", true, {Step::disable, Step::enter}, kRestLight},
      {"enabling repaints nothing", true, {Step::enter, Step::enable}, kHoverLight},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    active = c.appActive;
    ui::TextButton button;
    ui::composedStyle(T::text(QStringLiteral("Continue")), T::color(rest()), T::selectionColor(hover()))(button);
    button.resize(120, 30);
    for (Step step : c.steps) {
      switch (step) {
        case Step::enter: enter(button); break;
        case Step::leave: leave(button); break;
        // No length is passed here, so the constant's text has to end with a zero.
        case Step::darkNotice: ui::postAppearanceUpdated(QString::fromLatin1(ui::kAppearanceDarkAqua.data())); break;
        case Step::noticeWithoutName:
          ui::postNotification({QString::fromLatin1(ui::kAppearanceUpdatedName.data()), {}, true});
          break;
        case Step::disable: T::enabled(false)(button); break;
        case Step::enable: T::enabled(true)(button); break;
      }
    }
    ASSERT_NE(ui::layerOf(button), nullptr);
    // The stored colour and the painted pixel are both checked, since a right value in the layer
    // does not prove that it was painted.
    EXPECT_EQ(ui::layerOf(button)->backgroundColor, c.expected);
    EXPECT_EQ(centre(button), c.expected);
  }
}

// The layer's colour is optional and stays unset until something paints it. Setting a title or a
// selection colour does not, but the first hover does, even when the selection colour is clear.
TEST_F(ButtonTest, ConstructionPaintsNothingAndSelectionShowsOnlyAtHover) {
  ui::TextButton button;
  T::text(QStringLiteral("Plain"))(button);
  EXPECT_FALSE(ui::layerOf(button)->backgroundColor.has_value());
  enter(button);  // clear selection colour: nothing visible
  EXPECT_EQ(ui::layerOf(button)->backgroundColor->alpha(), 0);

  ui::TextButton styled;
  T::selectionColor(hover())(styled);
  EXPECT_FALSE(ui::layerOf(styled)->backgroundColor.has_value());
  enter(styled);
  EXPECT_EQ(ui::layerOf(styled)->backgroundColor, kHoverLight);
}

// bestPlainMatch reduces the longer names to plain light or dark, and returns an empty string for
// a name it does not know.
TEST_F(ButtonTest, ConstructionPinsThePlainAppearance) {
  EXPECT_EQ(ui::Button::bestPlainMatch(QString::fromLatin1(ui::kAppearanceHighContrastVibrantDark.data())),
            QString::fromLatin1(ui::kAppearanceDarkAqua.data()));
  EXPECT_EQ(ui::Button::bestPlainMatch(QString::fromLatin1(ui::kAppearanceVibrantLight.data())),
            QString::fromLatin1(ui::kAppearanceAqua.data()));
  EXPECT_TRUE(ui::Button::bestPlainMatch(QStringLiteral("Sepia")).isEmpty());
  // The palette has to be dark before the button is built, because construction is the moment the
  // appearance is pinned.
  setDarkPalette(true);
  ui::TextButton button;
  T::color(rest())(button);
  setDarkPalette(false);  // the pinned appearance stays dark
  EXPECT_EQ(ui::layerOf(button)->backgroundColor, kRestDark);
}

TEST_F(ButtonTest, InsetsAndCorners) {
  struct Case {
    ui::Style<ui::TextButton> style;
    ui::TextButton::Insets insets;
  };
  for (const Case& c : {Case{T::text(QStringLiteral("x")), {0, 0, 0, 0}}, Case{T::padded(), {8, -8, 12, -12}},
                        Case{T::widePadded(), {8, -8, 36, -36}}}) {
    ui::TextButton button;
    ui::composedStyle(T::text(QStringLiteral("Submit")), c.style)(button);
    EXPECT_EQ(button.insets(), c.insets);
    const QSize text = button.label().sizeHint();
    // Insets on the far sides are negative, so the hint adds the near inset twice: a pair of 8 and
    // -8 adds 16, a pair of 36 and -36 adds 72.
    EXPECT_EQ(button.sizeHint(), QSize(text.width() + 2 * c.insets.leading, text.height() + 2 * c.insets.top));
    button.resize(button.sizeHint());
    // A widget that was never shown holds back its resize event; grab() delivers it, so the label
    // is in place before its position is read.
    button.grab();
    EXPECT_EQ(button.label().geometry().topLeft(), QPoint(c.insets.leading, c.insets.top));
  }

  ui::TextButton round;
  ui::composedStyle(T::text(QStringLiteral("Round")), T::cornerRadius(4))(round);
  round.resize(80, 30);
  round.grab();
  EXPECT_EQ(ui::layerOf(round)->cornerRadius, 4);
  // This flag is assigned directly, so the layer is read only after another grab(). The radius
  // then becomes 15, half the height of 30, in place of the styled 4.
  round.roundedCorners = true;
  round.grab();
  EXPECT_EQ(ui::layerOf(round)->cornerRadius, 15);
}

TEST_F(ButtonTest, ClickRunsTheActionAndAlphaHidesWithoutLeavingTheLayout) {
  ui::TextButton button;
  int clicks = 0;
  // targetAction makes a style for the base Button; upcast lets it be applied to a TextButton.
  ui::upcast<ui::TextButton, ui::Button>(ui::Button::targetAction([&] { ++clicks; }))(button);
  button.click();
  EXPECT_EQ(clicks, 1);
  // A top-level widget counts as hidden until it is shown, so the isHidden() check below would
  // fail without this call.
  button.show();
  ui::composedStyle(T::text(QStringLiteral("Ghost")), T::color(rest()), T::alpha(0))(button);
  button.resize(80, 30);
  auto* effect = qobject_cast<QGraphicsOpacityEffect*>(button.graphicsEffect());
  ASSERT_NE(effect, nullptr);
  EXPECT_EQ(effect->opacity(), 0);
  EXPECT_FALSE(button.isHidden());  // still placed: only its opacity changed
  T::alpha(1)(button);
  EXPECT_EQ(centre(button), kRestLight);
}

TEST_F(ButtonTest, TitlePaintsInTheStyledTextColourInBothAppearances) {
  for (const bool dark : {false, true}) {
    // Set before the button is built, since a button keeps the appearance it was constructed with.
    setDarkPalette(dark);
    ui::TextButton button;
    const QColor red(220, 0, 0);
    ui::composedStyle(T::text(QStringLiteral("MMMM")), T::font(QFont(QStringLiteral("Overpass"), 28, QFont::Bold)),
                      T::textColor(red))(button);
    button.resize(button.sizeHint());
    const QImage image = button.grab().toImage();
    int reddish = 0;
    for (int y = 0; y < image.height(); ++y) {
      for (int x = 0; x < image.width(); ++x) {
        const QColor c = image.pixelColor(x, y);
        // Smoothed glyph edges blend with the background, so nearly red pixels are counted instead
        // of looking for exactly (220, 0, 0).
        if (c.red() > 150 && c.green() < 80 && c.blue() < 80) ++reddish;
      }
    }
    EXPECT_GT(reddish, 20) << (dark ? "dark" : "light");
  }
  setDarkPalette(false);
}

}  // namespace

#include <QScrollArea>
#include <QtTest/QTest>

#include "shared/ui/Keyboard.h"

namespace {

// The ring lies outside its control: a parent that hugs the control must not cut it off, and a
// control in a scroll view keeps its ring inside the view.
TEST(FocusRingTest, AParentThatHugsItsControlDoesNotCutTheRingOff) {
  qtTestApp();
  QWidget window;
  window.resize(300, 200);
  auto* hug = new QWidget(&window);
  // The parent has exactly the button's size, so a ring placed inside it would be clipped on every
  // side.
  hug->setGeometry(50, 50, 40, 30);
  auto* button = new ui::Button(hug);
  button->setGeometry(0, 0, 40, 30);
  auto* area = new QScrollArea(&window);
  area->setGeometry(150, 50, 100, 100);
  auto* content = new QWidget;
  content->resize(100, 400);
  auto* scrolled = new ui::Button(content);
  scrolled->setGeometry(0, 0, 40, 30);
  area->setWidget(content);
  window.show();
  window.activateWindow();
  // Keyboard focus takes effect only in the active window, so the test cannot go on before
  // activation.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window));

  // The ring's parent differs from case to case, so positions are compared in window coordinates.
  // Without a ring the result is an empty rectangle.
  const auto ringInWindow = [&window] {
    QWidget* ring = ui::shownFocusRing();
    return ring == nullptr ? QRect() : QRect(ring->mapTo(&window, QPoint(0, 0)), ring->size());
  };
  button->setFocus(Qt::TabFocusReason);
  const int o = ui::kFocusRingOutset;
  // The button's corner is at (50, 50) in the window. The ring starts o pixels before it and is 2
  // * o larger in each direction.
  EXPECT_EQ(ringInWindow(), QRect(50 - o, 50 - o, 40 + 2 * o, 30 + 2 * o));
  ASSERT_NE(ui::shownFocusRing(), nullptr);
  EXPECT_TRUE(ui::shownFocusRing()->parentWidget()->rect().contains(
      QRect(ui::shownFocusRing()->pos(), ui::shownFocusRing()->size())));
  // It follows its control when the hugging parent moves.
  hug->move(60, 70);
  EXPECT_EQ(ringInWindow(), QRect(60 - o, 70 - o, 40 + 2 * o, 30 + 2 * o));

  scrolled->setFocus(Qt::TabFocusReason);
  ASSERT_NE(ui::shownFocusRing(), nullptr);
  // As a child of the viewport, the ring is clipped to the visible part of the scroll area.
  EXPECT_EQ(ui::shownFocusRing()->parentWidget(), area->viewport());
  content->move(0, -10);  // scrolled: the ring goes with its control
  // The expected corner is mapped from the control's current position, so the width of the area's
  // frame does not matter.
  const QPoint topLeft = scrolled->mapTo(&window, QPoint(-o, -o));
  EXPECT_EQ(ringInWindow().topLeft(), topLeft);
}

}  // namespace

#include "shared/ui/ActivityIndicator.h"

namespace {

TEST(ActivityIndicatorTest, DrawsNothingWhileStoppedAndFollowsTheAppWideAppearance) {
  setDarkPalette(false);
  QWidget window;
  window.resize(40, 40);
  auto* spinner = new ui::ActivityIndicator(&window);
  spinner->setGeometry(4, 4, 32, 32);
  // True if at least one pixel is neither fully transparent nor the window's background colour.
  const auto inked = [&] {
    const QImage image = spinner->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    for (int y = 0; y < image.height(); ++y)
      for (int x = 0; x < image.width(); ++x)
        if (qAlpha(image.pixel(x, y)) != 0 && image.pixelColor(x, y) != window.palette().color(QPalette::Window)) return true;
    return false;
  };
  EXPECT_FALSE(inked());
  spinner->startAnimation();
  // No event loop runs between the start and this grab, so the first frame has to be visible
  // without waiting for a timer.
  EXPECT_TRUE(inked());
  spinner->stopAnimation();
  EXPECT_FALSE(inked());

  // The window is named light on purpose: the notice posted next has to make the spinner dark in
  // spite of its parent. A notice without a name then leaves it dark.
  ui::setAppearanceName(window, QString::fromLatin1(ui::kAppearanceAqua.data()));
  ui::postAppearanceUpdated(QString::fromLatin1(ui::kAppearanceDarkAqua.data()));
  EXPECT_TRUE(ui::isDarkAppearance(*spinner));
  ui::postNotification({QString::fromLatin1(ui::kAppearanceUpdatedName.data()), {}, true});
  EXPECT_TRUE(ui::isDarkAppearance(*spinner));
}

}  // namespace
