/*
 * Builds the application's menu bar and reacts to the state that its items change. Items send a
 * SettingsAction to the store, act on windows, or run an edit command on the focused text widget;
 * those with nothing behind them are shown disabled. Changes in the store come back through the
 * observers set up in observe(), which call the replaceable functions in AppMenuOperations to show
 * panels, notices and pages. Two of these observers then send a further action to tell the store
 * that the request was handled. The constructor builds the bar before it starts observing, and the
 * destructor drops the observers before it deals with the bar.
 */
#include "app/ui/AppMenu.h"

#include <QApplication>
#include <QDesktopServices>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QTextEdit>

#include "app/ui/LocalizedString.h"

namespace app::ui {

namespace {

using settings::SettingsAction;
using Key = QKeySequence;

QString text(const LocalizedString& value) { return QString::fromStdString(value.text()); }

// Command is Ctrl here, Option is Alt and Control is Meta; an upper-case key also needs Shift.
QKeySequence shortcut(QChar key, Qt::KeyboardModifiers modifiers = Qt::ControlModifier) {
  // 'z' gives Ctrl+Z, while 'Z' gives Ctrl+Shift+Z. Punctuation such as ':' is not upper case, so
  // it gets no Shift here.
  if (key.isUpper()) modifiers |= Qt::ShiftModifier;
  // Qt parses the one-character string into its key code, which is then combined with the
  // modifiers; this spares a table from characters to Qt::Key values.
  const QKeySequence bare(QString(key.toUpper()));
  return QKeySequence(QKeyCombination(modifiers, static_cast<Qt::Key>(bare[0].key())));
}

// What the standard edit commands do to the focused text widget.
enum class EditCommand { undo, redo, cut, copy, paste, pastePlain, remove, selectAll };

// Finds its target when the command runs, not when the menu is built, so one item serves whichever
// text widget has the focus. With no focus, or with the focus on another kind of widget, all the
// casts yield null and nothing happens.
void edit(EditCommand command) {
  QWidget* focused = QApplication::focusWidget();
  if (auto* line = qobject_cast<QLineEdit*>(focused)) {
    switch (command) {
      case EditCommand::undo: line->undo(); break;
      case EditCommand::redo: line->redo(); break;
      case EditCommand::cut: line->cut(); break;
      case EditCommand::copy: line->copy(); break;
      // A line edit holds plain text only, so both kinds of paste come to the same thing.
      case EditCommand::paste:
      case EditCommand::pastePlain: line->paste(); break;
      // Without a selection, del() removes the character to the right of the cursor; the
      // multi-line branch below removes a selection only.
      case EditCommand::remove: line->del(); break;
      case EditCommand::selectAll: line->selectAll(); break;
    }
    return;
  }
  // Generic because QPlainTextEdit and QTextEdit each declare these methods themselves and share
  // no base class that offers them.
  auto apply = [command](auto* textEdit) {
    switch (command) {
      case EditCommand::undo: textEdit->undo(); break;
      case EditCommand::redo: textEdit->redo(); break;
      case EditCommand::cut: textEdit->cut(); break;
      case EditCommand::copy: textEdit->copy(); break;
      case EditCommand::paste:
      case EditCommand::pastePlain: textEdit->paste(); break;
      // textCursor() returns a copy, but the copy still edits the widget's own document, so it
      // need not be set back.
      case EditCommand::remove: textEdit->textCursor().removeSelectedText(); break;
      case EditCommand::selectAll: textEdit->selectAll(); break;
    }
  };
  // The two classes are unrelated, so at most one of these casts succeeds and the command is
  // applied once.
  if (auto* plain = qobject_cast<QPlainTextEdit*>(focused)) apply(plain);
  if (auto* rich = qobject_cast<QTextEdit*>(focused)) apply(rich);
}

// The settings state's request to open the saved posture page.
struct JSONViewerState {
  bool shouldPresentHalvex = false;
  std::optional<QUrl> halvexURL;
  // Equality covers both fields, so a change of the flag alone or of the URL alone makes a
  // different value.
  friend bool operator==(const JSONViewerState&, const JSONViewerState&) = default;
};

}  // namespace

// Gives every operation a callable default. build() and observe() call their operations without
// testing them first, so a replacement must be callable too; only mainWindow is tested before use.
AppMenuOperations AppMenuOperations::live() {
  AppMenuOperations operations;
  operations.presentErrorReport = [](ErrorReportStore) {};
  operations.openApp = [] {};
  operations.presentVersionRetirement = [](VersionRetirementStore) {};
  operations.showAboutPanel = [](const QString& applicationVersion, const QString& version) {
    auto* panel = new QMessageBox(QMessageBox::NoIcon, text(LocalizedString::aboutTitleFull()),
                                  QStringLiteral("%1\n%2").arg(text(LocalizedString::appName()), applicationVersion),
                                  QMessageBox::Ok);
    // The About observer passes its whole text as the first argument and an empty second one, so
    // this line is skipped for it.
    if (!version.isEmpty()) panel->setInformativeText(version);
    // The panel has no parent to own it, so closing it is what frees it. It is not modal, so
    // show() returns at once and the caller can go on to clear its flag while the panel is still
    // open.
    panel->setAttribute(Qt::WA_DeleteOnClose);
    panel->setModal(false);
    panel->show();
  };
  operations.openURL = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
  operations.configValue = [](shared::ConfigKey key) { return shared::configValue(key); };
  operations.isDeveloperChannel = [] { return shared::Channel::isDeveloperChannel(); };
  // Null means that there is no fallback: targetWindow() then finds a window only while one of the
  // application's windows is active.
  operations.mainWindow = [] { return static_cast<QWidget*>(nullptr); };
  return operations;
}

// Store and operations must be in place before build(), which asks operations_ for the channel.
// That question is put once, so a later change of channel does not add or remove the Developer
// menu.
AppMenu::AppMenu(AppMenuStore store, AppMenuOperations operations)
    : store_(std::move(store)), operations_(std::move(operations)) {
  build();
  observe();
}

AppMenu::~AppMenu() {
  // The observers capture this, so they go first, before the rest of the object is torn down.
  observations_.clear();
  // Still ours when no window took it.
  if (main && main->parent() == nullptr) delete main.data();
}

// Prefers the active window and falls back to the main window when none is active. The result may
// be null, and callers must allow for that.
QWidget* AppMenu::targetWindow() const {
  if (QWidget* active = QApplication::activeWindow()) return active;
  return operations_.mainWindow ? operations_.mainWindow() : nullptr;
}

// Adds an item that runs the closure when it is chosen by mouse or by shortcut. The item is
// returned so that the caller can adjust it further, as Quit and full screen do.
QAction* AppMenu::addClosureItem(QMenu* menu, const QString& title, std::function<void()> closure,
                                 const QKeySequence& shortcut) {
  QAction* item = menu->addAction(title);
  item->setShortcut(shortcut);
  // The item is also the connection's context, so the connection and the closure stored in it end
  // with the item. An empty closure is accepted and does nothing.
  QObject::connect(item, &QAction::triggered, item, [closure = std::move(closure)] {
    if (closure) closure();
  });
  return item;
}

// Creates the menus as children of the bar, so that deleting the bar deletes them all. Menus
// appear on the bar in the order of the attach() calls. Services, Find and Spelling are never
// attached; they are built ahead of the menu that takes them as a submenu.
void AppMenu::build() {
  auto* bar = new QMenuBar;
  bar->setObjectName(QStringLiteral("AppMenu"));
  main = bar;
  // Being a child of the bar gives a menu its owner but does not show it; that takes attach() or
  // addMenu().
  auto submenu = [bar](const QString& objectName, const QString& title) {
    auto* menu = new QMenu(title, bar);
    menu->setObjectName(objectName);
    return menu;
  };
  auto attach = [bar](QMenu* menu) { bar->addMenu(menu); };
  // The action is copied into the closure, so its contents are fixed when the menu is built.
  auto sendsAction = [this](SettingsAction action) { return [this, action] { send(action); }; };
  // Items that nothing here can do stay visible, disabled, as unhandled commands are.
  auto unavailable = [](QMenu* menu, const QString& title, const QKeySequence& keys = {}) {
    QAction* item = menu->addAction(title);
    item->setShortcut(keys);
    item->setEnabled(false);
    return item;
  };
  // Wraps a window operation so that the window is looked up at the moment of the click. With no
  // window the item does nothing.
  auto onWindow = [this](std::function<void(QWidget&)> act) {
    return [this, act = std::move(act)] {
      if (QWidget* target = targetWindow()) act(*target);
    };
  };

  services.menu = submenu(QStringLiteral("Services"), text(LocalizedString::menuItemServices()));

  // Application: on this platform its title is the app's name.
  application.menu = submenu(QStringLiteral("Application"), text(LocalizedString::appName()));
  QMenu* app = application.menu;
  addClosureItem(app, text(LocalizedString::menuItemAbout()), sendsAction(SettingsAction::make<"showAbout">()));
  addClosureItem(app, text(LocalizedString::menuItemUpdates()), sendsAction(SettingsAction::make<"checkForUpdates">()));
  app->addSeparator();
  // addMenu() returns the action that stands for the submenu, and this action is what gets the
  // text and is disabled. The submenu has no items, so there is nothing to open.
  QAction* servicesItem = app->addMenu(services.menu);
  servicesItem->setText(text(LocalizedString::menuItemServices()));
  servicesItem->setEnabled(false);
  app->addSeparator();
  addClosureItem(app, text(LocalizedString::menuItemHide()), onWindow([](QWidget& w) { w.showMinimized(); }),
                 shortcut('h'));
  unavailable(app, text(LocalizedString::menuItemHideOthers()), shortcut('h', Qt::ControlModifier | Qt::AltModifier));
  unavailable(app, text(LocalizedString::menuItemShowAll()));
  app->addSeparator();
  // Quit goes through the store like any other action instead of ending the application directly.
  QAction* quit = addClosureItem(app, text(LocalizedString::menuItemQuit()), sendsAction(SettingsAction::make<"quit">()),
                                 shortcut('q'));
  // By default Qt guesses a role from an item's text and may move it to another menu on macOS.
  // NoRole keeps it where it was added.
  quit->setMenuRole(QAction::NoRole);
  attach(app);

  file.menu = submenu(QStringLiteral("File"), text(LocalizedString::menuFileTitle()));
  addClosureItem(file.menu, text(LocalizedString::menuItemCloseWindow()), onWindow([](QWidget& w) { w.close(); }),
                 shortcut('w'));
  attach(file.menu);

  find.menu = submenu(QStringLiteral("Find"), text(LocalizedString::menuFindTitle()));
  // The upper-case 'G' makes Find Previous Ctrl+Shift+G, next to Ctrl+G for Find Next. The number
  // in each row is attached to the item as its data.
  const std::pair<LocalizedString, std::pair<QChar, int>> finders[] = {
      {LocalizedString::menuItemFind(), {'f', 1}},
      {LocalizedString::menuItemFindNext(), {'g', 2}},
      {LocalizedString::menuItemFindPrevious(), {'G', 3}},
      {LocalizedString::menuItemUseSelectionForFind(), {'e', 7}},
  };
  for (const auto& [title, keyAndTag] : finders) {
    unavailable(find.menu, text(title), shortcut(keyAndTag.first))->setData(keyAndTag.second);
  }
  unavailable(find.menu, text(LocalizedString::menuItemJumpToSelection()), shortcut('j'));

  spelling.menu = submenu(QStringLiteral("Spelling"), text(LocalizedString::menuSpellingTitle()));
  unavailable(spelling.menu, text(LocalizedString::menuItemSpelling()), shortcut(':'));
  unavailable(spelling.menu, text(LocalizedString::menuItemCheckSpelling()), shortcut(';'));
  unavailable(spelling.menu, text(LocalizedString::menuItemCheckSpellingAsYouType()));

  edit.menu = submenu(QStringLiteral("Edit"), text(LocalizedString::menuEditTitle()));
  // The order of the rows is the order in the menu, and the loop below places a separator by
  // position. 'V' with Ctrl and Alt becomes Ctrl+Alt+Shift+V, because the upper-case letter adds
  // Shift.
  const std::tuple<LocalizedString, QKeySequence, EditCommand> edits[] = {
      {LocalizedString::menuItemUndo(), shortcut('z'), EditCommand::undo},
      {LocalizedString::menuItemRedo(), shortcut('Z'), EditCommand::redo},
      {LocalizedString::menuItemCut(), shortcut('x'), EditCommand::cut},
      {LocalizedString::menuItemCopy(), shortcut('c'), EditCommand::copy},
      {LocalizedString::menuItemPaste(), shortcut('v'), EditCommand::paste},
      {LocalizedString::menuItemPasteAndMatchStyle(), shortcut('V', Qt::ControlModifier | Qt::AltModifier),
       EditCommand::pastePlain},
      {LocalizedString::menuItemDelete(), QKeySequence(Qt::ControlModifier | Qt::Key_Backspace), EditCommand::remove},
      {LocalizedString::menuItemSelectAll(), shortcut('a'), EditCommand::selectAll},
  };
  int index = 0;
  for (const auto& [title, keys, command] : edits) {
    // Index 2 is Cut, so the line falls between Redo and Cut. A row inserted above Cut means that
    // this number has to change as well.
    if (index == 2) edit.menu->addSeparator();
    // The full qualification is needed because plain edit names the menu member inside this class,
    // not the function above.
    addClosureItem(edit.menu, text(title), [command] { ::app::ui::edit(command); }, keys);
    ++index;
  }
  edit.menu->addSeparator();
  edit.menu->addMenu(find.menu);
  edit.menu->addMenu(spelling.menu);
  attach(edit.menu);

  view.menu = submenu(QStringLiteral("View"), text(LocalizedString::menuViewTitle()));
  unavailable(view.menu, text(LocalizedString::menuItemShowToolbar()), shortcut('t', Qt::ControlModifier | Qt::AltModifier));
  unavailable(view.menu, text(LocalizedString::menuItemCustomizeToolbar()));
  view.menu->addSeparator();
  // Command-Control-F is Ctrl+Meta+F here; F11 is what Linux desktops use for full screen, so
  // both answer.
  addClosureItem(view.menu, text(LocalizedString::menuItemEnterFullScreen()),
                 onWindow([](QWidget& w) { w.setWindowState(w.windowState() ^ Qt::WindowFullScreen); }))
      ->setShortcuts({QKeySequence(Qt::Key_F11), shortcut('f', Qt::ControlModifier | Qt::MetaModifier)});
  attach(view.menu);

  window.menu = submenu(QStringLiteral("Window"), text(LocalizedString::menuWindowTitle()));
  addClosureItem(window.menu, text(LocalizedString::menuItemMinimize()), onWindow([](QWidget& w) { w.showMinimized(); }),
                 shortcut('m'));
  // XOR flips only the maximized bit and keeps the others: a maximized window returns to normal
  // and a normal one is maximized. The full-screen item toggles its own bit in the same way, so
  // leaving full screen brings back a window that was maximized before.
  addClosureItem(window.menu, text(LocalizedString::menuItemZoom()),
                 onWindow([](QWidget& w) { w.setWindowState(w.windowState() ^ Qt::WindowMaximized); }));
  window.menu->addSeparator();
  addClosureItem(window.menu, text(LocalizedString::menuItemBringAllToFront()), [] {
    for (QWidget* top : QApplication::topLevelWidgets()) {
      // Qt counts a minimized window as visible, so it passes this test, while a window that was
      // hidden stays hidden.
      if (top->isVisible() && top->isWindow()) {
        // Raising changes only the stacking order and would leave a minimized window minimized, so
        // it is restored first.
        if (top->isMinimized()) top->showNormal();
        top->raise();
      }
    }
    // The loop raises windows in no chosen order, so the active one is activated again at the end.
    if (QWidget* active = QApplication::activeWindow()) active->activateWindow();
  });
  attach(window.menu);

  help.menu = submenu(QStringLiteral("Help"), text(LocalizedString::menuHelpTitle()));
  addClosureItem(help.menu, text(LocalizedString::menuItemSubmitFeedback()),
                 sendsAction(SettingsAction::make<"submitFeedback">()));
  addClosureItem(help.menu, text(LocalizedString::menuItemsGenerateLogs()),
                 sendsAction(SettingsAction::make<"generateLogs">()));
  attach(help.menu);

  // On other channels the menu is not created at all, rather than being hidden or disabled.
  if (operations_.isDeveloperChannel()) {
    Developer menu;
    menu.menu = submenu(QStringLiteral("Developer"), QStringLiteral("Developer"));
    QMenu* d = menu.menu;
    // Developer titles are plain text, not catalogue texts.
    addClosureItem(d, QStringLiteral("Create Test"), sendsAction(SettingsAction::createTest(std::nullopt, std::nullopt)));
    // Same action as the item above, but with both URIs set where that one passes none.
    addClosureItem(d, QStringLiteral("Create Test With Login Button"),
                   sendsAction(SettingsAction::createTest(kTestLoginURI, kTestEnrollURI)));
    d->addSeparator();
    addClosureItem(d, QStringLiteral("Simulate Sentry Crash..."), sendsAction(SettingsAction::make<"simulateCrash">()));
    addClosureItem(d, QStringLiteral("Simulate Tesk Sentry Crash..."),
                   sendsAction(SettingsAction::make<"simulateTeskCrash">()));
    d->addSeparator();
    addClosureItem(d, QStringLiteral("Show Success Toast..."), sendsAction(SettingsAction::make<"showSuccessToast">()));
    addClosureItem(d, QStringLiteral("Show Failure Toast..."), sendsAction(SettingsAction::make<"showFailureToast">()));
    addClosureItem(d, QStringLiteral("Show Success Toast From Top..."),
                   sendsAction(SettingsAction::make<"showSuccessToastFromTop">()));
    addClosureItem(d, QStringLiteral("Show Failure Toast From Top..."),
                   sendsAction(SettingsAction::make<"showFailureToastFromTop">()));
    addClosureItem(d, QStringLiteral("Show External Toast..."), sendsAction(SettingsAction::make<"showExternalToast">()));
    d->addSeparator();
    addClosureItem(d, QStringLiteral("Check Retirement Switch..."),
                   sendsAction(SettingsAction::make<"checkRetirementSwitch">()));
    addClosureItem(d, QStringLiteral("Generate New Halvex"), sendsAction(SettingsAction::make<"getHalvex">()));
    addClosureItem(d, QStringLiteral("Show Authentication Prompt"),
                   sendsAction(SettingsAction::make<"simulateAuthenticationPrompt">()));
    // Stored once it is filled. The copy holds the same QMenu pointer, which the bar owns.
    developer = menu;
    attach(d);
  }
}

// Each observation pairs a function that picks a slice of the state with a handler that receives
// that slice. The returned observations are kept in observations_ for the life of this object.
// Handlers check that there is something to show before they act, since a slice also changes when
// a request is withdrawn.
void AppMenu::observe() {
  using services::ErrorReportState;
  using services::VersionRetirementState;

  // 1. The error-report window, once per new mode.
  observations_.push_back(store_.observe(
      [](const AppMenuState& state) -> std::optional<ErrorReportState::Mode> {
        // Only the mode is picked, so that other changes within the same report do not alter the
        // observed value and present the window again.
        if (!state.one.errorReport) return std::nullopt;
        return state.one.errorReport->mode;
      },
      [this](const std::optional<ErrorReportState::Mode>& mode) {
        if (!mode) return;
        // The window gets a store narrowed to the error report. Actions sent there are wrapped as
        // SettingsAction::errorReport, so they still reach this store.
        operations_.presentErrorReport(store_.scope(
            [](const AppMenuState& state) { return state.one.errorReport; },
            [](const services::ErrorReportAction& action) { return SettingsAction::errorReport(action); }));
      }));

  // 2. The retirement notice.
  observations_.push_back(store_.observe(
      [](const AppMenuState& state) { return state.one.versionRetirement; },
      [this](const std::optional<VersionRetirementState>& retirement) {
        if (!retirement) return;
        // The application is opened before the notice is presented, so the order of these two
        // calls matters.
        operations_.openApp();
        operations_.presentVersionRetirement(store_.scope(
            [](const AppMenuState& state) { return state.one.versionRetirement; },
            [](const services::VersionRetirementAction& action) { return SettingsAction::versionRetirement(action); }));
      }));

  // 3. The About panel; the flag is cleared again so that the next choice opens it again.
  observations_.push_back(store_.observe(
      [](const AppMenuState& state) { return architecture::Tuple2<bool, root::AppInstanceId>{state.one.shouldPresentAbout, state.two}; },
      [this](const architecture::Tuple2<bool, root::AppInstanceId>& about) {
        // Clearing the flag below changes this slice again; the check makes that second pass do
        // nothing.
        if (!about.one) return;
        // With version 1.2, build 34 and instance id abc the text is "1.2 (34)[R]", an empty line,
        // then "abc".
        const std::string version = operations_.configValue(shared::ConfigKey::XCCONFIG_APP_VERSION) + " (" +
                                    operations_.configValue(shared::ConfigKey::XCCONFIG_APP_BUILD_NUMBER) + ")" +
                                    "[R]" + "\n\n" + about.two.rawValue;
        operations_.showAboutPanel(QString::fromStdString(version), QString());
        send(SettingsAction::make<"unsetShowAbout">());
      }));

  // 4. The saved posture page.
  observations_.push_back(store_.observe(
      [](const AppMenuState& state) { return JSONViewerState{state.one.shouldPresentHalvex, state.one.halvexURL}; },
      [this](const JSONViewerState& viewer) {
        // Both parts are needed and may arrive in either order; the page opens on the change that
        // completes the pair.
        if (!viewer.halvexURL || !viewer.shouldPresentHalvex) return;
        (void)operations_.openURL(*viewer.halvexURL);
        send(SettingsAction::make<"didPresentHalvex">());
      }));
}

}  // namespace app::ui
