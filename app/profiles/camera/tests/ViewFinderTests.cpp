// The viewfinder: the preview's clip and the brackets follow the viewfinder's shapes for the
// widget's size, and pictures of both over a QR frame.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>

#include "../../../../shared/ui/tests/QtTestApp.h"
#include "CameraTestWorld.h"
#include "QrFrames.h"
#include "app/profiles/camera/RawSession.h"
#include "app/profiles/camera/ViewFinder.h"
#include "app/profiles/camera/ViewFinderBezierPath.h"

namespace app::profiles::camera {
namespace {

std::vector<QPainterPath::Element> elements(const QPainterPath& path) {
  std::vector<QPainterPath::Element> out;
  for (int i = 0; i < path.elementCount(); ++i) out.push_back(path.elementAt(i));
  return out;
}

// Compares kind and position element by element. The size check comes first so that indexing `y`
// stays in range. Fill rules are not compared.
bool sameElements(const QPainterPath& a, const QPainterPath& b) {
  const auto x = elements(a), y = elements(b);
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (x[i].type != y[i].type || QPointF(x[i]) != QPointF(y[i])) return false;
  }
  return true;
}

TEST(ClipPath, CopiesMovesLinesCurvesAndClosedSubpaths) {
  EXPECT_EQ(clipPath(QPainterPath()).elementCount(), 0);

  QPainterPath closed;
  closed.moveTo(5, 5);
  closed.lineTo(50, 5);
  // A cubic takes three elements: one CurveTo and two CurveToData. With the move, two lines and
  // the closing line, `closed` holds 1 + 1 + 3 + 1 + 1 = 7.
  closed.cubicTo(60, 5, 65, 10, 65, 20);
  closed.lineTo(5, 40);
  closed.closeSubpath();
  const QPainterPath copy = clipPath(closed);
  EXPECT_TRUE(sameElements(copy, closed));
  // The last element returns to the subpath's start: the result stays closed.
  EXPECT_EQ(QPointF(copy.elementAt(copy.elementCount() - 1)), QPointF(5, 5));
  // Inside the shape: at x = 20 the slanted edge from (65, 20) to (5, 40) lies at y = 35, below
  // this point.
  EXPECT_TRUE(copy.contains(QPointF(20, 20)));

  // Two separate subpaths: the ellipse has to keep its own move, or a line would join it to the
  // rectangle.
  QPainterPath two;
  two.addRect(0, 0, 10, 10);
  two.addEllipse(20, 20, 10, 10);
  EXPECT_TRUE(sameElements(clipPath(two), two));
}

TEST(ViewFinder, ClipAndBracketsFollowTheShapesForTheSize) {
  qtTestApp();
  testing::CameraWorld world;
  auto [handle, session] = world.running();
  VideoPreviewLayer preview(handle.getRawSession());
  ViewFinderView brackets;
  preview.show();
  brackets.show();
  // The side grows and then shrinks, so a shape left over from an earlier size fails the
  // comparison in either direction.
  for (int side : {200, 320, 150}) {
    SCOPED_TRACE(side);
    preview.resize(side, side);
    brackets.resize(side, side);
    QApplication::processEvents();
    const QRectF rect(0, 0, side, side);
    EXPECT_TRUE(sameElements(preview.mask(), ViewFinderBezierPath().drawOutline(rect)));
    EXPECT_TRUE(sameElements(brackets.brackets(), ViewFinderBezierPath().drawCorners(rect)));
  }
  // Unequal sides catch a mask that is computed from the width or the height alone.
  preview.resize(240, 180);
  QApplication::processEvents();
  EXPECT_TRUE(sameElements(preview.mask(), ViewFinderBezierPath().drawOutline(QRectF(0, 0, 240, 180))));
}

// The scan screen's arrangement: the preview under the brackets, both filling a square.
class Scanner : public QWidget {
 public:
  // Both children are owned by this widget through Qt's parent link, so the raw pointers must not
  // be deleted. The preview is created first, which puts the brackets above it in the stacking
  // order.
  explicit Scanner(std::shared_ptr<RawSession> session)
      : preview(new VideoPreviewLayer(std::move(session), this)), brackets(new ViewFinderView(this)) {
    setAutoFillBackground(true);
  }
  VideoPreviewLayer* preview;
  ViewFinderView* brackets;

 protected:
  // There is no layout, so the children get their size only here, on each resize.
  void resizeEvent(QResizeEvent*) override {
    preview->setGeometry(rect());
    brackets->setGeometry(rect());
  }
};

TEST(ViewFinder, PicturesOverAQrFrame) {
  qtTestApp();
  testing::CameraWorld world;
  auto [handle, session] = world.running();
  // Fed once, before any preview exists. No other frame follows, so each Scanner below has to show
  // this one.
  world.fake->feed(platform::camera::testing::qrFrame("K7Q2M9XTA", 6, platform::camera::PixelFormat::bgrx32, 0));
  // An unset variable and one set to nothing both read as empty and fall back to the built-in
  // directory.
  QString dir = qEnvironmentVariable("CORVANE_SCREENSHOT_DIR");
  if (dir.isEmpty()) dir = QStringLiteral(CORVANE_SCREENSHOTS_DIR);
  QDir().mkpath(dir);
  for (bool dark : {false, true}) {
    // Set before the Scanner is made, since the Scanner copies the application's palette.
    setDarkPalette(dark);
    for (int side : {200, 320}) {
      Scanner scanner(handle.getRawSession());
      scanner.setPalette(QApplication::palette());
      scanner.resize(side, side);
      scanner.show();
      QApplication::processEvents();
      const QImage picture = scanner.grab().toImage();
      // Four pictures in all, one per side and palette: 200 with the light palette gives
      // viewfinder-200-light.png.
      EXPECT_TRUE(picture.save(
          QDir(dir).filePath(QStringLiteral("viewfinder-%1%2.png").arg(side).arg(dark ? "-dark" : "-light"))));
      // The frame shows: the centre is the code's dark or light modules, not the window colour.
      EXPECT_NE(picture.pixelColor(side / 2, side / 2), QApplication::palette().color(QPalette::Window));
    }
  }
  // The palette belongs to the whole application, so it is put back for tests that run later in
  // this process.
  setDarkPalette(false);
}

}  // namespace
}  // namespace app::profiles::camera
