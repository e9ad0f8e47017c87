/*
 * Applies style functions to widgets and checks what they leave behind: layer values, Qt effects
 * and attributes, and painted pixels. Most cases compose several styles, call the result on a
 * fresh widget, then read the layer through layerOf or grab the widget into an image. Order
 * matters throughout, since a later style can replace or undo what an earlier one set. The palette
 * belongs to the application and is shared by the cases, so the fixture sets it to light before
 * each one.
 */
#include <gtest/gtest.h>

#include <QGraphicsDropShadowEffect>
#include <QImage>
#include <QLabel>

#include "QtTestApp.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Images.h"
#include "shared/ui/StackView.h"
#include "shared/ui/Style.h"

namespace ui = shared::ui;

namespace {

class StyleTest : public ::testing::Test {
 protected:
  // Setting the palette also creates the application on first use, and a QApplication must exist
  // before a test body constructs its first QWidget.
  void SetUp() override { setDarkPalette(false); }
};

TEST_F(StyleTest, ComposedStylesRunInOrderAndTheLaterWins) {
  std::vector<int> order;
  ui::Style<QWidget> first = [&](QWidget& w) { order.push_back(1); w.setObjectName("first"); };
  ui::Style<QWidget> second = [&](QWidget& w) { order.push_back(2); w.setObjectName("second"); };
  ui::Style<QWidget> third = [&](QWidget&) { order.push_back(3); };
  QWidget widget;
  ui::composedStyle(first, second)(widget);
  EXPECT_EQ(widget.objectName(), "second");
  ui::composedStyle(second, first)(widget);
  EXPECT_EQ(widget.objectName(), "first");
  // The two calls above have already recorded four entries; they are dropped so that the
  // comparison sees only the two groupings.
  order.clear();
  // Associative: both groupings apply the parts in the same order.
  ui::composedStyle(ui::composedStyle(first, second), third)(widget);
  ui::composedStyle(first, ui::composedStyle(second, third))(widget);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 1, 2, 3}));

  ui::composedStyle<QWidget>(ui::layerBackgroundColor(Qt::red), ui::layerBackgroundColor(Qt::blue))(widget);
  EXPECT_EQ(ui::layerOf(widget)->backgroundColor, QColor(Qt::blue));
}

TEST_F(StyleTest, CornerRadiusClipsAndALaterShadowUnclips) {
  QWidget widget;
  widget.resize(40, 40);
  ui::layerCornerRadius(8)(widget);
  ASSERT_NE(ui::layerOf(widget), nullptr);
  EXPECT_TRUE(ui::layerOf(widget)->masksToBounds);
  EXPECT_FALSE(widget.mask().isEmpty());
  EXPECT_FALSE(widget.mask().contains(QPoint(0, 0)));  // the rounded corner is cut away
  EXPECT_EQ(widget.graphicsEffect(), nullptr);

  // A shadow falls outside the widget's own bounds, where the mask left by the corner radius would
  // cut it off, so this style has to lift the mask as well as add the effect.
  ui::layerShadow(Qt::black)(widget);
  EXPECT_FALSE(ui::layerOf(widget)->masksToBounds);
  EXPECT_TRUE(widget.mask().isEmpty());
  auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(widget.graphicsEffect());
  ASSERT_NE(shadow, nullptr);
  EXPECT_EQ(shadow->offset(), QPointF(0, 0));
  EXPECT_EQ(shadow->blurRadius(), 8);
  // QColor stores alpha as an integer, so half opacity reads back only approximately.
  EXPECT_NEAR(shadow->color().alphaF(), 0.5, 0.01);
}

// The layer's shadow draws exactly what the widgets library's own drop-shadow effect draws, also
// on repaints that reuse its blurred image and after the widget's content changes.
TEST_F(StyleTest, LayerShadowPaintsWhatThePlainDropShadowEffectPaints) {
  struct Scene {
    QWidget parent;
    // Members are initialised in declaration order, so parent must stay above child, which takes
    // its address. The parent also deletes the child.
    QLabel* child = new QLabel(QStringLiteral("Signed in"), &parent);
    Scene() {
      parent.resize(160, 80);
      parent.setAutoFillBackground(true);
      QPalette palette = parent.palette();
      palette.setColor(QPalette::Window, QColor(0x30, 0x60, 0x90));
      parent.setPalette(palette);
      child->setGeometry(30, 20, 100, 40);
      child->setAutoFillBackground(true);
    }
  };
  Scene layered;
  ui::composedStyle<QWidget>(ui::layerBackgroundColor(QColor(0xF0, 0xF0, 0xF0)),
                             ui::layerShadow(QColor(0x20, 0x20, 0x20)))(*layered.child);
  Scene plain;
  ui::layerBackgroundColor(QColor(0xF0, 0xF0, 0xF0))(*plain.child);
  auto* reference = new QGraphicsDropShadowEffect(plain.child);
  const auto* layerEffect = qobject_cast<QGraphicsDropShadowEffect*>(layered.child->graphicsEffect());
  ASSERT_NE(layerEffect, nullptr);
  // Colour, offset and blur are copied from the layer's own effect, so a difference between the
  // pictures can come only from how the shadow is drawn, not from its settings.
  reference->setColor(layerEffect->color());
  reference->setOffset(layerEffect->offset());
  reference->setBlurRadius(layerEffect->blurRadius());
  plain.child->setGraphicsEffect(reference);

  // The darkness check samples two pixels left of the child: (28, 40) at first, and (18, 40) once
  // the child has moved to x 20. Row 40 is the child's middle both times. The backdrop has a grey
  // value of 87 and the shadow colour 32, so a shadow blended over it must lower the value.
  const auto same = [&](const char* when) {
    const QImage expected = plain.parent.grab().toImage();
    const QImage actual = layered.parent.grab().toImage();
    EXPECT_EQ(actual, expected) << when;
    // The shadow is there: the pixel just outside the child's edge is darker than the backdrop.
    EXPECT_LT(qGray(actual.pixel(layered.child->x() - 2, 40)), qGray(QColor(0x30, 0x60, 0x90).rgb())) << when;
  };
  same("first paint");
  same("repaint");  // the kept shadow image
  // Both scenes change alike, so they must still match. A shadow image kept from the old text and
  // size would show up as a difference.
  for (Scene* scene : {&layered, &plain}) {
    scene->child->setText(QStringLiteral("A longer line"));
    scene->child->setGeometry(20, 10, 120, 60);
  }
  same("new text and size");
}

TEST_F(StyleTest, AppearanceShadowOnlyInLight) {
  QWidget plain;
  ui::appearanceShadow(true)(plain);
  EXPECT_EQ(ui::layerOf(plain), nullptr);  // dark adds no layer
  EXPECT_FALSE(plain.property(ui::kLaidOutByHolderProperty).isValid());
  EXPECT_EQ(plain.graphicsEffect(), nullptr);

  QWidget shadowed;
  ui::appearanceShadow(false)(shadowed);
  ASSERT_NE(ui::layerOf(shadowed), nullptr);
  EXPECT_EQ(ui::layerOf(shadowed)->shadowColor, QColor(191, 191, 191));
  ASSERT_NE(shadowed.graphicsEffect(), nullptr);
  // This widget already has a layer from the light call, so dark cannot simply do nothing as it
  // did for the plain widget: it must set the opacity to 0 and remove the effect.
  ui::appearanceShadow(true)(shadowed);
  EXPECT_EQ(ui::layerOf(shadowed)->shadowOpacity, 0);
  EXPECT_EQ(shadowed.graphicsEffect(), nullptr);
}

TEST_F(StyleTest, LayerPaintsBackgroundUnderAndBorderOverTheWidget) {
  QLabel label;
  label.resize(40, 20);
  ui::composedStyle<QWidget>(ui::layerBackgroundColor(QColor(10, 200, 10)),
                             ui::layerBorderColor(QColor(200, 10, 10)), ui::layerBorderWidth(2))(label);
  const QImage picture = label.grab().toImage();
  // The label has no text, so its centre shows the bare background, while x 0 lies within the
  // two-pixel border on the left edge.
  EXPECT_EQ(QColor(picture.pixel(20, 10)), QColor(10, 200, 10));
  EXPECT_EQ(QColor(picture.pixel(0, 10)), QColor(200, 10, 10));
}

// Only a layer that fills every pixel (an opaque, square background) marks its widget as painting
// all of itself, which lets Qt skip what lies beneath; the mark goes when the layer stops filling,
// and a mark the widget set itself stays. The pictures are the same either way.
TEST_F(StyleTest, AnOpaqueSquareLayerMarksItsWidgetOpaque) {
  const QColor under(200, 10, 10);
  const QColor fill(10, 200, 10);
  struct Case {
    const char* name;
    QColor background;
    qreal radius;
    bool opaque;
  };
  for (const Case& c : {Case{"opaque square", fill, 0, true}, Case{"rounded", fill, 8, false},
                        Case{"see-through", QColor(10, 200, 10, 128), 0, false}}) {
    SCOPED_TRACE(c.name);
    QWidget parent;
    parent.resize(40, 40);
    ui::layerBackgroundColor(under)(parent);
    auto* child = new QWidget(&parent);
    // The child covers the whole parent, so the parent's colour can appear only through the child
    // or where its corners are cut away.
    child->setGeometry(parent.rect());
    ui::layerBackgroundColor(c.background)(*child);
    if (c.radius > 0) ui::layerCornerRadius(c.radius)(*child);
    EXPECT_EQ(child->testAttribute(Qt::WA_OpaquePaintEvent), c.opaque);
    const QImage picture = parent.grab().toImage();
    // Alpha 128 is about 0.502, so the see-through fill gives red 10 * 0.502 + 200 * 0.498, about
    // 105, and green 200 * 0.502 + 10 * 0.498, also about 105. Blue is 10 in both colours and
    // stays 10.
    EXPECT_EQ(QColor(picture.pixel(20, 20)), c.background.alpha() == 255 ? fill : QColor(105, 105, 10));
    EXPECT_EQ(QColor(picture.pixel(0, 0)), c.radius > 0 ? under : picture.pixel(20, 20));
  }
  QWidget widget;
  ui::layerBackgroundColor(fill)(widget);
  ui::layerBackgroundColor(Qt::transparent)(widget);
  EXPECT_FALSE(widget.testAttribute(Qt::WA_OpaquePaintEvent));
  QWidget own;
  // The attribute is set before any style runs, so the layer has to tell a mark it found from one
  // it made, and clear only its own.
  own.setAttribute(Qt::WA_OpaquePaintEvent);
  ui::layerBackgroundColor(fill)(own);
  ui::layerBackgroundColor(Qt::transparent)(own);
  EXPECT_TRUE(own.testAttribute(Qt::WA_OpaquePaintEvent));
}

TEST_F(StyleTest, StackStylesAndEqualSpacing) {
  ui::StackView stack;
  ui::composedStyle(ui::verticalLeadingStackViewStyle(), ui::stackViewSpacing(20))(stack);
  EXPECT_EQ(stack.orientation(), ui::StackView::Orientation::vertical);
  EXPECT_EQ(stack.alignment(), ui::StackView::Alignment::leading);
  EXPECT_EQ(stack.distribution(), ui::StackView::Distribution::equalSpacing);
  EXPECT_EQ(stack.spacing(), 20);

  stack.setDistribution(ui::StackView::Distribution::fill);
  ui::stackViewSpacing(4)(stack);  // re-applies equal spacing before the spacing
  EXPECT_EQ(stack.distribution(), ui::StackView::Distribution::equalSpacing);

  // Three fixed-size items in a taller column: sizes kept, the two gaps equal.
  ui::StackView column;
  ui::verticalStackViewStyle()(column);
  QWidget a, b, c;
  for (QWidget* item : {&a, &b, &c}) {
    item->setFixedSize(30, 10);
    column.addArrangedSubview(item);
  }
  // Three items of height 10 in 130 leave 100 for two gaps of 50, so the items start at 0, 60 and
  // 120. QRect's bottom() is the last row inside, hence 129 for the third. Across, (100 - 30) / 2
  // gives 35.
  column.resize(100, 130);
  column.show();
  QApplication::processEvents();
  EXPECT_EQ(b.height(), 10);
  EXPECT_EQ(a.y(), 0);
  EXPECT_EQ(c.geometry().bottom(), 129);
  EXPECT_NEAR(b.y() - a.geometry().bottom(), c.y() - b.geometry().bottom(), 1);
  EXPECT_EQ(a.x(), 35);  // centred across
}

TEST_F(StyleTest, ImageStyles) {
  ui::ImageView view;
  const QImage picture = ui::checkImage();
  ui::composedStyle(ui::image(picture), ui::imageTint(Qt::red), ui::aspectFitImageStyle())(view);
  EXPECT_EQ(view.image(), picture);
  EXPECT_EQ(view.tint(), QColor(Qt::red));
  EXPECT_TRUE(view.aspectFit());
  EXPECT_NE(ui::layerOf(view), nullptr);

  // The tint paints through the alpha: opaque pixels become red, clear ones stay clear.
  const QImage tinted = ui::tinted(picture, Qt::red);
  // The checks in the loop depend on each pixel's alpha, so a fully clear result would pass them
  // all; this flag proves that some opaque red was painted. Partly clear pixels are not compared.
  bool sawRed = false;
  for (int y = 0; y < tinted.height(); ++y) {
    for (int x = 0; x < tinted.width(); ++x) {
      const QColor pixel = tinted.pixelColor(x, y);
      if (picture.pixelColor(x, y).alpha() == 0) {
        EXPECT_EQ(pixel.alpha(), 0);
      }
      if (pixel.alpha() == 255) {
        EXPECT_EQ(pixel, QColor(Qt::red));
        sawRed = true;
      }
    }
  }
  EXPECT_TRUE(sawRed);
}

// Takes the place of a loader that fetches: it notes each URL it is handed, nullopt included, and
// shows the placeholder at once, so the test needs no network.
class RecordingLoader : public ui::RemoteImageLoader {
 public:
  void setImage(ui::ImageView& view, std::optional<QUrl> url, const QImage& placeholder) override {
    urls.push_back(url);
    view.setImage(placeholder);
  }
  std::vector<std::optional<QUrl>> urls;
};

TEST_F(StyleTest, RemoteImagePassesNoResourceForANonUrl) {
  // The test keeps its own shared pointer, so the recorded URLs can still be read after the loader
  // is uninstalled.
  auto loader = std::make_shared<RecordingLoader>();
  ui::setRemoteImageLoader(loader);
  ui::ImageView view;
  ui::remoteImage(QStringLiteral("https://example.com/logo.png"), ui::fallbackProfileIcon())(view);
  ui::remoteImage(QStringLiteral("not a url"), ui::fallbackProfileIcon())(view);
  ui::remoteImage(QString(), ui::fallbackProfileIcon())(view);
  // Uninstalled before the checks, because a failing ASSERT leaves the test at once and would
  // otherwise leave this loader in place for later cases.
  ui::setRemoteImageLoader(nullptr);
  ASSERT_EQ(loader->urls.size(), 3u);
  EXPECT_EQ(loader->urls[0], QUrl("https://example.com/logo.png"));
  EXPECT_EQ(loader->urls[1], std::nullopt);
  EXPECT_EQ(loader->urls[2], std::nullopt);
  EXPECT_EQ(view.image(), ui::fallbackProfileIcon());
}

}  // namespace
