/*
 * Provides a button that shows itself through its layer's background instead of native drawing, a
 * variant holding a text label, and the styles that configure that variant. Two functions, color
 * and selectionColor, map the appearance to a background; pointer enter and leave events choose
 * between them, and appearance notifications repaint with the first. Backgrounds reach the screen
 * by writing the layer record and then calling layerDidChange. The styles apply the base view
 * style first, so a layer is present before they touch it.
 */
#include "shared/ui/Button.h"

#include <utility>

#include <QApplication>
#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QKeyEvent>

#include "shared/ui/Keyboard.h"
#include "shared/ui/Metrics.h"

namespace shared::ui {

namespace {

// Replaceable test for whether the application is active, shared by all buttons. The default asks
// Qt at each call, so it follows the current state.
std::function<bool()>& activeSource() {
  static std::function<bool()> source = [] {
    return QGuiApplication::applicationState() == Qt::ApplicationActive;
  };
  return source;
}

QColor clear(Appearance) { return QColor(Qt::transparent); }

Appearance ownAppearance(const QWidget& widget) { return appearanceFor(isDarkAppearance(widget)); }

}  // namespace

Button::Button(QWidget* parent) : QAbstractButton(parent), color(clear), selectionColor(clear) {
  // Reached with Tab, not by clicking; the ring shows which control Space and Return press.
  setFocusPolicy(Qt::TabFocus);
  showsFocusRing(*this);
  ensureLayer(*this);
  // Pins the name inherited at construction on the button itself. From then on a name set on a
  // parent no longer reaches it; the notification handler below does the updating.
  const QString pinned = bestPlainMatch(effectiveAppearanceName(*this));
  if (!pinned.isEmpty()) setAppearanceName(*this, pinned);
  observeAppearanceUpdated(*this, [this](const Notification& notification) {
    const auto name = appearanceName(notification);
    if (!name) return;
    setAppearanceName(*this, *name);
    // Calls paintLayer directly because applyBackground skips disabled buttons, and those must
    // change with the appearance too.
    paintLayer(color(appearanceFor(isDark(*name))));
  });
}

// Reduces a known name to the plain dark or light one, by whether it contains "Dark". An unknown
// name gives an empty string, which the constructors take as nothing to pin.
QString Button::bestPlainMatch(const QString& name) {
  if (!isKnownAppearanceName(name)) return {};
  return name.contains(QStringLiteral("Dark")) ? QString::fromUtf8(kAppearanceDarkAqua.data(), kAppearanceDarkAqua.size())
                                               : QString::fromUtf8(kAppearanceAqua.data(), kAppearanceAqua.size());
}

// Used for hover changes: a disabled button keeps the background it has.
void Button::applyBackground(const AppearanceColorFunction& from) {
  if (!isEnabled() || layerOf(*this) == nullptr) return;
  paintLayer(from(ownAppearance(*this)));
}

void Button::paintLayer(const QColor& background) {
  if (layerOf(*this) == nullptr) return;
  ensureLayer(*this).backgroundColor = background;
  layerDidChange(*this);
}

void Button::setApplicationActiveSource(std::function<bool()> source) { activeSource() = std::move(source); }

bool Button::applicationIsActive() { return activeSource()(); }

// Each application adds a connection and replaces none, so applying two such styles runs both
// actions on a click. The button is the context object, so the connections end with it.
Style<Button> Button::targetAction(std::function<void()> action) {
  return [action = std::move(action)](Button& button) {
    QObject::connect(&button, &QAbstractButton::clicked, &button, [action] { action(); });
  };
}

void Button::enterEvent(QEnterEvent* event) {
  QAbstractButton::enterEvent(event);
  if (applicationIsActive()) applyBackground(selectionColor);
}

void Button::leaveEvent(QEvent* event) {
  QAbstractButton::leaveEvent(event);
  if (applicationIsActive()) applyBackground(color);
}

bool Button::event(QEvent* event) {
  // The focused button keeps Return and Enter for itself, before any shortcut of its window.
  if (event->type() == QEvent::ShortcutOverride) {
    const auto* key = static_cast<QKeyEvent*>(event);
    // The keypad's Enter carries KeypadModifier, so that one is masked out; with Ctrl, Shift or
    // Alt held the key stays available to shortcuts.
    if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) &&
        (key->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
      event->accept();
      return true;
    }
  }
  return QAbstractButton::event(event);
}

void Button::keyPressEvent(QKeyEvent* event) {
  // Space presses on release (the base class); Return and Enter press at once.
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
      (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
    // Holding the key clicks once, since repeats are dropped. The event is accepted in any case,
    // so it does not travel on to the parent widget.
    if (!event->isAutoRepeat() && isEnabled()) click();
    event->accept();
    return;
  }
  QAbstractButton::keyPressEvent(event);
}

// The button itself draws nothing: no bezel, title, image or pressed highlight.
void Button::paintEvent(QPaintEvent*) {}

TextButton::TextButton(QWidget* parent) : Button(parent), label_(new Label(this)), layout_(new QHBoxLayout(this)) {
  LabelStyle::baseStyle()(*label_);
  // A widget inside a button would paint its text with the button-text role; the label's colour is
  // set on the window-text role, as for any other label.
  label_->setForegroundRole(QPalette::WindowText);
  layout_->setSpacing(0);
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->addWidget(label_);
}

void TextButton::setInsets(Insets insets) {
  insets_ = insets;
  // Trailing and bottom insets are negative when they point inward, whereas layout margins are
  // positive. Top 8, bottom -8, leading 12 and trailing -12 become margins 12, 8, 12, 8.
  layout_->setContentsMargins(insets.leading, insets.top, -insets.trailing, -insets.bottom);
  updateGeometry();
}

// With those same insets, a label of 50 by 16 gives 74 by 32. The signs must agree with setInsets,
// or the label would not fit its margins.
QSize TextButton::sizeHint() const {
  const QSize text = label_->sizeHint();
  return {text.width() + insets_.leading - insets_.trailing, text.height() + insets_.top - insets_.bottom};
}

void TextButton::paintEvent(QPaintEvent* event) {
  Button::paintEvent(event);
  if (Layer* layer = layerOf(*this)) {
    const qreal radius = roundedCorners ? height() / 2.0 : cornerRadius;
    // layerDidChange asks for another repaint, so calling it without this test would make every
    // paint cause the next. With roundedCorners set, a height of 40 gives radius 20 and
    // cornerRadius is ignored.
    if (layer->cornerRadius != radius) {
      layer->cornerRadius = radius;
      layerDidChange(*this);  // shows from the next draw on
    }
  }
}

namespace TextButtonStyle {

const Style<TextButton>& baseStyle() {
  static const Style<TextButton> style = upcast<TextButton, QWidget>(baseViewStyle());
  return style;
}

namespace {
Style<TextButton> withBase(Style<TextButton> effect) { return composedStyle(baseStyle(), std::move(effect)); }
}  // namespace

Style<TextButton> text(QString value) {
  return withBase([value](TextButton& b) { LabelStyle::text(value)(b.label()); });
}
Style<TextButton> font(QFont value) {
  return withBase([value](TextButton& b) { b.label().setFont(value); });
}
Style<TextButton> textColor(QColor value) {
  return withBase([value](TextButton& b) { LabelStyle::textColor(value)(b.label()); });
}
Style<TextButton> alignment(Qt::Alignment value) {
  return withBase([value](TextButton& b) { LabelStyle::alignment(value)(b.label()); });
}
// Keeps the function for later leave events and appearance changes, and also paints its present
// result at once, whether the button is enabled or not.
Style<TextButton> color(AppearanceColorFunction value) {
  return withBase([value](TextButton& b) {
    b.color = value;
    if (layerOf(b) == nullptr) return;
    ensureLayer(b).backgroundColor = value(appearanceFor(isDarkAppearance(b)));
    layerDidChange(b);
  });
}
// Only stored; it shows when the pointer next enters.
Style<TextButton> selectionColor(AppearanceColorFunction value) {
  return withBase([value](TextButton& b) { b.selectionColor = value; });
}
Style<TextButton> cornerRadius(qreal value) {
  return withBase([value](TextButton& b) { b.cornerRadius = value; });
}
Style<TextButton> enabled(bool value) {
  return withBase([value](TextButton& b) {
    if (b.isEnabled() != value) b.setEnabled(value);
    // Once disabled, the button ignores leave events in applyBackground, so a hover background
    // would stay; the normal one is put back here.
    if (!value && layerOf(b) != nullptr) {
      ensureLayer(b).backgroundColor = b.color(appearanceFor(isDarkAppearance(b)));
      layerDidChange(b);
    }
  });
}
Style<TextButton> alpha(qreal value) {
  return [value](TextButton& b) {
    baseViewStyle()(b);
    // A widget holds one graphics effect. An existing opacity effect is reused, so repeated use
    // sets the value instead of multiplying it; another kind is deleted by setGraphicsEffect.
    auto* effect = qobject_cast<QGraphicsOpacityEffect*>(b.graphicsEffect());
    if (effect == nullptr) {
      effect = new QGraphicsOpacityEffect(&b);
      b.setGraphicsEffect(effect);
    }
    effect->setOpacity(value);
  };
}
// Bottom and trailing are passed negated, as setInsets expects for space inside the button.
const Style<TextButton>& padded() {
  static const Style<TextButton> style = withBase([](TextButton& b) {
    constexpr int vertical = Spacing::spacing8;
    constexpr int horizontal = Spacing::spacing8 + Spacing::spacing4;
    b.setInsets({vertical, -vertical, horizontal, -horizontal});
  });
  return style;
}
const Style<TextButton>& widePadded() {
  static const Style<TextButton> style = withBase([](TextButton& b) {
    constexpr int vertical = Spacing::spacing8;
    constexpr int horizontal = Spacing::spacing32 + Spacing::spacing4;
    b.setInsets({vertical, -vertical, horizontal, -horizontal});
  });
  return style;
}

}  // namespace TextButtonStyle

}  // namespace shared::ui
