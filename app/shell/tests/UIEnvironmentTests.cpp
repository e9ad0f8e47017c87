/*
 * Checks the window helpers of the shell (finding the top controller, alerts, shaking, menus,
 * focus) and the effects of the app environment. The helper tests call the live functions on real
 * Qt objects and read the outcome back from those objects. The environment tests build
 * `AppEnvironment::live` over fakes instead, so login item calls are recorded and notifications
 * are posted by hand. Effects there are first built and described, then run, because building one
 * must not touch the services.
 */
#include "app/shell/UIEnvironment.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QPushButton>
#include <QPropertyAnimation>
#include <QSequentialAnimationGroup>

#include <string>
#include <vector>

#include "FakeRecord.h"
#include "app/shell/AppDelegate.h"
#include "app/shell/AppEnvironment.h"
#include "app/shell/Application.h"

namespace app::shell {
namespace {

using namespace testing;
using architecture::Never;
using credentials::url::HandleURLRequestNotification;

// The walk takes the newest child at each level: content leads to a, a leads to c because c was
// presented after b, and c leads to d. A null start gives null, and a controller that presents
// nothing is its own top.
TEST(TopViewController, FollowsTheLastPresentedControllerToTheEnd) {
  auto content = std::make_shared<ViewController>();
  EXPECT_EQ(topOfPresentationChain(nullptr), nullptr);
  EXPECT_EQ(topOfPresentationChain(content), content);
  auto a = std::make_shared<ViewController>();
  auto b = std::make_shared<ViewController>();
  auto c = std::make_shared<ViewController>();
  auto d = std::make_shared<ViewController>();
  content->present(a, nullptr);
  a->present(b, nullptr);
  a->present(c, nullptr);
  c->present(d, nullptr);
  EXPECT_EQ(topOfPresentationChain(content), d);
}

TEST(TopViewController, WithoutAMainWindowThereIsNone) {
  // The rest of the test holds only while no delegate is installed in this process, so a delegate
  // left behind by another test stops it here.
  ASSERT_EQ(applicationDelegate(), nullptr);
  EXPECT_EQ(UIEnvironment::live().topViewController(), nullptr);
  // And presenting over the main window does nothing.
  UIEnvironment::live().presentBlocking(std::make_shared<ViewController>());
  UIEnvironment::live().openApp();
}

// Each action's closure keeps a pointer to this object, so a `Ran` must outlive the alert built
// from it and must stay where it is.
struct Ran {
  std::vector<int> actions;
  AlertInfo::Action action(int n) {
    return {"Button " + std::to_string(n), AlertInfo::Action::Style::default_, [this, n] { actions.push_back(n); }};
  }
};

TEST(GenerateAlert, OffersTheFirstThreeActionsAndRunsTheChosenOne) {
  Ran ran;
  AlertInfo info{"Delete profile?", std::nullopt, "This cannot be undone.",
                 {ran.action(1), ran.action(2), ran.action(3), ran.action(4), ran.action(5)}};
  auto alert = makeAlert(info);
  EXPECT_EQ(alert->text(), QStringLiteral("Delete profile?"));
  EXPECT_EQ(alert->informativeText(), QStringLiteral("This cannot be undone."));
  EXPECT_EQ(alert->icon(), QMessageBox::Warning);
  ASSERT_EQ(alert->buttons().size(), 3u);
  EXPECT_EQ(alert->buttons()[2]->text(), QStringLiteral("Button 3"));
  // A response is 1000 plus the button's index: 1002 runs action 3 and 1000 runs action 1. 1003
  // would be the fourth action, which got no button, and 999 and 0 lie below the range, so these
  // three run nothing.
  for (int response : {1002, 1000, 1003, 999, 0}) alert->completion(response);
  EXPECT_EQ(ran.actions, (std::vector<int>{3, 1}));
}

TEST(GenerateAlert, EdgeDescriptions) {
  // Neither title nor message: both texts empty; no actions: no button, no response runs anything.
  auto empty = makeAlert(AlertInfo{});
  EXPECT_TRUE(empty->text().isEmpty());
  EXPECT_TRUE(empty->informativeText().isEmpty());
  EXPECT_TRUE(empty->buttons().empty());
  empty->completion(1000);
  // An action without a closure: its button runs nothing; the others still run.
  Ran ran;
  AlertInfo info{"t", std::nullopt, std::nullopt, {{"Cancel", AlertInfo::Action::Style::cancel, {}}, ran.action(2)}};
  auto alert = makeAlert(info);
  ASSERT_EQ(alert->buttons().size(), 2u);
  alert->completion(1000);
  // The index counts the button without a closure too, so the second button still answers to 1001.
  alert->completion(1001);
  EXPECT_EQ(ran.actions, std::vector<int>{2});
}

TEST(Shake, AnimatesThePositionTenEitherSideThreeTimesThenRestsWhereItWas) {
  QWidget parent;
  auto* view = new QWidget(&parent);
  view->move(100, 40);
  shakeView(view);
  // The group is found as a child of the view, so Qt destroys it together with the view.
  auto* group = view->findChild<QSequentialAnimationGroup*>();
  ASSERT_NE(group, nullptr);
  EXPECT_EQ(group->loopCount(), 3);
  ASSERT_EQ(group->animationCount(), 2);
  auto* out = static_cast<QPropertyAnimation*>(group->animationAt(0));
  auto* back = static_cast<QPropertyAnimation*>(group->animationAt(1));
  EXPECT_EQ(out->propertyName(), QByteArray("pos"));
  EXPECT_EQ(out->startValue().toPoint(), QPoint(90, 40));
  EXPECT_EQ(out->endValue().toPoint(), QPoint(110, 40));
  EXPECT_EQ(back->startValue().toPoint(), QPoint(110, 40));
  EXPECT_EQ(back->endValue().toPoint(), QPoint(90, 40));
  EXPECT_EQ(out->duration(), 80);
  // Two legs of 80 ms make 160 ms a loop, and three loops make 480.
  EXPECT_EQ(group->totalDuration(), 480);
  // Jumping to the end finishes the group without waiting on an event loop. The last leg ends at x
  // = 90, so finding 100 afterwards shows that the starting position is put back separately.
  group->setCurrentTime(group->totalDuration());
  EXPECT_EQ(view->pos(), QPoint(100, 40));
  shakeView(nullptr);
}

TEST(Menus, ShowAtTheCursorAndHide) {
  ui::Menu menu(QStringLiteral("m"));
  menu.addAction(QStringLiteral("Paste"));
  UIEnvironment::live().showMenu(menu, nullptr);
  EXPECT_TRUE(menu.isVisible());
  UIEnvironment::live().hideMenu(menu, nullptr);
  EXPECT_FALSE(menu.isVisible());
}

TEST(Focus, MovesInAndOut) {
  QWidget window;
  auto* field = new QWidget(&window);
  field->setFocusPolicy(Qt::StrongFocus);
  window.show();
  // `hasFocus` is true only for a widget in the active window, so the window is activated before
  // focus is moved.
  QApplication::setActiveWindow(&window);
  UIEnvironment::live().becomeFirstResponder(field);
  EXPECT_TRUE(field->hasFocus());
  UIEnvironment::live().resignFirstResponder(field);
  EXPECT_FALSE(field->hasFocus());
}

// ---- The app environment ----

class AppEnvironmentTest : public ::testing::Test {
 protected:
  // Must stay declared before `app`, whose initializer reads it; members are initialized in
  // declaration order.
  Fakes fakes;
  AppEnvironment app = AppEnvironment::live(fakes.loginItems, fakes.center);
  const std::string agent = "com.corvane.CorvaneAgent.devel";
  const std::string self = "com.corvane.Corvane.devel";
};

TEST_F(AppEnvironmentTest, LoginItemCallsByLaunch) {
  using Calls = std::vector<std::pair<std::string, bool>>;
  struct Case {
    std::optional<shared::CommandLineArgument> argument;
    std::string label;
    Calls calls;
  };
  // A launch without an argument makes two calls, false and then true, while a launch with either
  // argument makes only the call with true. The lists are compared as vectors, so the order counts
  // as well.
  const std::vector<Case> cases{
      {std::nullopt, "addAgentToLoginItems: (nil) -> Effect<Never>", {{agent, false}, {agent, true}}},
      {shared::CommandLineArgument::hidden(), "addAgentToLoginItems: (hidden) -> Effect<Never>", {{agent, true}}},
      {shared::CommandLineArgument::url("https://a.example/?c=1", shared::FlowType::localhost),
       "addAgentToLoginItems: (url(\"https://a.example/?c=1\", localhost)) -> Effect<Never>",
       {{agent, true}}},
  };
  for (const auto& c : cases) {
    // The fake is shared by all the cases, so the calls of the previous one are dropped first.
    fakes.loginItems->calls.clear();
    const auto effect = app.addAgentToLoginItems(c.argument);
    EXPECT_EQ(label(effect), c.label);
    EXPECT_TRUE(fakes.loginItems->calls.empty()) << "building the effect does nothing";
    effect.run([](Never) {});
    EXPECT_EQ(fakes.loginItems->calls, c.calls) << c.label;
  }
}

class Observer final : public URLRequestObserver {
 public:
  std::string observerName() const override { return "Observer"; }
  std::vector<HandleURLRequestNotification> received;
  static Selector selector() {
    // The cast is valid only when the selector is registered together with an `Observer`, as the
    // test below does.
    return {"receive:", [](URLRequestObserver& o, const HandleURLRequestNotification& n) {
              static_cast<Observer&>(o).received.push_back(n);
            }};
  }
};

TEST_F(AppEnvironmentTest, ObservingTakesRequestsAddressedToTheAppOnly) {
  auto observer = std::make_shared<Observer>();
  const HandleURLRequestNotification request{"u", shared::FlowType::scheme};
  // Nobody observes yet: the request is not delivered.
  EXPECT_FALSE(fakes.center.post(self, request));
  const auto effect = app.observeDistributedNotification(observer, Observer::selector());
  EXPECT_EQ(label(effect), "observeDistributedNotification: (Observer, receive:) -> Effect<Never>");
  effect.run([](Never) {});
  EXPECT_TRUE(fakes.center.post(self, request));
  EXPECT_FALSE(fakes.center.post("com.example.Other", request));
  ASSERT_EQ(observer->received.size(), 1u);
  EXPECT_EQ(observer->received[0], request);
  // Each run registers once more.
  effect.run([](Never) {});
  fakes.center.post(self, request);
  // One delivery from the first post plus two from this one, since the observer is now registered
  // twice.
  EXPECT_EQ(observer->received.size(), 3u);
  // An observer that has gone receives nothing, and nothing breaks.
  observer.reset();
  // The post still reports true, so its result does not prove that an observer received the
  // request.
  EXPECT_TRUE(fakes.center.post(self, request));
}

}  // namespace
}  // namespace app::shell
