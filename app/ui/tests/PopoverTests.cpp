/*
 * Checks the popover, its background and the default presentation animator on live widgets,
 * reading back geometry, child order, visibility and grabbed pixels. The popover cases share one
 * path: makeContentView builds a view, setContentView hands it over and showBelow opens the popup,
 * after which the view has its background. The tests run no event loop themselves between a call
 * and its checks, so each expected change has to be complete when the call returns. The palette is
 * state shared between tests, so the one that darkens it also restores it.
 */
#include <gtest/gtest.h>

#include <QApplication>

#include "../../../shared/ui/tests/QtTestApp.h"
#include "app/ui/Popover.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Button.h"
#include "shared/ui/TextControls.h"

namespace ui = app::ui;

namespace {

// Counted by dynamic type: the kit's views carry no meta-object of their own.
int backgroundsIn(const QWidget& window) {
  int count = 0;
  // children() holds direct children only, so a background nested inside the content view would
  // not count; each match adds true as 1.
  for (const QObject* child : window.children()) count += dynamic_cast<const ui::PopoverBackgroundView*>(child) != nullptr;
  return count;
}

TEST(Popover, EachContentViewInstallsOneBackgroundUnderItsPopupOnce) {
  // Qt needs its application object before the first QWidget is constructed.
  qtTestApp();
  ui::Popover popover(QStringLiteral("Sign in here"), QStringLiteral("Short body."));
  QWidget control;
  control.resize(80, 24);
  control.show();

  auto* first = popover.makeContentView();
  EXPECT_EQ(first->backgroundView(), nullptr);  // outside a popup: none
  popover.setContentView(first);
  popover.showBelow(control);
  ASSERT_NE(first->backgroundView(), nullptr);
  EXPECT_EQ(backgroundsIn(popover.popover()), 1);
  // Underneath everything, over the whole popup.
  EXPECT_EQ(popover.popover().children().indexOf(first->backgroundView()), 0);
  EXPECT_EQ(first->backgroundView()->geometry(), popover.popover().rect());

  popover.dismiss();
  popover.showBelow(control);  // the same content enters the window again
  EXPECT_EQ(backgroundsIn(popover.popover()), 1);

  auto* second = popover.makeContentView();  // a new content view gets its own
  // A guarded pointer reads null if replacing the content deletes the old background, so a reused
  // address cannot pass for the old view.
  QPointer<ui::PopoverBackgroundView> old = first->backgroundView();
  popover.setContentView(second);
  popover.showBelow(control);
  ASSERT_NE(second->backgroundView(), nullptr);
  EXPECT_NE(second->backgroundView(), old.data());
  popover.dismiss();
}

TEST(Popover, FixedBodyWidthLeadingTextsAndTrailingDismissButton) {
  qtTestApp();
  for (const auto& [body, wraps] : {std::pair{QString("Short."), false},
                                    std::pair{QString("A body long enough to wrap over several lines inside the "
                                                      "popover, so the popover grows in height and not in width."),
                                              true}}) {
    ui::Popover popover(std::nullopt, body);
    auto* content = popover.makeContentView();
    popover.setContentView(content);
    QWidget control;
    control.show();
    popover.showBelow(control);
    // Direct children only, which leaves out labels nested inside the button; they come in child
    // order, title before body.
    const auto labels = content->findChildren<shared::ui::Label*>(Qt::FindDirectChildrenOnly);
    ASSERT_EQ(labels.size(), 2);
    auto* button = content->findChild<shared::ui::TextButton*>();
    ASSERT_NE(button, nullptr);
    EXPECT_EQ(labels[0]->text(), QString());  // absent title: an empty line
    EXPECT_EQ(labels[0]->x(), ui::Popover::kInset);
    EXPECT_EQ(labels[1]->x(), ui::Popover::kInset);
    EXPECT_EQ(labels[1]->width(), ui::Popover::kBodyWidth);
    EXPECT_EQ(content->width(), ui::Popover::kBodyWidth + 2 * ui::Popover::kInset);
    // QRect::right() is left + width - 1, hence the + 1: a button at x 200, 80 wide, has right()
    // 279 and ends at 280.
    EXPECT_EQ(button->geometry().right() + 1, content->width() - ui::Popover::kInset);
    EXPECT_EQ(content->height() - button->geometry().bottom() - 1, ui::Popover::kBottomInset);
    // With a 16-pixel line the limit is 32: one line gives false, three lines (48) give true, and
    // exactly two would still count as not wrapped.
    EXPECT_EQ(labels[1]->height() > 2 * labels[0]->fontMetrics().height(), wraps);
    button->click();
    EXPECT_FALSE(popover.popover().isVisible());
  }
}

TEST(Popover, BackgroundFollowsTheApplicationAppearance) {
  for (const bool dark : {false, true}) {
    setDarkPalette(dark);
    ui::PopoverBackgroundView background;
    background.resize(20, 20);
    const QImage picture = background.grab().toImage();
    EXPECT_EQ(picture.pixelColor(10, 10), shared::ui::palette::popoverBackground(shared::ui::appearanceFor(dark)));
  }
  // Reached even when a colour check fails, since EXPECT does not leave the test.
  setDarkPalette(false);
}

TEST(DefaultAnimator, CoversThePresenterAtOnceAndTakesTheViewOffOnDismissal) {
  qtTestApp();
  auto presenting = std::make_shared<app::shell::ViewController>();
  auto presented = std::make_shared<app::shell::ViewController>();
  presenting->view()->resize(300, 200);
  // A child is visible only while its ancestors are, so the overlay's isVisible() check needs the
  // presenter shown first.
  presenting->view()->show();
  presenting->present(presented, std::make_shared<ui::DefaultAnimator>());
  QWidget* overlay = presented->view();
  EXPECT_EQ(overlay->parentWidget(), presenting->view());
  EXPECT_EQ(overlay->geometry(), presenting->view()->rect());
  EXPECT_TRUE(overlay->isVisible());
  // Without its own fill, a child widget lets the parent's pixels show through.
  EXPECT_TRUE(overlay->autoFillBackground());
  EXPECT_EQ(overlay->palette().color(QPalette::Window), QApplication::palette().color(QPalette::Window));
  EXPECT_EQ(overlay->grab().toImage().pixelColor(150, 100), QApplication::palette().color(QPalette::Window));

  presented->dismiss();
  EXPECT_FALSE(overlay->isVisible());
  EXPECT_EQ(overlay->parentWidget(), nullptr);
  EXPECT_EQ(presented->view(), overlay);  // kept by its controller, not destroyed
}

}  // namespace
