/*
 * Checks the app's menu object against a small store, with real Qt menus and recorded callbacks in
 * place of the shell. A triggered item sends a settings action through the scoped store to the
 * root reducer, which logs its case name and updates the state. The menu watches that state and
 * calls back into the operations the fixture supplies, and those append to vectors the tests
 * compare. The tests read the vectors straight after a trigger or send, so they rely on the whole
 * round trip finishing within the call. Later tests also move focus and keys through a shown
 * window and save pictures of the menus.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QLineEdit>
#include <QMainWindow>
#include <QPainter>
#include <QMenuBar>
#include <QTest>
#include <QVBoxLayout>

#include "../../../shared/ui/tests/QtTestApp.h"
#include "app/ui/AppMenu.h"

namespace ui = app::ui;
using app::ui::settings::SettingsAction;
using app::ui::settings::SettingsState;

namespace {

// The root of the test: absent until initialized, like the app's root state.
struct RootAction : std::variant<architecture::Case<"settings", SettingsAction>, architecture::Case<"initialize", ui::AppMenuState>> {
  using variant::variant;
};
struct Unit {};

// The name comes from the type of the held alternative, so it identifies the case but says nothing
// about its payload.
std::string caseName(const SettingsAction& action) {
  return std::visit([](const auto& c) { return std::string(std::decay_t<decltype(c)>::caseName); }, action);
}

// A reducer for the cases the menu sends and observes.
void reduce(SettingsState& s, const SettingsAction& action) {
  // Cases without a payload are matched by name; those whose value is needed go through get_if
  // further down.
  const std::string name = caseName(action);
  if (name == "showAbout") s.shouldPresentAbout = true;
  if (name == "unsetShowAbout") s.shouldPresentAbout = false;
  if (name == "didPresentHalvex") s.shouldPresentHalvex = false;
  if (name == "submitFeedback") s.errorReport = app::services::ErrorReportState::with(app::services::ErrorReportState::Mode::feedback());
  if (auto* error = std::get_if<architecture::Case<"openErrorReportViewControllerWithError", shared::RuntimeError>>(&action)) {
    s.errorReport = app::services::ErrorReportState::with(app::services::ErrorReportState::Mode::error(error->value));
  }
  // The flag goes up even when the saved URL is nullopt, which lets a test check that a request
  // without a page opens nothing.
  if (auto* saved = std::get_if<architecture::Case<"didSaveHalvex", std::optional<QUrl>>>(&action)) {
    s.halvexURL = saved->value;
    s.shouldPresentHalvex = true;
  }
  // An empty answer, or one that is not retired, leaves versionRetirement as it was. The test for
  // a value comes first because isRetired is read through the optional.
  if (auto* answer = std::get_if<architecture::Case<"onRetirementCheckResponse", std::optional<platform::nexal::CheckRetireResponse>>>(&action)) {
    if (answer->value && answer->value->isRetired) s.versionRetirement = app::services::VersionRetirementState{*answer->value, false};
  }
}

// A stand-in for the shell's view controllers.
struct Controller {
  std::string name;
  // Filled by the present callback alone; presentBlocking leaves its trace in the fixture's events
  // instead.
  std::vector<std::shared_ptr<Controller>> presented;
};

// Members are built in declaration order and destroyed in reverse, and that order matters. The
// application comes before the window, the recording vectors come before the root whose reducer
// writes to them, and the menu comes last so that it goes while everything its callbacks touch
// still exists. The callbacks capture this, so a fixture has to stay where it was built.
struct Fixture {
  // By default the root starts initialized with the instance id X. Passing nullopt leaves it
  // absent until an initialize action arrives.
  explicit Fixture(std::string channel, std::optional<ui::AppMenuState> initial = ui::AppMenuState{{}, app::root::AppInstanceId("X")})
      : qt((qtTestApp(), 0)),
        channel(std::move(channel)),
        root(std::optional<ui::AppMenuState>(std::move(initial)),
             architecture::Reducer<std::optional<ui::AppMenuState>, RootAction, Unit>(
                 [this](std::optional<ui::AppMenuState>& state, const RootAction& action, const Unit&) {
                   // The indexes follow the order of alternatives in RootAction: 1 is initialize
                   // and 0 is settings. Reordering the variant means changing both. An initialize
                   // action is not logged in sent.
                   if (auto* init = std::get_if<1>(&action)) state = init->value;
                   if (auto* settings = std::get_if<0>(&action)) {
                     // Logged before the state changes, so an action the menu sends in response
                     // lands after the one that caused it. It is logged even while the root is
                     // absent, when the reducer has nothing to change.
                     sent.push_back(caseName(settings->value));
                     if (state) reduce(state->one, settings->value);
                   }
                   return architecture::Effect<RootAction>::none();
                 }),
             Unit{}) {
    qtTestApp();
    ui::AppMenuOperations operations;
    operations.showAboutPanel = [this](const QString& applicationVersion, const QString& version) {
      aboutPanels.push_back(applicationVersion);
      // Version and build are expected together in the first argument, so the second has to arrive
      // empty.
      EXPECT_TRUE(version.isEmpty());
    };
    operations.openURL = [this](const QUrl& url) {
      opened.push_back(url);
      // Reports that the page did not open. The posture page test still expects the request flag
      // to be cleared, so clearing it must not depend on this result.
      return false;
    };
    operations.configValue = [this](shared::ConfigKey key) -> std::string {
      if (key == shared::ConfigKey::XCCONFIG_APP_VERSION) return "2.1.0";
      if (key == shared::ConfigKey::XCCONFIG_APP_BUILD_NUMBER) return "415";
      // The constructor parameter of the same name has been moved from by now, so the callbacks
      // read the member through this.
      if (key == shared::ConfigKey::XCCONFIG_CHANNEL_NAME) return this->channel;
      return "";
    };
    operations.isDeveloperChannel = [this] {
      return this->channel == "devel" || this->channel == "rolling" || this->channel == "internal";
    };
    operations.mainWindow = [this] { return &window; };
    ui::AppMenuWindows<Controller> windows;
    // Reads top at the time of the call, so a test can reset it later and see what happens with no
    // controller to present over.
    windows.topViewController = [this] { return top; };
    windows.present = [this](Controller& presenting, std::shared_ptr<Controller> presented) {
      presenting.presented.push_back(presented);
      events.push_back("present " + presented->name);
    };
    windows.presentBlocking = [this](std::shared_ptr<Controller> controller) { events.push_back("presentBlocking " + controller->name); };
    windows.openApp = [this] { events.push_back("openApp"); };
    windows.makeErrorReportViewController = [this](ui::ErrorReportStore store) {
      // Kept so that a test can read state and send actions through the store as the error report
      // window would.
      errorReportStores.push_back(store);
      return std::make_shared<Controller>(Controller{"errorReport", {}});
    };
    windows.makeVersionRetirementViewController = [](ui::VersionRetirementStore store) {
      // The response's version goes into the name, so the recorded event also proves which
      // response reached the controller: version 7 gives "versionRetirement v7".
      return std::make_shared<Controller>(
          Controller{"versionRetirement v" + std::to_string(store.getState().checkRetirementSwitchResponse.version), {}});
    };
    // The window callbacks are added before the menu is built from operations, so they are in
    // place for the first state it sees.
    operations.useWindows(windows);
    // The state passes through whole and still optional, so the menu has to cope with an absent
    // root. Each action it sends is wrapped as a settings action.
    auto scoped = root.scope([](const std::optional<ui::AppMenuState>& state) { return state; },
                             [](const SettingsAction& action) { return RootAction(architecture::Case<"settings", SettingsAction>{action}); });
    menu = std::make_unique<ui::AppMenu>(scoped, operations);
  }

  // Goes straight to the root, as if another part of the app had acted. The action is logged in
  // sent just like one from a menu item.
  void send(SettingsAction action) { root.send(RootAction(architecture::Case<"settings", SettingsAction>{std::move(action)})); }
  // Matches the exact text, so a title with the single character "…" differs from one with three
  // dots. A missing title records a failure and returns null; the ASSERT macros cannot be used
  // here because they return without a value.
  QAction* item(QMenu* menu, const QString& title) {
    for (QAction* action : menu->actions()) {
      if (action->text() == title) return action;
    }
    ADD_FAILURE() << "no item " << title.toStdString();
    return nullptr;
  }

  int qt;  // the application exists before any widget
  std::string channel;
  QWidget window;
  std::shared_ptr<Controller> top = std::make_shared<Controller>(Controller{"home", {}});
  std::vector<std::string> sent;
  // One list for all window callbacks, so a test can check their order relative to each other.
  std::vector<std::string> events;
  std::vector<QString> aboutPanels;
  std::vector<QUrl> opened;
  std::vector<ui::ErrorReportStore> errorReportStores;
  architecture::Store<std::optional<ui::AppMenuState>, RootAction> root;
  std::unique_ptr<ui::AppMenu> menu;
};

// Compares object names rather than visible titles: the first menu is named "Application" while
// its title is "Corvane".
std::vector<QString> topTitles(const ui::AppMenu& menu) {
  std::vector<QString> names;
  for (QAction* action : menu.main->actions()) names.push_back(action->menu()->objectName());
  return names;
}

TEST(AppMenu, TopMenusPerChannel) {
  const std::vector<QString> six = {"Application", "File", "Edit", "View", "Window", "Help"};
  for (const char* channel : {"staging", "production"}) {
    Fixture f(channel);
    EXPECT_EQ(topTitles(*f.menu), six) << channel;
    EXPECT_FALSE(f.menu->developer.has_value());
  }
  for (const char* channel : {"devel", "rolling", "internal"}) {
    Fixture f(channel);
    // A copy of the six with one name appended, so the Developer menu must come last and the
    // others must keep their order.
    auto seven = six;
    seven.push_back("Developer");
    EXPECT_EQ(topTitles(*f.menu), seven) << channel;
    ASSERT_TRUE(f.menu->developer.has_value());
  }
  Fixture f("production");
  EXPECT_EQ(f.menu->application.menu->title(), "Corvane");
  EXPECT_EQ(f.menu->file.menu->title(), "File");
  EXPECT_EQ(f.menu->edit.menu->actions().size(), 12);  // eight commands, two separators, Find, Spelling
}

TEST(AppMenu, FindTagsAndShortcuts) {
  Fixture f("production");
  EXPECT_EQ(f.item(f.menu->find.menu, "Find…")->data().toInt(), 1);
  EXPECT_EQ(f.item(f.menu->find.menu, "Find Next")->data().toInt(), 2);
  EXPECT_EQ(f.item(f.menu->find.menu, "Find Previous")->data().toInt(), 3);
  EXPECT_EQ(f.item(f.menu->find.menu, "Use Selection for Find")->data().toInt(), 7);

  // Each row is a menu, an item title and its shortcut in Qt's portable text form. An empty string
  // means the item must have no shortcut.
  const std::pair<QMenu*, std::pair<const char*, const char*>> shortcuts[] = {
      {f.menu->application.menu, {"Quit Corvane", "Ctrl+Q"}},
      {f.menu->application.menu, {"Hide Corvane", "Ctrl+H"}},
      {f.menu->application.menu, {"Hide Others", "Ctrl+Alt+H"}},
      {f.menu->application.menu, {"About Corvane", ""}},
      {f.menu->file.menu, {"Close Window", "Ctrl+W"}},
      {f.menu->edit.menu, {"Undo", "Ctrl+Z"}},
      {f.menu->edit.menu, {"Redo", "Ctrl+Shift+Z"}},
      {f.menu->edit.menu, {"Paste and Match Style", "Ctrl+Alt+Shift+V"}},
      {f.menu->edit.menu, {"Delete", "Ctrl+Backspace"}},
      {f.menu->find.menu, {"Find Previous", "Ctrl+Shift+G"}},
      {f.menu->spelling.menu, {"Check Document Now", "Ctrl+;"}},
      {f.menu->view.menu, {"Show Toolbar", "Ctrl+Alt+T"}},
      {f.menu->view.menu, {"Enter Full Screen", "F11"}},
      {f.menu->window.menu, {"Minimize", "Ctrl+M"}},
      {f.menu->window.menu, {"Zoom", ""}},
      {f.menu->help.menu, {"Generate Logs", ""}},
  };
  for (const auto& [menu, row] : shortcuts) {
    QAction* action = f.item(menu, row.first);
    // Stops the test here, since the next line dereferences the action.
    ASSERT_NE(action, nullptr);
    EXPECT_EQ(action->shortcut().toString(), row.second) << row.first;
  }
  // shortcut() gives just the first of several, so the table above sees F11 alone; the full list
  // is checked here.
  EXPECT_EQ(f.item(f.menu->view.menu, "Enter Full Screen")->shortcuts(),
            (QList<QKeySequence>{QKeySequence(Qt::Key_F11), QKeySequence(Qt::ControlModifier | Qt::MetaModifier | Qt::Key_F)}));
  EXPECT_FALSE(f.item(f.menu->application.menu, "Show All")->isEnabled());
  EXPECT_FALSE(f.item(f.menu->view.menu, "Customize Toolbar…")->isEnabled());
}

TEST(AppMenu, ItemsSendTheirActions) {
  // A developer channel is needed, because the test dereferences the optional developer menu.
  Fixture f("devel");
  f.item(f.menu->application.menu, "Check for Updates…")->trigger();
  f.item(f.menu->application.menu, "Quit Corvane")->trigger();
  f.item(f.menu->help.menu, "Generate Logs")->trigger();
  QMenu* developer = f.menu->developer->menu;
  std::vector<QString> titles;
  for (QAction* action : developer->actions()) {
    // Separators are recorded as "-", so the comparison covers the grouping of the items as well
    // as their titles.
    titles.push_back(action->isSeparator() ? QString("-") : action->text());
    if (!action->isSeparator()) {
      EXPECT_TRUE(action->shortcut().isEmpty());
    }
  }
  EXPECT_EQ(titles, (std::vector<QString>{"Create Test", "Create Test With Login Button", "-", "Simulate Sentry Crash...",
                                          "Simulate Tesk Sentry Crash...", "-", "Show Success Toast...", "Show Failure Toast...",
                                          "Show Success Toast From Top...", "Show Failure Toast From Top...",
                                          "Show External Toast...", "-", "Check Retirement Switch...", "Generate New Halvex",
                                          "Show Authentication Prompt"}));
  // Triggering a separator is expected to send nothing. The 12 real items follow the three
  // triggered above, which makes 15 names. Both Create Test items log "createTest", as the log
  // keeps the case and not its payload.
  for (QAction* action : developer->actions()) action->trigger();
  EXPECT_EQ(f.sent, (std::vector<std::string>{"checkForUpdates", "quit", "generateLogs", "createTest", "createTest",
                                              "simulateCrash", "simulateTeskCrash", "showSuccessToast", "showFailureToast",
                                              "showSuccessToastFromTop", "showFailureToastFromTop", "showExternalToast",
                                              "checkRetirementSwitch", "getHalvex", "simulateAuthenticationPrompt"}));
}

TEST(AppMenu, AboutOpensOnEveryChoiceAndClearsTheFlag) {
  Fixture f("production");
  QAction* about = f.item(f.menu->application.menu, "About Corvane");
  about->trigger();
  ASSERT_EQ(f.aboutPanels.size(), 1u);
  // The text joins 2.1.0 and 415 from configValue, then a blank line and X, the instance id of the
  // fixture's default state.
  EXPECT_EQ(f.aboutPanels[0], "2.1.0 (415)[R]\n\nX");
  EXPECT_FALSE(f.root.getState()->one.shouldPresentAbout);
  about->trigger();
  EXPECT_EQ(f.aboutPanels.size(), 2u);
  // Each click raises the flag and the menu lowers it again. Without the lowering, the second
  // click would leave the state unchanged and give the menu no new request to see.
  EXPECT_EQ(f.sent, (std::vector<std::string>{"showAbout", "unsetShowAbout", "showAbout", "unsetShowAbout"}));

  // A first delivered state that already asks for the panel opens it at once.
  Fixture late("production", std::nullopt);
  late.send(SettingsAction::make<"showAbout">());  // not initialized yet: the menu sees nothing
  EXPECT_TRUE(late.aboutPanels.empty());
  SettingsState asking;
  asking.shouldPresentAbout = true;
  // Y differs from the default X, so the check below shows that the id comes from the delivered
  // state.
  late.root.send(RootAction(architecture::Case<"initialize", ui::AppMenuState>{{asking, app::root::AppInstanceId("Y")}}));
  ASSERT_EQ(late.aboutPanels.size(), 1u);
  EXPECT_TRUE(late.aboutPanels[0].endsWith("\n\nY"));
}

TEST(AppMenu, PosturePageOpensOncePerRequest) {
  Fixture f("devel");
  const QUrl page = QUrl::fromLocalFile("/tmp/halvex.html");
  f.send(SettingsAction(architecture::Case<"didSaveHalvex", std::optional<QUrl>>{std::nullopt}));
  EXPECT_TRUE(f.opened.empty());  // no URL: nothing
  f.send(SettingsAction(architecture::Case<"didSaveHalvex", std::optional<QUrl>>{page}));
  EXPECT_EQ(f.opened, std::vector<QUrl>{page});
  EXPECT_FALSE(f.root.getState()->one.shouldPresentHalvex);
  // The flag is already down, so this changes nothing and the count stays at one.
  f.send(SettingsAction::make<"didPresentHalvex">());
  EXPECT_EQ(f.opened.size(), 1u);
  // The same URL again still opens the page: a newly raised flag makes a request, not a different
  // address.
  f.send(SettingsAction(architecture::Case<"didSaveHalvex", std::optional<QUrl>>{page}));
  EXPECT_EQ(f.opened.size(), 2u);
}

TEST(AppMenu, ErrorReportOpensForEachNewModeOverTheTopController) {
  Fixture f("production");
  auto error = [](const char* text) {
    return SettingsAction(architecture::Case<"openErrorReportViewControllerWithError", shared::RuntimeError>{
        shared::RuntimeError::description(text)});
  };
  f.send(error("first"));
  f.send(error("first"));  // same description: no second window
  f.send(error("second"));
  // Three errors were sent but two windows are expected, because the repeated "first" produces a
  // mode equal to the current one.
  EXPECT_EQ(f.events, (std::vector<std::string>{"present errorReport", "present errorReport"}));
  EXPECT_EQ(f.top->presented.size(), 2u);

  // The window's store reads the error-report state and sends wrapped actions.
  ASSERT_FALSE(f.errorReportStores.empty());
  // The store was made when the window opened and still reads the current state through the root.
  EXPECT_EQ(f.errorReportStores.back().getState().mode,
            app::services::ErrorReportState::Mode::error(shared::RuntimeError::description("second")));
  f.errorReportStores.back().send(app::services::ErrorReportAction::didDismissViewController());
  // The reducer does nothing with this case beyond logging it, which is enough to show that the
  // report action arrived wrapped as a settings action.
  EXPECT_EQ(f.sent.back(), "errorReport");

  // Without a top controller nothing opens, and the same mode later does not open either.
  f.top.reset();
  // Feedback is a mode not seen before, so the missing top controller is what keeps the event
  // count at two.
  f.send(SettingsAction::make<"submitFeedback">());
  EXPECT_EQ(f.events.size(), 2u);
}

TEST(AppMenu, RetirementBringsTheAppForwardThenBlocks) {
  Fixture f("production");
  f.send(SettingsAction(architecture::Case<"onRetirementCheckResponse", std::optional<platform::nexal::CheckRetireResponse>>{
      platform::nexal::CheckRetireResponse{7, true, "old", "https://example.com/info"}}));
  // The app must come forward before the blocking controller is presented, and the shared event
  // list shows that order.
  EXPECT_EQ(f.events, (std::vector<std::string>{"openApp", "presentBlocking versionRetirement v7"}));
}

TEST(AppMenu, EditCommandsReachTheFocusedField) {
  Fixture f("production");
  f.window.show();
  auto* field = new QLineEdit("some text", &f.window);
  // A child created after its parent is shown stays hidden until it is shown itself, and a hidden
  // field cannot take the focus.
  field->show();
  field->setFocus();
  QApplication::setActiveWindow(&f.window);
  QApplication::processEvents();
  // The edit commands act on the focused widget, so without focus the checks below would say
  // nothing about the menu.
  if (QApplication::focusWidget() != field) GTEST_SKIP() << "no keyboard focus on this platform";
  f.item(f.menu->edit.menu, "Select All")->trigger();
  EXPECT_EQ(field->selectedText(), "some text");
  // Removes the selection that Select All left, and Undo then brings the same text back, so the
  // three steps depend on their order.
  f.item(f.menu->edit.menu, "Delete")->trigger();
  EXPECT_EQ(field->text(), "");
  f.item(f.menu->edit.menu, "Undo")->trigger();
  EXPECT_EQ(field->text(), "some text");
}

// The menus by keyboard, in a window that holds the bar in its layout as the main window does:
// Alt alone moves the keys to the bar, Down opens the highlighted menu, the arrows move through
// items and menus (a menu opens on its first item), Return chooses, Escape closes the menu and then leaves the bar, and the focus
// goes back to where it was.
TEST(AppMenu, TheMenusByKeyboard) {
  // This channel has six top menus, which makes Help the last one. The key sequences below count
  // on that.
  Fixture f("production");
  auto* layout = new QVBoxLayout(&f.window);
  layout->setMenuBar(f.menu->main);
  auto* field = new QLineEdit;
  layout->addWidget(field);
  f.window.show();
  f.window.activateWindow();
  // Focus and key routing need an active window, so the test stops here if activation does not
  // come.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&f.window));
  field->setFocus();
  QWindow* window = f.window.windowHandle();
  QMenuBar* bar = f.menu->main;
  // Keys go to the window rather than to a chosen widget, so Qt routes them to the open menu or
  // the focused widget as it does for real typing.
  const auto press = [window](Qt::Key key) { QTest::keyClick(window, key); };
  const auto alt = [window] { QTest::keyClick(window, Qt::Key_Alt, Qt::AltModifier); };

  struct Case {
    std::string name;
    std::vector<Qt::Key> keys;  // after Alt
    QMenu* open;                // the menu that shows before Return
    QString item;               // the item Return chooses
    std::vector<std::string> sent;
  };
  // In the first case one Down opens the menu on its first item and the next moves to the second.
  // In the last case five Rights lead from Application through File, Edit, View and Window to
  // Help.
  const std::vector<Case> cases = {
      {"the first menu", {Qt::Key_Down, Qt::Key_Down}, f.menu->application.menu, "Check for Updates…", {"checkForUpdates"}},
      // Left from the first menu wraps round to the last.
      {"the last menu", {Qt::Key_Left, Qt::Key_Down, Qt::Key_Down}, f.menu->help.menu, "Generate Logs",
       {"generateLogs"}},
      // Right moves along the bar with the menu open; Up from the top wraps to the bottom item.
      {"along the bar", {Qt::Key_Down, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Right, Qt::Key_Up},
       f.menu->help.menu, "Generate Logs", {"generateLogs"}},
  };
  for (const auto& c : cases) {
    // Each round compares its own actions only, so those of the round before are dropped.
    f.sent.clear();
    alt();
    EXPECT_EQ(QApplication::focusWidget(), bar) << c.name;
    for (const Qt::Key key : c.keys) press(key);
    // Asserted, as is the active item after it, because the following lines dereference what the
    // menu returns.
    ASSERT_EQ(QApplication::activePopupWidget(), c.open) << c.name;
    ASSERT_NE(c.open->activeAction(), nullptr) << c.name;
    EXPECT_EQ(c.open->activeAction()->text().toStdString(), c.item.toStdString()) << c.name;
    // Moving the highlight must not send anything; the action is due when Return is pressed.
    EXPECT_TRUE(f.sent.empty()) << c.name;
    press(Qt::Key_Return);
    EXPECT_EQ(f.sent, c.sent) << c.name;
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr) << c.name;
    // The next round starts from this same focus, so a failure to return it would also upset the
    // cases that follow.
    EXPECT_EQ(QApplication::focusWidget(), field) << c.name;
  }

  // Escape closes the open menu and leaves its title highlighted; a second Escape leaves the bar,
  // and typing reaches the field again. Nothing was chosen.
  f.sent.clear();
  alt();
  press(Qt::Key_Right);
  press(Qt::Key_Down);
  ASSERT_EQ(QApplication::activePopupWidget(), f.menu->file.menu);
  press(Qt::Key_Escape);
  EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
  EXPECT_EQ(QApplication::focusWidget(), bar);
  press(Qt::Key_Escape);
  EXPECT_EQ(QApplication::focusWidget(), field);
  QTest::keyClick(window, Qt::Key_A);
  // The field started empty, so exactly "a" shows that none of the earlier keys leaked into it.
  EXPECT_EQ(field->text(), "a");
  EXPECT_TRUE(f.sent.empty());
  // Alt pressed a second time leaves the bar as well.
  alt();
  EXPECT_EQ(QApplication::focusWidget(), bar);
  alt();
  EXPECT_EQ(QApplication::focusWidget(), field);
}

// The menu bar and every menu, light and dark, saved for review beside the kit's gallery.
TEST(AppMenu, Pictures) {
  for (bool dark : {false, true}) {
    // Set before the fixture and window are built, so their widgets start out with the right
    // palette.
    setDarkPalette(dark);
    Fixture f("devel");
    // Declared after the fixture, so it is destroyed first and takes the bar it owns with it
    // before the menu object goes.
    QMainWindow window;
    window.setMenuBar(f.menu->main);
    window.setCentralWidget(new QWidget);
    window.resize(640, 40);
    window.show();
    QApplication::processEvents();
    std::vector<QImage> parts = {window.grab().toImage()};
    for (QAction* top : f.menu->main->actions()) {
      // These menus have not been popped up, so they are given their natural size before being
      // grabbed.
      top->menu()->adjustSize();
      parts.push_back(top->menu()->grab().toImage());
    }
    // Find sits inside another menu, so the loop over the bar does not reach it.
    parts.push_back(f.menu->find.menu->grab().toImage());
    int width = 0, height = 0;
    for (const auto& part : parts) {
      // Leaves a gap of 8 after each part. Parts 640 and 200 wide make a sheet of 856, with the
      // second drawn at 648; the height is that of the tallest part.
      width += part.width() + 8;
      height = std::max(height, part.height());
    }
    QImage sheet(width, height, QImage::Format_ARGB32);
    sheet.fill(dark ? QColor(30, 30, 30) : QColor(240, 240, 240));
    QPainter painter(&sheet);
    int x = 0;
    for (const auto& part : parts) {
      painter.drawImage(x, 0, part);
      x += part.width() + 8;
    }
    // Painting has to finish before the sheet is saved.
    painter.end();
    const QString configured = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
    // The environment variable chooses the folder; when it is unset or empty, a folder under the
    // system's temporary directory is used.
    const QString dir = configured.isEmpty() ? QDir::temp().filePath("corvane-screenshots") : configured;
    QDir().mkpath(dir);
    EXPECT_TRUE(sheet.save(QDir(dir).filePath(dark ? "app-menu-dark.png" : "app-menu-light.png")));
    EXPECT_EQ(f.menu->main->parent(), &window);  // the window owns the bar now
  }
  // The palette outlives this test, so light is restored for whatever runs next in the same
  // process.
  setDarkPalette(false);
}

}  // namespace
