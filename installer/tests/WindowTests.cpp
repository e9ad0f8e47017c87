/*
 * Drives the installer's window through a real store and reducer whose environment is faked, so no
 * installation runs. Each test builds an AppDelegate around such a store and calls
 * applicationDidFinishLaunching, which makes the window. From there it clicks, types or sends
 * actions, then compares the store's state with what the widgets show. The administrator check
 * answers at once, while install results come only when a test sends them. The palette belongs to
 * the whole application and is shared by the tests, so the fixture puts it back to light after
 * each one.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QtTest/QTest>

#include "QtTestApp.h"
#include "TestHome.h"
#include "installer/InstallerEnvironment.h"
#include "installer/InstallerWindow.h"
#include "platform/foundation/InfoDictionary.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Keyboard.h"

namespace {

using architecture::Effect;
using installer::AppDelegate;
using installer::InstallerAction;
using installer::InstallerState;

// The window reads its texts from these entries, so they have to be installed before a delegate
// launches. The title and menu checks expect the installer display name given here.
void installInfoDictionary() {
  platform::foundation::InfoDictionary::install({
      {"XCCONFIG_PRODUCT_NAME_MACOS", std::string("Corvane")},
      {"XCCONFIG_APP_VERSION", std::string("1.2.3")},
      {"XCCONFIG_APP_BUILD_NUMBER", std::string("7")},
      {"XCCONFIG_DISPLAY_COLOR_HEX", std::string("7B61FF")},
      {"XCCONFIG_INSTALLER_DISPLAY_NAME", std::string("Corvane Installer")},
      {"XCCONFIG_INSTALLER_APP_BUNDLE", std::string("Corvane.app")},
      {"XCCONFIG_INSTALLER_PKG_FILE", std::string("Corvane.pkg")},
  });
}

// Operations that answer the administrator check and let the test deliver install results.
installer::InstallerEnvironment environment(bool admin) {
  // The effect drops its callback, so an install that has started stays in progress until the test
  // sends installSucceeded or installFailed itself. That leaves time to inspect the in-progress
  // look.
  const auto never = [](const char* name) {
    return Effect<bool>::named({}, name, [](const Effect<bool>::Callback&) {});
  };
  // The administrator answer is given inside the call, without a queue or thread, which is why the
  // tests can expect showInstallButtons directly after launch. The quit effect does nothing, so it
  // cannot end the test process.
  return installer::InstallerEnvironment{
      .isUserAdmin = Effect<bool>::named({}, "isUserAdmin(_:run:)", [admin](const Effect<bool>::Callback& callback) { callback(admin); }),
      .installForAllUsers = never("installForAllUsers(_:run:)"),
      .installForCurrentUser = never("installForCurrentUser(_:run:)"),
      .quit = Effect<architecture::Never>::named({}, "quit(_:run:)", [](const auto&) {}),
  };
}

class InstallerWindowTest : public ::testing::Test {
 protected:
  // Qt needs its application object before any widget exists, so qtTestApp comes first.
  void SetUp() override {
    qtTestApp();
    installInfoDictionary();
  }
  // A test that ends dark would otherwise hand its palette to the next one;
  // AppearanceChangesRecolourTheBackground expects the light colour without setting it.
  void TearDown() override { setDarkPalette(false); }

  // Call this only after applicationDidFinishLaunching: until then window() is null. The cast is
  // unchecked and relies on the central widget being the view controller.
  installer::InstallerViewController& controller(AppDelegate& delegate) {
    return *static_cast<installer::InstallerViewController*>(delegate.window()->centralWidget());
  }
  // Pending events are handled first so that the picture shows the finished layout. With the name
  // "admin-failed" and dark set, the file is installer-admin-failed-dark.png.
  void save(AppDelegate& delegate, const QString& name, bool dark) {
    QApplication::processEvents();
    const QString file = QDir(kitScreenshotDir()).filePath(QStringLiteral("installer-%1-%2.png").arg(name, dark ? "dark" : "light"));
    EXPECT_TRUE(delegate.window()->grab().save(file));
  }
};

// The field order matters: the check calls and visible() both fill it by position. {false, true,
// true, false, false} means that only the progress view shows and its indicator is animating.
struct Visible {
  bool buttons, inProgress, animating, failed, succeeded;
  friend bool operator==(const Visible&, const Visible&) = default;
};

// Whether any pixel of the widget's picture is drawn in `color`.
bool drawsColor(QWidget& widget, const QColor& color) {
  // The match is exact and leaves out alpha, so blended edge pixels do not count: at least one
  // pixel must have the full colour.
  const QImage picture = widget.grab().toImage();
  for (int y = 0; y < picture.height(); ++y) {
    for (int x = 0; x < picture.width(); ++x) {
      if (picture.pixelColor(x, y).rgb() == color.rgb()) return true;
    }
  }
  return false;
}

// isVisible is true only when every ancestor is shown too, so this gives a useful answer only once
// the window is open.
Visible visible(installer::InstallerViewController& view) {
  return {view.buttonsStackView->isVisible(), view.inProgressStackView->isVisible(), view.activityIndicator->isAnimating(),
          view.failedStackView->isVisible(), view.succeededStackView->isVisible()};
}

// The window through a whole run, for a user and an administrator, in both looks.
TEST_F(InstallerWindowTest, RendersEveryStateForUsersAndAdministrators) {
  for (const bool dark : {false, true}) {
    setDarkPalette(dark);
    for (const bool admin : {false, true}) {
      SCOPED_TRACE(std::string(admin ? "admin" : "user") + (dark ? " dark" : " light"));
      // Each of the four combinations gets its own store and window, so no state carries over from
      // the run before.
      AppDelegate delegate(installer::makeInstallerStore(environment(admin)));
      EXPECT_EQ(delegate.window(), nullptr);
      delegate.applicationDidFinishLaunching();
      ASSERT_NE(delegate.window(), nullptr);
      EXPECT_EQ(delegate.store().getState(), InstallerState::showInstallButtons());
      auto& view = controller(delegate);
      const QString who = admin ? "admin" : "user";

      // Compares the whole set of views, then the two buttons. An administrator is not offered the
      // current-user option: in "options" want.buttons is true, so the button is expected for a
      // user (true && !false) and not for an administrator (true && !true).
      auto check = [&](const char* name, Visible want) {
        SCOPED_TRACE(name);
        EXPECT_EQ(visible(view), want);
        EXPECT_EQ(view.currentUserButton->isVisible(), want.buttons && !admin);
        EXPECT_EQ(view.allUsersButton->titleLabel->text(), admin ? "Install for all users" : "Install for all users (recommended)");
        save(delegate, QStringLiteral("%1-%2").arg(who, name), dark);
      };
      check("options", {true, false, false, false, false});
      if (!admin) {
        EXPECT_EQ(view.currentUserButton->titleLabel->text(), "Install for me only");
      }

      // The first attempt is sent straight to the store and made to fail; the second, after the
      // retry, starts from a click on the button. Both ways into an install are thereby covered.
      delegate.store().send(InstallerAction::installForAllUsers());
      check("in-progress", {false, true, true, false, false});
      delegate.store().send(InstallerAction::installFailed());
      check("failed", {false, false, false, true, false});
      EXPECT_TRUE(drawsColor(*view.restartButton, shared::ui::palette::linkBlue()));
      view.restartButton->click();
      EXPECT_EQ(delegate.store().getState(), InstallerState::showInstallButtons());
      check("after-retry", {true, false, false, false, false});
      view.allUsersButton->click();
      delegate.store().send(InstallerAction::installSucceeded());
      check("succeeded", {false, false, false, false, true});
    }
  }
}

// The two options by keyboard: Tab reaches each with its focus ring, Space and Return choose it.
TEST_F(InstallerWindowTest, TheOptionsByKeyboard) {
  // Choosing an option leaves the store in progress, so each key needs a fresh delegate.
  for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return}) {
    SCOPED_TRACE(key == Qt::Key_Space ? "space" : "return");
    AppDelegate delegate(installer::makeInstallerStore(environment(false)));
    delegate.applicationDidFinishLaunching();
    QMainWindow& window = *delegate.window();
    auto& view = controller(delegate);
    // Qt gives keyboard focus only within the active window, and activation may arrive later,
    // hence the wait.
    window.activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&window));
    // Keys go to the window handle, not to a widget, so Qt routes them to whatever has the focus,
    // as with a real keyboard.
    QWindow* handle = window.windowHandle();
    // Nothing is chosen by a key before an option has the focus.
    QTest::keyClick(handle, key);
    EXPECT_EQ(delegate.store().getState(), InstallerState::showInstallButtons());
    std::vector<QWidget*> visited;
    for (int i = 0; i < 2; ++i) {
      QTest::keyClick(handle, Qt::Key_Tab);
      visited.push_back(QApplication::focusWidget());
      ASSERT_NE(shared::ui::shownFocusRing(), nullptr);
      EXPECT_TRUE(shared::ui::shownFocusRing()->isVisible());
    }
    // Two Tabs must visit the recommended option first. The focus then rests on currentUserButton,
    // which is the one the next key press chooses.
    EXPECT_EQ(visited, (std::vector<QWidget*>{view.allUsersButton, view.currentUserButton}));
    QTest::keyClick(handle, key);
    EXPECT_EQ(delegate.store().getState(), InstallerState::showInstallInProgress());
  }
}

TEST_F(InstallerWindowTest, TheWindowOpensOnce) {
  // A reducer that delivers showWindow again, as a second launch answer would.
  const installer::InstallerReducer repeating([](InstallerState& state, const InstallerAction& action,
                                                 const installer::InstallerEnvironment& env) {
    // Takes over the administrator answer, setting showWindow each time and returning no follow-up
    // effect; other actions go to the real reducer.
    if (const auto* admin = std::get_if<architecture::Case<"setIsUserAdmin", bool>>(&action)) {
      state = InstallerState::showWindow(admin->value);
      return Effect<InstallerAction>::none();
    }
    return installer::installerReducer().reduce(state, action, env);
  });
  AppDelegate delegate(installer::InstallerStore(InstallerState::initializing(), repeating, environment(false)));
  delegate.applicationDidFinishLaunching();
  QMainWindow* first = delegate.window();
  ASSERT_NE(first, nullptr);
  // The launch answered false and this answers true, so the state really changes, from
  // showWindow(false) to showWindow(true).
  delegate.store().send(InstallerAction::setIsUserAdmin(true));
  EXPECT_EQ(delegate.window(), first);
  // An unchanged pointer would not reveal an extra window, so the application's top-level widgets
  // are counted by object name. The count also includes windows left by other tests, so delegates
  // must take theirs down.
  int windows = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) windows += widget->objectName() == "InstallerWindow" ? 1 : 0;
  EXPECT_EQ(windows, 1);
}

TEST_F(InstallerWindowTest, MenuTitleAndQuitOnClose) {
  AppDelegate delegate(installer::makeInstallerStore(environment(false)));
  delegate.applicationDidFinishLaunching();
  QMainWindow& window = *delegate.window();
  EXPECT_EQ(window.windowTitle(), "Corvane Installer");
  // "Ignored" is the menu's object name, used for the lookup; the title checked below is what the
  // user sees.
  const auto menus = window.menuBar()->findChildren<QMenu*>(QStringLiteral("Ignored"));
  ASSERT_EQ(menus.size(), 1);
  EXPECT_EQ(menus[0]->title(), "Corvane Installer");
  ASSERT_EQ(menus[0]->actions().size(), 1);
  EXPECT_EQ(menus[0]->actions()[0]->text(), "Quit Installer");
  EXPECT_EQ(menus[0]->actions()[0]->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
  // With this attribute, closing the last such window ends the application.
  EXPECT_TRUE(window.testAttribute(Qt::WA_QuitOnClose));
  EXPECT_EQ(window.minimumSize(), window.maximumSize());  // fixed size
}

TEST_F(InstallerWindowTest, AppearanceChangesRecolourTheBackground) {
  AppDelegate delegate(installer::makeInstallerStore(environment(false)));
  delegate.applicationDidFinishLaunching();
  auto& view = controller(delegate);
  auto background = [&] { return shared::ui::layerOf(*view.backgroundView)->backgroundColor; };
  EXPECT_EQ(background(), shared::ui::palette::windowBackground(shared::ui::Appearance::light));

  // The delegate posts the application's appearance when its palette changes.
  setDarkPalette(true);
  // The palette change reaches the delegate through the event loop, so events must run before the
  // colour is read.
  QApplication::processEvents();
  EXPECT_EQ(background(), shared::ui::palette::windowBackground(shared::ui::Appearance::dark));

  // An unknown appearance name must leave the colour alone. The window is dark at this point, so
  // falling back to light would be noticed.
  shared::ui::postNotification({QStringLiteral("AppearanceUpdated"), {{QStringLiteral("appearanceName"), QStringLiteral("Sepia")}}, true});
  EXPECT_EQ(background(), shared::ui::palette::windowBackground(shared::ui::Appearance::dark));
  // The palette is still dark here: the background follows the name in the notification, and does
  // so without another round of events.
  shared::ui::postAppearanceUpdated(QStringLiteral("NSAppearanceNameAqua"));
  EXPECT_EQ(background(), shared::ui::palette::windowBackground(shared::ui::Appearance::light));
}

// The install buttons' icons (label colour) and descriptions (secondary grey) take the new
// appearance's colours when it switches while the window is open: read from a picture of the window.
TEST_F(InstallerWindowTest, TheInstallButtonsFollowAnAppearanceSwitch) {
  setDarkPalette(false);
  AppDelegate delegate(installer::makeInstallerStore(environment(false)));
  delegate.applicationDidFinishLaunching();
  auto& view = controller(delegate);
  // Grabs the whole view and cuts the part out, so the part is seen over the button behind it.
  // Running events first lets a palette switch reach the widgets.
  const auto pictureOf = [&](const QWidget& part) {
    QApplication::processEvents();
    return view.grab().toImage().copy(QRect(part.mapTo(&view, QPoint(0, 0)), part.size()));
  };
  const QWidget& icon = *view.currentUserButton->iconView;
  const QWidget& description = *view.currentUserButton->descriptionLabel;
  const auto secondary = [](shared::ui::Appearance a) { return shared::ui::palette::secondaryText(a); };
  constexpr int kSmallText = 16;  // small grey text never quite reaches its colour
  // Read before the switch, because QApplication::palette() returns the current palette and the
  // old colour is needed again afterwards.
  const QColor lightIcon = QApplication::palette().color(QPalette::WindowText);
  // These must hold before going on: if the light icon colour were never found, its absence after
  // the switch would prove nothing.
  ASSERT_TRUE(paintsColour(pictureOf(icon), lightIcon));
  ASSERT_TRUE(paintsColour(pictureOf(description), secondary(shared::ui::Appearance::light), kSmallText));

  setDarkPalette(true);
  const QColor darkIcon = QApplication::palette().color(QPalette::WindowText);
  const QImage switchedIcon = pictureOf(icon);
  EXPECT_TRUE(paintsColour(switchedIcon, darkIcon)) << darkIcon.name().toStdString() << " is not painted";
  EXPECT_FALSE(paintsColour(switchedIcon, lightIcon)) << "still paints " << lightIcon.name().toStdString();
  const QImage switchedDescription = pictureOf(description);
  // The light grey blended over the dark button could give any grey in between: the dark one is
  // lighter than both.
  EXPECT_TRUE(paintsColour(switchedDescription, secondary(shared::ui::Appearance::dark), kSmallText));
  if (qEnvironmentVariableIsSet("CORVANE_SCREENSHOT_DIR")) save(delegate, QStringLiteral("switched-to"), true);
}

}  // namespace
