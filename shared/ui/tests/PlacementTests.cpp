// The one placement rule of the windows that hang from the status item.
#include <gtest/gtest.h>

#include "shared/ui/Placement.h"

namespace {

using shared::ui::statusItemPlacement;

TEST(StatusItemPlacement, FollowsTheItemElseTheCornerNearestThePanel) {
  const QSize toast(350, 60);
  const QRect screen(0, 0, 1920, 1080);
  const struct {
    const char* why;
    std::optional<QRect> item;
    QRect screen;
    QRect available;
    QPoint expected;
  } rows[] = {
      // The item is known.
      {"under an item on a top panel", QRect(1500, 0, 24, 28), screen, QRect(0, 28, 1920, 1052), QPoint(1336, 36)},
      {"over an item on a bottom panel", QRect(1500, 1052, 24, 28), screen, QRect(0, 0, 1920, 1052), QPoint(1336, 984)},
      {"kept on screen at the right edge", QRect(1900, 0, 20, 28), screen, QRect(0, 28, 1920, 1052), QPoint(1570, 36)},
      {"kept on screen at the left edge", QRect(0, 0, 20, 28), screen, QRect(0, 28, 1920, 1052), QPoint(0, 36)},
      {"an empty item counts as none", QRect(), screen, QRect(0, 28, 1920, 1052), QPoint(1562, 36)},
      // The item is not known: the corner nearest the panel.
      {"top panel", std::nullopt, screen, QRect(0, 32, 1920, 1048), QPoint(1562, 40)},
      {"bottom panel", std::nullopt, screen, QRect(0, 0, 1920, 1040), QPoint(1562, 972)},
      {"left panel", std::nullopt, screen, QRect(64, 0, 1856, 1080), QPoint(72, 1012)},
      {"right panel", std::nullopt, screen, QRect(0, 0, 1856, 1080), QPoint(1498, 1012)},
      {"top and thinner bottom panel", std::nullopt, screen, QRect(0, 32, 1920, 1024), QPoint(1562, 40)},
      {"no panel to be seen", std::nullopt, screen, screen, QPoint(1562, 8)},
      {"no available geometry", std::nullopt, screen, QRect(), QPoint(1562, 8)},
      // A second screen to the right of the first, with its own panel.
      {"second screen, top panel", std::nullopt, QRect(1920, 0, 1280, 1024), QRect(1920, 24, 1280, 1000),
       QPoint(2842, 32)},
      {"second screen, item known", QRect(3000, 0, 24, 24), QRect(1920, 0, 1280, 1024), QRect(1920, 24, 1280, 1000),
       QPoint(2836, 32)},
      // A screen smaller than the window: its top-left corner stays visible.
      {"tiny screen", std::nullopt, QRect(0, 0, 300, 50), QRect(0, 0, 300, 50), QPoint(0, 0)},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(statusItemPlacement(toast, row.item, row.screen, row.available), row.expected) << row.why;
  }
}

}  // namespace
