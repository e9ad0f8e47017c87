#include "app/profiles/camera/ViewFinderBezierPath.h"

namespace app::profiles::camera {

// The plain rectangle of the given size, until the rounded geometry lands.
QPainterPath ViewFinderBezierPath::drawCorners(const QRectF& rect) const {
  QPainterPath path;
  path.addRect(QRectF(QPointF(0, 0), rect.size()));
  return path;
}

QPainterPath ViewFinderBezierPath::drawOutline(const QRectF& rect) const {
  QPainterPath path;
  path.addRect(QRectF(QPointF(0, 0), rect.size()));
  return path;
}

}  // namespace app::profiles::camera
