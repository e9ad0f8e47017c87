/*
 * Runs an AppDelegate through its launch and event callbacks against a test root store and checks
 * what reaches the root and what comes on screen. Actions and main window shows go into one shared
 * trace, so a test can compare their order as well as their number. State moves the other way:
 * root.change() alters the store, and the delegate's watches answer by presenting screens found
 * through Current().ui. The last tests render the window and the status item to images and look at
 * single pixels.
 */
#include "app/shell/AppDelegate.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QEvent>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>

#include <cmath>

#include <memory>
#include <string>
#include <vector>

#include "FakeRecord.h"
#include "QtTestApp.h"
#include "TestBinding.h"
#include "app/shell/Application.h"
#include "shared/ui/Appearance.h"

namespace app::shell {
namespace {

using namespace testing;

// Notes each time the main window comes on screen, in the same trace as the actions.
class ShowTracer final : public QObject {
 public:
  // A filter on the application object sees the events of its widgets before they do, so the
  // tracer can be installed before any window exists. The QApplication must already be there.
  explicit ShowTracer(std::shared_ptr<std::vector<std::string>> trace) : trace_(std::move(trace)) {
    qApp->installEventFilter(this);
  }
  // Taken off while trace_ is still alive, so no late Show event can reach a half-destroyed
  // tracer.
  ~ShowTracer() override { qApp->removeEventFilter(this); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // Buttons and other widgets get Show events too; the object name keeps them out of the trace.
    if (event->type() == QEvent::Show && watched->objectName() == QStringLiteral("mainWindow")) {
      trace_->push_back("window shown");
    }
    // False passes the event on to its target; true would swallow the Show event.
    return false;
  }

 private:
  std::shared_ptr<std::vector<std::string>> trace_;
};

class AppDelegateTest : public ::testing::Test {
 protected:
  // Takes the arguments as argv has them, program path first. Both callbacks have run when it
  // returns, so the trace already holds everything the launch caused.
  std::shared_ptr<AppDelegate> launch(std::vector<std::string> arguments) {
    auto delegate = AppDelegate::make(root.binding(), std::move(arguments), std::make_unique<StatusItem>(false));
    delegate->applicationWillFinishLaunching();
    delegate->applicationDidFinishLaunching();
    return delegate;
  }
  QWidget* window(const AppDelegate& delegate) const { return delegate.windowController()->window(); }
  // Gives "none" both when there is no top controller and when the top one is not a
  // NamedViewController, since the cast yields null in either case.
  std::string top() const {
    auto controller = std::dynamic_pointer_cast<NamedViewController>(Current().ui.topViewController());
    return controller ? controller->name() : "none";
  }

  // The order of these members matters: current is built from fakes and tracer from root.trace, so
  // each follows what it reads. Destruction runs backwards, and the tracer leaves the application
  // first.
  Fakes fakes;
  ScopedCurrent current{fakeRecord(fakes)};
  TestRoot root;
  ShowTracer tracer{root.trace};
};

TEST_F(AppDelegateTest, WithoutArgumentTheWindowShowsOnceBeforeInitialize) {
  auto delegate = launch({"/opt/Corvane/Corvane"});
  // Comparing the whole trace pins order and count at once: a second show would add an entry, and
  // an early initialize would swap two.
  EXPECT_EQ(*root.trace, (std::vector<std::string>{"window shown", "initialize",
                                                   "handleURLFromCommandLineArguments([\"/opt/Corvane/Corvane\"])"}));
  EXPECT_EQ(window(*delegate)->windowTitle(), QStringLiteral("Corvane"));
  EXPECT_EQ(window(*delegate)->size(), QSize(mainContentWidth, mainContentHeight));
  EXPECT_EQ(ui::Alert::mainWindow(), window(*delegate));
}

TEST_F(AppDelegateTest, HiddenShowsNothingUntilTheStatusItemIsClicked) {
  auto delegate = launch({"/opt/Corvane/Corvane", "hidden"});
  EXPECT_EQ(*root.trace, (std::vector<std::string>{"initialize",
                                                   "handleURLFromCommandLineArguments([\"/opt/Corvane/Corvane\", \"hidden\"])"}));
  EXPECT_FALSE(window(*delegate)->isVisible());
  // Left and right clicks alike send openApp, once per click; the root's flag brings the window.
  delegate->statusItem().button()->click();
  // click() stands for the left button only, so the right click is played by emitting the signal
  // it would cause.
  emit delegate->statusItem().button()->customContextMenuRequested(QPoint());
  // Entries 0 and 1 come from the launch, so the clicks begin at 2.
  EXPECT_EQ(root.trace->at(2), "openApp");
  EXPECT_EQ(root.trace->at(3), "window shown");
  EXPECT_EQ(root.trace->at(4), "openApp");
  // Two launch entries, two openApp and one show make five: the second click finds the window
  // already up and adds no show.
  EXPECT_EQ(root.trace->size(), 5u);
  EXPECT_TRUE(window(*delegate)->isVisible());
}

TEST_F(AppDelegateTest, AURLLaunchShowsNoWindowAndHandsOverEveryArgument) {
  // The word "url" stands behind an option here, so it need not be the first argument to keep the
  // window hidden.
  auto delegate = launch({"/opt/Corvane/Corvane", "--style", "url", "https://a.example/?c=1", "localhost"});
  EXPECT_EQ(*root.trace,
            (std::vector<std::string>{"initialize", "handleURLFromCommandLineArguments([\"/opt/Corvane/Corvane\", "
                                                    "\"--style\", \"url\", \"https://a.example/?c=1\", \"localhost\"])"}));
  EXPECT_FALSE(window(*delegate)->isVisible());
}

TEST_F(AppDelegateTest, EventsBecomeRootActions) {
  auto delegate = launch({"/opt/Corvane/Corvane", "hidden"});
  // Empties the vector in place, dropping the launch's two entries; the tracer goes on writing to
  // the same one.
  root.trace->clear();
  delegate->applicationDidBecomeActive();
  delegate->applicationWillResignActive();
  delegate->handleURLFromDistributedNotification({std::nullopt, shared::FlowType::unknown});
  AppDelegate::handleURLFromDistributedNotificationSelector().call(*delegate, {"u", shared::FlowType::scheme});
  // Reopening shows the window without going through the root: the trace gets "window shown" with
  // no openApp before it, unlike a click on the status item.
  EXPECT_FALSE(delegate->applicationShouldHandleReopen(false));
  delegate->applicationWillTerminate();
  EXPECT_EQ(*root.trace,
            (std::vector<std::string>{
                "appShown", "appHidden",
                "handleURLFromDistributedNotification(HandleURLRequestNotification(url: nil, flowType: unknown))",
                "handleURLFromDistributedNotification(HandleURLRequestNotification(url: \"u\", flowType: scheme))",
                "window shown", "appTerminated"}));
  EXPECT_EQ(AppDelegate::handleURLFromDistributedNotificationSelector().name,
            "handleURLFromDistributedNotificationWithNotification:");
}

TEST_F(AppDelegateTest, WatchesShowTheScreensTheStateAsksForOnNewValuesOnly) {
  auto delegate = launch({"/opt/Corvane/Corvane"});
  EXPECT_EQ(top(), "home");
  // An error report comes up over the top screen; other fields of it present nothing more.
  root.change([](TestState& s) { s.errorMode = 1; });
  EXPECT_EQ(top(), "errorReport");
  root.change([](TestState& s) { s.errorName = "Ada"; });
  // The name on top cannot tell one report from two, so the presenter's children are counted:
  // still one after only errorName changed.
  EXPECT_EQ(Current().ui.topViewController()->presentingViewController()->presentedViewControllers().size(), 1u);
  // A new mode is a new value: presented again, over the first.
  root.change([](TestState& s) { s.errorMode = 2; });
  auto second = Current().ui.topViewController();
  EXPECT_EQ(top(), "errorReport");
  EXPECT_EQ(std::dynamic_pointer_cast<NamedViewController>(second->presentingViewController()->shared_from_this())->name(),
            "errorReport");

  // A registration comes up over the top screen, with the main window.
  window(*delegate)->hide();
  // The window was hidden just before, so it can be visible below only if the registration brought
  // it back.
  root.change([](TestState& s) { s.registration = "https://a.example/register"; });
  EXPECT_EQ(top(), "registerProfile");
  EXPECT_TRUE(window(*delegate)->isVisible());

  // A retirement notice takes the place of the whole content.
  root.change([](TestState& s) { s.retirement = "retired"; });
  EXPECT_EQ(top(), "versionRetirement");
  // The top name alone would also fit a screen presented over the others; the window's content
  // controller shows that the content itself was replaced.
  EXPECT_EQ(std::dynamic_pointer_cast<NamedViewController>(delegate->windowController()->contentViewController())->name(),
            "versionRetirement");
}

TEST_F(AppDelegateTest, WatchesHoldTheDelegateWeakly) {
  auto delegate = launch({"/opt/Corvane/Corvane", "hidden"});
  const std::weak_ptr<AppDelegate> weak = delegate;
  delegate.reset();
  // Fails if anything set up during launch, such as a watch held by the store, keeps a strong
  // reference to the delegate.
  EXPECT_TRUE(weak.expired());
  // The store outlives the delegate; its watches do nothing any more.
  root.change([](TestState& s) {
    s.errorMode = 1;
    s.registration = "u";
    s.retirement = "r";
  });
  // Each of these three fields brings up a screen while a delegate lives; null means none did.
  EXPECT_EQ(Current().ui.topViewController(), nullptr);
}

TEST_F(AppDelegateTest, AppearanceChangesArePostedOncePerChangeNeverAtStart) {
  std::vector<QString> posted;
  QObject listener;
  shared::ui::observeAppearanceUpdated(listener, [&](const shared::ui::Notification& n) {
    posted.push_back(shared::ui::appearanceName(n).value_or(QStringLiteral("?")));
  });
  const QPalette original = QApplication::palette();
  auto delegate = launch({"/opt/Corvane/Corvane", "hidden"});
  EXPECT_TRUE(posted.empty());
  QPalette dark = original;
  dark.setColor(QPalette::Window, QColor(0x20, 0x20, 0x20));
  dark.setColor(QPalette::WindowText, Qt::white);
  // Three palette calls give two postings, as the repeated dark one changes nothing. The last puts
  // back the application-wide palette, which must have been light for the second name to match.
  QApplication::setPalette(dark);
  QApplication::setPalette(dark);
  QApplication::setPalette(original);
  EXPECT_EQ(posted, (std::vector<QString>{QStringLiteral("NSAppearanceNameDarkAqua"), QStringLiteral("NSAppearanceNameAqua")}));
}

TEST_F(AppDelegateTest, TheStatusItemCarriesTheChannelsImage) {
  auto delegate = launch({"/opt/Corvane/Corvane", "hidden"});
  const QIcon icon = delegate->statusItem().button()->icon();
  ASSERT_FALSE(icon.isNull());
  const int side = delegate->statusItem().button()->iconSize().width();
  // For example, a button height of 22 gives 16.5, which lround takes away from zero to 17.
  EXPECT_EQ(side, static_cast<int>(std::lround(0.75 * delegate->statusItem().buttonHeight())));
}

// An unset and an empty variable both lead to the temporary folder. mkpath also makes missing
// parents and accepts a folder that exists.
QString screenshotDir() {
  const QString configured = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
  const QString dir = configured.isEmpty() ? QDir::temp().filePath("corvane-screenshots") : configured;
  QDir().mkpath(dir);
  return dir;
}

TEST_F(AppDelegateTest, ScreensInLightAndDark) {
  for (const bool dark : {false, true}) {
    setDarkPalette(dark);
    // What the program shows today: the main window over the initializing root, and the
    // stand-in for the status item where the desktop has no tray.
    auto delegate = AppDelegate::make(initializingRootBinding(), {"/opt/Corvane/Corvane"}, std::make_unique<StatusItem>(false));
    // Only make() has run, neither launch callback; pending events are handled before the widgets
    // are grabbed.
    QApplication::processEvents();
    const QString suffix = dark ? QStringLiteral("dark") : QStringLiteral("light");
    const QImage main = window(*delegate)->grab().toImage();
    // The content keeps its size under the main menu's bar.
    EXPECT_EQ(delegate->windowController()->contentViewController()->view()->size(),
              QSize(mainContentWidth, mainContentHeight));
    // Image sizes are in device pixels, so this equality holds at a scale factor of 1. The height
    // may be larger because the menu bar adds rows.
    ASSERT_EQ(main.width(), mainContentWidth);
    EXPECT_GE(main.height(), mainContentHeight);
    // Samples one point 20 rows above the bottom edge; comparing with dark checks that the light
    // window is light as well.
    EXPECT_EQ(QColor(main.pixel(450, main.height() - 20)).lightnessF() < 0.5, dark);
    EXPECT_TRUE(main.save(QDir(screenshotDir()).filePath("shell-main-window-" + suffix + ".png")));
    QWidget* standIn = delegate->statusItem().button()->window();
    const QImage status = standIn->grab().toImage();
    EXPECT_FALSE(status.isNull());
    EXPECT_TRUE(status.save(QDir(screenshotDir()).filePath("shell-status-item-" + suffix + ".png")));
  }
  // The palette belongs to the whole application, so later tests would otherwise start dark.
  setDarkPalette(false);
}

TEST(StatusItemImage, AnInternalBuildDrawsItAtReducedOpacity) {
  QImage opaque(8, 8, QImage::Format_ARGB32);
  opaque.fill(QColor(200, 0, 0));
  StatusItem item(false);
  // 0.85 of 255 is 216.75, hence 217; the tolerance of 1 below allows for rounding while drawing.
  for (const auto& [opacity, alpha] : {std::pair{1.0, 255}, std::pair{0.85, 217}}) {
    item.setImage(opaque, 16, opacity);
    const QImage drawn = item.button()->icon().pixmap(16, 16).toImage();
    // The middle of the 16 by 16 picture, away from edges that scaling up from 8 by 8 could blend.
    EXPECT_NEAR(qAlpha(drawn.pixel(8, 8)), alpha, 1) << opacity;
  }
}

}  // namespace
}  // namespace app::shell
