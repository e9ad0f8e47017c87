/*
 * Computes the top-left corner for a window that belongs to a status item. With a known item the
 * window is centred on it, above or below; otherwise it goes to a corner chosen from the widest
 * reserved screen edge. Either result is then pushed into the available area.
 */
#include "shared/ui/Placement.h"

#include <algorithm>

namespace shared::ui {

namespace {

// A length larger than the span lowers the upper bound to start, so the window's beginning stays
// in view: position 30, length 120 in 0 to 100 gives 0.
int keptWithin(int position, int length, int start, int end) {
  return std::clamp(position, start, std::max(start, end - length));
}

}  // namespace

QPoint statusItemPlacement(QSize window, std::optional<QRect> statusItem, QRect screen, QRect available) {
  if (!available.isValid()) available = screen;
  // QRect's right() and bottom() are inclusive; these are one past the last pixel.
  const int availableRight = available.x() + available.width();
  const int availableBottom = available.y() + available.height();
  QPoint at;
  if (statusItem && statusItem->isValid()) {
    at.setX(statusItem->center().x() - window.width() / 2);
    const bool lowerHalf = statusItem->center().y() > screen.center().y();
    at.setY(lowerHalf ? statusItem->y() - kStatusItemGap - window.height()
                      : statusItem->y() + statusItem->height() + kStatusItemGap);
  } else {
    const int top = available.y() - screen.y();
    const int bottom = screen.y() + screen.height() - availableBottom;
    const int left = available.x() - screen.x();
    const int right = screen.x() + screen.width() - availableRight;
    // Ties go to the top, then the bottom, then the right.
    const int widest = std::max({top, bottom, left, right});
    // A right or left edge also selects the bottom. With 40 pixels reserved on the right alone,
    // the window lands at the lower right; with nothing reserved, at the top right.
    const bool atBottom = widest > 0 && widest != top;
    const bool atLeft = atBottom && widest == left && widest != bottom && widest != right;
    at.setX(atLeft ? available.x() + kStatusItemGap : availableRight - kStatusItemGap - window.width());
    at.setY(atBottom ? availableBottom - kStatusItemGap - window.height() : available.y() + kStatusItemGap);
  }
  at.setX(keptWithin(at.x(), window.width(), available.x(), availableRight));
  at.setY(keptWithin(at.y(), window.height(), available.y(), availableBottom));
  return at;
}

}  // namespace shared::ui
