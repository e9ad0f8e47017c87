// The main window on a real X server whose screen is small for the scale it runs at (1440×900
// at twice the size): the window stays inside the screen's available area and every part of its
// fixed-size content can still be scrolled into view.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QScreen>
#include <QScrollBar>
#include <QtTest/QTest>

#include "app/shell/WindowController.h"

namespace app::shell {
namespace {

QApplication& application() {
  static int argc = 1;
  static char name[] = "corvane-window-scale-tests";
  static char* argv[] = {name, nullptr};
  static auto* app = new QApplication(argc, argv);
  return *app;
}

// The main window's content: 900×550 with a marker in each corner.
class MainContent : public ViewController {
 public:
  std::vector<QWidget*> corners;

 protected:
  QWidget* loadView() override {
    auto* view = new QWidget;
    view->setFixedSize(900, 550);
    for (const QPoint at : {QPoint(0, 0), QPoint(880, 0), QPoint(0, 530), QPoint(880, 530)}) {
      auto* corner = new QLabel(QStringLiteral("x"), view);
      corner->setGeometry(QRect(at, QSize(20, 20)));
      corners.push_back(corner);
    }
    return view;
  }
};

TEST(MainWindowAtALargeScale, LiesInsideTheAvailableAreaAndEveryCornerCanBeReached) {
  application();
  ASSERT_EQ(QGuiApplication::platformName(), QStringLiteral("xcb")) << "run under xvfb-run";
  const QScreen* screen = QGuiApplication::primaryScreen();
  ASSERT_EQ(screen->devicePixelRatio(), 2.0) << "run with QT_SCALE_FACTOR=2";
  const QRect area = screen->availableGeometry();
  ASSERT_LT(area.height(), 550);  // the content cannot fit at this scale

  auto content = std::make_shared<MainContent>();
  WindowController controller(content);
  controller.showWindow();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(controller.window()));

  QWidget& window = *controller.window();
  EXPECT_TRUE(area.contains(window.frameGeometry())) << "window " << window.frameGeometry().width() << "x"
                                                     << window.frameGeometry().height() << " in " << area.width()
                                                     << "x" << area.height();
  EXPECT_EQ(content->view()->size(), QSize(900, 550));  // the layout itself stays as it is
  EXPECT_TRUE(controller.scrollView().verticalScrollBar()->isVisible());

  const QRect visible = controller.scrollView().viewport()->rect();
  for (QWidget* corner : content->corners) {
    controller.scrollView().ensureWidgetVisible(corner, 0, 0);
    const QRect shown(corner->mapTo(controller.scrollView().viewport(), QPoint(0, 0)), corner->size());
    EXPECT_TRUE(visible.contains(shown)) << corner->x() << "," << corner->y();
  }
}

}  // namespace
}  // namespace app::shell
