#pragma once

#include <QMargins>
#include <QMenuBar>
#include <QScrollArea>
#include <QString>
#include <QVBoxLayout>
#include <QWidget>

#include <memory>

#include "app/shell/ViewController.h"

namespace app::shell {

// The controller of one top-level window and the view controller it shows as its content. The
// window takes the size of its content (and of its menu bar, when it has one); the user cannot
// resize it. Where that size does not fit the screen's available area (a large scale factor on a
// small screen), the window takes the available area and the content scrolls inside it.
class WindowController {
 public:
  explicit WindowController(std::shared_ptr<ViewController> content);
  ~WindowController();

  WindowController(const WindowController&) = delete;
  WindowController& operator=(const WindowController&) = delete;

  QWidget* window() const { return window_.get(); }
  const std::shared_ptr<ViewController>& contentViewController() const { return content_; }

  // Puts `content` in place of the current content: the whole window shows it from now on. Keys
  // that were on the old content (or on nothing) go to the new content's view, no control singled out.
  void setContentViewController(std::shared_ptr<ViewController> content);

  // Shows the window (out of its minimized state too), brings it to the front and makes it the
  // active window.
  void showWindow();

  // Puts a menu bar above the content; the window takes it and it goes with the window.
  void setMenuBar(QMenuBar* menuBar);

  // The scroll view that holds the content.
  QScrollArea& scrollView() const { return *scroll_; }

  // Sizes the window to its content, within the available area of the screen it is on, and keeps
  // its frame (title bar included) inside that area once the desktop has framed the shown window.
  void fitToScreen();

 private:
  std::unique_ptr<QWidget> window_;
  QObject* exposeWatcher_ = nullptr;  // a child of the window
  bool awaitingFrame_ = false;        // shown, not yet exposed: the desktop's frame is not known yet
  QMargins frame_;                    // the desktop's frame around the window, as last seen
  QVBoxLayout* layout_ = nullptr;
  QScrollArea* scroll_ = nullptr;
  std::shared_ptr<ViewController> content_;
};

}  // namespace app::shell
