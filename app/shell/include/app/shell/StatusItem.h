#pragma once

#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QToolButton>
#include <QWidget>

#include <functional>
#include <memory>

namespace app::shell {

// The app's item in the system's status area: an icon the user clicks to open the app, and the
// anchor of the popovers shown at it. It is a tray icon where the desktop has a tray; elsewhere
// (and always on the offscreen platform) a small frameless window at the top right of the screen
// with a button stands in for it.
class StatusItem {
 public:
  // `useTray` chooses the tray icon when the desktop offers one.
  explicit StatusItem(bool useTray = QSystemTrayIcon::isSystemTrayAvailable());
  ~StatusItem();

  StatusItem(const StatusItem&) = delete;
  StatusItem& operator=(const StatusItem&) = delete;

  bool isTray() const { return tray_ != nullptr; }

  // The height of the item's button on screen, which sizes its image.
  int buttonHeight() const;
  // Sets the image, scaled to a square of `side` pixels, drawn at `opacity`.
  void setImage(const QImage& image, int side, double opacity);
  // Called once for each click, with either button.
  void setAction(std::function<void()> clicked);

  // Where popovers anchor: the stand-in window's button, or none for the tray icon (whose
  // geometry the desktop may not tell).
  QWidget* anchor() const;
  QSystemTrayIcon* tray() const { return tray_.get(); }
  QToolButton* button() const { return button_; }

 private:
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QWidget> window_;
  QToolButton* button_ = nullptr;
  std::function<void()> clicked_;
};

}  // namespace app::shell
