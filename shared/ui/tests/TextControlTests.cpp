/*
 * Checks the text widgets, a label, a multi-line input and a single-line field, after styles have
 * been applied to them. The cases read the result back through the widgets' getters, their layer
 * or a computed height. Where one style resets what others set, as the label inset does, the order
 * of composition decides the outcome, so the cases try both orders.
 */
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QScrollBar>

#include "QtTestApp.h"
#include "shared/ui/Fonts.h"
#include "shared/ui/TextControls.h"

namespace ui = shared::ui;
namespace L = shared::ui::LabelStyle;

namespace {

class TextControlTest : public ::testing::Test {
 protected:
  void SetUp() override { setDarkPalette(false); }
};

TEST_F(TextControlTest, InsetResetsTheCellButKeepsTextAndWrapping) {
  const QFont mono = ui::monoFont();
  struct Case {
    bool wrapFirst;
    bool fontAfterInset;
  };
  for (const Case c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    ui::Label label;
    L::text(QStringLiteral("Technical details"))(label);
    if (c.wrapFirst) L::wrapping()(label);
    if (c.fontAfterInset) {
      // The inset resets the font, so a font survives only when it is composed after the inset.
      ui::composedStyle(L::inset(), L::font(mono))(label);
      EXPECT_EQ(label.font(), mono);
    } else {
      // Here the inset comes last and undoes the font, colour, centring and truncation set before
      // it.
      ui::composedStyle(L::font(mono), L::textColor(Qt::red), L::centered(), L::truncating(), L::inset())(label);
      EXPECT_EQ(label.font(), QFont());
      EXPECT_NE(label.textColor(), QColor(Qt::red));
      EXPECT_EQ(label.alignment() & Qt::AlignHorizontal_Mask, Qt::AlignLeft);
      EXPECT_EQ(label.lineBreakMode(), ui::Label::LineBreakMode::clipping);
    }
    // Wrapping was set before the inset in both branches, and must outlive it.
    EXPECT_EQ(label.wraps(), c.wrapFirst);
    EXPECT_EQ(label.text(), "Technical details");
    EXPECT_EQ(label.inset(), 8);
    EXPECT_EQ(label.contentsRect().topLeft(), QPoint(8, 8));
  }
}

TEST_F(TextControlTest, InsetHeightIsTwiceTheInsetPlusTheWrappedTextHeight) {
  ui::Label label;
  ui::composedStyle(L::text(QStringLiteral("one two three four five six seven eight nine ten")), L::inset(),
                    L::wrapping())(label);
  // At a width of 1000 the ten words fit on one line, which gives the text height to compare with.
  // The 16 added below is the inset of 8 at top and bottom.
  const int oneLine = QFontMetrics(label.font()).boundingRect(QRect(0, 0, 1000, 1000), Qt::TextWordWrap, label.text()).height();
  EXPECT_EQ(label.heightForWidth(1000), 16 + oneLine);
  EXPECT_GT(label.heightForWidth(80), 16 + oneLine);  // narrower: more lines
}

TEST_F(TextControlTest, LabelBaseStyleIsReadOnlyAndUnframed) {
  ui::Label label;
  // Editing is switched on first so that the plain style has something to undo.
  label.setTextInteractionFlags(Qt::TextEditorInteraction);
  ui::composedStyle(L::plain(), L::backgroundColor(Qt::yellow))(label);
  EXPECT_EQ(label.textInteractionFlags(), Qt::NoTextInteraction);
  EXPECT_EQ(label.frameShape(), QFrame::NoFrame);
  EXPECT_EQ(ui::layerOf(label)->backgroundColor, QColor(Qt::yellow));
  // The colour is painted by the layer, so Qt's own palette fill must stay off.
  EXPECT_FALSE(label.autoFillBackground());
}

TEST_F(TextControlTest, AttributedTextKeepsItsRuns) {
  ui::Label label;
  // The run covers the 8 characters of "Acme App"; the rest has no run of its own.
  ui::AttributedText text{QStringLiteral("Acme App wants <you>"), {{0, 8, ui::bodyBoldFont(), std::nullopt}}};
  L::attributedText(text)(label);
  EXPECT_EQ(label.textFormat(), Qt::RichText);
  // In rich text an unescaped <you> would be read as a tag and vanish from the label.
  EXPECT_TRUE(label.text().contains("&lt;you&gt;"));
  EXPECT_TRUE(label.text().contains("font-weight:700"));
}

TEST_F(TextControlTest, TextInputFontGoesInsideAndNeverScrollsSideways) {
  ui::TextInput input;
  ui::composedStyle(ui::TextInputStyle::font(ui::monoFont()), ui::TextInputStyle::border(Qt::red))(input);
  // The font goes to the inner editor, while the border belongs to the outer widget's layer and
  // gets a width of 1 along with its colour.
  EXPECT_EQ(input.textInput().font(), ui::monoFont());
  EXPECT_NE(input.font(), ui::monoFont());
  EXPECT_EQ(ui::layerOf(input)->borderColor, QColor(Qt::red));
  EXPECT_EQ(ui::layerOf(input)->borderWidth, 1);

  input.resize(120, 60);
  input.show();
  // The long word is wider than the 120-pixel input, so it must be broken inside the word to avoid
  // sideways scrolling. The twenty short lines overflow the height of 60 and force a vertical
  // range.
  input.textInput().setPlainText(QString("averyveryverylongwordwithoutanybreaks ").repeated(10) + "\n" +
                                 QString("line\n").repeated(20));
  QApplication::processEvents();
  EXPECT_EQ(input.textInput().horizontalScrollBar()->maximum(), 0);
  EXPECT_GT(input.textInput().verticalScrollBar()->maximum(), 0);
}

TEST_F(TextControlTest, TextFieldStyles) {
  ui::TextField field;
  using namespace ui::TextFieldStyle;
  ui::composedStyle(font(ui::bodyFont()), border(QColor(211, 34, 34)), text(QStringLiteral("Ada")),
                    placeholder(QStringLiteral("Name")))(field);
  EXPECT_EQ(field.font(), ui::bodyFont());
  EXPECT_EQ(field.text(), "Ada");
  EXPECT_EQ(field.placeholderText(), "Name");
  EXPECT_EQ(ui::layerOf(field)->borderColor, QColor(211, 34, 34));
  EXPECT_FALSE(ui::layerOf(field)->backgroundColor.has_value());  // the frame keeps its base colour
  EXPECT_TRUE(field.alignment() & Qt::AlignVCenter);
}

}  // namespace
