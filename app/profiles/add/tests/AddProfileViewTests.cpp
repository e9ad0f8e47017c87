// The add-profile window offscreen: one screen per state, the key monitor under a menu with its
// own shortcuts, the paste menu and the shake, the navigation and import-choice tables, the
// stacks of the code and scanning screens, the camera preview, the presented windows, dismissal,
// and the camera handles a closed window leaves behind. Every screen is saved in light and dark.
#include <gtest/gtest.h>

#include <QAction>
#include <QMouseEvent>
#include <QTest>

#include "../../../../shared/ui/tests/QtTestApp.h"
#include "../../home/tests/ProfileFixture.h"
#include "Screenshots.h"
#include "app/profiles/add/AddProfileReducer.h"
#include "app/profiles/add/AddProfileViewController.h"
#include "app/profiles/add/CodeReducer.h"
#include "app/profiles/camera/CameraReducer.h"
#include "app/profiles/camera/ViewFinder.h"
#include "app/profiles/camera/ViewFinderBezierPath.h"
#include "architecture/Store.h"
#include "platform/camera/FakeCamera.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Keyboard.h"
#include "QrFrames.h"
#include "app/profiles/camera/RawSession.h"

namespace app::profiles::add {
namespace {

using architecture::Effect;
using ui::LocalizedString;
using Env = shell::LegacyEnvironment;
using Action = AddProfileAction;
using camera::Camera;

Screen codeScreen(CodeModeState state = {}) { return Screen::import(Mode::code(std::move(state))); }
Screen scanScreen(CameraModeState state = {}) { return Screen::import(Mode::camera(std::move(state))); }

std::string describe(const Action& action) { return architecture::describe(action); }

// The subfeatures the app attaches to the flow (code entry and the camera), then the flow itself.
architecture::Reducer<AddProfileState, Action, Env> subfeatures() {
  using AddR = architecture::Reducer<AddProfileState, Action, Env>;
  const AddR code = codeReducer().optional().pullback(AddProfileState::enteredCodePath(), Action::codePath(),
                                                      [](const Env&) { return liveCodeEnvironment(); });
  const AddR camera = camera::cameraReducer().optional().pullback(&AddProfileState::camera, Action::cameraPath(),
                                                                  [](const Env& e) {
                                                                    return camera::CameraLocalEnvironment{
                                                                        e.logging.logDebug, e.logging.logError};
                                                                  });
  return AddR::combine({code, camera});
}


// The view finder's path, element by element: (kind, x, y) with kind m(ove), l(ine), c(urve) or
// d(ata of a curve).
std::vector<std::tuple<char, qreal, qreal>> elements(const QPainterPath& path) {
  std::vector<std::tuple<char, qreal, qreal>> out;
  for (int i = 0; i < path.elementCount(); ++i) {
    const auto e = path.elementAt(i);
    const char kind = e.isMoveTo() ? 'm' : e.isLineTo() ? 'l' : e.isCurveTo() ? 'c' : 'd';
    out.emplace_back(kind, e.x, e.y);
  }
  return out;
}

TEST(ViewFinderGeometry, CornersAndOutlineFollowTheSizeOnly) {
  const camera::ViewFinderBezierPath path;
  // A 200 square: arms reach 60 from each corner, 5 in; control points sit on the corners.
  const std::vector<std::tuple<char, qreal, qreal>> corners = {
      {'m', 5, 60},   {'c', 5, 5},     {'d', 5, 5},     {'d', 60, 5},    {'m', 140, 5},   {'c', 195, 5},
      {'d', 195, 5},  {'d', 195, 60},  {'m', 195, 140}, {'c', 195, 195}, {'d', 195, 195}, {'d', 140, 195},
      {'m', 60, 195}, {'c', 5, 195},   {'d', 5, 195},   {'d', 5, 140}};
  EXPECT_EQ(elements(path.drawCorners(QRectF(0, 0, 200, 200))), corners);
  auto outline = corners;
  for (const std::size_t i : {4u, 8u, 12u}) std::get<0>(outline[i]) = 'l';
  EXPECT_EQ(elements(path.drawOutline(QRectF(0, 0, 200, 200))), outline);
  // A wide rectangle elsewhere: the origin is ignored, each side scales on its own.
  const auto wide = elements(path.drawCorners(QRectF(50, 20, 300, 100)));
  EXPECT_EQ(wide.front(), std::make_tuple('m', qreal(5), qreal(30)));
  EXPECT_EQ(wide[3], std::make_tuple('d', qreal(90), qreal(5)));
  EXPECT_EQ(wide[4], std::make_tuple('m', qreal(210), qreal(5)));
  EXPECT_EQ(wide[8], std::make_tuple('m', qreal(295), qreal(70)));
  EXPECT_EQ(wide.back(), std::make_tuple('d', qreal(5), qreal(70)));
}

TEST(ViewFinderGeometry, BracketsDrawnByTheViewFinderFollowItsSize) {
  qtTestApp();
  setDarkPalette(false);
  camera::ViewFinderView finder;
  const auto inked = [&finder](int x, int y) {
    const QImage picture = finder.grab().toImage();
    const QRgb pixel = picture.pixel(x, y);
    return qAlpha(pixel) > 128 && qGray(pixel) < 96;
  };
  finder.resize(200, 200);
  // Arms run from each corner to 60 points along the side, on a line 5 points in.
  EXPECT_TRUE(inked(5, 30) && inked(30, 5) && inked(55, 5) && inked(194, 55) && inked(145, 194));
  EXPECT_FALSE(inked(5, 100) || inked(100, 5) || inked(194, 100) || inked(100, 194) || inked(100, 100));
  EXPECT_FALSE(inked(5, 68) || inked(68, 5));
  // After a resize the brackets are made for the new size; the sides between them stay empty.
  finder.resize(300, 240);
  EXPECT_TRUE(inked(5, 60) && inked(80, 5) && inked(294, 200));
  EXPECT_FALSE(inked(5, 120) || inked(150, 5) || inked(294, 120) || inked(150, 234));
}

class AddProfileViewTest : public testing::ProfileFixture {
 protected:
  AddProfileViewTest() {
    qtTestApp();
    setDarkPalette(false);
    auto& ui = current.record().ui;
    ui.shake = [this](QWidget* view) { uiCalls.push_back(view == &controller->codeEntryView().rendCodeInputView() ? "shake" : "shake?"); };
    ui.showMenu = [this](ui::Menu& menu, QWidget*) {
      uiCalls.push_back(&menu == &controller->codeEntryView().pasteMenu() ? "showMenu" : "showMenu?");
    };
    ui.topViewController = [this] { return top; };
    ui.present = [this](shell::ViewController&, std::shared_ptr<shell::ViewController> presented) {
      uiCalls.push_back("present");
      presentedControllers.push_back(std::move(presented));
    };
    ui.openApp = [this] { uiCalls.push_back("openApp"); };
    ui.presentBlocking = [this](std::shared_ptr<shell::ViewController>) { uiCalls.push_back("presentBlocking"); };
    // The camera service over a scripted camera with one device.
    fake->setDevices({{"usb-1", "Built-in Camera", "/dev/video0"}});
    current.record().camera = camera::CameraEnvironment::over(fake);
  }
  ~AddProfileViewTest() override {
    controller.reset();
    setDarkPalette(false);
  }

  // The application comes before any widget.
  bool qtReady = (qtTestApp(), true);
  // Recorded actions, the UI environment's calls, presented windows, camera devices.
  std::vector<std::string> sent;
  std::vector<std::string> uiCalls;
  std::vector<std::shared_ptr<shell::ViewController>> presentedControllers;
  std::shared_ptr<shell::ViewController> top;
  std::shared_ptr<platform::dispatch::VirtualTimeLoop> global = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  platform::dispatch::ScopedGlobalQueue globalGuard{global};
  std::shared_ptr<platform::camera::FakeCamera> fake = std::make_shared<platform::camera::FakeCamera>();
  // While set, an action only records itself and applies this change instead of the reducers.
  std::function<void(AddProfileState&)> script;
  bool scripted = false;
  // While set, the next action starts a new flow instead (the home window opening the sheet).
  bool reopen = false;

  architecture::Store<AddProfilePair, Action> root{
      AddProfilePair{AddProfileState::initial(), {}},
      architecture::Reducer<AddProfilePair, Action, Env>([this](AddProfilePair& pair, const Action& action, const Env& env) {
        // The change applies to the one action that carries it; what the views send back runs on.
        if (reopen) {
          reopen = false;
          pair.one = AddProfileState::initial();
          return Effect<Action>::none();
        }
        if (script) {
          const auto edit = std::exchange(script, nullptr);
          if (pair.one) edit(*pair.one);
          return Effect<Action>::none();
        }
        sent.push_back(describe(action));
        if (scripted) return Effect<Action>::none();
        static const auto children = subfeatures();
        Effect<Action> first = pair.one ? children.reduce(*pair.one, action, env) : Effect<Action>::none();
        Effect<Action> second = addProfileReducer().reduce(pair, action, env);
        // The home feature ends the flow once the window has gone.
        if (std::holds_alternative<AC<"didDismissViewController">>(action)) pair.one.reset();
        return Effect<Action>::merge(std::move(first), std::move(second));
      }),
      shell::Current()};
  AddProfileStore store = root.scope([](const AddProfilePair& pair) { return pair.one; }, [](Action action) { return action; });
  std::shared_ptr<AddProfileViewController> controller = std::make_shared<AddProfileViewController>(store);

  QWidget& view() { return *controller->view(); }
  // Runs the main and global queues until neither has work left.
  void pump() {
    while (global->runUntilIdle() + loop->runUntilIdle() > 0) {
    }
    QApplication::processEvents();
  }
  void load() {
    view().show();
    pump();
  }
  // Loads the view with its window active, as key events need; from here on the store is scripted.
  void loadForKeys() {
    load();
    view().activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(&view()));
    scripted = true;
  }
  // A handle of the camera service, prepared and running on the scripted camera.
  Camera::Handle runningHandle() {
    Camera::Handle handle;
    current.record().camera.createHandle().run([&handle](Camera::Handle made) { handle = std::move(made); });
    pump();
    std::optional<Camera::CaptureSession> session;
    handle.prepareCamera.run([&session](auto prepared) {
      if (prepared) session = *prepared;
    });
    pump();
    if (session) session->startRunning.run([](architecture::Never) {});
    pump();
    return handle;
  }
  void change(std::function<void(AddProfileState&)> edit) {
    script = std::move(edit);
    root.send(Action::make<"reset">());
    script = nullptr;
    QApplication::processEvents();
  }
  void send(const Action& action) {
    store.send(action);
    pump();
  }
  int count(const std::string& described) const { return static_cast<int>(std::count(sent.begin(), sent.end(), described)); }

  // The screens, in the controller's field order, and which of them show.
  std::vector<QWidget*> screens() {
    return {&controller->addProfileView(), &controller->registerNewProfileView(), &controller->importChoiceView(),
            &controller->scanQRCodeView(), &controller->codeEntryView(), &controller->genericErrorView()};
  }
  std::vector<bool> visibleScreens() {
    std::vector<bool> out;
    for (QWidget* screen : screens()) out.push_back(!screen->isHidden());
    return out;
  }
  std::vector<QWidget*> arranged(shared::ui::StackView& stack) { return stack.arrangedSubviews(); }
};

TEST_F(AddProfileViewTest, LoadingShowsOneScreenForEveryScreenValue) {
  load();
  EXPECT_EQ(view().size(), QSize(900, 550));
  // The controller and the code screen each announce a load; the first screen shows at once.
  EXPECT_EQ(count("viewDidLoad"), 2);
  EXPECT_EQ(visibleScreens(), std::vector<bool>({true, false, false, false, false, false}));
  EXPECT_EQ(controller->navigationControlView().geometry().bottom() + 1, 550 - 56);
  EXPECT_EQ(controller->addProfileView().geometry(), QRect(0, 0, 900, controller->navigationControlView().y()));

  struct Case {
    Screen screen;
    std::size_t visible;
  };
  const std::vector<Case> cases = {{Screen::registerNewProfile(), 1}, {Screen::importChoice(), 2}, {scanScreen(), 3},
                                   {codeScreen(), 4}, {Screen::genericError(shared::RuntimeError::description("x")), 5},
                                   {Screen::addProfile(), 0}};
  for (const auto& c : cases) {
    change([&c](AddProfileState& s) { s.screen = c.screen; });
    std::vector<bool> expected(6, false);
    expected[c.visible] = true;
    EXPECT_EQ(visibleScreens(), expected) << c.visible;
    // A state that keeps the screen puts the flags back all the same.
    controller->registerNewProfileView().setVisible(c.visible != 1);
    change([](AddProfileState&) {});
    EXPECT_EQ(visibleScreens(), expected) << c.visible;
    EXPECT_FALSE(controller->navigationControlView().isHidden());
  }
}

TEST_F(AddProfileViewTest, ScreenButtonsSendTheirScreens) {
  load();
  scripted = true;
  controller->addProfileView().registerButton().click();
  controller->addProfileView().importButton().click();
  controller->importChoiceView().keyboardDisplayButton().click();
  controller->importChoiceView().scanDisplayButton().click();
  controller->genericErrorView().reportButton().click();
  controller->genericErrorView().homeButton().click();
  EXPECT_EQ(std::vector<std::string>(sent.end() - 6, sent.end()),
            std::vector<std::string>({"goToScreen(registerNewProfile)",
                                      "goToScreen(importChoice)",
                                      describe(Action::goToScreen(codeScreen())), describe(Action::goToScreen(scanScreen())),
                                      "openErrorReportViewControllerFromGenericError",
                                      "cleanUpAndClose"}));
  // A click on an empty part of a screen goes no further.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  press.ignore();
  QApplication::sendEvent(&controller->addProfileView(), &press);
  EXPECT_TRUE(press.isAccepted());
}

TEST_F(AddProfileViewTest, KeyMonitorTypesIntoTheCodeOnlyOnTheCodeScreen) {
  load();
  // The main menu's shortcuts, live for the whole application.
  int quitShortcut = 0;
  int pasteShortcut = 0;
  QAction quit(&view());
  quit.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  quit.setShortcutContext(Qt::ApplicationShortcut);
  QObject::connect(&quit, &QAction::triggered, [&] { ++quitShortcut; });
  QAction paste(&view());
  paste.setShortcut(QKeySequence(Qt::CTRL | Qt::Key_V));
  paste.setShortcutContext(Qt::ApplicationShortcut);
  QObject::connect(&paste, &QAction::triggered, [&] { ++pasteShortcut; });
  view().addAction(&quit);
  view().addAction(&paste);
  view().activateWindow();
  QApplication::processEvents();

  scripted = true;
  change([](AddProfileState& s) { s.screen = codeScreen(); });
  struct Case {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers;
    std::string expected;  // empty: passed on
  };
  const auto append = [](std::string c) { return describe(Action::code(CodeAction::append(std::move(c)))); };
  const std::vector<Case> cases = {
      {Qt::Key_Q, Qt::ControlModifier, "quit"},
      {Qt::Key_V, Qt::ControlModifier, "paste"},
      {Qt::Key_V, Qt::ControlModifier | Qt::KeypadModifier, "paste"},
      {Qt::Key_V, Qt::ControlModifier | Qt::ShiftModifier, append("V")},
      {Qt::Key_V, Qt::ControlModifier | Qt::AltModifier, append("v")},
      {Qt::Key_C, Qt::ControlModifier, append("c")},
      {Qt::Key_A, Qt::NoModifier, append("a")},
      {Qt::Key_Backspace, Qt::ShiftModifier | Qt::ControlModifier, describe(Action::code(CodeAction::make<"dropLast">()))},
      {Qt::Key_Shift, Qt::ShiftModifier, ""},
  };
  for (const auto& c : cases) {
    sent.clear();
    QTest::keyClick(&view(), c.key, c.modifiers);
    EXPECT_EQ(sent, c.expected.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.expected})
        << c.key << " " << c.modifiers.toInt();
  }
  EXPECT_EQ(quitShortcut + pasteShortcut, 0);
  // Typed characters keep their own case and cluster; the code reducer decides what counts.
  sent.clear();
  QKeyEvent accented(QEvent::KeyPress, 0, Qt::NoModifier, QString::fromUtf8("e\u0301x"));
  QApplication::sendEvent(&view(), &accented);
  EXPECT_EQ(sent, std::vector<std::string>({append("e\u0301")}));

  // On any other screen every key passes on: the menu's shortcuts fire.
  change([](AddProfileState& s) { s.screen = Screen::importChoice(); });
  sent.clear();
  QTest::keyClick(&view(), Qt::Key_Q, Qt::ControlModifier);
  QTest::keyClick(&view(), Qt::Key_V, Qt::ControlModifier);
  QTest::keyClick(&view(), Qt::Key_A);
  EXPECT_TRUE(sent.empty());
  EXPECT_EQ(quitShortcut, 1);
  EXPECT_EQ(pasteShortcut, 1);
}

TEST_F(AddProfileViewTest, PasteMenuOpensOncePerRequestAndShakesEveryTime) {
  load();
  send(Action::goToScreen(Screen::importChoice()));
  send(Action::goToScreen(codeScreen()));
  // A right click asks for the menu; the flow sets the flag, the screen shows it and clears it.
  QTest::mouseClick(&controller->codeEntryView(), Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
  loop->runAll();
  EXPECT_EQ(uiCalls, std::vector<std::string>({"showMenu"}));
  EXPECT_EQ(count("setShouldShowPasteMenu"), 1);
  EXPECT_EQ(count("unsetShouldShowPasteMenu"), 1);

  // A flag that stays up opens nothing more; down and up again opens once more.
  scripted = true;
  uiCalls.clear();
  const auto flag = [this](bool on) {
    change([on](AddProfileState& s) {
      auto mode = std::get<AC<"code", CodeModeState>>(std::get<AC<"import", Mode>>(s.screen).value).value;
      mode.shouldShowPasteMenu = on;
      s.screen = codeScreen(mode);
    });
  };
  flag(true);
  flag(true);
  flag(false);
  flag(true);
  EXPECT_EQ(uiCalls, std::vector<std::string>({"showMenu", "showMenu"}));

  // The menu's item pastes.
  sent.clear();
  controller->codeEntryView().pasteMenu().pasteMenuItemClicked();
  EXPECT_EQ(sent, std::vector<std::string>({"paste"}));

  // A shake flag shakes on every state that carries it; the flow clears it on shakeInitiated.
  scripted = false;
  uiCalls.clear();
  sent.clear();
  CodeModeState shaking;
  shaking.shouldShake = true;
  change([&](AddProfileState& s) { s.screen = codeScreen(shaking); });
  change([](AddProfileState&) {});
  change([&](AddProfileState& s) { s.screen = codeScreen(shaking); });
  EXPECT_EQ(uiCalls, std::vector<std::string>({"shake", "shake"}));
  EXPECT_EQ(count("shakeInitiated"), 2);
}

TEST_F(AddProfileViewTest, InvalidTypingShakesThroughTheRealFlow) {
  load();
  send(Action::goToScreen(codeScreen()));
  QTest::keyClicks(&view(), "ab");
  QTest::keyClick(&view(), Qt::Key_Exclam, Qt::ShiftModifier);
  loop->runAll();
  auto& digits = controller->codeEntryView().rendCodeInputView();
  EXPECT_EQ(digits.digitViews()[0]->label().text(), "A");
  EXPECT_EQ(digits.digitViews()[1]->label().text(), "B");
  EXPECT_EQ(digits.digitViews()[2]->label().text(), "");
  EXPECT_EQ(uiCalls, std::vector<std::string>({"shake"}));
  QTest::keyClick(&view(), Qt::Key_Backspace);
  EXPECT_EQ(digits.digitViews()[1]->label().text(), "");
}

TEST_F(AddProfileViewTest, CodeEntryStackFollowsErrorCameraAndLoading) {
  load();
  scripted = true;
  auto& entry = controller->codeEntryView();
  struct Case {
    std::optional<std::string> error;
    CameraStatus status;
    std::vector<QWidget*> stack;
  };
  const std::vector<Case> cases = {
      {std::nullopt, CameraStatus::authorized, {&entry.infoLabel(), &entry.scanQRCodeLinkTextButton()}},
      {"Wrong code", CameraStatus::denied, {&entry.errorLabel(), &entry.infoLabel(), &entry.scanQRCodeLinkTextButton()}},
      {"Wrong code", CameraStatus::notAvailable, {&entry.errorLabel(), &entry.infoLabel()}},
      {std::nullopt, CameraStatus::notAvailable, {&entry.infoLabel()}},
  };
  for (const auto& c : cases) {
    CodeModeState mode;
    mode.errorMessage = c.error;
    change([&](AddProfileState& s) {
      s.cameraStatus = c.status;
      s.screen = codeScreen(mode);
    });
    EXPECT_EQ(arranged(entry.stackView()), c.stack);
    if (c.error) {
      EXPECT_EQ(entry.errorLabel().text().toStdString(), *c.error);
    }
  }
  // Loading leaves only the spinner; the end of loading brings the rest back.
  CodeModeState loading;
  loading.isLoading = true;
  change([&](AddProfileState& s) { s.screen = codeScreen(loading); });
  EXPECT_TRUE(entry.rendCodeInputView().isHidden() && entry.callToActionLabel().isHidden() && entry.stackView().isHidden());
  EXPECT_TRUE(entry.activityIndicator().isAnimating());
  // Another screen leaves the code screen as it was.
  change([](AddProfileState& s) { s.screen = scanScreen(); });
  EXPECT_TRUE(entry.activityIndicator().isAnimating());
  change([](AddProfileState& s) { s.screen = codeScreen(); });
  EXPECT_FALSE(entry.rendCodeInputView().isHidden() || entry.callToActionLabel().isHidden() || entry.stackView().isHidden());
  EXPECT_FALSE(entry.activityIndicator().isAnimating());

  // The scan link starts scanning afresh.
  sent.clear();
  entry.scanQRCodeLinkTextButton().click();
  EXPECT_EQ(sent, std::vector<std::string>({describe(Action::goToScreen(scanScreen()))}));
}

TEST_F(AddProfileViewTest, NavigationBarTitlesFollowTheTable) {
  load();
  scripted = true;
  auto& bar = controller->navigationControlView();
  struct Case {
    LeftNavigation left;
    RightNavigation right;
    std::string leftTitle;
    std::string rightTitle;
  };
  const std::string none;
  const std::vector<Case> cases = {
      {LeftNavigation::back(Screen::addProfile()), RightNavigation::cancel,
       LocalizedString::addCredentialFlowBackButtonToAddCredential().text(), LocalizedString::addCredentialFlowCancelButton().text()},
      {LeftNavigation::back(Screen::importChoice()), RightNavigation::close,
       LocalizedString::addCredentialFlowBackButtonToImportChoice().text(), LocalizedString::addCredentialFlowCloseButton().text()},
      {LeftNavigation::back(Screen::registerNewProfile()), RightNavigation::none, none, none},
      {LeftNavigation::back(codeScreen()), RightNavigation::cancel, none, LocalizedString::addCredentialFlowCancelButton().text()},
      {LeftNavigation::back(Screen::genericError(shared::RuntimeError::description("e"))), RightNavigation::cancel, none,
       LocalizedString::addCredentialFlowCancelButton().text()},
      {LeftNavigation::none(), RightNavigation::none, none, none},
  };
  for (const auto& c : cases) {
    change([&](AddProfileState& s) { s.navigation = Navigation{c.left, c.right}; });
    EXPECT_EQ(bar.leftButton().label().text().toStdString(), c.leftTitle);
    EXPECT_EQ(bar.rightButton().label().text().toStdString(), c.rightTitle);
    EXPECT_EQ(bar.leftButton().isEnabled(), !c.leftTitle.empty());
    EXPECT_EQ(bar.rightButton().isEnabled(), !c.rightTitle.empty());
  }
  // An equal value renders nothing; a disabled button sends nothing.
  const int renders = bar.renderCount();
  change([](AddProfileState&) {});
  EXPECT_EQ(bar.renderCount(), renders);
  sent.clear();
  bar.rightButton().click();
  EXPECT_TRUE(sent.empty());
  change([](AddProfileState& s) { s.navigation = Navigation{LeftNavigation::back(Screen::addProfile()), RightNavigation::close}; });
  bar.leftButton().click();
  bar.rightButton().click();
  EXPECT_EQ(sent, std::vector<std::string>({"didTapLeftNavigationButton",
                                            "didTapRightNavigationButton"}));
}

TEST_F(AddProfileViewTest, OnlyNoCameraDisablesTheScanTile) {
  load();
  scripted = true;
  auto& tile = controller->importChoiceView().scanDisplayButton();
  const std::string normal = LocalizedString::addCredentialFlowImportTypeSelectionCameraCallToAction().text();
  const std::string notice = LocalizedString::addCredentialFlowImportTypeSelectionCameraUnavailableButtonTextHeading().text();
  for (const auto& [status, heading, enabled] :
       std::vector<std::tuple<CameraStatus, std::string, bool>>{{CameraStatus::denied, normal, true},
                                                                {CameraStatus::restricted, normal, true},
                                                                {CameraStatus::notAvailable, notice, false},
                                                                {CameraStatus::notDetermined, normal, true},
                                                                {CameraStatus::authorized, normal, true}}) {
    change([status](AddProfileState& s) { s.cameraStatus = status; });
    EXPECT_EQ(tile.text1().text().toStdString(), heading) << camera::caseName(status);
    EXPECT_EQ(tile.isEnabled(), enabled) << camera::caseName(status);
    EXPECT_EQ(tile.imageView().image(), enabled ? shared::ui::qrCodeScanImage() : shared::ui::accessDeniedImage());
  }
}

TEST_F(AddProfileViewTest, ScanningStackFollowsAccessErrorAndLoading) {
  load();
  scripted = true;
  auto& scan = controller->scanQRCodeView();
  change([](AddProfileState& s) {
    s.cameraStatus = CameraStatus::denied;
    s.screen = scanScreen();
  });
  EXPECT_TRUE(scan.viewFinderView().isHidden());
  EXPECT_FALSE(scan.accessDeniedView().isHidden());
  EXPECT_EQ(scan.accessDeniedView().geometry().center(), scan.viewFinderView().geometry().center());
  EXPECT_EQ(arranged(scan.stackView()),
            std::vector<QWidget*>({&scan.cameraSettingsLinkTextButton(), &scan.codeInputLinkTextButton()}));
  for (const CameraStatus status : {CameraStatus::restricted, CameraStatus::notDetermined, CameraStatus::notAvailable}) {
    change([status](AddProfileState& s) { s.cameraStatus = status; });
    EXPECT_FALSE(scan.viewFinderView().isHidden());
    EXPECT_TRUE(scan.accessDeniedView().isHidden());
    EXPECT_EQ(arranged(scan.stackView()), std::vector<QWidget*>({&scan.infoLabel(), &scan.codeInputLinkTextButton()}));
  }
  CameraModeState failed;
  failed.errorMessage = "Code expired";
  change([&](AddProfileState& s) { s.screen = scanScreen(failed); });
  EXPECT_EQ(arranged(scan.stackView()),
            std::vector<QWidget*>({&scan.errorLabel(), &scan.infoLabel(), &scan.codeInputLinkTextButton()}));
  CameraModeState loading;
  loading.isLoading = true;
  change([&](AddProfileState& s) { s.screen = scanScreen(loading); });
  EXPECT_TRUE(arranged(scan.stackView()).empty());
  EXPECT_TRUE(scan.stackView().isHidden() && scan.viewFinderView().isHidden() && scan.callToActionLabel().isHidden());
  EXPECT_TRUE(scan.activityIndicator().isAnimating());
  // Loading after a refusal shows only the spinner; a refusal after loading brings back the title
  // and the links, without the spinner.
  change([&](AddProfileState& s) {
    s.cameraStatus = CameraStatus::denied;
    s.screen = scanScreen();
  });
  change([&](AddProfileState& s) { s.screen = scanScreen(loading); });
  EXPECT_TRUE(scan.accessDeniedView().isHidden());
  change([&](AddProfileState& s) { s.screen = scanScreen(); });
  EXPECT_FALSE(scan.accessDeniedView().isHidden());
  EXPECT_FALSE(scan.stackView().isHidden() || scan.callToActionLabel().isHidden());
  EXPECT_FALSE(scan.activityIndicator().isAnimating());

  sent.clear();
  scan.codeInputLinkTextButton().click();
  scan.cameraSettingsLinkTextButton().click();
  EXPECT_EQ(sent, std::vector<std::string>({describe(Action::goToScreen(codeScreen())),
                                            "showCameraPrivacySettings"}));
}

TEST_F(AddProfileViewTest, PreviewIsAttachedOncePerPreparedEdge) {
  load();
  scripted = true;
  auto& scan = controller->scanQRCodeView();
  const auto session = std::make_shared<camera::RawSession>(fake);
  Camera::Handle withSession;
  withSession.getRawSession = [session] { return session; };
  const auto prepared = [&](bool on, std::optional<Camera::Handle> handle) {
    change([on, handle](AddProfileState& s) {
      camera::CameraState state;
      state.cameraHandle = handle;
      state.didPrepareCamera = on;
      s.camera = state;
    });
  };
  // Any screen: the check runs on every state.
  prepared(true, withSession);
  prepared(true, withSession);
  EXPECT_EQ(scan.previewsAttached(), 1);
  ASSERT_NE(scan.videoPreviewLayer(), nullptr);
  EXPECT_EQ(scan.videoPreviewLayer()->geometry(), scan.viewFinderView().geometry());
  EXPECT_EQ(scan.children().indexOf(scan.videoPreviewLayer()), 0);  // beneath the rest
  prepared(false, withSession);
  prepared(true, withSession);
  EXPECT_EQ(scan.previewsAttached(), 2);
  // No handle, or a handle without a session: no picture.
  prepared(false, std::nullopt);
  prepared(true, std::nullopt);
  prepared(false, Camera::Handle{});
  prepared(true, Camera::Handle{});
  EXPECT_EQ(scan.previewsAttached(), 2);
}

TEST_F(AddProfileViewTest, ErrorReportOncePerValueAndRetirementBringsTheAppForward) {
  load();
  scripted = true;
  const auto report = [this](std::optional<services::ErrorReportState> state) {
    change([state](AddProfileState& s) { s.errorReport = state; });
  };
  const auto error = [](std::string text) {
    return services::ErrorReportState::with(services::ErrorReportState::Mode::error(shared::RuntimeError::description(text)));
  };
  report(error("first"));  // no top controller: nothing
  EXPECT_TRUE(uiCalls.empty());
  report(std::nullopt);
  top = controller;
  report(error("first"));
  report(error("first"));
  report(error("second"));
  report(services::ErrorReportState::with(services::ErrorReportState::Mode::feedback()));
  EXPECT_EQ(uiCalls, std::vector<std::string>({"present", "present", "present"}));

  uiCalls.clear();
  change([](AddProfileState& s) { s.versionRetirement = services::VersionRetirementState{}; });
  change([](AddProfileState&) {});
  EXPECT_EQ(uiCalls, std::vector<std::string>({"openApp", "presentBlocking"}));
}

TEST_F(AddProfileViewTest, DismissalRemovesTheMonitorAndASecondOneStillReports) {
  auto host = std::make_shared<shell::ViewController>();
  host->view()->resize(900, 550);
  host->present(controller, std::make_shared<shell::OverlayAnimator>());
  load();
  ASSERT_TRUE(controller->hasKeyMonitor());
  scripted = true;
  sent.clear();
  change([](AddProfileState& s) { s.shouldDismissViewController = true; });
  EXPECT_FALSE(controller->hasKeyMonitor());
  EXPECT_TRUE(host->presentedViewControllers().empty());
  EXPECT_EQ(sent, std::vector<std::string>({"didDismissViewController"}));
  change([](AddProfileState& s) { s.shouldDismissViewController = false; });
  change([](AddProfileState& s) { s.shouldDismissViewController = true; });
  EXPECT_EQ(count("didDismissViewController"), 2);
}

TEST_F(AddProfileViewTest, ClosingEndsTheFlowReleasesTheCameraAndLogsDeinit) {
  auto host = std::make_shared<shell::ViewController>();
  host->view()->resize(900, 550);
  host->present(controller, std::make_shared<shell::OverlayAnimator>());
  load();
  // Both loads asked for a handle; the one replaced has let its device go.
  EXPECT_LE(fake->inputs(), 1);
  send(Action::goToScreen(Screen::importChoice()));
  send(Action::goToScreen(scanScreen()));
  EXPECT_EQ(fake->inputs(), 1);
  EXPECT_EQ(controller->scanQRCodeView().previewsAttached(), 1);
  std::weak_ptr<AddProfileViewController> weak = controller;
  controller.reset();
  // Cancel: the flow dismisses the window, the home feature ends the flow; nothing reads the state
  // after that (a read of the absent state would stop the program).
  send(Action::make<"didTapRightNavigationButton">());
  EXPECT_FALSE(root.getState().one.has_value());
  EXPECT_TRUE(host->presentedViewControllers().empty());
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(fake->inputs(), 0);
  EXPECT_EQ(fake->openDevices(), 0);
  const auto lines = logLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "ui: deinit"), lines.end());
  // A later send to the flow's store reaches no screen.
  send(Action::make<"reset">());
}

// Each opening loads twice (the window and the code screen each send viewDidLoad), so each asks
// for a handle and the second replaces the first. Whatever a sheet was given is gone once it
// closes: no session, no open device, no frame reader left, also the second time round.
TEST_F(AddProfileViewTest, OpeningAndClosingTwiceLeavesNoCameraBehind) {
  auto sessions = std::make_shared<std::vector<std::weak_ptr<camera::RawSession>>>();
  const auto create = current.record().camera.createHandle;
  current.record().camera.createHandle = [create, sessions] {
    return create().map<Camera::Handle>([sessions](Camera::Handle handle) {
      sessions->push_back(handle.getRawSession());
      return handle;
    });
  };
  auto host = std::make_shared<shell::ViewController>();
  host->view()->resize(900, 550);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    if (round > 0) {
      reopen = true;
      root.send(Action::make<"reset">());
    }
    const std::size_t before = sessions->size();
    controller = std::make_shared<AddProfileViewController>(store);
    host->present(controller, std::make_shared<shell::OverlayAnimator>());
    load();
    send(Action::goToScreen(Screen::importChoice()));
    send(Action::goToScreen(scanScreen()));
    ASSERT_EQ(fake->openDevices(), 1);
    ASSERT_EQ(fake->feed(platform::camera::testing::blankFrame(64, 48)), 1);
    pump();
    controller.reset();
    send(Action::make<"didTapRightNavigationButton">());
    ASSERT_FALSE(root.getState().one.has_value());
    EXPECT_EQ(sessions->size() - before, 2u);
    for (const auto& session : *sessions) EXPECT_TRUE(session.expired());
    EXPECT_EQ(fake->openDevices(), 0);
    EXPECT_EQ(fake->inputs(), 0);
    EXPECT_EQ(fake->feed(platform::camera::testing::blankFrame(64, 48)), 0);
    EXPECT_EQ(global->runUntilIdle(), 0u);  // no frame read waits
  }
}

// The whole road of a scanned code: frames from the camera, the camera feature, the flow, the
// core. The import's answer is held back, so the second frame with the code finds it loading.
TEST_F(AddProfileViewTest, FramesWithACodeStartOneCoreImport) {
  auto held = std::make_shared<platform::dispatch::VirtualTimeLoop>();
  nexal->answerImport(std::vector<platform::nexal::Profile>{}, held);
  load();
  send(Action::goToScreen(Screen::importChoice()));
  send(Action::goToScreen(scanScreen()));
  ASSERT_EQ(fake->inputs(), 1);
  fake->feed(platform::camera::testing::blankFrame(320, 240));  // no code: nothing
  pump();
  for (int frame = 0; frame < 2; ++frame) {
    fake->feed(platform::camera::testing::qrFrame("K7Q2M9XTA", 6));
    pump();
  }
  std::vector<std::vector<std::string>> imports;
  for (const auto& call : nexal->calls()) {
    if (call.call == platform::nexal::FakeNexal::Call::importProfiles) imports.push_back(call.arguments);
  }
  ASSERT_EQ(imports.size(), 1u);
  ASSERT_FALSE(imports[0].empty());
  EXPECT_EQ(imports[0][0], "K7Q2M9XTA");
  // The core answers at last: the import ends, and nothing of it is left waiting.
  held->runUntilIdle();
  pump();
}

TEST_F(AddProfileViewTest, Screenshots) {
  for (const bool dark : {false, true}) {
    setDarkPalette(dark);
    controller = std::make_shared<AddProfileViewController>(store);
    scripted = true;
    load();
    const auto shot = [&](const QString& name, std::function<void(AddProfileState&)> edit) {
      change(std::move(edit));
      QApplication::processEvents();
      testing::saveScreen(view(), name, dark);
    };
    shot("add-start", [](AddProfileState& s) {
      s.screen = Screen::addProfile();
      s.navigation = Navigation{LeftNavigation::none(), RightNavigation::cancel};
    });
    shot("add-register-new-profile", [](AddProfileState& s) {
      s.screen = Screen::registerNewProfile();
      s.navigation = Navigation{LeftNavigation::back(Screen::addProfile()), RightNavigation::close};
    });
    shot("add-import-choice", [](AddProfileState& s) {
      s.screen = Screen::importChoice();
      s.cameraStatus = CameraStatus::authorized;
      s.navigation = Navigation{LeftNavigation::back(Screen::addProfile()), RightNavigation::cancel};
    });
    shot("add-import-choice-no-camera", [](AddProfileState& s) { s.cameraStatus = CameraStatus::notAvailable; });
    shot("add-code-empty", [](AddProfileState& s) {
      s.cameraStatus = CameraStatus::authorized;
      s.screen = codeScreen();
      s.navigation = Navigation{LeftNavigation::back(Screen::importChoice()), RightNavigation::cancel};
    });
    shot("add-code-partial-error", [](AddProfileState& s) {
      CodeModeState mode;
      mode.rendCode = Code("AB3K");
      mode.errorMessage = "The code is not valid. Check it and try again.";
      s.screen = codeScreen(mode);
    });
    shot("add-code-loading", [](AddProfileState& s) {
      CodeModeState mode;
      mode.rendCode = Code("AB3K7QX9Z");
      mode.isLoading = true;
      s.screen = codeScreen(mode);
    });
    shot("add-generic-error", [](AddProfileState& s) {
      s.screen = Screen::genericError(shared::RuntimeError::description("failed"));
      s.navigation = Navigation{LeftNavigation::none(), RightNavigation::close};
    });
    const Camera::Handle running = runningHandle();
    fake->feed(platform::camera::testing::qrFrame("K7Q2M9XTA", 6));
    pump();
    shot("add-scanning", [&running](AddProfileState& s) {
      s.screen = scanScreen();
      s.navigation = Navigation{LeftNavigation::back(Screen::importChoice()), RightNavigation::cancel};
      camera::CameraState state;
      state.cameraHandle = running;
      state.didPrepareCamera = true;
      s.camera = state;
    });
    shot("add-scanning-denied", [](AddProfileState& s) { s.cameraStatus = CameraStatus::denied; });
    shot("add-scanning-loading", [](AddProfileState& s) {
      s.cameraStatus = CameraStatus::authorized;
      CameraModeState mode;
      mode.isLoading = true;
      s.screen = scanScreen(mode);
    });
    controller.reset();
  }
  setDarkPalette(false);
}

// The flow by keyboard, keys sent to its window: Tab and Shift+Tab go through the screen's choices
// and the bar's enabled buttons in reading order, Space presses the focused choice, Escape presses
// the bar's Cancel; on the code screen typing still fills the code while Tab moves the focus.
TEST_F(AddProfileViewTest, TheFlowByKeyboard) {
  ASSERT_NO_FATAL_FAILURE(loadForKeys());
  view().setFocus();  // as presenting the flow does
  QWindow* window = view().windowHandle();
  sent.clear();

  struct Step {
    Qt::Key key;
    QWidget* focus;
  };
  QWidget* cancel = &controller->navigationControlView().rightButton();
  const std::vector<Step> steps = {
      {Qt::Key_Tab, &controller->addProfileView().registerButton()},
      {Qt::Key_Tab, &controller->addProfileView().importButton()},
      {Qt::Key_Tab, cancel},
      {Qt::Key_Tab, &controller->addProfileView().registerButton()},
      {Qt::Key_Backtab, cancel},
      {Qt::Key_Backtab, &controller->addProfileView().importButton()},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    QTest::keyClick(window, steps[i].key, steps[i].key == Qt::Key_Backtab ? Qt::ShiftModifier : Qt::NoModifier);
    EXPECT_EQ(QApplication::focusWidget(), steps[i].focus) << "step " << i;
  }
  EXPECT_TRUE(sent.empty());
  QTest::keyClick(window, Qt::Key_Space);
  EXPECT_EQ(sent, std::vector<std::string>{"goToScreen(importChoice)"});

  sent.clear();
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_EQ(sent, std::vector<std::string>{"didTapRightNavigationButton"});

  // The code screen: letters type, Tab and Shift+Tab move the focus and type nothing, Space on a
  // focused button presses it, Escape still cancels.
  change([](AddProfileState& s) {
    s.screen = codeScreen();
    s.navigation = Navigation{LeftNavigation::back(Screen::importChoice()), RightNavigation::cancel};
  });
  view().setFocus();
  sent.clear();
  QTest::keyClick(window, Qt::Key_A);
  EXPECT_EQ(sent, std::vector<std::string>{describe(Action::code(CodeAction::append("a")))});
  sent.clear();
  QTest::keyClick(window, Qt::Key_Tab);
  QTest::keyClick(window, Qt::Key_Tab);
  EXPECT_TRUE(sent.empty());
  ASSERT_TRUE(qobject_cast<QAbstractButton*>(QApplication::focusWidget()) != nullptr);
  QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
  EXPECT_TRUE(sent.empty());
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_EQ(sent, std::vector<std::string>{"didTapRightNavigationButton"});
}

// The code screen's paste menu by keyboard, shown as the app shows it: the arrows reach its item and
// Return pastes; Escape closes the menu alone, the flow goes on; afterwards typing fills the code
// again. (Which widget holds the focus once a menu closes is the window system's to restore; the
// offscreen platform leaves the window inactive, so it is not checked here.)
TEST_F(AddProfileViewTest, ThePasteMenuByKeyboard) {
  ASSERT_NO_FATAL_FAILURE(loadForKeys());
  QWindow* window = view().windowHandle();
  change([](AddProfileState& s) {
    s.screen = codeScreen();
    s.navigation = Navigation{LeftNavigation::back(Screen::importChoice()), RightNavigation::cancel};
  });
  view().setFocus();
  ui::PasteMenu& menu = controller->codeEntryView().pasteMenu();
  const auto open = [&] {
    menu.popup(view().mapToGlobal(QPoint(450, 200)));
    ASSERT_EQ(QApplication::activePopupWidget(), &menu);
  };

  open();
  sent.clear();
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_TRUE(sent.empty());

  open();
  QTest::keyClick(window, Qt::Key_Down);
  EXPECT_EQ(menu.activeAction(), &menu.pasteItem());
  QTest::keyClick(window, Qt::Key_Return);
  EXPECT_EQ(sent, std::vector<std::string>{"paste"});
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  sent.clear();
  QTest::keyClick(window, Qt::Key_B);
  EXPECT_EQ(sent, std::vector<std::string>{describe(Action::code(CodeAction::append("b")))});
}

// The import choice, the failure, the registration and the scanning screen (over the camera's states) by keys alone:
// Tab visits the screen's buttons in reading order, then the bar's; Space presses the focused button; Escape presses
// the bar's right button.
TEST_F(AddProfileViewTest, TheChoiceErrorAndRegistrationScreensByKeyboard) {
  ASSERT_NO_FATAL_FAILURE(loadForKeys());
  QWindow* window = view().windowHandle();
  QWidget* back = &controller->navigationControlView().leftButton();
  QWidget* cancel = &controller->navigationControlView().rightButton();

  struct Case {
    std::string name;
    Screen screen;
    std::vector<QWidget*> stops;
    std::string space;  // what Space on the first stop sends
    CameraStatus camera = CameraStatus::authorized;
    QString picture = {};  // saved with the first stop focused, when named
  };
  auto& scan = controller->scanQRCodeView();
  CameraModeState failed;
  failed.errorMessage = "The code is not valid.";
  CameraModeState importing;
  importing.isLoading = true;
  const std::string toCode = describe(Action::goToScreen(codeScreen()));
  const std::vector<Case> cases = {
      {"import choice", Screen::importChoice(),
       {&controller->importChoiceView().scanDisplayButton(), &controller->importChoiceView().keyboardDisplayButton(), back,
        cancel},
       describe(Action::goToScreen(scanScreen()))},
      {"failure", Screen::genericError(shared::RuntimeError::description("e")),
       {&controller->genericErrorView().reportButton(), &controller->genericErrorView().homeButton(), back, cancel},
       "openErrorReportViewControllerFromGenericError"},
      // The registration screen has only the bar.
      {"registration", Screen::registerNewProfile(), {back, cancel}, "didTapLeftNavigationButton"},
      // Scanning: the text link under the view finder, whatever the camera answered short of a refusal; an error
      // text above it is no stop.
      {"scanning", scanScreen(), {&scan.codeInputLinkTextButton(), back, cancel}, toCode},
      {"scanning, no camera", scanScreen(), {&scan.codeInputLinkTextButton(), back, cancel}, toCode,
       CameraStatus::notAvailable},
      {"scanning, an error", scanScreen(failed), {&scan.codeInputLinkTextButton(), back, cancel}, toCode},
      // Refused: the notice in place of the view finder is no control; the settings link comes first.
      {"scanning, access denied", scanScreen(),
       {&scan.cameraSettingsLinkTextButton(), &scan.codeInputLinkTextButton(), back, cancel},
       "showCameraPrivacySettings", CameraStatus::denied, "add-scanning-denied-focused"},
      // Importing: only the spinner shows above the bar.
      {"scanning, importing", scanScreen(importing), {back, cancel}, "didTapLeftNavigationButton"},
  };
  for (const auto& c : cases) {
    change([&](AddProfileState& s) {
      s.screen = c.screen;
      s.cameraStatus = c.camera;
      s.navigation = Navigation{LeftNavigation::back(Screen::addProfile()), RightNavigation::cancel};
    });
    view().setFocus();
    sent.clear();
    for (std::size_t i = 0; i < c.stops.size(); ++i) {
      QTest::keyClick(window, Qt::Key_Tab);
      EXPECT_EQ(QApplication::focusWidget(), c.stops[i]) << c.name << ", Tab " << i + 1;
      EXPECT_NE(shared::ui::shownFocusRing(), nullptr) << c.name << ", Tab " << i + 1;
      if (i == 0 && !c.picture.isEmpty()) {
        shared::ui::followApplicationAppearance();
        for (const bool dark : {false, true}) {
          setDarkPalette(dark);
          QApplication::processEvents();
          testing::saveScreen(view(), c.picture, dark);
        }
        setDarkPalette(false);
        QApplication::processEvents();
      }
    }
    QTest::keyClick(window, Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), c.stops.front()) << c.name << ", around again";
    QTest::keyClick(window, Qt::Key_Backtab, Qt::ShiftModifier);
    EXPECT_EQ(QApplication::focusWidget(), c.stops.back()) << c.name << ", Shift+Tab";
    QTest::keyClick(window, Qt::Key_Tab);
    EXPECT_TRUE(sent.empty()) << c.name;
    QTest::keyClick(window, Qt::Key_Space);
    EXPECT_EQ(sent, std::vector<std::string>{c.space}) << c.name;
    sent.clear();
    QTest::keyClick(window, Qt::Key_Escape);
    EXPECT_EQ(sent, std::vector<std::string>{"didTapRightNavigationButton"}) << c.name;
  }
}

}  // namespace

}  // namespace app::profiles::add
