#pragma once

#include <QEvent>
#include <QObject>
#include <QWidget>

#include <optional>
#include <utility>
#include <vector>

namespace app::services::detail {

// Keeps `views` over the whole of `holder` as it resizes (a fixed width where given), placing
// them at once too. The pin is a child of the holder and goes with it.
class PinnedViews final : public QObject {
 public:
  static void pin(QWidget& holder, std::vector<QWidget*> views, std::optional<int> fixedWidth = std::nullopt) {
    auto* pinned = new PinnedViews(holder, std::move(views), fixedWidth);
    pinned->place(holder.size());
    holder.installEventFilter(pinned);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Resize) place(static_cast<QWidget*>(watched)->size());
    return false;
  }

 private:
  PinnedViews(QWidget& holder, std::vector<QWidget*> views, std::optional<int> fixedWidth)
      : QObject(&holder), views_(std::move(views)), fixedWidth_(fixedWidth) {}

  void place(const QSize& size) {
    for (QWidget* view : views_) view->setGeometry(0, 0, fixedWidth_.value_or(size.width()), size.height());
  }

  std::vector<QWidget*> views_;
  std::optional<int> fixedWidth_;
};

}  // namespace app::services::detail
