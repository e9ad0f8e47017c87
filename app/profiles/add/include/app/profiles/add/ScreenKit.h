#pragma once

// The small pieces the add-profile and registration screens share: texts, labels, links and
// image buttons styled the one way these screens use them, and a screen base that swallows
// clicks on its empty parts.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include "app/services/ErrorReport.h"
#include "app/ui/Buttons.h"
#include "app/ui/LocalizedString.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Button.h"
#include "shared/ui/StackView.h"
#include "shared/ui/TextControls.h"

namespace app::profiles::add::kit {

inline QString text(const ui::LocalizedString& string) { return QString::fromStdString(string.text()); }

// A grey of one value for red, green and blue.
inline QColor grey(int value) { return QColor(value, value, value); }
// A colour per appearance.
inline shared::ui::AppearanceColorFunction perAppearance(QColor light, QColor dark) {
  return [light, dark](shared::ui::Appearance a) { return a == shared::ui::Appearance::dark ? dark : light; };
}
// The window background of these screens: white, or 18/255 grey in the dark appearance.
inline QColor windowBackground(bool dark) { return dark ? grey(18) : QColor(Qt::white); }
// The fixed link colour of the text links.
inline QColor linkColor() { return QColor(29, 136, 236); }
// The label colour of the appearance the widget shows.
QColor labelColor(const QWidget& widget);
// Tints `image` (a view inside `owner`) with the label colour of `owner`, now and after each
// appearance switch.
void tintWithLabelColor(QWidget& owner, shared::ui::ImageView& image);

// A label in the base style with the named font at `size`; wrapping labels break by words.
shared::ui::Label* label(int size, const QString& string, bool wrapping, bool centred, QWidget* parent = nullptr);
// A text link: "Overpass" 13 in the link colour, calling `action` when clicked.
shared::ui::TextButton* link(const QString& string, std::function<void()> action, QWidget* parent = nullptr);
// The image-and-text button of the registration and error screens: "Overpass" 15, grey 238/68
// background, 221/102 when hovered, 8 and 12 point insets.
ui::ImageTextButton* imageTextButton(const QString& title, const QImage& image, std::function<void()> action,
                                     QWidget* parent = nullptr);

// The height `widget` needs at `width`.
int heightFor(const QWidget& widget, int width);
// Places `widget` at its natural size, centred on `centre`.
void placeCentred(QWidget& widget, QPoint centre);

// Takes every arranged view out of `stack` (they stay hidden children of `owner`, to be arranged
// again later) and arranges `views` in order.
void rearrange(shared::ui::StackView& stack, QWidget& owner, const std::vector<QWidget*>& views);
// Places `stack` centred in `owner` with its top at `top`, as wide as its widest view allows
// (8 points clear of either side) and at most down to the owner's bottom; labels wrap at that width.
void placeStackBelow(shared::ui::StackView& stack, const QWidget& owner, int top);

// What a window watches of its error report: absent without a report, else the report's error
// text (none for feedback). A window opens the report each time this becomes present.
std::optional<std::optional<std::string>> observedErrorReport(const std::optional<services::ErrorReportState>& report);

// A window's root view: calls back on every resize.
class RootView : public QWidget {
 public:
  std::function<void()> onResize;

 protected:
  void resizeEvent(QResizeEvent* event) override;
};

// Puts `background` behind everything in `root` in the window background of the root's
// appearance, and recolours it on every "AppearanceUpdated" that names a known appearance while
// `alive` lasts (dark only for the exact dark name).
void installWindowBackground(QWidget& root, QWidget& background, std::weak_ptr<bool> alive);

// The base of every screen: a click on an empty part of it goes no further, and every resize
// lays the screen out again.
class ScreenView : public QWidget {
 public:
  explicit ScreenView(QWidget* parent = nullptr);

 protected:
  virtual void layOut() {}
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
};

}  // namespace app::profiles::add::kit
