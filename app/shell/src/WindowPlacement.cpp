#include "app/shell/WindowPlacement.h"

#include <algorithm>

namespace app::shell {

QRect placeInAvailableArea(const QRect& area, const QRect& client, const QSize& wanted, const QMargins& frame) {
  const QSize room(area.width() - frame.left() - frame.right(), area.height() - frame.top() - frame.bottom());
  const QSize size = wanted.boundedTo(room).expandedTo(QSize(1, 1));
  QRect outer(client.topLeft() - QPoint(frame.left(), frame.top()), size.grownBy(frame));
  // To the nearest edge; where the frame is larger than the area, the left and top edges win.
  outer.moveLeft(std::clamp(outer.left(), area.left(), std::max(area.left(), area.right() + 1 - outer.width())));
  outer.moveTop(std::clamp(outer.top(), area.top(), std::max(area.top(), area.bottom() + 1 - outer.height())));
  return QRect(outer.topLeft() + QPoint(frame.left(), frame.top()), size);
}

}  // namespace app::shell
