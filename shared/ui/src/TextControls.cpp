/*
 * Implements the text widgets and the style functions that configure them. Labels add wrapping,
 * end truncation, attributed text and an inset to QLabel, and their size hints and painting depend
 * on which of these are active. The editable controls take their border from the shared layer
 * record and register for the focus ring. Each style applies its control's base style first and
 * then its own step, so styles can be applied one after another and their effects add up, except
 * where a later one resets an earlier one.
 */
#include "shared/ui/TextControls.h"

#include <climits>

#include <QPainter>
#include <QVBoxLayout>

#include "shared/ui/Keyboard.h"
#include "shared/ui/Metrics.h"

namespace shared::ui {

namespace {

constexpr Qt::Alignment kDefaultAlignment = Qt::AlignLeft | Qt::AlignTop;

// The frame the input styles draw: a one-point border in the layer.
void setOnePointBorder(QWidget& widget, const QColor& color) {
  Layer& layer = ensureLayer(widget);
  layer.borderWidth = 1;
  layer.borderColor = color;
  layerDidChange(widget);
}

// Maps each character to the run that covers it, then emits one span for each stretch with the
// same run. For "abcde" with run A at 0 to 2 and run B at 2 to 3, the map is A A B B and none,
// giving "ab", "cd" and a bare "e".
QString htmlOf(const AttributedText& text) {
  // One span per character range; runs may not overlap (later runs win where they do).
  std::vector<const AttributedText::Run*> at(static_cast<std::size_t>(text.text.size()), nullptr);
  for (const auto& run : text.runs) {
    // Both ends are limited to the text, so a run that starts below zero or reaches past the end
    // colours just the part that exists.
    for (qsizetype i = std::max<qsizetype>(run.start, 0); i < run.start + run.length && i < text.text.size(); ++i) {
      at[static_cast<std::size_t>(i)] = &run;
    }
  }
  QString html;
  qsizetype i = 0;
  while (i < text.text.size()) {
    const AttributedText::Run* run = at[static_cast<std::size_t>(i)];
    qsizetype end = i;
    while (end < text.text.size() && at[static_cast<std::size_t>(end)] == run) ++end;
    // Escaping comes before the newline replacement; the other way round the inserted break tags
    // would be escaped and shown as text.
    const QString piece = text.text.mid(i, end - i).toHtmlEscaped().replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    if (run == nullptr) {
      html += piece;
    } else {
      QString css;
      if (run->font) {
        css += QStringLiteral("font-family:'%1';font-size:%2px;font-weight:%3;")
                   .arg(run->font->family())
                   .arg(run->font->pixelSize() > 0 ? run->font->pixelSize() : run->font->pointSize())
                   .arg(static_cast<int>(run->font->weight()));
      }
      if (run->color) css += QStringLiteral("color:%1;").arg(run->color->name());
      html += QStringLiteral("<span style=\"%1\">%2</span>").arg(css, piece);
    }
    i = end;
  }
  return html;
}

}  // namespace

// Plain text is set explicitly because QLabel otherwise guesses the format, and text that looks
// like markup would be rendered as such.
Label::Label(QWidget* parent) : QLabel(parent) {
  setTextFormat(Qt::PlainText);
  setAlignment(kDefaultAlignment);
}

void Label::setLineBreakMode(LineBreakMode mode) {
  lineBreakMode_ = mode;
  update();
}

void Label::setWraps(bool wraps) {
  setWordWrap(wraps);
  updateGeometry();
}

void Label::setTextColor(const QColor& color) {
  QPalette colors = palette();
  colors.setColor(QPalette::WindowText, color);
  colors.setColor(QPalette::Text, color);
  // Inside a button a label draws with the button-text role, which it inherits from its parent.
  colors.setColor(QPalette::ButtonText, color);
  setPalette(colors);
}

QColor Label::textColor() const { return palette().color(QPalette::WindowText); }

// The original is kept beside the generated HTML: replaceCellWithInset() recovers the plain text
// from it, and paintEvent() uses its presence to leave rich text to QLabel.
void Label::setAttributedText(const AttributedText& text) {
  attributed_ = text;
  setTextFormat(Qt::RichText);
  setText(htmlOf(text));
}

// Resets the label to its defaults and gives it an inset. The plain text and the wrapping flag
// survive; font, colours, alignment, attributes of the text and truncation do not, so styles that
// set those must be applied after this one.
void Label::replaceCellWithInset(int inset) {
  const bool wrapped = wordWrap();
  // For attributed text, text() would return the generated HTML, so the plain text is taken from
  // the stored original.
  const QString plain = attributed_ ? attributed_->text : text();
  attributed_.reset();
  setTextFormat(Qt::PlainText);
  setText(plain);
  setFont(QFont());
  setAttribute(Qt::WA_SetFont, false);
  setPalette(QPalette());
  setAttribute(Qt::WA_SetPalette, false);
  setAlignment(kDefaultAlignment);
  lineBreakMode_ = LineBreakMode::clipping;
  inset_ = inset;
  // The margins cover the left and top sides. heightForWidth() matches this by taking one inset
  // off the width and adding two to the height, which leaves the same room below the text.
  setContentsMargins(inset, inset, 0, 0);
  setWordWrap(wrapped);
  updateGeometry();
}

int Label::heightForWidth(int width) const {
  if (!inset_) return QLabel::heightForWidth(width);
  const int textWidth = std::max(1, width - *inset_);
  const int flags = wordWrap() ? Qt::TextWordWrap : 0;
  const QRect bounds = fontMetrics().boundingRect(QRect(0, 0, textWidth, INT_MAX / 2), flags, text());
  return 2 * *inset_ + bounds.height();
}

QSize Label::sizeHint() const {
  const QSize base = QLabel::sizeHint();
  // A wrapping label of fixed width asks for the height its lines need at that width.
  if (wordWrap() && maximumWidth() < QWIDGETSIZE_MAX) return QSize(maximumWidth(), heightForWidth(maximumWidth()));
  if (!inset_) return base;
  // A wrapping label is measured at the width it has now, since its number of lines depends on it;
  // the hint's width still comes from QLabel.
  const int width = this->width() > 0 && wordWrap() ? this->width() : base.width();
  return QSize(base.width(), heightForWidth(width));
}

// A truncating single-line label reports a minimum width of 0, so a layout may shrink it and
// paintEvent() shortens the text. With the full text width as minimum, the label would push its
// neighbours aside instead. A wrapping label keeps its width.
QSize Label::minimumSizeHint() const {
  if (wordWrap() && maximumWidth() < QWIDGETSIZE_MAX) return sizeHint();
  if (!inset_ && lineBreakMode_ != LineBreakMode::truncatingTail) return QLabel::minimumSizeHint();
  QSize hint = sizeHint();
  if (lineBreakMode_ == LineBreakMode::truncatingTail && !wordWrap()) hint.setWidth(0);
  return hint;
}

// Just a single line of plain text in truncating mode is drawn here; elidedText() works on one
// line and would show the markup of attributed text.
void Label::paintEvent(QPaintEvent* event) {
  if (lineBreakMode_ != LineBreakMode::truncatingTail || wordWrap() || attributed_) {
    QLabel::paintEvent(event);
    return;
  }
  QPainter painter(this);
  const QRect area = contentsRect();
  const QString shown = fontMetrics().elidedText(text(), Qt::ElideRight, area.width());
  // The active colour group is used whenever the label is enabled, so the text keeps its colour
  // when the window loses activation.
  painter.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  painter.drawText(area, static_cast<int>(alignment()), shown);
}

namespace LabelStyle {

namespace {
// Runs the base style before each step. The base touches the frame, background filling and
// interaction flags but not font, colour or text, so applying a second style keeps what the first
// one set there.
Style<Label> after(std::function<void(Label&)> step) {
  return [step = std::move(step)](Label& label) {
    baseStyle()(label);
    step(label);
  };
}
}  // namespace

const Style<Label>& baseStyle() {
  static const Style<Label> style = [](Label& label) {
    baseViewStyle()(label);
    label.setFrameShape(QFrame::NoFrame);
    label.setAutoFillBackground(false);
    label.setTextInteractionFlags(Qt::NoTextInteraction);
  };
  return style;
}

const Style<Label>& plain() {
  static const Style<Label> style = after([](Label&) {});
  return style;
}

Style<Label> alignment(Qt::Alignment value) {
  return after([value](Label& label) {
    // The vertical part of the current alignment is kept and just the horizontal part replaced: on
    // a fresh label, centering gives top and horizontally centred.
    label.setAlignment((label.alignment() & Qt::AlignVertical_Mask) | (value & Qt::AlignHorizontal_Mask));
  });
}

const Style<Label>& centered() {
  static const Style<Label> style = alignment(Qt::AlignHCenter);
  return style;
}

Style<Label> font(QFont value) {
  return after([value](Label& label) { label.setFont(value); });
}

Style<Label> textColor(QColor color) {
  return after([color](Label& label) { label.setTextColor(color); });
}

Style<Label> backgroundColor(QColor color) {
  return after([color](Label& label) {
    ensureLayer(label).backgroundColor = color;
    layerDidChange(label);
  });
}

Style<Label> text(QString value) {
  return after([value](Label& label) { label.setText(value); });
}

Style<Label> attributedText(AttributedText value) {
  return after([value](Label& label) { label.setAttributedText(value); });
}

// Both calls are needed: setWraps() turns wrapping on, while the line break mode replaces a
// truncating mode set earlier.
const Style<Label>& wrapping() {
  static const Style<Label> style = after([](Label& label) {
    label.setLineBreakMode(Label::LineBreakMode::wordWrapping);
    label.setWraps(true);
  });
  return style;
}

const Style<Label>& truncating() {
  static const Style<Label> style =
      after([](Label& label) { label.setLineBreakMode(Label::LineBreakMode::truncatingTail); });
  return style;
}

const Style<Label>& inset() {
  static const Style<Label> style = after([](Label& label) { label.replaceCellWithInset(Spacing::spacing8); });
  return style;
}

}  // namespace LabelStyle

TextField::TextField(QWidget* parent) : QLineEdit(parent) {
  ensureLayer(*this);
  setFrame(true);
  setEnabled(true);
  setReadOnly(false);
  setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  showsFocusRing(*this);
}

namespace TextFieldStyle {

const Style<TextField>& baseStyle() {
  static const Style<TextField> style = [](TextField& field) { baseViewStyle()(field); };
  return style;
}

const Style<TextField>& plain() { return baseStyle(); }

Style<TextField> font(QFont value) {
  return composedStyle<TextField>(baseStyle(), [value](TextField& field) { field.setFont(value); });
}

Style<TextField> border(QColor color) {
  return composedStyle<TextField>(baseStyle(), [color](TextField& field) { setOnePointBorder(field, color); });
}

Style<TextField> text(QString value) {
  return composedStyle<TextField>(baseStyle(), [value](TextField& field) { field.setText(value); });
}

Style<TextField> placeholder(QString value) {
  return composedStyle<TextField>(baseStyle(), [value](TextField& field) { field.setPlaceholderText(value); });
}

}  // namespace TextFieldStyle

namespace TextViewStyle {

const Style<TextView>& baseStyle() {
  static const Style<TextView> style = upcast<TextView, Label>(LabelStyle::baseStyle());
  return style;
}

Style<TextView> font(QFont value) {
  return composedStyle<TextView>(baseStyle(), [value](TextView& view) { view.setFont(value); });
}

Style<TextView> text(QString value) {
  return composedStyle<TextView>(baseStyle(), [value](TextView& view) { view.setText(value); });
}

}  // namespace TextViewStyle

// Wraps a plain text editor in a widget that carries the layer. The editor takes focus and text,
// while background and border belong to the wrapper around it.
TextInput::TextInput(QWidget* parent) : QWidget(parent), textInput_(new QPlainTextEdit(this)) {
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(textInput_);
  textInput_->setFrameShape(QFrame::NoFrame);
  textInput_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  textInput_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
  textInput_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  textInput_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  // Tab moves to the next field, as in any form; the text takes no tab characters.
  textInput_->setTabChangesFocus(true);
  // The editor gets the focus, but the ring is drawn around this wrapper, whose layer also
  // supplies the corner radius. The focus proxy on the next line sends focus requested for the
  // wrapper to the editor.
  showsFocusRing(*textInput_, this);
  setFocusProxy(textInput_);
  // No background of its own: the view's layer shows through.
  textInput_->setBackgroundVisible(false);
  textInput_->viewport()->setAutoFillBackground(false);
  // The palette is copied and changed in one role, so the text and selection colours stay as they
  // were while the editor's base becomes transparent.
  QPalette colors = textInput_->palette();
  colors.setColor(QPalette::Base, Qt::transparent);
  textInput_->setPalette(colors);
}

namespace TextInputStyle {

const Style<TextInput>& baseStyle() {
  static const Style<TextInput> style = [](TextInput& input) { baseViewStyle()(input); };
  return style;
}

Style<TextInput> font(QFont value) {
  // The font goes to the inner editor, which draws the text, whereas the border style below acts
  // on the wrapper.
  return composedStyle<TextInput>(baseStyle(), [value](TextInput& input) { input.textInput().setFont(value); });
}

Style<TextInput> border(QColor color) {
  return composedStyle<TextInput>(baseStyle(), [color](TextInput& input) { setOnePointBorder(input, color); });
}

}  // namespace TextInputStyle

}  // namespace shared::ui
