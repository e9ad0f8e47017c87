#pragma once

#include <QString>
#include <QWidget>

#include <memory>

#include "app/shell/ViewController.h"

namespace app::shell {

// The controller of one top-level window and the view controller it shows as its content. The
// window takes the size of its content.
class WindowController {
 public:
  explicit WindowController(std::shared_ptr<ViewController> content);
  ~WindowController();

  WindowController(const WindowController&) = delete;
  WindowController& operator=(const WindowController&) = delete;

  QWidget* window() const { return window_.get(); }
  const std::shared_ptr<ViewController>& contentViewController() const { return content_; }

  // Puts `content` in place of the current content: the whole window shows it from now on.
  void setContentViewController(std::shared_ptr<ViewController> content);

  // Shows the window, brings it to the front and makes it the active window.
  void showWindow();

 private:
  std::unique_ptr<QWidget> window_;
  std::shared_ptr<ViewController> content_;
};

}  // namespace app::shell
