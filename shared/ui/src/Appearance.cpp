/*
 * Decides whether a widget is drawn light or dark, supplies the colours for each case and tells
 * interested objects when the choice changes. A name stored as a dynamic property on a widget
 * holds for its subtree until a nearer widget stores its own; without one, the application palette
 * decides. Changes travel by two routes: an event filter that recolours a single widget, and a
 * process-wide observer list fed by postNotification. followApplicationAppearance links palette
 * changes to that list, and has to run after the application object exists.
 */
#include "shared/ui/Appearance.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <vector>

#include <QApplication>
#include <QEvent>
#include <QPalette>
#include <QPointer>
#include <QWidget>

#include "shared/Config.h"

namespace shared::ui {

namespace {

constexpr std::array<std::string_view, 8> kKnownNames = {
    kAppearanceAqua,
    kAppearanceDarkAqua,
    kAppearanceVibrantLight,
    kAppearanceVibrantDark,
    kAppearanceHighContrastAqua,
    kAppearanceHighContrastDarkAqua,
    kAppearanceHighContrastVibrantLight,
    kAppearanceHighContrastVibrantDark,
};

// Written by setAppearanceName, read by effectiveAppearanceName and compared in
// AppearanceFollower, so all three must use this one key.
constexpr const char* kAppearanceProperty = "corvaneAppearanceName";

QString toQString(std::string_view text) { return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size())); }

QColor rgb(int red, int green, int blue) { return QColor(red, green, blue); }

QColor pick(Appearance appearance, QColor light, QColor dark) {
  return appearance == Appearance::dark ? dark : light;
}

}  // namespace

bool isKnownAppearanceName(const QString& name) {
  for (auto known : kKnownNames) {
    if (name == toQString(known)) return true;
  }
  return false;
}

// Needs an exact match with kAppearanceDarkAqua; an absent name counts as light.
bool isDark(const std::optional<QString>& appearanceName) {
  return appearanceName && *appearanceName == toQString(kAppearanceDarkAqua);
}

// Judges by the window colour: a grey of 18 has lightness of about 0.07 and gives the dark name,
// while exactly 0.5 gives the light one.
QString applicationAppearanceName() {
  const QColor window = QGuiApplication::palette().color(QPalette::Window);
  return toQString(window.lightnessF() < 0.5 ? kAppearanceDarkAqua : kAppearanceAqua);
}

// An empty name stores an invalid QVariant, which makes Qt remove the dynamic property, so the
// widget inherits from its ancestors again.
void setAppearanceName(QWidget& widget, const QString& name) {
  widget.setProperty(kAppearanceProperty, name.isEmpty() ? QVariant() : QVariant(name));
}

// Climbs from the widget itself to its top-level ancestor and takes the first stored name, so the
// nearest one wins.
QString effectiveAppearanceName(const QWidget& widget) {
  for (const QWidget* current = &widget; current != nullptr; current = current->parentWidget()) {
    const QVariant value = current->property(kAppearanceProperty);
    if (value.isValid()) return value.toString();
  }
  return applicationAppearanceName();
}

bool isDarkAppearance(const QWidget& widget) { return isDark(effectiveAppearanceName(widget)); }

namespace {

// Watches one widget's events. An application palette change reaches the filter before the widget
// has taken the new palette; the palette change that follows it recolours again with the new one.
class AppearanceFollower final : public QObject {
 public:
  // The widget is the parent, so the follower and the captures of its callback last no longer than
  // the widget.
  AppearanceFollower(QWidget& widget, std::function<void()> recolour)
      : QObject(&widget), recolour_(std::move(recolour)) {
    widget.installEventFilter(this);
  }
  bool eventFilter(QObject*, QEvent* event) override {
    switch (event->type()) {
      case QEvent::PaletteChange:
      case QEvent::ApplicationPaletteChange:
      // A new parent can bring a different inherited name, since the lookup climbs through the
      // ancestors.
      case QEvent::ParentChange:
        recolour_();
        break;
      case QEvent::DynamicPropertyChange:
        if (static_cast<QDynamicPropertyChangeEvent*>(event)->propertyName() == kAppearanceProperty) recolour_();
        break;
      default:
        break;
    }
    // Returning false lets the widget still handle the event itself.
    return false;
  }

 private:
  std::function<void()> recolour_;
};

}  // namespace

// Colours the widget at once, then on later changes. The first call must come before the move,
// which leaves the local function unspecified. Deleting the returned object ends the following.
QObject* followAppearance(QWidget& widget, std::function<void()> recolour) {
  recolour();
  return new AppearanceFollower(widget, std::move(recolour));
}

namespace palette {
QColor foreground(Appearance a) { return pick(a, rgb(0, 0, 0), rgb(255, 255, 255)); }
QColor toastBackground(Appearance a) { return pick(a, rgb(255, 255, 255), rgb(0, 0, 0)); }
QColor buttonBackground(Appearance a) { return pick(a, rgb(238, 238, 238), rgb(68, 68, 68)); }
QColor buttonBackgroundSelected(Appearance a) { return pick(a, rgb(221, 221, 221), rgb(102, 102, 102)); }
QColor errorRed(Appearance) { return rgb(211, 34, 34); }
QColor primaryBlue(Appearance a) { return pick(a, rgb(88, 126, 208), rgb(44, 88, 181)); }
// The pair of primaryBlue swapped, so selection darkens the blue in the light appearance and
// lightens it in the dark one.
QColor primaryBlueSelected(Appearance a) { return pick(a, rgb(44, 88, 181), rgb(88, 126, 208)); }
QColor windowBackground(Appearance a) { return pick(a, rgb(255, 255, 255), rgb(18, 18, 18)); }
QColor listSelection(Appearance a) { return pick(a, rgb(211, 225, 255), rgb(37, 70, 140)); }
QColor subtleBackground(Appearance a) { return pick(a, rgb(247, 247, 247), rgb(51, 51, 51)); }
QColor loadingBackground(Appearance a) { return pick(a, rgb(221, 221, 221), rgb(68, 68, 68)); }
QColor mutedText(Appearance a) { return pick(a, rgb(128, 128, 128), rgb(136, 136, 136)); }
QColor secondaryText(Appearance a) { return pick(a, rgb(127, 127, 127), rgb(170, 170, 170)); }
QColor listBackground(Appearance a) { return pick(a, rgb(255, 255, 255), rgb(0, 0, 0)); }
QColor cardBackground(Appearance a) { return pick(a, rgb(255, 255, 255), rgb(30, 30, 30)); }
QColor accentYellow(Appearance) { return rgb(238, 187, 27); }
QColor popoverBackground(Appearance a) { return pick(a, rgb(255, 255, 255), rgb(70, 115, 211)); }

const QColor& shadowGrey() {
  static const QColor color = rgb(191, 191, 191);
  return color;
}
const QColor& linkBlue() {
  static const QColor color = rgb(29, 136, 236);
  return color;
}
// The configuration is read on the first call and the result kept; text that colorFromHex refuses
// gives a transparent colour.
const QColor& channelColor() {
  static const QColor color = colorFromHex(shared::configValue(shared::ConfigKey::XCCONFIG_DISPLAY_COLOR_HEX));
  return color;
}
}  // namespace palette

// Reads hexadecimal text as a red, green, blue triple: "FF8800" gives 255, 136, 0. Empty text,
// trailing characters, a "#" or a value beyond 64 bits gives transparent.
QColor colorFromHex(std::string_view text) {
  // from_chars takes an optional minus sign but no plus sign and no prefix; a leading plus is
  // accepted by hand, and a second sign after it is refused.
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') {
    digits.remove_prefix(1);
    if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) return QColor(Qt::transparent);
  }
  std::int64_t value = 0;
  const char* end = digits.data() + digits.size();
  auto [ptr, error] = std::from_chars(digits.data(), end, value, 16);
  if (digits.empty() || error != std::errc() || ptr != end) return QColor(Qt::transparent);
  // Only the low 24 bits are used, so "80FF8800" gives the same colour as "FF8800". The unsigned
  // copy makes the shifts independent of the sign.
  const auto bits = static_cast<std::uint64_t>(value);
  return QColor(static_cast<int>((bits >> 16) & 0xFF), static_cast<int>((bits >> 8) & 0xFF),
                static_cast<int>(bits & 0xFF));
}

namespace {

struct Observer {
  QPointer<QObject> owner;
  QString name;
  std::function<void(const Notification&)> handler;
};

std::vector<Observer>& observers() {
  static std::vector<Observer> list;
  return list;
}

}  // namespace

// There is no call to unregister: an entry lapses when its observer is destroyed, and the next
// post removes it.
void observeAppearanceUpdated(QObject& observer, std::function<void(const Notification&)> handler) {
  observers().push_back({QPointer<QObject>(&observer), toQString(kAppearanceUpdatedName), std::move(handler)});
}

std::optional<QString> appearanceName(const Notification& notification) {
  if (!notification.hasUserInfo) return std::nullopt;
  const auto found = notification.userInfo.constFind(toQString(kAppearanceNameKey));
  if (found == notification.userInfo.constEnd()) return std::nullopt;
  if (found->typeId() != QMetaType::QString) return std::nullopt;
  return found->toString();
}

// Stricter than appearanceName, which passes on whatever string was sent: here an unknown name
// gives no value instead of counting as light.
std::optional<Appearance> appearanceFrom(const Notification& notification) {
  const auto name = appearanceName(notification);
  if (!name || !isKnownAppearanceName(*name)) return std::nullopt;
  return appearanceFor(isDark(name));
}

void postAppearanceUpdated(const QString& name) {
  Notification notification{toQString(kAppearanceUpdatedName), {}, true};
  notification.userInfo.insert(toQString(kAppearanceNameKey), name);
  postNotification(notification);
}

void followApplicationAppearance() {
  // Watches the palette changes sent to the application object itself.
  class Watcher final : public QObject {
   public:
    explicit Watcher(QObject* parent) : QObject(parent), name_(applicationAppearanceName()) {}
    bool eventFilter(QObject* watched, QEvent* event) override {
      // A filter installed on the application object sees the events of other objects too, hence
      // the test of watched. Comparing names keeps a palette change that stays on the same side
      // from being posted.
      if (watched == qApp && event->type() == QEvent::ApplicationPaletteChange) {
        const QString name = applicationAppearanceName();
        if (name != name_) {
          name_ = name;
          postAppearanceUpdated(name);
        }
      }
      return false;
    }

   private:
    QString name_;
  };
  // The QPointer turns null when the application object deletes its child, so a later application
  // object gets a new watcher, while repeated calls under the same one do nothing.
  static QPointer<Watcher> watcher;  // one per application object
  if (qApp == nullptr || watcher) return;
  watcher = new Watcher(qApp);
  qApp->installEventFilter(watcher);
}

void postNotification(const Notification& notification) {
  auto& list = observers();
  // Drop observers whose owner is gone, then deliver to a snapshot: a handler may register more.
  std::erase_if(list, [](const Observer& o) { return o.owner.isNull(); });
  // Registering from a handler may reallocate the list, which would break a loop over it.
  // Observers added during delivery first hear the next post.
  const std::vector<Observer> snapshot = list;
  for (const auto& observer : snapshot) {
    // The owner is tested again because an earlier handler in this same delivery may have
    // destroyed it.
    if (observer.owner && observer.name == notification.name) observer.handler(notification);
  }
}

}  // namespace shared::ui
