#pragma once

#include <optional>
#include <vector>

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QString>

#include "shared/ui/Style.h"

namespace shared::ui {

// Text with runs that carry their own font or colour.
struct AttributedText {
  struct Run {
    qsizetype start = 0;
    qsizetype length = 0;
    std::optional<QFont> font;
    std::optional<QColor> color;
  };
  QString text;
  std::vector<Run> runs;
};

// A read-only text made by the label styles. Its "cell" settings (font, colour, alignment, line
// break mode, wrapping, inset) are reset together when `Label::inset` replaces the cell.
class Label : public QLabel {
 public:
  enum class LineBreakMode { clipping, wordWrapping, truncatingTail };

  explicit Label(QWidget* parent = nullptr);

  void setLineBreakMode(LineBreakMode mode);
  LineBreakMode lineBreakMode() const { return lineBreakMode_; }
  void setWraps(bool wraps);
  bool wraps() const { return wordWrap(); }
  void setTextColor(const QColor& color);
  QColor textColor() const;
  void setAttributedText(const AttributedText& text);
  const std::optional<AttributedText>& attributedText() const { return attributed_; }

  // Replaces the cell with one that keeps `inset` free above and to the left of the text: font,
  // colour, alignment and line-break mode go back to their defaults; the text and wrapping stay.
  void replaceCellWithInset(int inset);
  std::optional<int> inset() const { return inset_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  LineBreakMode lineBreakMode_ = LineBreakMode::clipping;
  std::optional<AttributedText> attributed_;
  std::optional<int> inset_;
};

namespace LabelStyle {
const Style<Label>& baseStyle();
const Style<Label>& plain();
const Style<Label>& centered();
Style<Label> alignment(Qt::Alignment alignment);
Style<Label> font(QFont font);
Style<Label> textColor(QColor color);
Style<Label> backgroundColor(QColor color);
Style<Label> text(QString text);
Style<Label> attributedText(AttributedText text);
const Style<Label>& wrapping();
const Style<Label>& truncating();
const Style<Label>& inset();
}  // namespace LabelStyle

// The single-line input. Its text sits vertically centred; the frame keeps its own base colour.
class TextField : public QLineEdit {
 public:
  explicit TextField(QWidget* parent = nullptr);
};

namespace TextFieldStyle {
const Style<TextField>& baseStyle();
const Style<TextField>& plain();
Style<TextField> font(QFont font);
Style<TextField> border(QColor color);
Style<TextField> text(QString text);
Style<TextField> placeholder(QString text);
}  // namespace TextFieldStyle

// A read-only text styled like a label, which a view may make selectable.
class TextView : public Label {
 public:
  using Label::Label;
};

namespace TextViewStyle {
const Style<TextView>& baseStyle();
Style<TextView> font(QFont font);
Style<TextView> text(QString text);
}  // namespace TextViewStyle

// The multi-line input: wraps at its width and scrolls vertically, never sideways.
class TextInput : public QWidget {
 public:
  explicit TextInput(QWidget* parent = nullptr);

  QPlainTextEdit& textInput() { return *textInput_; }
  const QPlainTextEdit& textInput() const { return *textInput_; }
  // The scrolling part (the text edit scrolls its own document).
  QAbstractScrollArea& scrollView() { return *textInput_; }

 private:
  QPlainTextEdit* textInput_;
};

namespace TextInputStyle {
const Style<TextInput>& baseStyle();
Style<TextInput> font(QFont font);
Style<TextInput> border(QColor color);
}  // namespace TextInputStyle

}  // namespace shared::ui
