#pragma once

#include <QPainterPath>
#include <QRectF>

namespace app::profiles::camera {

// The viewfinder's shapes for a rectangle: the four corner brackets and the outline that joins
// them. Both are stroked `lineWidth` wide; only the rectangle's width and height enter the shape.
class ViewFinderBezierPath {
 public:
  static constexpr qreal lineWidth = 10.0;

  // The four corner brackets, as separate subpaths.
  QPainterPath drawCorners(const QRectF& rect) const;
  // The outline: the same corners joined by straight sides, one closed subpath.
  QPainterPath drawOutline(const QRectF& rect) const;
};

}  // namespace app::profiles::camera
