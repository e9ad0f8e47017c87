#pragma once

// The app's explanatory bubble (a title, a body of fixed width and a dismiss button, shown in a
// popup below the control it explains) and the presentation animator the app uses by default.

#include <QPointer>
#include <QString>
#include <QWidget>

#include <memory>
#include <optional>

#include "app/shell/ViewController.h"

namespace app::ui {

// Paints the popover background colour of the application's appearance over its whole area.
class PopoverBackgroundView : public QWidget {
 public:
  explicit PopoverBackgroundView(QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
};

// The popover's content. The first time it enters a popup window it slips a background view
// under everything in that window, pinned to the window's edges; later moves add none.
class PopoverContentView : public QWidget {
 public:
  explicit PopoverContentView(QWidget* parent = nullptr);
  PopoverBackgroundView* backgroundView() const { return backgroundView_; }

 protected:
  bool event(QEvent* event) override;

 private:
  void installBackground();
  QPointer<PopoverBackgroundView> backgroundView_;
};

class Popover {
 public:
  static constexpr int kInset = 16;
  static constexpr int kBottomInset = 20;
  static constexpr int kSpacing = 8;
  static constexpr int kBodyWidth = 210;

  Popover(std::optional<QString> title, std::optional<QString> body);
  ~Popover();
  Popover(const Popover&) = delete;
  Popover& operator=(const Popover&) = delete;

  std::optional<QString> title;
  std::optional<QString> body;  // owners may replace it before building the content

  // A new content view from the current title and body; absent texts show as empty lines.
  PopoverContentView* makeContentView();
  // Puts `content` into the popup (which takes it over).
  void setContentView(QWidget* content);
  // Shows the popup below `control`, its left edge at the control's.
  void showBelow(QWidget& control);
  // Closes the popup; the dismiss button calls it.
  void dismiss();

  QWidget& popover() const { return *popover_; }

 private:
  std::unique_ptr<QWidget> popover_;
};

// Lays the presented view over the presenting one at once, opaque in the window background
// colour; dismissal hides it and takes it off the presenting view without destroying it.
class DefaultAnimator : public shell::OverlayAnimator {
 public:
  void animatePresentation(shell::ViewController& presented, shell::ViewController& presenting) override;
};

}  // namespace app::ui
