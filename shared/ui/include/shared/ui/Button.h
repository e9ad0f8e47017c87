#pragma once

#include <functional>

#include <QAbstractButton>
#include <QColor>
#include <QMargins>

#include "shared/ui/Appearance.h"
#include "shared/ui/Style.h"
#include "shared/ui/TextControls.h"

class QHBoxLayout;

namespace shared::ui {

// Constants from a child's edge to the button's edge: bottom and trailing are negative inward.
struct EdgeInsets {
  int top = 0;
  int bottom = 0;
  int leading = 0;
  int trailing = 0;
  bool operator==(const EdgeInsets&) const = default;
};

// A colour per appearance: one property serves both looks.
using AppearanceColorFunction = std::function<QColor(Appearance)>;

// The base of every clickable control. It draws nothing itself: its layer carries a resting
// background (`color`) and a hover background (`selectionColor`), and subclasses place their own
// child widgets on it. `clicked()` is the control's action.
//
// Hover comes from enter and leave events, which follow the geometry by themselves; it is
// honoured only while the button is enabled and the application is active. Construction pins the
// appearance to the best plain match of the effective one and paints nothing.
class Button : public QAbstractButton {
 public:
  explicit Button(QWidget* parent = nullptr);

  AppearanceColorFunction color;
  AppearanceColorFunction selectionColor;

  // Paints the layer from one of the two colour functions for the button's own appearance; does
  // nothing while disabled.
  void applyBackground(const AppearanceColorFunction& from);

  // Whether the application is active, asked on every hover; tests replace it.
  static void setApplicationActiveSource(std::function<bool()> source);
  static bool applicationIsActive();

  // The plain appearance name ("…Aqua" or "…DarkAqua") that best matches `name`; empty when it
  // matches neither.
  static QString bestPlainMatch(const QString& name);

  // A style that runs `action` on every click (the control's target and action).
  static Style<Button> targetAction(std::function<void()> action);

 protected:
  bool event(QEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

  // Sets the layer's background and repaints.
  void paintLayer(const QColor& background);
};

// A text-only button: one label filling it, with optional insets and corner radius.
class TextButton : public Button {
 public:
  explicit TextButton(QWidget* parent = nullptr);

  Label& label() { return *label_; }
  const Label& label() const { return *label_; }

  bool roundedCorners = false;
  qreal cornerRadius = 0;

  // The four inset constants from the label's edges to the button's.
  using Insets = EdgeInsets;
  Insets insets() const { return insets_; }
  void setInsets(Insets insets);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  Label* label_;
  QHBoxLayout* layout_;
  Insets insets_;
};

namespace TextButtonStyle {
const Style<TextButton>& baseStyle();
Style<TextButton> text(QString text);
Style<TextButton> font(QFont font);
Style<TextButton> textColor(QColor color);
Style<TextButton> alignment(Qt::Alignment alignment);
Style<TextButton> color(AppearanceColorFunction color);
Style<TextButton> selectionColor(AppearanceColorFunction color);
Style<TextButton> cornerRadius(qreal radius);
Style<TextButton> enabled(bool enabled);
Style<TextButton> alpha(qreal alpha);
const Style<TextButton>& padded();
const Style<TextButton>& widePadded();
}  // namespace TextButtonStyle

}  // namespace shared::ui
