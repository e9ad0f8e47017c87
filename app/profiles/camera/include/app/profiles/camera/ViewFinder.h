#pragma once

#include <QPainterPath>
#include <QWidget>
#include <memory>

#include "app/profiles/camera/Camera.h"

namespace app::profiles::camera {

// Rebuilds a path element by element (move, line, cubic curve; a subpath that returns to its
// start stays closed), with no transform: the clip the preview applies for an outline.
QPainterPath clipPath(const QPainterPath& outline);

// The live video of a capture session: the session's latest frame, filling the widget (aspect
// fill), mirrored like a mirror, and clipped to the viewfinder's outline for the widget's size.
// The clip is rebuilt on every resize.
class VideoPreviewLayer : public QWidget {
 public:
  explicit VideoPreviewLayer(std::shared_ptr<RawSession> session, QWidget* parent = nullptr);
  ~VideoPreviewLayer() override;

  // The clip of the last layout (empty before the first).
  const QPainterPath& mask() const { return mask_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct Link;
  std::shared_ptr<RawSession> session_;
  std::shared_ptr<Link> link_;
  QPainterPath mask_;
};

// The viewfinder's four corner brackets, stroked 10 wide in the label colour over a clear
// background. Its size comes from the screen's layout.
class ViewFinderView : public QWidget {
 public:
  explicit ViewFinderView(QWidget* parent = nullptr);

  // The path stroked for the current size.
  QPainterPath brackets() const;

 protected:
  void paintEvent(QPaintEvent* event) override;
};

}  // namespace app::profiles::camera
