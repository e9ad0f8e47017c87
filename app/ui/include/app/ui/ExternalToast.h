#pragma once

// The status-item toast: a small window that hangs below the app's status item with an image and
// a line or two of text, for notices that must be seen while the main window may be hidden. It
// closes by itself once its content has stayed unchanged for the visible time of the notice that
// opened it; a click on it opens the app. It is a frameless tool window that grabs nothing: a
// mouse press elsewhere in the app, Escape, or the app losing its active state (a click into
// another program) closes it.

#include <QColor>
#include <QImage>
#include <QPointer>
#include <QRect>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/ui/ImageLoader.h"
#include "shared/ui/Images.h"
#include "shared/ui/TextControls.h"

namespace app::ui {

// The toast's content: 350 by 60 points, a 44-point image and a 282-point text column (taller
// when its text needs more than two lines). Calls `onClick` after every mouse release on it.
class ExternalToastView : public QWidget {
 public:
  static constexpr int kMargin = 8;
  static constexpr int kWidth = 350;
  static constexpr int kHeight = 60;
  static constexpr int kImageSide = kHeight - 2 * kMargin;                 // 44
  static constexpr int kTextWidth = kWidth - kImageSide - 3 * kMargin;     // 282

  explicit ExternalToastView(QWidget* parent = nullptr);

  std::function<void()> onClick;

  void configure(const QImage& image, const std::optional<QColor>& tint, const QString& text);

  shared::ui::ImageView& imageView() const { return *imageView_; }
  shared::ui::Label& textView() const { return *textView_; }

 protected:
  void mouseReleaseEvent(QMouseEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void applyColors();
  void fitText();

  shared::ui::ImageView* imageView_;
  shared::ui::Label* textView_;
};

class ExternalToast {
 public:
  using Clock = std::function<std::chrono::steady_clock::duration()>;

  // What the toast reaches outside itself; the app fills these at start-up.
  struct Host {
    // The status item's rectangle in screen coordinates, or none when there is no anchor.
    std::function<std::optional<QRect>()> anchor;
    // Activates the app and brings its main window to the front.
    std::function<void()> openApp;
    // Writes a default-level line in the `ui` log category.
    std::function<void(const std::string&)> log;
    // Downloads notice images.
    std::shared_ptr<ImageLoader> images;
    // A monotonic clock: the close check measures elapsed time on it, so a change of the wall
    // clock cannot keep the toast up.
    Clock now;
  };

  ExternalToast();
  ~ExternalToast();
  ExternalToast(const ExternalToast&) = delete;
  ExternalToast& operator=(const ExternalToast&) = delete;

  // The app's one status-item toast.
  static ExternalToast& shared();

  // Unset members keep their defaults: no anchor, no action, no log, a network loader, the
  // steady clock.
  void setHost(Host host);

  // May be called from any thread: posts the notice to the main queue.
  void showSuccess(std::string text);
  // An image from `imageURL` with a clear tint. A text that is not a URL gives the check-mark
  // notice; a failed download logs "Failed to download image for toast: " + the reason and gives
  // it too. Main queue.
  void showSuccessWith(const std::string& imageURL, std::string text);
  // Shows or refreshes the notice; main queue.
  void show(const QImage& image, const std::optional<QColor>& tint, const QString& text);

  bool isShown() const;
  // The window and its content exist from the first notice on.
  QWidget* window() const { return window_.get(); }
  ExternalToastView& content() const { return *content_; }

 private:
  class Dismisser;

  // Made on the main thread by the first notice; the shared toast may be first used elsewhere.
  void ensureWindow();
  // Moves the window to its place by the status item; false without a screen.
  bool place();
  void scheduleCloseCheck(std::chrono::steady_clock::duration after, std::chrono::steady_clock::duration d);
  std::chrono::steady_clock::duration now() const;

  Host host_;
  std::unique_ptr<QWidget> window_;
  ExternalToastView* content_ = nullptr;
  std::chrono::steady_clock::duration lastUpdated_;
  std::shared_ptr<ExternalToast*> self_;
};

}  // namespace app::ui
