#pragma once

#include <QMargins>
#include <QRect>
#include <QSize>

namespace app::shell {

// Where a top-level window goes on a screen's available area, given the frame the window manager
// draws around it (title bar and borders: `frame` is its thickness on each side, none where no
// frame is known). `client` is the window's own area as it stands, frame left out, and `wanted` the
// size its content asks for.
//
// The window takes `wanted`, made smaller where the frame would not fit the area otherwise. Its
// frame then moves the least distance that puts it inside the area; a frame as large as the area
// lies on the area's left and top edges. Returns the window's new area, frame left out.
QRect placeInAvailableArea(const QRect& area, const QRect& client, const QSize& wanted, const QMargins& frame);

}  // namespace app::shell
