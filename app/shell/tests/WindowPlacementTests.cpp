// Where the main window goes, given the frame the desktop draws around it: the frame, title bar
// included, always ends inside the available area.
#include "app/shell/WindowPlacement.h"

#include <gtest/gtest.h>

namespace app::shell {
namespace {

// A 1280×800 screen whose top 30 rows belong to a panel; the desktop's frame: 4 at the sides and
// the bottom, a 24-row title bar at the top.
const QRect kArea(0, 30, 1280, 770);
const QMargins kFrame(4, 24, 4, 4);

struct Case {
  const char* name;
  QRect area;
  QRect client;
  QSize wanted;
  QMargins frame;
  QRect placed;
};

TEST(WindowPlacement, TheFrameEndsInsideTheAvailableArea) {
  const Case cases[] = {
      {"inside already: stays", kArea, {100, 200, 900, 550}, {900, 550}, kFrame, {100, 200, 900, 550}},
      // The window itself at the area's top: its title bar would lie under the panel.
      {"title bar under a top panel", kArea, {100, 30, 900, 550}, {900, 550}, kFrame, {100, 54, 900, 550}},
      {"at the screen's origin", kArea, {0, 0, 900, 550}, {900, 550}, kFrame, {4, 54, 900, 550}},
      {"over the right and bottom edges", kArea, {500, 400, 900, 550}, {900, 550}, kFrame, {376, 246, 900, 550}},
      {"a panel on the left", QRect(48, 0, 1232, 800), {0, 100, 900, 550}, {900, 550}, kFrame, {52, 100, 900, 550}},
      // 2× on a 1440×900 screen: 720×450 of room, less the frame; the frame fills the area.
      {"larger than the area", QRect(0, 15, 720, 435), {0, 15, 900, 550}, {900, 550}, kFrame, {4, 39, 712, 407}},
      {"one side too large", kArea, {600, 100, 900, 900}, {900, 900}, kFrame, {376, 54, 900, 742}},
      {"grows in place", kArea, {300, 100, 400, 300}, {900, 550}, kFrame, {300, 100, 900, 550}},
      {"grows past the bottom", kArea, {300, 500, 400, 300}, {900, 550}, kFrame, {300, 246, 900, 550}},
      {"no frame known", kArea, {0, 0, 900, 550}, {900, 550}, QMargins(), {0, 30, 900, 550}},
      {"no room at all", QRect(0, 0, 10, 10), {0, 0, 900, 550}, {900, 550}, QMargins(6, 6, 6, 6), {6, 6, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QRect placed = placeInAvailableArea(c.area, c.client, c.wanted, c.frame);
    EXPECT_EQ(placed, c.placed) << placed.x() << "," << placed.y() << " " << placed.width() << "x" << placed.height();
    if (c.area.width() >= c.frame.left() + c.frame.right() + 1) {
      EXPECT_TRUE(c.area.contains(placed.marginsAdded(c.frame)));
    }
  }
}

}  // namespace
}  // namespace app::shell
