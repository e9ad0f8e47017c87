#pragma once

// Where a window that hangs from the status item goes (the status-item toast, the consent prompt):
// one rule, a pure function of the window's size, the status item's rectangle when the desktop
// tells it, and the screen's full and available geometry.

#include <optional>

#include <QPoint>
#include <QRect>
#include <QSize>

namespace shared::ui {

// The gap between the window and the status item or the corner of the screen's free area.
inline constexpr int kStatusItemGap = 8;

// With the status item's rectangle: centred under it (over it when it sits in the lower half of
// the screen, as on a bottom panel), `kStatusItemGap` away. Without it: in the corner of the
// available area nearest the desktop's panel, the edge where the available area gives up the most
// of the screen (top: top right; bottom or right: bottom right; left: bottom left; no panel to be
// seen: top right), `kStatusItemGap` in from both sides. Either way the window is kept inside the
// available area as far as it fits.
QPoint statusItemPlacement(QSize window, std::optional<QRect> statusItem, QRect screen, QRect available);

}  // namespace shared::ui
