#pragma once

// The in-window toast: a short notice that slides into the main window from its top or bottom
// edge, stays five to eight seconds depending on the length of its message, and slides out again.
// There is one toast for the whole app; a new notice replaces the one on screen at once.

#include <QHBoxLayout>
#include <QImage>
#include <QPointer>
#include <QWidget>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "shared/ui/Button.h"
#include "shared/ui/Images.h"
#include "shared/ui/TextControls.h"

namespace app::ui {

// Work posted to a queue that can be cancelled before it runs. Copies share the body and the
// cancelled flag, so the copy a timer holds sees a cancel made through another copy.
class WorkItem {
 public:
  explicit WorkItem(std::function<void()> body);
  // Runs the body unless the item was cancelled.
  void perform() const;
  void cancel() const;
  bool isCancelled() const;
  bool operator==(const WorkItem& other) const { return state_ == other.state_; }

 private:
  struct State {
    std::function<void()> body;
    std::atomic<bool> cancelled{false};
  };
  std::shared_ptr<State> state_;
};

// One slide of a notice: `apply` sets the offset; the runner moves it from `from` to `to` over
// the slide duration and then calls `completion` (when there is one).
struct Slide {
  std::function<void(double)> apply;
  double from = 0;
  double to = 0;
  std::function<void()> completion;
};
// Runs slides. The app's runner animates with a property animation (400 ms, in-out quadratic
// easing) owned by `owner`; tests install one they finish by hand.
using SlideRunner = std::function<void(QWidget& owner, Slide slide)>;
// Installs the runner for every notice (null restores the animated one).
void setSlideRunner(SlideRunner runner);
inline constexpr int kSlideMilliseconds = 400;

// The visible time of a notice: its words (split at single spaces, empty pieces dropped) clamped
// to 5..8 seconds. Shared by both toasts.
int toastVisibleSeconds(std::string_view message);

// The colours of the notices' images and buttons.
QColor systemGreen();
QColor systemRed();
QColor systemBlue();

// The view of one notice: image, wrapping message and a row of buttons (report-error, if any,
// before dismiss) on the toast background with a shadow. Repaints its background and shadow on a
// change of appearance.
class ToastView : public QWidget {
 public:
  explicit ToastView(QWidget* parent = nullptr);

  std::function<void()> onDidTapReportError;
  std::function<void()> onDidTapDismiss;

  // Applies one notice: tinted image, message, and the report button's wording.
  void configure(const QImage& image, const QColor& tint, const QString& message, bool explicitCopy);

  // The buttons join the stack only when a notice shows.
  void addDismissButton();
  void insertReportErrorButton();
  // Takes every button out of the stack.
  void removeAllArrangedButtons();
  bool showsReportErrorButton() const;

  shared::ui::ImageView& imageView() const { return *imageView_; }
  shared::ui::Label& label() const { return *label_; }
  shared::ui::TextButton& reportErrorButton() const { return *reportErrorButton_; }
  shared::ui::TextButton& dismissButton() const { return *dismissButton_; }

  // The button actions: each calls its action when one is set.
  void didTapReportErrorButton();
  void didTapDismissButton();

 protected:
  bool event(QEvent* event) override;

 private:
  void applyLayerStyles();

  shared::ui::ImageView* imageView_;
  shared::ui::Label* label_;
  shared::ui::TextButton* reportErrorButton_;
  shared::ui::TextButton* dismissButton_;
  QHBoxLayout* buttonStack_;
};

class Toast {
 public:
  // The window edge a notice slides in from and out to.
  enum class StartingPosition { fromTop, fromBottom };

  static constexpr double kEdgeInset = 8;
  static constexpr double kShownOffset = 16;
  static constexpr double kHiddenOffset = -137.5;
  static constexpr double kMaximumWidthRatio = 0.95;

  Toast();
  ~Toast();
  Toast(const Toast&) = delete;
  Toast& operator=(const Toast&) = delete;

  // The app's one toast.
  static Toast& shared();

  // Where notices go: the main window's content widget, or null while there is none (the
  // notice is then dropped).
  void setContentViewSource(std::function<QWidget*()> source);

  // Both may be called from any thread: they post the notice to the main queue.
  void showSuccess(std::string message, StartingPosition position);
  void showError(std::string message, StartingPosition position, bool explicitCopy,
                 std::function<void()> onReportError);

  // The view of the latest notice (null before the first one). Once its notice has slid out it
  // stays in the window, hidden, until the next notice replaces it.
  ToastView* toastView() const { return view_; }
  // The constant of the active edge: kHiddenOffset while parked, kShownOffset while shown.
  double offset() const { return offset_; }
  StartingPosition startingPosition() const { return position_; }

 private:
  class Placement;
  struct Notice {
    QImage image;
    QColor tint;
    QString message;
    StartingPosition position;
    bool explicitCopy;
    std::function<void()> onReportError;
  };

  void post(Notice notice);
  bool attach();
  void show(const Notice& notice);
  void setOffset(double offset);
  void place();
  void repaintShadow(const QRect& geometry);
  void slideOut(StartingPosition position);
  void dismiss();

  std::function<QWidget*()> contentViewSource_;
  QPointer<ToastView> view_;
  QPointer<QWidget> content_;
  Placement* placement_ = nullptr;  // owned by the content widget
  StartingPosition position_ = StartingPosition::fromBottom;
  double offset_ = kHiddenOffset;
  std::optional<WorkItem> animationHideTask_;
  std::uint64_t generation_ = 0;
  // Posted work and slides hold this weakly: a toast that is gone does nothing.
  std::shared_ptr<Toast*> self_;
};

}  // namespace app::ui
