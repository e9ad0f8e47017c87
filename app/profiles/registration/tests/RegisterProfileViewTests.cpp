// The registration window offscreen: one screen per state, the success content rebuilt without
// duplicates, the fallback logo, the error report and dismissal observed once per value, the
// background's appearance; loading and success saved in light and dark.
#include <gtest/gtest.h>

#include "../../../../shared/ui/tests/QtTestApp.h"
#include "../../add/tests/Screenshots.h"
#include "../../home/tests/ProfileFixture.h"
#include "app/profiles/registration/FailureView.h"
#include "app/profiles/registration/RegisterProfileViewController.h"

#include <QKeyEvent>
#include <QTest>
#include "architecture/Store.h"
#include "shared/ui/Images.h"
#include "shared/ui/Keyboard.h"
#include "shared/ui/Style.h"

namespace app::profiles::registration {
namespace {

using architecture::Effect;
using Action = RegisterProfileAction;
using Screen = RegisterProfileState::Screen;

credentials::url::URLResult result(std::string logo) {
  credentials::url::URLResult r;
  r.operation = "register";
  r.profile = platform::nexal::Profile("alice@example.com", "Acme Corp");
  r.profile.logoURL = std::move(logo);
  return r;
}

// Drives a real controller from a store whose reducer is scripted. An action either applies the
// edit waiting in script or has its case name added to sent, so a test sets any state through
// change() and reads in sent what the controller asked for. No registration logic runs, and a
// state value stays as set until the next edit.
class RegisterProfileViewTest : public testing::ProfileFixture {
 protected:
  RegisterProfileViewTest() {
    qtTestApp();
    setDarkPalette(false);
    auto& ui = current.record().ui;
    // Reads top at each call, so a test can start without a top controller and supply one later;
    // present only counts and shows nothing.
    ui.topViewController = [this] { return top; };
    ui.present = [this](shell::ViewController&, std::shared_ptr<shell::ViewController>) { presents++; };
  }
  ~RegisterProfileViewTest() override {
    // The fixture lets go of its controller before the palette returns to light, which happens
    // here however the test ended.
    controller.reset();
    setDarkPalette(false);
  }

  // The application comes before any widget.
  bool qtReady = (qtTestApp(), true);
  std::vector<std::string> sent;
  int presents = 0;
  std::shared_ptr<shell::ViewController> top;
  std::function<void(RegisterProfileState&)> script;
  RegisterProfileStore store{
      RegisterProfileState::loading("corvane://register?token=x", shared::FlowType::unknown),
      architecture::Reducer<RegisterProfileState, Action, shell::LegacyEnvironment>(
          [this](RegisterProfileState& state, const Action& action, const shell::LegacyEnvironment&) {
            if (script) {
              // The edit is taken out of script before it runs, so it applies once. Actions the
              // controller sends in response to the new state find script empty and are recorded.
              std::exchange(script, nullptr)(state);
            } else {
              // The cast to the underlying variant lets std::visit reach the case, whose name is
              // recorded without its payload.
              sent.push_back(std::string(std::visit([](const auto& c) { return std::decay_t<decltype(c)>::caseName; },
                                                    static_cast<const Action::variant&>(action))));
            }
            return Effect<Action>::none();
          }),
      shell::Current()};
  // Members are built in declaration order, ahead of the constructor body, so qtReady and store
  // must stay above this one for the application and the store to exist by now.
  std::shared_ptr<RegisterProfileViewController> controller = std::make_shared<RegisterProfileViewController>(store);

  QWidget& view() { return *controller->view(); }
  void load() {
    view().show();
    QApplication::processEvents();
  }
  void change(std::function<void(RegisterProfileState&)> edit) {
    script = std::move(edit);
    // The action merely carries the edit into the reducer; viewDidLoad is not recorded for it.
    // Events are then processed so that checks see the updated view.
    store.send(Action::viewDidLoad());
    script = nullptr;
    QApplication::processEvents();
  }
  std::vector<bool> visible() {
    // In the order success, loading, failure. isHidden() reads the widget's own flag, so the
    // answer doesn't depend on whether the window is on screen.
    return {!controller->successView().isHidden(), !controller->loadingView().isHidden(),
            !controller->failureView().isHidden()};
  }
};

TEST_F(RegisterProfileViewTest, OneScreenPerValueAndSuccessIsRebuiltWithoutDuplicates) {
  load();
  EXPECT_EQ(view().size(), QSize(900, 550));
  EXPECT_EQ(sent, std::vector<std::string>({"viewDidLoad"}));
  EXPECT_EQ(visible(), std::vector<bool>({false, true, false}));
  // An inset of 8 on every side of the 900 by 550 window: 900 - 16 = 884 and 550 - 16 = 534.
  EXPECT_EQ(controller->loadingView().geometry(), QRect(8, 8, 884, 534));
  EXPECT_TRUE(controller->loadingView().activityIndicator().isAnimating());

  change([](RegisterProfileState& s) { s.screen = Screen::success(result("https://example.com/logo.png")); });
  EXPECT_EQ(visible(), std::vector<bool>({true, false, false}));
  // flowType already is unknown, so these three values equal the one before. Content added again
  // rather than replaced would push the counts below past five views and one button.
  for (int i = 0; i < 3; ++i) change([](RegisterProfileState& s) { s.flowType = shared::FlowType::unknown; });
  auto& success = controller->successView();
  EXPECT_EQ(success.stackView().arrangedSubviews().size(), 5u);  // images, three labels, the button
  EXPECT_EQ(success.imageStackView().arrangedSubviews(),
            std::vector<QWidget*>({&success.profileImageView(), &success.checkMarkImageView()}));
  // findChildren searches the whole subtree, so it also counts a button that left the stack view
  // but is still a child of the screen.
  EXPECT_EQ(success.findChildren<app::ui::ImageTextButton*>().size(), 1);

  change([](RegisterProfileState& s) {
    s.screen = Screen::failure(RegisterProfileState::FailureMode::generalError(credentials::core::TeskError{}));
  });
  EXPECT_EQ(visible(), std::vector<bool>({false, false, true}));
  // Shows the wrong screen by hand; the unchanged value sent next must still put the visibility
  // right.
  controller->successView().show();
  change([](RegisterProfileState&) {});
  EXPECT_EQ(visible(), std::vector<bool>({false, false, true}));

  // The home button asks to close.
  change([](RegisterProfileState& s) { s.screen = Screen::success(result("")); });
  sent.clear();
  success.findChildren<app::ui::ImageTextButton*>().front()->click();
  EXPECT_EQ(sent, std::vector<std::string>({"dismissViewController"}));
}

// Return and Escape press "Return Home" once the registration has ended, on either screen, and
// do nothing while it runs.
TEST_F(RegisterProfileViewTest, ReturnAndEscapeGoHomeOnceItHasEnded) {
  load();
  const auto press = [this](Qt::Key key) {
    sent.clear();
    QKeyEvent event(QEvent::KeyPress, key, Qt::NoModifier);
    // Delivered straight to the window's view, whatever has the focus, and synchronously, so sent
    // is complete on return.
    QApplication::sendEvent(&view(), &event);
    return sent;
  };
  const std::vector<std::string> home{"dismissViewController"};
  EXPECT_TRUE(press(Qt::Key_Return).empty());
  EXPECT_TRUE(press(Qt::Key_Escape).empty());
  change([](RegisterProfileState& s) { s.screen = Screen::success(result("")); });
  EXPECT_EQ(press(Qt::Key_Return), home);
  EXPECT_EQ(press(Qt::Key_Escape), home);
  for (const auto& failure : {RegisterProfileState::FailureMode::generalError(credentials::core::TeskError{}),
                              RegisterProfileState::FailureMode::linkInvalid(credentials::core::TeskError{})}) {
    change([failure](RegisterProfileState& s) { s.screen = Screen::failure(failure); });
    // Key_Enter is the keypad's key, which Qt reports separately from Key_Return.
    EXPECT_EQ(press(Qt::Key_Enter), home);
    EXPECT_EQ(press(Qt::Key_Escape), home);
  }
}

// The window by keys sent to it: it opens with the keys on the window and no ring; Tab and
// Shift+Tab go through the shown screen's buttons in reading order and round again, Space and
// Return press the focused one (which keeps the keys), Escape goes home whatever has the focus and
// Return does when no button has it. While it runs there is no stop at all.
TEST_F(RegisterProfileViewTest, TheWindowByKeyboard) {
  load();
  view().activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(&view()));
  EXPECT_EQ(QApplication::focusWidget(), &view());
  EXPECT_EQ(shared::ui::shownFocusRing(), nullptr);
  // Keys sent to the window handle pass through Qt's normal delivery to the focus widget, so Tab
  // moves the focus as it does for a user.
  QWindow* window = view().windowHandle();
  sent.clear();
  QTest::keyClick(window, Qt::Key_Tab);
  EXPECT_EQ(shared::ui::shownFocusRing(), nullptr) << "loading";
  EXPECT_TRUE(sent.empty());

  using Failure = RegisterProfileState::FailureMode;
  struct Case {
    std::string name;
    Screen screen;
    // Functions rather than pointers, because the success screen makes new buttons for every
    // value; they are called once the screen is shown.
    std::vector<std::function<QAbstractButton*(RegisterProfileViewController&)>> stops;
    std::string space;  // what Space on the first stop sends
  };
  const auto successHome = [](RegisterProfileViewController& c) { return c.successView().homeButton(); };
  const auto failureHome = [](RegisterProfileViewController& c) -> QAbstractButton* {
    return static_cast<FailureView&>(c.failureView()).homeButton();
  };
  const auto report = [](RegisterProfileViewController& c) -> QAbstractButton* {
    return static_cast<FailureView&>(c.failureView()).submitErrorButton();
  };
  const std::vector<Case> cases = {
      {"success", Screen::success(result("")), {successHome}, "dismissViewController"},
      {"general error", Screen::failure(Failure::generalError(credentials::core::TeskError{})), {report, failureHome},
       "openErrorReportViewControllerForGeneralError"},
      {"invalid link", Screen::failure(Failure::linkInvalid(credentials::core::TeskError{})), {failureHome},
       "dismissViewController"},
  };
  for (const auto& c : cases) {
    change([&c](RegisterProfileState& s) { s.screen = c.screen; });
    // Each case starts with the focus on the window itself, not on a button left focused by the
    // previous one.
    view().setFocus();
    std::vector<QAbstractButton*> stops;
    for (const auto& stop : c.stops) stops.push_back(stop(*controller));
    ASSERT_NE(stops.front(), nullptr) << c.name;
    for (std::size_t i = 0; i < stops.size(); ++i) {
      QTest::keyClick(window, Qt::Key_Tab);
      EXPECT_EQ(QApplication::focusWidget(), stops[i]) << c.name << ", Tab " << i + 1;
      EXPECT_NE(shared::ui::shownFocusRing(), nullptr) << c.name << ", Tab " << i + 1;
    }
    // With the general error's two stops, report and home, this third Tab wraps to report,
    // Shift+Tab goes back to home, and one more Tab returns to report, the button the keys below
    // press.
    QTest::keyClick(window, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), stops.front()) << c.name << ", around again";
    QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), stops.back()) << c.name << ", Shift+Tab";
    QTest::keyClick(window, Qt::Key_Tab);
    // Moving the focus alone must send nothing; sent is emptied at the end of each case so that
    // this holds for the next one too.
    EXPECT_TRUE(sent.empty()) << c.name;
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
      sent.clear();
      QTest::keyClick(window, key);
      EXPECT_EQ(sent, std::vector<std::string>{c.space}) << c.name << ", key " << key;
      // The failure screen keeps its buttons while the failure stays the same. (The success screen
      // is built again for every value; its only button closes the window.)
      if (c.name != "success") {
        EXPECT_EQ(QApplication::focusWidget(), stops.front()) << c.name << ", key " << key;
      }
    }
    sent.clear();
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(sent, std::vector<std::string>{"dismissViewController"}) << c.name << ", Escape on a button";
    // With no button focused, Return goes home even on the general error screen, where it opened
    // the report form a moment ago.
    view().setFocus();
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
      sent.clear();
      QTest::keyClick(window, key);
      EXPECT_EQ(sent, std::vector<std::string>{"dismissViewController"}) << c.name << ", key " << key;
    }
    sent.clear();
  }
}

TEST_F(RegisterProfileViewTest, UnusableLogoAddressesShowTheFallbackIcon) {
  load();
  // An empty address, a text that is no URL and a local address where no server is expected. The
  // icon is compared right after change(), without waiting for a download.
  for (const std::string logo : {"", "not a url", "http://127.0.0.1:1/unreachable.png"}) {
    change([logo](RegisterProfileState& s) { s.screen = Screen::success(result(logo)); });
    EXPECT_EQ(controller->successView().profileImageView().image(), shared::ui::fallbackProfileIcon()) << logo;
  }
}

TEST_F(RegisterProfileViewTest, ErrorReportAndDismissalActOncePerValue) {
  auto host = std::make_shared<shell::ViewController>();
  // Gives the controller a presenter, so the dismissal further down can be seen in the host's
  // list.
  host->present(controller, std::make_shared<shell::OverlayAnimator>());
  load();
  const auto report = [this](std::optional<std::string> error) {
    change([error](RegisterProfileState& s) {
      s.errorReport = error ? std::optional(services::ErrorReportState::with(
                                  services::ErrorReportState::Mode::error(shared::RuntimeError::description(*error))))
                            : std::nullopt;
    });
  };
  report("first");
  EXPECT_EQ(presents, 0);  // no top controller
  // Going back to no report makes the next "first" a new value instead of a repeat.
  report(std::nullopt);
  top = host;
  // The first send presents, the repeat does not, and the different text presents again, which
  // makes two.
  report("first");
  report("first");
  report("second");
  EXPECT_EQ(presents, 2);

  sent.clear();
  change([](RegisterProfileState& s) { s.shouldDismissViewController = true; });
  // The scripted reducer leaves the flag true, so this value asks for dismissal again and must not
  // be acted on twice.
  change([](RegisterProfileState& s) { s.flowType = shared::FlowType::unknown; });
  EXPECT_EQ(sent, std::vector<std::string>({"didDismissViewController"}));
  EXPECT_TRUE(host->presentedViewControllers().empty());
  // Only a change from false to true counts as a new request, so lowering and raising the flag
  // sends a second didDismissViewController.
  change([](RegisterProfileState& s) { s.shouldDismissViewController = false; });
  change([](RegisterProfileState& s) { s.shouldDismissViewController = true; });
  EXPECT_EQ(sent, std::vector<std::string>({"didDismissViewController", "didDismissViewController"}));
}

TEST_F(RegisterProfileViewTest, OnlyTheDarkAppearanceDarkensTheBackground) {
  load();
  const auto background = [this] { return shared::ui::layerOf(controller->backgroundView())->backgroundColor; };
  EXPECT_EQ(background(), QColor(Qt::white));
  struct Case {
    std::string_view name;
    QColor expected;
  };
  // The order matters, since each step starts from the colour before it. Dark is set again ahead
  // of the unknown name to show that such a name keeps the current colour; after white, that
  // couldn't be told from a reset to light.
  for (const auto& c : {Case{shared::ui::kAppearanceDarkAqua, QColor(18, 18, 18)},
                        Case{shared::ui::kAppearanceHighContrastDarkAqua, QColor(Qt::white)},
                        Case{shared::ui::kAppearanceDarkAqua, QColor(18, 18, 18)}, Case{"NoSuchAppearance", QColor(18, 18, 18)},
                        Case{shared::ui::kAppearanceAqua, QColor(Qt::white)}}) {
    shared::ui::postAppearanceUpdated(QString::fromUtf8(c.name.data(), static_cast<qsizetype>(c.name.size())));
    EXPECT_EQ(background(), c.expected) << c.name;
  }
}

TEST_F(RegisterProfileViewTest, Screenshots) {
  for (const bool dark : {false, true}) {
    setDarkPalette(dark);
    // Built after the palette is set, so each pass creates its views under the palette it
    // photographs.
    controller = std::make_shared<RegisterProfileViewController>(store);
    load();
    // The store outlives both controllers and still holds the success of the light pass, so
    // loading is set explicitly.
    change([](RegisterProfileState& s) { s.screen = Screen::loading(); });
    testing::saveScreen(view(), "registration-loading", dark);
    // An empty logo address shows the fallback icon, which keeps the picture independent of the
    // network.
    change([](RegisterProfileState& s) { s.screen = Screen::success(result("")); });
    testing::saveScreen(view(), "registration-success", dark);
    controller.reset();
  }
  setDarkPalette(false);
}

}  // namespace
}  // namespace app::profiles::registration
