#pragma once

#include <QBasicTimer>
#include <QWidget>

namespace shared::ui {

// The app's spinner: painted arcs turning while animating, not drawn at all while stopped. Its
// look follows the app-wide "AppearanceUpdated" notification, not the window it sits in.
class ActivityIndicator : public QWidget {
 public:
  explicit ActivityIndicator(QWidget* parent = nullptr);

  void startAnimation();
  void stopAnimation();
  bool isAnimating() const { return animating_; }
  // The arc's current rotation step (advanced by the animation timer).
  int step() const { return step_; }

  QSize sizeHint() const override { return {32, 32}; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void timerEvent(QTimerEvent* event) override;

 private:
  bool animating_ = false;
  int step_ = 0;
  QBasicTimer timer_;
};

}  // namespace shared::ui
