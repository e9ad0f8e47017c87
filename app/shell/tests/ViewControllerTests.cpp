#include "app/shell/ViewController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>

#include <memory>
#include <string>
#include <vector>

#include "app/shell/WindowController.h"

namespace app::shell {
namespace {

class Sized : public ViewController {
 public:
  explicit Sized(QSize size, std::vector<std::string>* log = nullptr, std::string name = {})
      : size_(size), log_(log), name_(std::move(name)) {}
  ~Sized() override {
    if (log_) log_->push_back("gone " + name_);
  }

 protected:
  QWidget* loadView() override {
    auto* view = new QLabel(QString::fromStdString(name_));
    view->setFixedSize(size_);
    return view;
  }
  void viewDidLoad() override {
    if (log_) log_->push_back("loaded " + name_);
  }

 private:
  QSize size_;
  std::vector<std::string>* log_;
  std::string name_;
};

// Records what it was asked to do, and places the view as the overlay does.
class RecordingAnimator : public OverlayAnimator {
 public:
  void animatePresentation(ViewController& presented, ViewController& presenting) override {
    events.push_back("present");
    OverlayAnimator::animatePresentation(presented, presenting);
  }
  void animateDismissal(ViewController& presented, ViewController& presenting) override {
    events.push_back("dismiss");
    OverlayAnimator::animateDismissal(presented, presenting);
  }
  std::vector<std::string> events;
};

TEST(ViewController, LoadsItsViewOnceOnFirstUse) {
  std::vector<std::string> log;
  {
    Sized controller({10, 10}, &log, "a");
    EXPECT_FALSE(controller.isViewLoaded());
    QWidget* view = controller.view();
    EXPECT_EQ(controller.view(), view);
  }
  EXPECT_EQ(log, (std::vector<std::string>{"loaded a", "gone a"}));
}

TEST(ViewController, PresentedControllersCoverThePresenterUntilDismissed) {
  auto home = std::make_shared<Sized>(QSize(900, 550));
  home->view()->show();
  auto report = std::make_shared<ViewController>();
  auto animator = std::make_shared<RecordingAnimator>();
  home->present(report, animator);
  ASSERT_EQ(home->presentedViewControllers().size(), 1u);
  EXPECT_EQ(home->presentedViewControllers()[0], report);
  EXPECT_EQ(report->presentingViewController(), home.get());
  EXPECT_EQ(report->view()->parentWidget(), home->view());
  EXPECT_EQ(report->view()->geometry(), QRect(0, 0, 900, 550));

  // It keeps covering the presenter when that one changes size.
  home->view()->setFixedSize(400, 300);
  EXPECT_EQ(report->view()->geometry(), QRect(0, 0, 400, 300));

  report->dismiss();
  EXPECT_TRUE(home->presentedViewControllers().empty());
  EXPECT_EQ(report->presentingViewController(), nullptr);
  EXPECT_EQ(report->view()->parentWidget(), nullptr);
  EXPECT_EQ(animator->events, (std::vector<std::string>{"present", "dismiss"}));
  // The presenter no longer drives the dismissed view.
  home->view()->setFixedSize(100, 100);
  EXPECT_EQ(report->view()->size(), QSize(400, 300));
}

TEST(ViewController, APresenterKeepsWhatItPresentsAliveAndReleasesItOnDismissal) {
  std::vector<std::string> log;
  auto home = std::make_shared<Sized>(QSize(100, 100), &log, "home");
  {
    auto sheet = std::make_shared<Sized>(QSize(10, 10), &log, "sheet");
    home->present(sheet, std::make_shared<OverlayAnimator>());
  }
  EXPECT_EQ(log, (std::vector<std::string>{"loaded home", "loaded sheet"}));
  home->dismiss(*home->presentedViewControllers().front());
  EXPECT_EQ(log.back(), "gone sheet");
  // A controller already presented elsewhere, or the presenter itself, is not presented again.
  auto other = std::make_shared<ViewController>();
  auto third = std::make_shared<ViewController>();
  home->present(third, nullptr);
  other->present(third, nullptr);
  home->present(home, nullptr);
  EXPECT_EQ(home->presentedViewControllers().size(), 1u);
  EXPECT_TRUE(other->presentedViewControllers().empty());
}

TEST(ViewController, APresenterMayGoWhileItPresents) {
  auto sheet = std::make_shared<ViewController>();
  {
    auto home = std::make_shared<ViewController>();
    home->present(sheet, nullptr);
  }
  // The sheet lives on, presented by nobody, with its own view (hidden, no longer over anything).
  EXPECT_EQ(sheet->presentingViewController(), nullptr);
  ASSERT_TRUE(sheet->isViewLoaded());
  EXPECT_EQ(sheet->view()->parentWidget(), nullptr);
  EXPECT_TRUE(sheet->view()->isHidden());
  sheet->dismiss();
}

// Under the top screen the presenter's parts take no input, screens presented before it too; a
// part its owner turned off stays off, and one that came above the screen later (a toast) stays
// live. When the screens go, the keys go back to the control that had them.
TEST(ViewController, WhatAScreenCoversTakesNoInputAndTheKeysGoBack) {
  auto home = std::make_shared<ViewController>();
  QWidget* view = home->view();
  view->resize(400, 300);
  auto* first = new QPushButton(QStringLiteral("first"), view);
  auto* second = new QPushButton(QStringLiteral("second"), view);
  auto* off = new QPushButton(QStringLiteral("off"), view);
  off->setEnabled(false);
  view->show();
  second->setFocus();

  auto report = std::make_shared<ViewController>();
  home->present(report, nullptr);
  auto* toast = new QPushButton(QStringLiteral("toast"), view);
  toast->show();
  EXPECT_FALSE(first->isEnabled());
  EXPECT_FALSE(second->isEnabled());
  EXPECT_TRUE(toast->isEnabled());
  EXPECT_TRUE(report->view()->isEnabled());
  EXPECT_EQ(view->focusWidget(), report->view());

  auto notice = std::make_shared<ViewController>();
  home->present(notice, nullptr);
  EXPECT_FALSE(report->view()->isEnabled());
  EXPECT_FALSE(toast->isEnabled());
  home->dismiss(*notice);
  EXPECT_TRUE(report->view()->isEnabled());
  EXPECT_TRUE(toast->isEnabled());
  EXPECT_FALSE(first->isEnabled());

  report->dismiss();
  EXPECT_TRUE(first->isEnabled());
  EXPECT_TRUE(second->isEnabled());
  EXPECT_FALSE(off->isEnabled());
  EXPECT_EQ(view->focusWidget(), second);
}

// An overlay of the view's own covers as a screen does, on the same rules: what lies under the
// topmost cover takes no input, and the keys go back where they were when the cover that had them
// goes, also when a screen came over the overlay meanwhile or the overlay over a screen.
TEST(ViewController, AnOverlayCoversAsAScreenDoes) {
  auto home = std::make_shared<ViewController>();
  QWidget* view = home->view();
  view->resize(400, 300);
  auto* button = new QPushButton(QStringLiteral("button"), view);
  auto* overlay = new QWidget(view);
  overlay->hide();
  view->show();
  button->setFocus();

  // The overlay alone: the keys move onto it and come back.
  overlay->show();
  overlay->raise();
  home->cover(*overlay);
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(view->focusWidget(), overlay);
  home->uncover(*overlay);
  overlay->hide();
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(view->focusWidget(), button);

  // A screen over the overlay takes the keys; the overlay goes first, then the screen: the keys
  // go back to the button, not to the hidden overlay.
  overlay->show();
  overlay->raise();
  home->cover(*overlay);
  auto report = std::make_shared<ViewController>();
  home->present(report, nullptr);
  EXPECT_FALSE(overlay->isEnabled());
  EXPECT_EQ(view->focusWidget(), report->view());
  home->uncover(*overlay);
  overlay->hide();
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(view->focusWidget(), report->view());
  report->dismiss();
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(view->focusWidget(), button);

  // The overlay raised over a screen covers the screen too, until it goes.
  home->present(report, nullptr);
  auto* field = new QPushButton(QStringLiteral("field"), report->view());
  field->show();
  field->setFocus();
  overlay->show();
  overlay->raise();
  home->cover(*overlay);
  EXPECT_FALSE(report->view()->isEnabled());
  EXPECT_FALSE(field->isEnabled());
  EXPECT_EQ(view->focusWidget(), overlay);
  home->uncover(*overlay);
  overlay->hide();
  EXPECT_TRUE(field->isEnabled());
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(view->focusWidget(), field);
  report->dismiss();
  EXPECT_TRUE(button->isEnabled());
  EXPECT_EQ(view->focusWidget(), button);
}

TEST(WindowController, TheWindowTakesTheSizeOfItsContentAndSwapsIt) {
  auto home = std::make_shared<Sized>(QSize(900, 550));
  WindowController controller(home);
  EXPECT_EQ(controller.window()->size(), QSize(900, 550));
  EXPECT_TRUE(controller.window()->isAncestorOf(home->view()));
  controller.showWindow();
  EXPECT_TRUE(controller.window()->isVisible());

  auto retirement = std::make_shared<Sized>(QSize(900, 550));
  controller.setContentViewController(retirement);
  EXPECT_EQ(controller.contentViewController(), retirement);
  EXPECT_EQ(home->view()->parentWidget(), nullptr);
  EXPECT_FALSE(home->view()->isVisible());
  EXPECT_TRUE(controller.window()->isAncestorOf(retirement->view()));
  EXPECT_TRUE(retirement->view()->isVisible());
}

}  // namespace
}  // namespace app::shell
