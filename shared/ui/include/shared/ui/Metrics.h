#pragma once

// Font sizes, the spacing scale and the layout constants, in points (logical pixels).
namespace shared::ui {

inline constexpr int titleSize = 18;
inline constexpr int largeSize = 15;
inline constexpr int smallSize = 13;
inline constexpr int bodySize = 15;
inline constexpr int monoSize = 10;
inline constexpr int buttonSize = 15;
inline constexpr int captionSize = 13;
inline constexpr int codeDigitSize = 40;

namespace Spacing {
inline constexpr int spacing2 = 2;
inline constexpr int spacing4 = 4;
inline constexpr int spacing8 = 8;
inline constexpr int spacing12 = 12;
inline constexpr int spacing16 = 16;
inline constexpr int spacing24 = 24;
inline constexpr int spacing32 = 32;
inline constexpr int spacing40 = 40;
inline constexpr int spacing48 = 48;
inline constexpr int spacing56 = 56;
inline constexpr int spacing72 = 72;
}  // namespace Spacing

inline constexpr int promptWidth = 300;
// The main window's content height; the in-window toast sits a quarter of it from its edge.
inline constexpr double mainWindowHeight = 550;
inline constexpr double toastOffset = mainWindowHeight / 4;

}  // namespace shared::ui
