#include "app/ui/Containers.h"

#include "shared/ui/Appearance.h"
#include "shared/ui/Style.h"

namespace app::ui {

CenteringScrollView::CenteringScrollView(QWidget* parent) : QScrollArea(parent) {
  setAlignment(Qt::AlignCenter);
  setFrameShape(QFrame::NoFrame);
  setWidgetResizable(false);
  // Only a holder: Tab goes to the controls inside, not to the scroll view itself.
  setFocusPolicy(Qt::NoFocus);
}

Divider::Divider(QWidget* parent) : QWidget(parent) {
  namespace sui = shared::ui;
  // Repainted on each appearance switch: a light line would stay on a dark window otherwise.
  sui::followAppearance(*this, [this] {
    sui::layerBackgroundColor(
        sui::palette::buttonBackgroundSelected(sui::appearanceFor(sui::isDarkAppearance(*this))))(*this);
  });
  setFixedHeight(1);
}

std::vector<std::unique_ptr<QWidget>> removeAllArrangedSubviews(shared::ui::StackView& stack) {
  std::vector<std::unique_ptr<QWidget>> removed;
  const std::vector<QWidget*> views = stack.arrangedSubviews();
  for (QWidget* view : views) {
    stack.removeArrangedSubview(view);
    view->setParent(nullptr);
    removed.emplace_back(view);
  }
  return removed;
}

}  // namespace app::ui
