#pragma once

// The small pieces the add-profile and registration screens share: texts, labels, links and
// image buttons styled the one way these screens use them, and a screen base that swallows
// clicks on its empty parts.

#include <functional>

#include <QColor>
#include <QImage>
#include <QString>
#include <QWidget>

#include "app/ui/Buttons.h"
#include "app/ui/LocalizedString.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Button.h"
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
