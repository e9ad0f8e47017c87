/*
 * Lays out child widgets in a row or column from an ordered list of its own. Edits and setters
 * store their value and then call rebuild(), which derives the whole box layout from the stored
 * state, so setters can be called in any order. The style functions further down build on a base
 * style and add orientation, alignment or spacing to it.
 */
#include "shared/ui/StackView.h"

#include <algorithm>

#include "shared/ui/Metrics.h"

namespace shared::ui {

StackView::StackView(QWidget* parent) : QWidget(parent), layout_(new QBoxLayout(QBoxLayout::LeftToRight, this)) {
  layout_->setContentsMargins(0, 0, 0, 0);
  layout_->setSpacing(spacing_);
}

void StackView::addArrangedSubview(QWidget* view) { insertArrangedSubview(view, static_cast<int>(arranged_.size())); }

// Inserting a view that is already arranged moves it. The index counts positions after its
// removal: with A, B, C, inserting A at 2 gives B, C, A. An index outside the list is clamped to
// its ends.
void StackView::insertArrangedSubview(QWidget* view, int index) {
  if (view == nullptr) return;
  std::erase(arranged_, view);
  index = std::clamp(index, 0, static_cast<int>(arranged_.size()));
  arranged_.insert(arranged_.begin() + index, view);
  if (view->parentWidget() != this) view->setParent(this);
  // Setting a new parent hides a widget, so it has to be shown again here.
  view->show();
  rebuild();
}

// The view leaves the arrangement but is neither hidden, deleted nor given another parent; that is
// up to the caller.
void StackView::removeArrangedSubview(QWidget* view) {
  if (std::erase(arranged_, view) == 0) return;
  layout_->removeWidget(view);
  rebuild();
}

void StackView::setOrientation(Orientation orientation) {
  orientation_ = orientation;
  rebuild();
}

void StackView::setDistribution(Distribution distribution) {
  distribution_ = distribution;
  rebuild();
}

void StackView::setAlignment(Alignment alignment) {
  alignment_ = alignment;
  rebuild();
}

void StackView::setSpacing(int spacing) {
  spacing_ = spacing;
  rebuild();
}

// Deleting the layout items frees the placeholders, not the widgets in them, so the same views can
// be added again below.
void StackView::rebuild() {
  while (QLayoutItem* item = layout_->takeAt(0)) delete item;
  const bool vertical = orientation_ == Orientation::vertical;
  layout_->setDirection(vertical ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
  layout_->setSpacing(spacing_);
  // An empty alignment lets a view take the full cross size of the stack.
  Qt::Alignment cross;
  switch (alignment_) {
    case Alignment::center: cross = vertical ? Qt::AlignHCenter : Qt::AlignVCenter; break;
    case Alignment::leading: cross = vertical ? Qt::AlignLeft : Qt::AlignTop; break;
    case Alignment::trailing: cross = vertical ? Qt::AlignRight : Qt::AlignBottom; break;
    case Alignment::fill: cross = {}; break;
  }
  for (std::size_t i = 0; i < arranged_.size(); ++i) {
    if (i > 0 && distribution_ == Distribution::equalSpacing) layout_->addStretch(1);
    layout_->addWidget(arranged_[i], 0, cross);
  }
  // One view has no gap to stretch, so a stretch after it takes the spare room and keeps the view
  // at the start.
  if (distribution_ == Distribution::equalSpacing && arranged_.size() == 1) layout_->addStretch(1);
}

const Style<StackView>& stackViewBaseStyle() {
  static const Style<StackView> style = [](StackView& stack) {
    baseViewStyle()(stack);
    stack.setDistribution(StackView::Distribution::equalSpacing);
    stack.setSpacing(Spacing::spacing8);
  };
  return style;
}

const Style<StackView>& verticalStackViewStyle() {
  static const Style<StackView> style = composedStyle<StackView>(
      stackViewBaseStyle(), [](StackView& stack) { stack.setOrientation(StackView::Orientation::vertical); });
  return style;
}

const Style<StackView>& horizontalStackViewStyle() {
  static const Style<StackView> style = composedStyle<StackView>(
      stackViewBaseStyle(), [](StackView& stack) { stack.setOrientation(StackView::Orientation::horizontal); });
  return style;
}

const Style<StackView>& verticalLeadingStackViewStyle() {
  static const Style<StackView> style = composedStyle<StackView>(
      verticalStackViewStyle(), [](StackView& stack) { stack.setAlignment(StackView::Alignment::leading); });
  return style;
}

// The base style sets a spacing of its own, so the given one has to be applied after it.
Style<StackView> stackViewSpacing(int spacing) {
  return composedStyle<StackView>(stackViewBaseStyle(), [spacing](StackView& stack) { stack.setSpacing(spacing); });
}

}  // namespace shared::ui
