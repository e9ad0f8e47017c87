/*
 * Lays out and styles the application's image and text buttons. Each button creates its child
 * labels and image view once and places them by hand in resizeEvent(), using public insets and
 * gaps. The style namespaces change those fields and the children: a style is a function applied
 * to a button, and nearly all are built by withBase(), which runs the class's base style first.
 * Size hints and resizeEvent() read the same fields, so a style that changes insets or gaps also
 * calls updateGeometry() to have the layout ask again. Trailing and bottom insets are negative
 * throughout, which explains the signs in the arithmetic.
 */
#include "app/ui/Buttons.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include <QFontMetricsF>
#include <QPalette>

#include "shared/ui/Fonts.h"
#include "shared/ui/Metrics.h"

namespace app::ui {

namespace L = shared::ui::LabelStyle;
using shared::ui::Appearance;
using shared::ui::ImageView;
using shared::ui::Label;
using shared::ui::Spacing::spacing12;
using shared::ui::Spacing::spacing8;

namespace {

constexpr int kListImageSide = 30;
// A fraction of the button's height, not of its width, so the image of a DisplayButton grows with
// the height alone.
constexpr double kDisplayImageShare = 0.32;
constexpr int kIconHeight = 20;

// The insets are added to the edges as they are, which is why trailing and bottom must be negative
// to shrink the rectangle. For a width of 300 with leading 10 and trailing -10, the content starts
// at 10 and is 280 wide.
QRect contentRect(const QWidget& widget, const EdgeInsets& insets) {
  return widget.rect().adjusted(insets.leading, insets.top, insets.trailing, insets.bottom);
}

int textHeight(const Label& label, int width) {
  // An empty text takes no room, whereas a label would still report the height of an empty line.
  if (label.text().isEmpty()) return 0;
  // heightForWidth() returns -1 for a label without a width-dependent height, and a very narrow
  // button can make the width zero or negative. Both are clamped so that the layout sums stay
  // sound.
  return std::max(0, label.heightForWidth(std::max(width, 1)));
}

// Stores the colour function on the button and, if the button already has a layer, paints the
// colour for the current appearance at once. The function is kept rather than a fixed colour
// because the result depends on the appearance.
template <class B>
void paintRestingColour(B& button, const AppearanceColorFunction& color) {
  button.color = color;
  // Without a layer there is nothing to repaint, and none is created just for this; the stored
  // function is all that changes.
  if (shared::ui::layerOf(button) == nullptr) return;
  shared::ui::ensureLayer(button).backgroundColor =
      color(shared::ui::appearanceFor(shared::ui::isDarkAppearance(button)));
  shared::ui::layerDidChange(button);
}

// Every style of a button class starts with its base style.
template <class B>
Style<B> withBase(const Style<B>& base, Style<B> effect) {
  // The base runs again with every style applied, so whatever a base style sets overwrites an
  // earlier choice. Keep fonts, texts, insets and gaps out of the base styles.
  return shared::ui::composedStyle<B>(base, std::move(effect));
}

// The parent given here owns the label, so the buttons hold plain pointers and never delete them.
Label* newText(QWidget* parent) {
  auto* label = new Label(parent);
  L::baseStyle()(*label);
  return label;
}

ImageView* newImage(QWidget* parent) {
  auto* image = new ImageView(parent);
  shared::ui::baseViewStyle()(*image);
  // The image keeps its proportions inside whatever rectangle resizeEvent() gives it.
  image->setAspectFit(true);
  return image;
}

}  // namespace

// ---- ListButton

ListButton::ListButton(QWidget* parent)
    : Button(parent), imageView_(newImage(this)), text1_(newText(this)), text2_(newText(this)) {
  // Wrapping lets the label's height depend on its width, which heightForWidth() below relies on.
  L::wrapping()(*text1_);
  L::wrapping()(*text2_);
}

// Repeats the arithmetic of resizeEvent(), and the two must stay in step or text is cut off. With
// width 360, leading 32, trailing -32 and a gap of 24, the content is 296 wide and leaves 296 - 30
// - 24 = 242 for the texts.
int ListButton::heightForWidth(int width) const {
  const int content = width - insets.leading + insets.trailing;
  const int textWidth = content - kListImageSide - imageTextGap;
  const int texts = textHeight(*text1_, textWidth) + text1Text2Gap + textHeight(*text2_, textWidth);
  // Short texts still leave room for the image with spacing8 above and below it. Subtracting the
  // negative bottom inset adds it to the height.
  return std::max(texts, kListImageSide + 2 * spacing8) + insets.top - insets.bottom;
}

QSize ListButton::sizeHint() const {
  // A nominal width to measure the wrapped text against; the real height follows from the width
  // that the layout grants.
  const int width = 360;
  return {width, heightForWidth(width)};
}

void ListButton::resizeEvent(QResizeEvent* event) {
  Button::resizeEvent(event);
  const QRect content = contentRect(*this, insets);
  // QRect::center() rounds down, and the + 1 makes up for that with even heights. For content from
  // 0 to 45 the centre is 22, so the image starts at 22 - 15 + 1 = 8 and leaves 8 pixels on both
  // sides.
  imageView_->setGeometry(content.left(), content.center().y() - kListImageSide / 2 + 1, kListImageSide,
                          kListImageSide);
  const int x = content.left() + kListImageSide + imageTextGap;
  // QRect::right() is the last pixel inside the rectangle, so 1 is added to get the edge.
  const int textWidth = content.right() + 1 - x;
  const int h1 = textHeight(*text1_, textWidth);
  text1_->setGeometry(x, content.top(), textWidth, h1);
  // The texts are stacked from the top. If the first is empty its height is 0 and the second moves
  // up, with only the gap above it.
  text2_->setGeometry(x, content.top() + h1 + text1Text2Gap, textWidth, textHeight(*text2_, textWidth));
}

namespace ListButtonStyle {
// Built on first use and then shared, as it captures nothing. Styles that take a value return a
// new object each time, with the value copied into it.
const Style<ListButton>& baseStyle() {
  static const Style<ListButton> style = [](ListButton& b) {
    shared::ui::baseViewStyle()(b);
    L::wrapping()(b.text1());
    L::wrapping()(b.text2());
  };
  return style;
}
Style<ListButton> color(AppearanceColorFunction c) {
  return withBase<ListButton>(baseStyle(), [c](ListButton& b) { paintRestingColour(b, c); });
}
Style<ListButton> selectionColor(AppearanceColorFunction c) {
  // Only stores the function; unlike color(), it does not touch the layer.
  return withBase<ListButton>(baseStyle(), [c](ListButton& b) { b.selectionColor = c; });
}
// Sets the spacing that the size calculations read. The base style leaves these fields alone, so
// styles applied afterwards keep them.
const Style<ListButton>& layout() {
  static const Style<ListButton> style = withBase<ListButton>(baseStyle(), [](ListButton& b) {
    b.insets = {2 * spacing8, -2 * spacing8, 4 * spacing8, -4 * spacing8};
    b.imageTextGap = 3 * spacing8;
    b.text1Text2Gap = 0;
    b.updateGeometry();
  });
  return style;
}
Style<ListButton> text1Font(QFont f) {
  return withBase<ListButton>(baseStyle(), [f](ListButton& b) { b.text1().setFont(f); });
}
Style<ListButton> text2Font(QFont f) {
  return withBase<ListButton>(baseStyle(), [f](ListButton& b) { b.text2().setFont(f); });
}
Style<ListButton> text2Color(QColor c) {
  return withBase<ListButton>(baseStyle(), [c](ListButton& b) { L::textColor(c)(b.text2()); });
}
Style<ListButton> imageTint(QColor c) {
  return withBase<ListButton>(baseStyle(), [c](ListButton& b) { shared::ui::imageTint(c)(b.imageView()); });
}
Style<ListButton> image(QImage i) {
  return withBase<ListButton>(baseStyle(), [i](ListButton& b) { shared::ui::image(i)(b.imageView()); });
}
Style<ListButton> text1(QString t) {
  return withBase<ListButton>(baseStyle(), [t](ListButton& b) { L::text(t)(b.text1()); });
}
Style<ListButton> text2(QString t) {
  return withBase<ListButton>(baseStyle(), [t](ListButton& b) { L::text(t)(b.text2()); });
}
}  // namespace ListButtonStyle

// ---- DisplayButton

DisplayButton::DisplayButton(QWidget* parent)
    : Button(parent), imageView_(newImage(this)), text1_(newText(this)), text2_(newText(this)) {
  for (Label* text : {text1_, text2_}) {
    L::centered()(*text);
    L::wrapping()(*text);
  }
  // Tells layouts that the preferred height depends on the width, as it must with wrapped texts.
  QSizePolicy policy = sizePolicy();
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

// Stacks image, first text and second text as one block and centres that block vertically. The
// image side comes from the height: 200 gives 0.32 * 200 = 64.
void DisplayButton::resizeEvent(QResizeEvent* event) {
  Button::resizeEvent(event);
  const int side = static_cast<int>(std::lround(kDisplayImageShare * height()));
  const int left = insets.leading;
  const int width = this->width() - insets.leading + insets.trailing;
  const int h1 = textHeight(*text1_, width);
  const int h2 = textHeight(*text2_, width);
  const int block = side + imageText1Gap + h1 + text1Text2Gap + h2;
  // The block never starts above the top inset. With height 200, a block of 140 and a top inset of
  // 32, centring gives 30, so 32 is used; a block taller than the button also starts at the inset
  // and runs out at the bottom.
  const int top = std::max(insets.top, (height() - block) / 2);
  imageView_->setGeometry(left + (width - side) / 2, top, side, side);
  text1_->setGeometry(left, top + side + imageText1Gap, width, h1);
  text2_->setGeometry(left, top + side + imageText1Gap + h1 + text1Text2Gap, width, h2);
}

namespace DisplayButtonStyle {
const Style<DisplayButton>& baseStyle() {
  static const Style<DisplayButton> style = [](DisplayButton& b) {
    shared::ui::baseViewStyle()(b);
    L::wrapping()(b.text1());
    L::wrapping()(b.text2());
  };
  return style;
}
Style<DisplayButton> color(AppearanceColorFunction c) {
  return withBase<DisplayButton>(baseStyle(), [c](DisplayButton& b) { paintRestingColour(b, c); });
}
Style<DisplayButton> selectionColor(AppearanceColorFunction c) {
  return withBase<DisplayButton>(baseStyle(), [c](DisplayButton& b) { b.selectionColor = c; });
}
const Style<DisplayButton>& layout() {
  static const Style<DisplayButton> style = withBase<DisplayButton>(baseStyle(), [](DisplayButton& b) {
    b.insets = {4 * spacing8, -4 * spacing8, spacing8, -spacing8};
    b.imageText1Gap = 2 * spacing8;
    b.text1Text2Gap = spacing8;
    b.updateGeometry();
  });
  return style;
}
Style<DisplayButton> text1Font(QFont f) {
  return withBase<DisplayButton>(baseStyle(), [f](DisplayButton& b) { b.text1().setFont(f); });
}
Style<DisplayButton> text2Font(QFont f) {
  return withBase<DisplayButton>(baseStyle(), [f](DisplayButton& b) { b.text2().setFont(f); });
}
Style<DisplayButton> text1Color(QColor c) {
  return withBase<DisplayButton>(baseStyle(), [c](DisplayButton& b) { L::textColor(c)(b.text1()); });
}
Style<DisplayButton> text2Color(QColor c) {
  return withBase<DisplayButton>(baseStyle(), [c](DisplayButton& b) { L::textColor(c)(b.text2()); });
}
Style<DisplayButton> imageTint(QColor c) {
  return withBase<DisplayButton>(baseStyle(), [c](DisplayButton& b) { shared::ui::imageTint(c)(b.imageView()); });
}
Style<DisplayButton> image(QImage i) {
  return withBase<DisplayButton>(baseStyle(), [i](DisplayButton& b) { shared::ui::image(i)(b.imageView()); });
}
Style<DisplayButton> text1(QString t) {
  return withBase<DisplayButton>(baseStyle(), [t](DisplayButton& b) { L::text(t)(b.text1()); });
}
Style<DisplayButton> text2(QString t) {
  return withBase<DisplayButton>(baseStyle(), [t](DisplayButton& b) { L::text(t)(b.text2()); });
}
Style<DisplayButton> enabled(bool e) {
  return withBase<DisplayButton>(baseStyle(), [e](DisplayButton& b) { b.setEnabled(e); });
}
}  // namespace DisplayButtonStyle

// ---- ImageTextButton

namespace {
// Ties the image to the height of the font's capitals, so both scale together: a cap height of 10
// gives an image side of 15.
qreal imageSideFor(const QFont& font) { return 1.5 * QFontMetricsF(font).capHeight(); }
}  // namespace

ImageTextButton::ImageTextButton(QWidget* parent)
    : Button(parent), imageView_(newImage(this)), label_(newText(this)) {
  // Starting values that hold until layout() replaces the insets. The image height is taken from
  // the label's own font so that the two agree before font() is applied.
  insets = {0, 0, spacing12, -spacing12};
  imageTextGap = spacing8;
  imageHeight = imageSideFor(label_->font());
}

// The image alone decides the height; the label's height is not counted. With leading 12, side 15,
// gap 8, text 60 and trailing -12, the width is 12 + 15 + 8 + 60 + 12 = 107.
QSize ImageTextButton::sizeHint() const {
  const int side = static_cast<int>(std::lround(imageHeight));
  const QSize text = label_->sizeHint();
  return {insets.leading + side + imageTextGap + text.width() - insets.trailing, side + insets.top - insets.bottom};
}

void ImageTextButton::resizeEvent(QResizeEvent* event) {
  Button::resizeEvent(event);
  const int side = static_cast<int>(std::lround(imageHeight));
  const int top = insets.top;
  imageView_->setGeometry(insets.leading, top, side, side);
  const int x = insets.leading + side + imageTextGap;
  const int textHeight = label_->sizeHint().height();
  // The label is centred on the middle of the image, not placed at its top. With top 8, side 15
  // and a text height of 20 it starts at 8 + 7 - 10 = 5, so it reaches a little beyond the image
  // above and below.
  label_->setGeometry(x, top + side / 2 - textHeight / 2, width() + insets.trailing - x, textHeight);
}

namespace ImageTextButtonStyle {
const Style<ImageTextButton>& baseStyle() {
  static const Style<ImageTextButton> style = [](ImageTextButton& b) { shared::ui::baseViewStyle()(b); };
  return style;
}
Style<ImageTextButton> color(AppearanceColorFunction c) {
  return withBase<ImageTextButton>(baseStyle(), [c](ImageTextButton& b) { paintRestingColour(b, c); });
}
Style<ImageTextButton> selectionColor(AppearanceColorFunction c) {
  return withBase<ImageTextButton>(baseStyle(), [c](ImageTextButton& b) { b.selectionColor = c; });
}
const Style<ImageTextButton>& layout() {
  static const Style<ImageTextButton> style = withBase<ImageTextButton>(baseStyle(), [](ImageTextButton& b) {
    b.insets = {spacing8, -spacing8, spacing12, -spacing12};
    b.updateGeometry();
  });
  return style;
}
Style<ImageTextButton> font(QFont f) {
  return withBase<ImageTextButton>(baseStyle(), [f](ImageTextButton& b) {
    b.label().setFont(f);
    // The image side must follow the font, or the icon would keep the size that belonged to the
    // previous one.
    b.imageHeight = imageSideFor(f);
    b.updateGeometry();
  });
}
Style<ImageTextButton> textColor(QColor c) {
  return withBase<ImageTextButton>(baseStyle(), [c](ImageTextButton& b) { L::textColor(c)(b.label()); });
}
Style<ImageTextButton> imageTint(QColor c) {
  return withBase<ImageTextButton>(baseStyle(), [c](ImageTextButton& b) { shared::ui::imageTint(c)(b.imageView()); });
}
Style<ImageTextButton> text(QString t) {
  return withBase<ImageTextButton>(baseStyle(), [t](ImageTextButton& b) { L::text(t)(b.label()); });
}
Style<ImageTextButton> image(QImage i) {
  return withBase<ImageTextButton>(baseStyle(), [i](ImageTextButton& b) { shared::ui::image(i)(b.imageView()); });
}
}  // namespace ImageTextButtonStyle

// ---- IconTitleButton

IconTitleButton::IconTitleButton(const QImage& image, const QString& title, QWidget* parent)
    : Button(parent), imageView_(newImage(this)), label_(newText(this)), hasTitle_(!title.isEmpty()) {
  // An image without height would divide by zero, so it is treated as square. A 40 by 20 image has
  // aspect 2 and gets a 40 by 20 icon.
  const qreal aspect = image.height() > 0 ? qreal(image.width()) / image.height() : 1.0;
  iconSize_ = QSize(static_cast<int>(std::lround(kIconHeight * aspect)), kIconHeight);
  shared::ui::image(image)(*imageView_);
  applyColors();
  if (hasTitle_) {
    shared::ui::composedStyle(L::centered(), L::plain(), L::font(shared::ui::captionFont()), L::text(title))(*label_);
  } else {
    label_->hide();
  }
}

// The tint and the title colour come from the palette, and follow it when the appearance changes.
void IconTitleButton::applyColors() {
  shared::ui::imageTint(palette().color(QPalette::WindowText))(*imageView_);
  L::textColor(palette().color(QPalette::PlaceholderText))(*label_);
}

void IconTitleButton::changeEvent(QEvent* event) {
  Button::changeEvent(event);
  // The new colours go to the child views and not to this button's palette, so this does not set
  // off another change event here.
  if (event->type() == QEvent::PaletteChange) applyColors();
}

QSize IconTitleButton::sizeHint() const {
  if (!hasTitle_) return iconSize_;
  // Reserves twice the cap height for the title instead of asking the label. A cap height of 8
  // gives 16, added below the icon and the spacing8 gap.
  const int labelHeight = static_cast<int>(std::lround(2 * QFontMetricsF(label_->font()).capHeight()));
  return {std::max(iconSize_.width(), label_->sizeHint().width()), kIconHeight + spacing8 + labelHeight};
}

void IconTitleButton::resizeEvent(QResizeEvent* event) {
  Button::resizeEvent(event);
  // The icon stays at the top and is centred across the width; any extra height goes to the title.
  imageView_->setGeometry((width() - iconSize_.width()) / 2, 0, iconSize_.width(), iconSize_.height());
  if (hasTitle_) label_->setGeometry(0, kIconHeight + spacing8, width(), height() - kIconHeight - spacing8);
}

// ---- ImageButton

ImageButton::ImageButton(QWidget* parent) : Button(parent), imageView_(newImage(this)) {}

// The image fills the whole area within the insets, and its aspect fit keeps it from being
// stretched.
void ImageButton::resizeEvent(QResizeEvent* event) {
  Button::resizeEvent(event);
  imageView_->setGeometry(contentRect(*this, insets));
}

namespace ImageButtonStyle {
const Style<ImageButton>& baseStyle() {
  static const Style<ImageButton> style = [](ImageButton& b) { shared::ui::baseViewStyle()(b); };
  return style;
}
Style<ImageButton> imageTint(QColor c) {
  return withBase<ImageButton>(baseStyle(), [c](ImageButton& b) { b.imageView().setTint(c); });
}
Style<ImageButton> image(QImage i) {
  return withBase<ImageButton>(baseStyle(), [i](ImageButton& b) { b.imageView().setImage(i); });
}
}  // namespace ImageButtonStyle

}  // namespace app::ui
