#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <QColor>
#include <QString>
#include <QVariantMap>

class QObject;
class QWidget;

namespace shared::ui {

// The two looks a view can take. `true` from a dark test maps to `dark`.
enum class Appearance { light, dark };

inline Appearance appearanceFor(bool isDark) { return isDark ? Appearance::dark : Appearance::light; }

// The appearance names the app understands (AppKit's eight); only the first dark one counts as dark.
inline constexpr std::string_view kAppearanceAqua = "NSAppearanceNameAqua";
inline constexpr std::string_view kAppearanceDarkAqua = "NSAppearanceNameDarkAqua";
inline constexpr std::string_view kAppearanceVibrantLight = "NSAppearanceNameVibrantLight";
inline constexpr std::string_view kAppearanceVibrantDark = "NSAppearanceNameVibrantDark";
inline constexpr std::string_view kAppearanceHighContrastAqua = "NSAppearanceNameAccessibilityHighContrastAqua";
inline constexpr std::string_view kAppearanceHighContrastDarkAqua =
    "NSAppearanceNameAccessibilityHighContrastDarkAqua";
inline constexpr std::string_view kAppearanceHighContrastVibrantLight =
    "NSAppearanceNameAccessibilityHighContrastVibrantLight";
inline constexpr std::string_view kAppearanceHighContrastVibrantDark =
    "NSAppearanceNameAccessibilityHighContrastVibrantDark";

// Whether `name` is one of the eight known appearance names.
bool isKnownAppearanceName(const QString& name);

// True exactly when an appearance is given and its name is the dark one (exact text); vibrant and
// high-contrast dark variants are not dark.
bool isDark(const std::optional<QString>& appearanceName);

// The application's appearance: dark when the application palette's window colour is darker than
// half lightness.
QString applicationAppearanceName();

// A widget's own appearance name (empty clears it); the effective one is the nearest ancestor's,
// else the application's.
void setAppearanceName(QWidget& widget, const QString& name);
QString effectiveAppearanceName(const QWidget& widget);

// The dark test on a widget's effective appearance.
bool isDarkAppearance(const QWidget& widget);

// For a control that keeps colours of its own (a tint, a label colour, a fill taken from the
// palette or the appearance): calls `recolour` now, and again each time the widget's palette or
// appearance may have changed (the application's palette switch, a new parent, an appearance name
// set on the widget), as long as the widget lives. Returns the object doing the watching, a child
// of the widget.
QObject* followAppearance(QWidget& widget, std::function<void()> recolour);

// The palette. Appearance colours build a new opaque colour on every call.
namespace palette {
using AppearanceColor = QColor (*)(Appearance);

QColor foreground(Appearance);
QColor toastBackground(Appearance);
QColor buttonBackground(Appearance);
QColor buttonBackgroundSelected(Appearance);
QColor errorRed(Appearance);
QColor primaryBlue(Appearance);
QColor primaryBlueSelected(Appearance);
QColor windowBackground(Appearance);
QColor listSelection(Appearance);
QColor subtleBackground(Appearance);
QColor loadingBackground(Appearance);
QColor mutedText(Appearance);
QColor secondaryText(Appearance);
QColor listBackground(Appearance);
QColor cardBackground(Appearance);
QColor accentYellow(Appearance);
QColor popoverBackground(Appearance);

// Fixed colours, created once.
const QColor& shadowGrey();
const QColor& linkBlue();
// The build channel's colour, parsed once from "XCCONFIG_DISPLAY_COLOR_HEX".
const QColor& channelColor();
}  // namespace palette

// Parses a build-configuration colour: the whole text as a signed 64-bit hexadecimal integer
// (optional sign, no prefix, no blanks); the low 24 bits give red, green and blue. Anything else
// gives the clear colour.
QColor colorFromHex(std::string_view text);

// The in-process notification centre, main thread only. Observers are removed with their QObject.
struct Notification {
  QString name;
  QVariantMap userInfo;
  bool hasUserInfo = false;
};

inline constexpr std::string_view kAppearanceUpdatedName = "AppearanceUpdated";
inline constexpr std::string_view kAppearanceNameKey = "appearanceName";

// Registers `handler` for "AppearanceUpdated" for as long as `observer` lives.
void observeAppearanceUpdated(QObject& observer, std::function<void(const Notification&)> handler);

// The name carried by an "AppearanceUpdated" notification, when it carries a text under
// "appearanceName".
std::optional<QString> appearanceName(const Notification& notification);

// The appearance a listener should take from a notification: none when the name is missing or
// not a known appearance name (the listener then keeps its colours).
std::optional<Appearance> appearanceFrom(const Notification& notification);

// Posts "AppearanceUpdated" with the name under "appearanceName".
void postAppearanceUpdated(const QString& name);

// From now on, posts "AppearanceUpdated" each time the application's palette turns from light to
// dark or back (the desktop's appearance switch), so views that keep colours of their own follow
// it. The app calls it once, after its QApplication exists.
void followApplicationAppearance();

// Posts any notification to the observers of its name (used by tests for malformed ones).
void postNotification(const Notification& notification);

}  // namespace shared::ui
