/*
 * Exercises the paste menu and the modal alert through their own widgets: items are triggered,
 * buttons clicked and keys sent to the alert's window, then the closure calls and the visibility
 * are checked. An alert opens only over a visible window registered through the static
 * setMainWindow, so the alert tests share that registration and the fixture clears it after each
 * one. Answers arrive in the completion closure as 1000 plus the button's position in the order it
 * was added. The last test also saves pictures of the delete alert in both appearances.
 */
#include <gtest/gtest.h>

#include <optional>

#include <QDir>
#include <QPushButton>
#include <QtTest/QTest>

#include "../../../shared/ui/tests/QtTestApp.h"
#include "app/ui/Alert.h"
#include "app/ui/LocalizedString.h"
#include "app/ui/Menu.h"

namespace ui = app::ui;

namespace {

TEST(PasteMenu, OneShortcutlessItemThatCallsTheClosure) {
  qtTestApp();
  ui::PasteMenu menu;
  // Fatal on a mismatch, because the lines below dereference front(), which an empty list does not
  // have.
  ASSERT_EQ(menu.actions().size(), 1);
  EXPECT_EQ(menu.actions().front()->text(), "Paste");
  EXPECT_TRUE(menu.actions().front()->shortcut().isEmpty());
  EXPECT_TRUE(menu.title().isEmpty());

  menu.pasteItem().trigger();  // unset closure: nothing happens
  int calls = 0;
  menu.onPasteClicked = [&] { ++calls; };
  menu.pasteItem().trigger();
  // A second trigger shows that the closure stays set after its first call.
  menu.pasteItem().trigger();
  EXPECT_EQ(calls, 2);
}

class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override { qtTestApp(); }
  // The registered window is a local of the test body and is already destroyed here, while the
  // registration is static and would carry over into the next test.
  void TearDown() override { ui::Alert::setMainWindow(nullptr); }
};

TEST_F(AlertTest, WithoutAVisibleMainWindowNothingShowsAndCompletionNeverRuns) {
  std::vector<int> responses;
  auto alert = std::make_unique<ui::Alert>();
  alert->addButton("OK");
  alert->completion = [&](int response) { responses.push_back(response); };

  alert->show();  // no main window registered
  EXPECT_FALSE(alert->isVisible());

  QWidget window;
  ui::Alert::setMainWindow(&window);
  alert->show();  // registered but not visible
  EXPECT_FALSE(alert->isVisible());
  // Covers both attempts: neither the unregistered nor the hidden window led to an answer.
  EXPECT_TRUE(responses.empty());
}

TEST_F(AlertTest, ButtonsAnswerInOrderAndAnAlertWithoutCompletionStillShows) {
  QWidget window;
  window.resize(400, 300);
  window.show();
  ui::Alert::setMainWindow(&window);

  std::vector<int> responses;
  for (int pressed = 0; pressed < 4; ++pressed) {
    // Showing makes the alert a child of the window, so it has to be destroyed first: a parent
    // deletes the children it still has, and this one is on the stack.
    ui::Alert alert;
    alert.setText("Delete this profile?");
    for (const char* title : {"Delete", "Cancel", "Later", "Fourth"}) alert.addButton(title);
    alert.completion = [&](int response) { responses.push_back(response); };
    alert.show();
    EXPECT_TRUE(alert.isVisible());
    EXPECT_EQ(alert.parentWidget(), &window);
    EXPECT_EQ(alert.windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert.icon(), QMessageBox::Warning);
    alert.buttons()[static_cast<std::size_t>(pressed)]->click();
    EXPECT_FALSE(alert.isVisible());
  }
  // One answer per pass: pressed = 2 clicks "Later" and yields 1002.
  EXPECT_EQ(responses, (std::vector<int>{1000, 1001, 1002, 1003}));

  ui::Alert silent;
  silent.addButton("OK");
  silent.show();
  EXPECT_TRUE(silent.isVisible());
  silent.buttons()[0]->click();
  EXPECT_FALSE(silent.isVisible());
}


// Which button Return and Escape press, from where the alert opens, by the buttons' roles. With
// no role given, Return presses the first button and Escape the one titled Cancel, as the
// platform's alerts do; a destructive button is never pressed by Return.
TEST_F(AlertTest, ReturnAndEscapeFollowTheButtonsRoles) {
  using Role = ui::Alert::Role;
  QWidget window;
  window.resize(900, 550);
  window.show();
  ui::Alert::setMainWindow(&window);
  struct Case {
    std::vector<std::pair<const char*, Role>> buttons;
    std::optional<int> byReturn, byEscape;  // none: the key leaves the alert open
  };
  // In the third row Return skips the normal first button for the one with the cancel role. In the
  // fourth nothing has that role or the title Cancel, so Escape gives no answer.
  const Case cases[] = {
      {{{"Delete", Role::normal}, {"Cancel", Role::normal}}, 1000, 1001},
      {{{"OK", Role::destructive}, {"Cancel", Role::cancel}}, 1001, 1001},
      {{{"Keep", Role::normal}, {"Back", Role::cancel}}, 1001, 1001},
      {{{"Delete", Role::destructive}, {"Later", Role::normal}}, 1001, std::nullopt},
  };
  for (const Case& c : cases) {
    // A new alert for each key, since the first key may already have closed it.
    for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Escape}) {
      SCOPED_TRACE(std::string(c.buttons.front().first) + ", " + c.buttons.back().first + ": " +
                   (key == Qt::Key_Return ? "Return" : "Escape"));
      ui::Alert alert;
      for (const auto& [title, role] : c.buttons) alert.addButton(title, role);
      std::vector<int> responses;
      alert.completion = [&](int response) { responses.push_back(response); };
      alert.show();
      // Stops here if the alert did not open: windowHandle() is null for a widget that has no
      // native window yet.
      ASSERT_TRUE(alert.isVisible());
      QTest::keyClick(alert.windowHandle(), key);
      const std::optional<int> expected = key == Qt::Key_Return ? c.byReturn : c.byEscape;
      // Comparing the whole list also catches a key that answers twice.
      EXPECT_EQ(responses, expected ? std::vector<int>{*expected} : std::vector<int>{});
      EXPECT_EQ(alert.isVisible(), !expected.has_value());
    }
  }
}

TEST_F(AlertTest, TheDeleteAlertLightAndDark) {
  const auto text = [](const ui::LocalizedString& s) { return QString::fromStdString(s.text()); };
  QWidget window;
  window.resize(900, 550);
  window.show();
  ui::Alert::setMainWindow(&window);
  for (const bool dark : {false, true}) {
    setDarkPalette(dark);
    ui::Alert alert;
    alert.setText(text(ui::LocalizedString::deleteAlertTitle()));
    alert.setInformativeText(text(ui::LocalizedString::deleteAlertBody()));
    alert.addButton(text(ui::LocalizedString::alertOkay()), ui::Alert::Role::destructive);
    alert.addButton(text(ui::LocalizedString::alertCancel()), ui::Alert::Role::cancel);
    alert.show();
    const QString file = QDir(kitScreenshotDir()).filePath(QStringLiteral("delete-alert-%1.png").arg(dark ? "dark" : "light"));
    EXPECT_TRUE(alert.grab().save(file)) << file.toStdString();
    // Cancel closes the alert before the next pass; no completion is set, so the answer goes
    // nowhere.
    alert.buttons()[1]->click();
  }
  setDarkPalette(false);
}

}  // namespace
