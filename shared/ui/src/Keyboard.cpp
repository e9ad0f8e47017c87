/*
 * Shows a ring around the focused control and passes unused Return, Enter and Escape presses to a
 * screen's buttons. A control opts in to the ring through a dynamic property that names the widget
 * to encircle. One tracker for the whole application reads that property when focus changes, then
 * places a single shared ring view and places it again on events from the encircled widget and the
 * ancestors it watches. The key handling does not depend on the ring: a filter on each scope asks
 * its callbacks for a button at the moment of the press.
 */
#include "shared/ui/Keyboard.h"

#include <algorithm>
#include <vector>

#include <QAbstractScrollArea>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>

#include "shared/ui/Style.h"

namespace shared::ui {

namespace {

constexpr char kRingTarget[] = "corvaneFocusRingAround";

// Draws the ring; it takes no input and is drawn above its siblings.
class FocusRingView : public QWidget {
 public:
  explicit FocusRingView(QWidget* parent) : QWidget(parent) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setFocusPolicy(Qt::NoFocus);
  }
  qreal radius = 0;

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(focusRingColor(), kFocusRingOutset);
    painter.setPen(pen);
    // A pen is centred on its path, so the path is moved in by half the pen width to keep the
    // whole stroke inside the view. The corner radius grows by the same half to stay concentric
    // with the control: with an outset of 4 and a radius of 6, the path is inset by 2 and has
    // radius 8.
    const qreal half = kFocusRingOutset / 2.0;
    painter.drawRoundedRect(QRectF(rect()).adjusted(half, half, -half, -half), radius + half, radius + half);
  }
};

// Follows the application's focus: puts the ring around a focused control that asks for one and
// keeps it on the control as it moves, resizes or hides.
class FocusRingTracker : public QObject {
 public:
  FocusRingTracker() : QObject(qApp) {
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget*, QWidget* now) { follow(now); });
  }
  QWidget* shown() const { return ring_ && ring_->isVisible() ? ring_.data() : nullptr; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    // A destroyed ancestor leaves a null QPointer, which matches no watched object. The match is
    // settled before place() runs, because place() rewrites this list.
    const bool ancestor = std::any_of(ancestors_.begin(), ancestors_.end(),
                                      [watched](const QPointer<QWidget>& widget) { return widget == watched; });
    if (watched == target_ || ancestor) {
      switch (event->type()) {
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Show:
        case QEvent::Hide:
        case QEvent::ZOrderChange:
        case QEvent::ParentChange: place(); break;
        default: break;
      }
    }
    return false;
  }

 private:
  // The filters come off the old target and its ancestors before the target is replaced. Focus on
  // nothing, or on a control without the property, leaves the target null, and place() then hides
  // the ring.
  void follow(QWidget* focused) {
    if (target_) target_->removeEventFilter(this);
    unwatchAncestors();
    target_ = nullptr;
    if (focused != nullptr) {
      const QVariant around = focused->property(kRingTarget);
      if (around.isValid()) target_ = qobject_cast<QWidget*>(around.value<QObject*>());
    }
    if (target_) target_->installEventFilter(this);
    place();
  }

  static bool isScrollViewport(const QWidget& widget) {
    const auto* area = qobject_cast<const QAbstractScrollArea*>(widget.parentWidget());
    return area != nullptr && area->viewport() == &widget;
  }

  void unwatchAncestors() {
    for (const auto& widget : ancestors_) {
      if (widget) widget->removeEventFilter(this);
    }
    ancestors_.clear();
  }

  void place() {
    QWidget* parent = target_ ? target_->parentWidget() : nullptr;
    if (parent == nullptr || !target_->isVisible()) {
      if (ring_) ring_->hide();
      return;
    }
    // The ring lies in the lowest ancestor with room for all of it, so that a parent hugging its
    // control does not cut it off; it stops at the window and at a scroll area's viewport (a
    // control scrolled out of sight takes its ring with it). Ancestors between the control and
    // that one are watched for moves too.
    const QRect around = target_->rect().adjusted(-kFocusRingOutset, -kFocusRingOutset, kFocusRingOutset, kFocusRingOutset);
    // The wanted ring rectangle is in the target's own coordinates and starts at a negative
    // offset, so it is mapped into each candidate host before the test for room.
    QWidget* host = parent;
    std::vector<QWidget*> between;
    while (!host->rect().contains(QRect(target_->mapTo(host, around.topLeft()), around.size())) && !host->isWindow() &&
           !isScrollViewport(*host) && host->parentWidget() != nullptr) {
      between.push_back(host);
      host = host->parentWidget();
    }
    // The watched set is rebuilt on each placement, since a move or a new parent can change which
    // ancestors lie between. The host itself needs no filter: the ring is its child and moves with
    // it.
    unwatchAncestors();
    for (QWidget* widget : between) {
      widget->installEventFilter(this);
      ancestors_.emplace_back(widget);
    }
    // The ring belongs to its host and is destroyed with it; the QPointer then turns null and a
    // new ring is made here.
    if (!ring_) ring_ = new FocusRingView(host);
    if (ring_->parentWidget() != host) ring_->setParent(host);
    const Layer* layer = layerOf(*target_);
    ring_->radius = layer != nullptr ? layer->cornerRadius : 0;
    ring_->setGeometry(QRect(target_->mapTo(host, around.topLeft()), around.size()));
    // Changing the parent hides a widget, so show() has to come after setParent(). The explicit
    // update() covers a changed radius when the geometry stays the same.
    ring_->show();
    ring_->raise();
    ring_->update();
  }

  QPointer<QWidget> target_;
  std::vector<QPointer<QWidget>> ancestors_;
  QPointer<FocusRingView> ring_;
};

// Created on first use, which must come after the QApplication exists, because the constructor
// takes it as parent and connects to it.
FocusRingTracker& tracker() {
  static auto* instance = new FocusRingTracker;
  return *instance;
}

// Return, Enter and Escape that reach a screen unused.
class DialogKeys : public QObject {
 public:
  DialogKeys(QWidget& scope, std::function<QAbstractButton*()> defaultButton, std::function<QAbstractButton*()> cancelButton)
      : QObject(&scope), defaultButton_(std::move(defaultButton)), cancelButton_(std::move(cancelButton)) {
    scope.installEventFilter(this);
  }

 protected:
  // The filter sits on the scope, so it sees a key press once the focused child has ignored it and
  // Qt passes it up to the scope.
  bool eventFilter(QObject*, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    auto* key = static_cast<QKeyEvent*>(event);
    // Enter on the numeric keypad carries the keypad modifier, which is masked out so that it
    // counts as plain. Shift+Return, for example, keeps its modifier and is passed on.
    const auto modifiers = key->modifiers() & ~Qt::KeypadModifier;
    if (modifiers != Qt::NoModifier) return false;
    const std::function<QAbstractButton*()>* which = nullptr;
    if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) which = &defaultButton_;
    if (key->key() == Qt::Key_Escape) which = &cancelButton_;
    if (which == nullptr || !*which) return false;
    QAbstractButton* button = (*which)();
    if (button == nullptr || !button->isVisible() || !button->isEnabled()) return false;
    // A repeated press is consumed without a click, so holding the key down clicks once.
    if (!key->isAutoRepeat()) button->click();
    return true;
  }

 private:
  std::function<QAbstractButton*()> defaultButton_;
  std::function<QAbstractButton*()> cancelButton_;
};

}  // namespace

QColor focusRingColor() { return QColor(29, 136, 236, 170); }

// The property is read when focus changes, so a control that already has focus gets its ring at
// the next change. It stores a plain pointer: around must live as long as the control can take
// focus.
void showsFocusRing(QWidget& control, QWidget* around) {
  tracker();
  control.setProperty(kRingTarget, QVariant::fromValue<QObject*>(around != nullptr ? around : &control));
}

QWidget* shownFocusRing() { return tracker().shown(); }

// The scope owns the filter, so the callbacks and whatever they capture must stay usable until the
// scope is destroyed.
void installDialogKeys(QWidget& scope, std::function<QAbstractButton*()> defaultButton,
                       std::function<QAbstractButton*()> cancelButton) {
  new DialogKeys(scope, std::move(defaultButton), std::move(cancelButton));
}

}  // namespace shared::ui
