/*
 * Covers the table view, the divider, the emptying of a stack view and the centring scroll view.
 * The tests drive the widgets directly and read back rows, layer colours, parents or positions.
 * The scroll view test shows its widget and processes events, because the position is settled
 * during layout. The fixture sets the light palette before a test, and the divider test, which
 * turns it dark, puts it back itself.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QScrollBar>

#include "../../../shared/ui/tests/QtTestApp.h"
#include "app/ui/Containers.h"
#include "shared/ui/Appearance.h"
#include "shared/ui/Style.h"

namespace ui = app::ui;

namespace {

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { setDarkPalette(false); }
};

TEST_F(ContainerTest, TableViewRowsAndSelection) {
  ui::TableView<std::string> table;
  std::vector<std::pair<int, std::string>> selected;
  // Records each report in order, so both a missing and an extra call show up in the comparisons
  // below.
  table.didSelectContent = [&](int row, const std::string& value) { selected.emplace_back(row, value); };

  table.setCollection({"a", "b"});
  EXPECT_EQ(table.rowCount(), 2);
  EXPECT_EQ(table.cellWidget(0, 0), nullptr);  // no view maker: empty rows
  // The qualified call asks Qt for the height the row really has. 72 is the height before any is
  // set.
  EXPECT_EQ(table.QTableWidget::rowHeight(1), 72);

  table.viewForContent = [](const std::string& value) { return new QLabel(QString::fromStdString(value)); };
  // The collection is not set again after the view maker is assigned, yet the cells must exist
  // afterwards: setting the row height has to rebuild the rows already there.
  table.setRowHeight(40);
  ASSERT_NE(table.cellWidget(1, 0), nullptr);
  EXPECT_EQ(static_cast<QLabel*>(table.cellWidget(1, 0))->text(), "b");
  EXPECT_EQ(table.QTableWidget::rowHeight(0), 40);

  // With two rows the valid indexes are 0 and 1. -1 stands for no selection, 2 is the first index
  // past the end, and none of the three may reach the handler.
  table.selectionDidChange(-1);
  table.selectionDidChange(2);
  table.selectionDidChange(5);
  EXPECT_TRUE(selected.empty());
  table.selectRow(1);
  EXPECT_EQ(selected, (std::vector<std::pair<int, std::string>>{{1, "b"}}));
  table.clearSelection();  // deselecting reports nothing
  EXPECT_EQ(selected.size(), 1u);

  table.setCollection({});
  EXPECT_EQ(table.rowCount(), 0);
}

// The colour is that of the appearance it is made in (a switch later repaints it: see the
// appearance switch table).
TEST_F(ContainerTest, DividerTakesTheColourOfTheAppearanceItIsMadeIn) {
  ui::Divider light;
  EXPECT_EQ(shared::ui::layerOf(light)->backgroundColor, QColor(0xDD, 0xDD, 0xDD));
  EXPECT_EQ(light.height(), 1);
  setDarkPalette(true);
  ui::Divider dark;
  EXPECT_EQ(shared::ui::layerOf(dark)->backgroundColor, QColor(0x66, 0x66, 0x66));
  // Reads a painted pixel as well as the layer's value, so a colour that is stored but not drawn
  // would fail.
  EXPECT_EQ(QColor(dark.grab().toImage().pixel(0, 0)), QColor(0x66, 0x66, 0x66));
  setDarkPalette(false);
}

TEST_F(ContainerTest, RemoveAllArrangedSubviewsEmptiesTheStack) {
  shared::ui::StackView stack;
  auto* a = new QLabel("a");
  auto* b = new QLabel("b");
  stack.addArrangedSubview(a);
  stack.addArrangedSubview(b);
  auto removed = ui::removeAllArrangedSubviews(stack);
  EXPECT_TRUE(stack.arrangedSubviews().empty());
  ASSERT_EQ(removed.size(), 2u);
  // The result owns the removed views, in their old order. They have no parent any more, so they
  // are deleted together with this vector.
  EXPECT_EQ(removed[0].get(), a);
  EXPECT_EQ(a->parentWidget(), nullptr);
  EXPECT_EQ(b->parentWidget(), nullptr);
  EXPECT_TRUE(ui::removeAllArrangedSubviews(stack).empty());
}

TEST_F(ContainerTest, CenteringScrollViewCentresSmallDocumentsAndScrollsLargeOnes) {
  ui::CenteringScrollView scroll;
  scroll.resize(300, 200);
  auto* small = new QWidget;
  small->setFixedSize(100, 50);
  scroll.setWidget(small);
  scroll.show();
  // Lets the show and layout events run; the position is not final before that.
  QApplication::processEvents();
  // Half of the spare room on each axis: (300 - 100) / 2 = 100 and (200 - 50) / 2 = 75.
  EXPECT_EQ(small->pos(), QPoint(100, 75));

  auto* large = new QWidget;
  large->setFixedSize(600, 500);
  scroll.setWidget(large);
  QApplication::processEvents();
  // Centring 600 in 300 would give -150 and put the left part out of reach of the scroll bars, so
  // a larger document has to start at the origin.
  EXPECT_EQ(large->pos(), QPoint(0, 0));
  EXPECT_GT(scroll.verticalScrollBar()->maximum(), 0);
}

}  // namespace
