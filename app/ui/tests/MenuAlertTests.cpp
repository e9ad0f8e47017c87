#include <gtest/gtest.h>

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
  ASSERT_EQ(menu.actions().size(), 1);
  EXPECT_EQ(menu.actions().front()->text(), "Paste");
  EXPECT_TRUE(menu.actions().front()->shortcut().isEmpty());
  EXPECT_TRUE(menu.title().isEmpty());

  menu.pasteItem().trigger();  // unset closure: nothing happens
  int calls = 0;
  menu.onPasteClicked = [&] { ++calls; };
  menu.pasteItem().trigger();
  menu.pasteItem().trigger();
  EXPECT_EQ(calls, 2);
}

class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override { qtTestApp(); }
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
  EXPECT_TRUE(responses.empty());
}

TEST_F(AlertTest, ButtonsAnswerInOrderAndAnAlertWithoutCompletionStillShows) {
  QWidget window;
  window.resize(400, 300);
  window.show();
  ui::Alert::setMainWindow(&window);

  std::vector<int> responses;
  for (int pressed = 0; pressed < 4; ++pressed) {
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
  EXPECT_EQ(responses, (std::vector<int>{1000, 1001, 1002, 1003}));

  ui::Alert silent;
  silent.addButton("OK");
  silent.show();
  EXPECT_TRUE(silent.isVisible());
  silent.buttons()[0]->click();
  EXPECT_FALSE(silent.isVisible());
}


// The delete confirmation as the card builds it: OK then Cancel, the catalogue's texts.
TEST_F(AlertTest, TheDeleteAlertIsWideAnswersReturnWithOkAndEscapeWithCancel) {
  const auto text = [](const ui::LocalizedString& s) { return QString::fromStdString(s.text()); };
  QWidget window;
  window.resize(900, 550);
  window.show();
  ui::Alert::setMainWindow(&window);
  struct Case {
    Qt::Key key;
    std::vector<int> responses;
  };
  for (const Case& c : {Case{Qt::Key_Escape, {1001}}, Case{Qt::Key_Return, {1000}}, Case{Qt::Key_Enter, {1000}}}) {
    ui::Alert alert;
    alert.setText(text(ui::LocalizedString::deleteAlertTitle()));
    alert.setInformativeText(text(ui::LocalizedString::deleteAlertBody()));
    alert.addButton(text(ui::LocalizedString::alertOkay()));
    alert.addButton(text(ui::LocalizedString::alertCancel()));
    std::vector<int> responses;
    alert.completion = [&](int response) { responses.push_back(response); };
    alert.show();
    ASSERT_TRUE(alert.isVisible());
    EXPECT_EQ(alert.windowModality(), Qt::WindowModal);
    EXPECT_EQ(alert.parentWidget(), &window);
    EXPECT_GE(alert.width(), ui::Alert::kMinimumTextWidth);
    // The buttons keep their order on screen: OK first.
    EXPECT_LT(alert.buttons()[0]->mapTo(&alert, QPoint(0, 0)).x(), alert.buttons()[1]->mapTo(&alert, QPoint(0, 0)).x());
    QTest::keyClick(alert.windowHandle(), c.key);
    EXPECT_EQ(responses, c.responses) << c.key;
    EXPECT_FALSE(alert.isVisible());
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
    alert.addButton(text(ui::LocalizedString::alertOkay()));
    alert.addButton(text(ui::LocalizedString::alertCancel()));
    alert.show();
    const QString file = QDir(kitScreenshotDir()).filePath(QStringLiteral("delete-alert-%1.png").arg(dark ? "dark" : "light"));
    EXPECT_TRUE(alert.grab().save(file)) << file.toStdString();
    alert.buttons()[1]->click();
  }
  setDarkPalette(false);
}

}  // namespace
