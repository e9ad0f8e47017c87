#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include <QHeaderView>
#include <QScrollBar>
#include <QScrollArea>
#include <QTableWidget>
#include <QWidget>

#include "shared/ui/Keyboard.h"
#include "shared/ui/StackView.h"

namespace app::ui {

// A scroll view that keeps a smaller document centred; a larger one scrolls from the top left.
class CenteringScrollView : public QScrollArea {
 public:
  explicit CenteringScrollView(QWidget* parent = nullptr);
};

// A one-column table over a list of values: each row shows the view that `viewForContent` makes
// for its value, and choosing a row reports the row and its value.
template <class Content>
class TableView : public QTableWidget {
 public:
  explicit TableView(QWidget* parent = nullptr) : QTableWidget(parent) {
    setColumnCount(1);
    horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    horizontalHeader()->hide();
    verticalHeader()->hide();
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setEditTriggers(QAbstractItemView::NoEditTriggers);
    setShowGrid(false);
    // Tab leaves the list for the next control; the arrow keys move between rows.
    setTabKeyNavigation(false);
    shared::ui::showsFocusRing(*this);
    QObject::connect(this, &QTableWidget::itemSelectionChanged, this, [this] { selectionDidChange(selectedRow()); });
    QObject::connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this] { buildVisibleRows(); });
  }

  std::function<void(int row, const Content&)> didSelectContent;
  std::function<QWidget*(const Content&)> viewForContent;

  const std::vector<Content>& collection() const { return collection_; }
  // Replaces the rows and shows them.
  void setCollection(std::vector<Content> collection) {
    collection_ = std::move(collection);
    reloadData();
  }

  qreal rowHeight() const { return rowHeight_; }
  void setRowHeight(qreal height) {
    rowHeight_ = height;
    reloadData();
  }

  // Lays out every row from the collection again. Row views are made only for the rows inside
  // the visible area, and for further rows as they scroll into view, so a long list costs no
  // more than the screenful it shows.
  void reloadData() {
    const QSignalBlocker quiet(this);
    clearContents();
    setRowCount(static_cast<int>(collection_.size()));
    built_.assign(collection_.size(), false);
    // One default height for every row: setting rows one by one costs a header pass each.
    verticalHeader()->setMinimumSectionSize(1);
    verticalHeader()->setDefaultSectionSize(static_cast<int>(rowHeight_));
    buildVisibleRows();
  }

  // Makes the views of the rows that are visible now and have none yet.
  void buildVisibleRows() {
    if (!viewForContent || collection_.empty()) return;
    // Before the table is first shown its viewport has no size yet: its own height stands in.
    const int height = isVisible() ? viewport()->height() : this->height();
    int first = rowAt(0);
    int last = rowAt(std::max(0, height - 1));
    if (first < 0) first = 0;
    if (last < 0) last = rowCount() - 1;
    for (int row = first; row <= last && row < rowCount(); ++row) {
      const auto index = static_cast<std::size_t>(row);
      if (built_[index]) continue;
      built_[index] = true;
      if (QWidget* view = viewForContent(collection_[static_cast<std::size_t>(row)])) setCellWidget(row, 0, view);
    }
  }

  // The selected row, or -1.
  int selectedRow() const {
    const auto rows = selectionModel() ? selectionModel()->selectedRows() : QModelIndexList();
    return rows.isEmpty() ? -1 : rows.first().row();
  }

  // Reports a selection: nothing for no selection or a row past the collection.
  void selectionDidChange(int row) {
    if (row < 0) return;
    if (static_cast<std::size_t>(row) >= collection_.size()) return;
    if (didSelectContent) didSelectContent(row, collection_[static_cast<std::size_t>(row)]);
  }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QTableWidget::resizeEvent(event);
    buildVisibleRows();
  }
  void showEvent(QShowEvent* event) override {
    QTableWidget::showEvent(event);
    buildVisibleRows();
  }

 private:
  std::vector<Content> collection_;
  std::vector<bool> built_;  // per row: its view was asked for
  qreal rowHeight_ = 72;
};

// A one-point line in `buttonBackgroundSelected`, coloured once for the appearance it is made in.
class Divider : public QWidget {
 public:
  explicit Divider(QWidget* parent = nullptr);
};

// Takes every arranged view out of the stack and off the view tree. The removed views are handed
// back; dropping them deletes them.
std::vector<std::unique_ptr<QWidget>> removeAllArrangedSubviews(shared::ui::StackView& stack);

}  // namespace app::ui
