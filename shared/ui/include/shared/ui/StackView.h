#pragma once

#include <vector>

#include <QBoxLayout>
#include <QWidget>

#include "shared/ui/Style.h"

namespace shared::ui {

// A row or column of arranged views over a QBoxLayout.
class StackView : public QWidget {
 public:
  enum class Orientation { horizontal, vertical };
  // Equal spacing: every item keeps its size and the free space is shared equally between the
  // gaps. Fill: the box layout's own sharing.
  enum class Distribution { fill, equalSpacing };
  // Cross-axis placement of the items; leading is left in a column and top in a row.
  enum class Alignment { center, leading, trailing, fill };

  explicit StackView(QWidget* parent = nullptr);

  void addArrangedSubview(QWidget* view);
  void insertArrangedSubview(QWidget* view, int index);
  // Takes the view out of the arrangement; it stays a child of the stack.
  void removeArrangedSubview(QWidget* view);
  const std::vector<QWidget*>& arrangedSubviews() const { return arranged_; }

  void setOrientation(Orientation orientation);
  Orientation orientation() const { return orientation_; }
  void setDistribution(Distribution distribution);
  Distribution distribution() const { return distribution_; }
  void setAlignment(Alignment alignment);
  Alignment alignment() const { return alignment_; }
  void setSpacing(int spacing);
  int spacing() const { return spacing_; }

 private:
  void rebuild();

  QBoxLayout* layout_;
  std::vector<QWidget*> arranged_;
  Orientation orientation_ = Orientation::horizontal;
  Distribution distribution_ = Distribution::fill;
  Alignment alignment_ = Alignment::center;
  int spacing_ = 8;
};

// Stack styles; each starts with the base stack style (base view steps, equal spacing, 8 apart).
const Style<StackView>& stackViewBaseStyle();
const Style<StackView>& verticalStackViewStyle();
const Style<StackView>& horizontalStackViewStyle();
const Style<StackView>& verticalLeadingStackViewStyle();
Style<StackView> stackViewSpacing(int spacing);

}  // namespace shared::ui
