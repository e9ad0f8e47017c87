/*
 * Draws a spinning ring of arcs while the animation runs and nothing while it is stopped. A timer
 * advances step_, which paintEvent turns into the opacity of the arcs, so starting, stopping and
 * ticking all end in update(). The ink depends on the appearance name in force for the widget at
 * paint time.
 */
#include "shared/ui/ActivityIndicator.h"

#include <QPainter>
#include <QTimerEvent>

#include "shared/ui/Appearance.h"
#include "shared/ui/Button.h"

namespace shared::ui {

namespace {
constexpr int kSteps = 12;
constexpr int kStepMilliseconds = 80;
}  // namespace

ActivityIndicator::ActivityIndicator(QWidget* parent) : QWidget(parent) {
  // Stores a plain light or dark name on the widget itself, so later lookups stop here instead of
  // climbing to a parent; the handler below replaces it.
  const QString pinned = Button::bestPlainMatch(effectiveAppearanceName(*this));
  if (!pinned.isEmpty()) setAppearanceName(*this, pinned);
  observeAppearanceUpdated(*this, [this](const Notification& notification) {
    if (const auto name = appearanceName(notification)) {
      setAppearanceName(*this, *name);
      update();
    }
  });
}

void ActivityIndicator::startAnimation() {
  if (animating_) return;
  animating_ = true;
  timer_.start(kStepMilliseconds, this);
  update();
}

void ActivityIndicator::stopAnimation() {
  animating_ = false;
  timer_.stop();
  update();
}

void ActivityIndicator::timerEvent(QTimerEvent* event) {
  if (event->timerId() != timer_.timerId()) return QWidget::timerEvent(event);
  step_ = (step_ + 1) % kSteps;
  update();
}

void ActivityIndicator::paintEvent(QPaintEvent*) {
  if (!animating_) return;  // hidden while stopped
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor ink = isDarkAppearance(*this) ? QColor(235, 235, 235) : QColor(60, 60, 60);
  const qreal side = std::min(width(), height());
  const QRectF square((width() - side) / 2 + side * 0.15, (height() - side) / 2 + side * 0.15, side * 0.7, side * 0.7);
  // Twelve short arcs, the leading one darkest, fading behind it.
  for (int i = 0; i < kSteps; ++i) {
    QColor color = ink;
    // With step_ at 3, arc 3 gets alpha 0.15 and arc 2, eleven places on, gets 1.0.
    color.setAlphaF(static_cast<float>(0.15 + 0.85 * ((i + kSteps - step_) % kSteps) / (kSteps - 1.0)));
    QPen pen(color, side * 0.1, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    // Qt takes arc angles in sixteenths of a degree, negative being clockwise: arc 3 starts at
    // -1440, which is six o'clock.
    const int startAngle = static_cast<int>(-(i * 360.0 / kSteps) * 16);
    painter.drawArc(square, startAngle, -static_cast<int>(360.0 / kSteps * 0.5 * 16));
  }
}

}  // namespace shared::ui
