#include "app/profiles/camera/ViewFinderBezierPath.h"

namespace app::profiles::camera {

namespace {

// The view finder's path for a rectangle's size: a bracket at each corner, each a cubic curve
// whose control points both sit on the corner, inset by half the line width so the stroke stays
// inside. Arms reach 0.3 of a side from each corner. Between the brackets the path either lifts
// the pen (`joined` false: the corners alone) or draws the side (`joined` true: the outline,
// whose left side stays open).
QPainterPath viewFinderPath(const QRectF& rect, bool joined) {
  const qreal w = rect.width();
  const qreal h = rect.height();
  const qreal e = ViewFinderBezierPath::lineWidth / 2;
  const qreal near = 0.6 * 0.5;
  const qreal far = 0.4 + near;
  QPainterPath path;
  const auto step = [&path, joined](QPointF to) {
    if (joined) {
      path.lineTo(to);
    } else {
      path.moveTo(to);
    }
  };
  const auto corner = [&path](QPointF at, QPointF to) { path.cubicTo(at, at, to); };
  path.moveTo(e, near * h);
  corner({e, e}, {near * w, e});
  step({far * w, e});
  corner({w - e, e}, {w - e, near * h});
  step({w - e, far * h});
  corner({w - e, h - e}, {far * w, h - e});
  step({near * w, h - e});
  corner({e, h - e}, {e, far * h});
  return path;
}

}  // namespace

QPainterPath ViewFinderBezierPath::drawCorners(const QRectF& rect) const { return viewFinderPath(rect, false); }

QPainterPath ViewFinderBezierPath::drawOutline(const QRectF& rect) const { return viewFinderPath(rect, true); }

}  // namespace app::profiles::camera
