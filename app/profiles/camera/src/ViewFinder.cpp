#include "app/profiles/camera/ViewFinder.h"

#include <QImage>
#include <QPainter>
#include <QPointer>
#include <QResizeEvent>

#include "app/profiles/camera/RawSession.h"
#include "app/profiles/camera/ViewFinderBezierPath.h"
#include "platform/camera/Frame.h"

namespace app::profiles::camera {

namespace {

// The frame as a picture: colour formats as they are, the YUV formats by their brightness.
QImage imageOf(const platform::camera::Frame& frame) {
  using platform::camera::PixelFormat;
  if (!platform::camera::isWellFormed(frame)) return {};
  const uchar* bits = frame.bytes->data();
  auto view = [&](QImage::Format format) {
    return QImage(bits, frame.width, frame.height, frame.stride, format).copy();
  };
  switch (frame.format) {
    case PixelFormat::bgrx32: return view(QImage::Format_RGB32);
    case PixelFormat::rgbx32: return view(QImage::Format_RGBX8888);
    case PixelFormat::rgb24: return view(QImage::Format_RGB888);
    case PixelFormat::bgr24: return view(QImage::Format_BGR888);
    default: break;
  }
  const auto luminance = platform::camera::toLuminance(frame);
  if (!luminance) return {};
  return QImage(luminance->pixels.data(), luminance->width, luminance->height, luminance->width,
                QImage::Format_Grayscale8)
      .copy();
}

}  // namespace

QPainterPath clipPath(const QPainterPath& outline) {
  QPainterPath out;
  // Setting a fill rule on an empty path would give it an element: only when there is one.
  if (outline.elementCount() > 0) out.setFillRule(outline.fillRule());
  for (int i = 0; i < outline.elementCount(); ++i) {
    const QPainterPath::Element element = outline.elementAt(i);
    switch (element.type) {
      case QPainterPath::MoveToElement: out.moveTo(element); break;
      case QPainterPath::LineToElement: out.lineTo(element); break;
      case QPainterPath::CurveToElement:
        // A cubic curve: this element is the first control point, the next two the second
        // control point and the end point.
        if (i + 2 < outline.elementCount()) {
          out.cubicTo(element, outline.elementAt(i + 1), outline.elementAt(i + 2));
          i += 2;
        }
        break;
      case QPainterPath::CurveToDataElement: break;  // consumed with its curve
    }
  }
  return out;
}

// Ties the widget to the session's frame notifications; the notification may outlive the widget.
struct VideoPreviewLayer::Link {
  QPointer<VideoPreviewLayer> widget;
  std::shared_ptr<void> token;
};

VideoPreviewLayer::VideoPreviewLayer(std::shared_ptr<RawSession> session, QWidget* parent)
    : QWidget(parent), session_(std::move(session)), link_(std::make_shared<Link>()) {
  setAttribute(Qt::WA_OpaquePaintEvent, false);
  link_->widget = this;
  if (session_) {
    link_->token = session_->observeFrames([link = std::weak_ptr<Link>(link_)] {
      if (const auto live = link.lock(); live && live->widget) live->widget->update();
    });
  }
}

VideoPreviewLayer::~VideoPreviewLayer() = default;

void VideoPreviewLayer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // A new clip for the new size replaces the one before.
  mask_ = clipPath(ViewFinderBezierPath().drawOutline(QRectF(QPointF(0, 0), QSizeF(event->size()))));
  update();
}

void VideoPreviewLayer::paintEvent(QPaintEvent*) {
  if (!session_) return;
  const auto frame = session_->latestFrame();
  if (!frame) return;
  const QImage image = imageOf(*frame);
  if (image.isNull()) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.setClipPath(mask_);
  // Aspect fill: scale until both sides are covered, centred; mirrored like a mirror.
  const QSizeF target = QSizeF(image.size()).scaled(QSizeF(size()), Qt::KeepAspectRatioByExpanding);
  const QRectF area((width() - target.width()) / 2, (height() - target.height()) / 2, target.width(), target.height());
  painter.translate(width(), 0);
  painter.scale(-1, 1);
  painter.drawImage(area, image);
}

ViewFinderView::ViewFinderView(QWidget* parent) : QWidget(parent) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
}

QPainterPath ViewFinderView::brackets() const {
  return ViewFinderBezierPath().drawCorners(QRectF(QPointF(0, 0), QSizeF(size())));
}

void ViewFinderView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QPen pen(palette().color(QPalette::WindowText), ViewFinderBezierPath::lineWidth);
  pen.setCapStyle(Qt::RoundCap);
  painter.setPen(pen);
  painter.setBrush(Qt::NoBrush);
  painter.drawPath(brackets());
}

}  // namespace app::profiles::camera
