#pragma once

#include <QFont>
#include <QImage>
#include <QString>

#include "shared/ui/Button.h"
#include "shared/ui/Images.h"
#include "shared/ui/TextControls.h"

namespace app::ui {

using shared::ui::AppearanceColorFunction;
using shared::ui::Style;

using shared::ui::EdgeInsets;

// A choice row: a 30-point image at the leading edge, a title and a description stacked beside it.
class ListButton : public shared::ui::Button {
 public:
  explicit ListButton(QWidget* parent = nullptr);

  shared::ui::ImageView& imageView() { return *imageView_; }
  shared::ui::Label& text1() { return *text1_; }
  shared::ui::Label& text2() { return *text2_; }

  EdgeInsets insets;
  int imageTextGap = 0;
  int text1Text2Gap = 0;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  shared::ui::ImageView* imageView_;
  shared::ui::Label* text1_;
  shared::ui::Label* text2_;
};

// A square tile: an image of 0.32 of its height at the top centre, two centred texts below, the
// block centred vertically.
class DisplayButton : public shared::ui::Button {
 public:
  explicit DisplayButton(QWidget* parent = nullptr);

  shared::ui::ImageView& imageView() { return *imageView_; }
  shared::ui::Label& text1() { return *text1_; }
  shared::ui::Label& text2() { return *text2_; }

  EdgeInsets insets;
  int imageText1Gap = 0;
  int text1Text2Gap = 0;

  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override { return width; }
  QSize sizeHint() const override { return {160, 160}; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  shared::ui::ImageView* imageView_;
  shared::ui::Label* text1_;
  shared::ui::Label* text2_;
};

namespace ListButtonStyle {
const Style<ListButton>& baseStyle();
Style<ListButton> color(AppearanceColorFunction color);
Style<ListButton> selectionColor(AppearanceColorFunction color);
const Style<ListButton>& layout();
Style<ListButton> text1Font(QFont font);
Style<ListButton> text2Font(QFont font);
Style<ListButton> text2Color(QColor color);
Style<ListButton> imageTint(QColor color);
Style<ListButton> image(QImage image);
Style<ListButton> text1(QString text);
Style<ListButton> text2(QString text);
}  // namespace ListButtonStyle

namespace DisplayButtonStyle {
const Style<DisplayButton>& baseStyle();
Style<DisplayButton> color(AppearanceColorFunction color);
Style<DisplayButton> selectionColor(AppearanceColorFunction color);
const Style<DisplayButton>& layout();
Style<DisplayButton> text1Font(QFont font);
Style<DisplayButton> text2Font(QFont font);
Style<DisplayButton> text1Color(QColor color);
Style<DisplayButton> text2Color(QColor color);
Style<DisplayButton> imageTint(QColor color);
Style<DisplayButton> image(QImage image);
Style<DisplayButton> text1(QString text);
Style<DisplayButton> text2(QString text);
// Sets whether it is enabled; repaints nothing.
Style<DisplayButton> enabled(bool enabled);
}  // namespace DisplayButtonStyle

// An image with a one-line title beside it; the image is a square 1.5 times the title font's cap
// height.
class ImageTextButton : public shared::ui::Button {
 public:
  explicit ImageTextButton(QWidget* parent = nullptr);

  shared::ui::ImageView& imageView() { return *imageView_; }
  shared::ui::Label& label() { return *label_; }

  EdgeInsets insets;  // image top/bottom, image leading, title trailing
  int imageTextGap = 8;
  qreal imageHeight = 0;

  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  shared::ui::ImageView* imageView_;
  shared::ui::Label* label_;
};

namespace ImageTextButtonStyle {
const Style<ImageTextButton>& baseStyle();
Style<ImageTextButton> color(AppearanceColorFunction color);
Style<ImageTextButton> selectionColor(AppearanceColorFunction color);
const Style<ImageTextButton>& layout();
// Sets the title's font and keeps the image at 1.5 times its cap height.
Style<ImageTextButton> font(QFont font);
Style<ImageTextButton> textColor(QColor color);
Style<ImageTextButton> imageTint(QColor color);
Style<ImageTextButton> text(QString text);
Style<ImageTextButton> image(QImage image);
}  // namespace ImageTextButtonStyle

// An icon 20 points high above a small centred title; with an empty title, exactly the icon.
class IconTitleButton : public shared::ui::Button {
 public:
  IconTitleButton(const QImage& image, const QString& title, QWidget* parent = nullptr);

  shared::ui::ImageView& imageView() { return *imageView_; }
  shared::ui::Label& label() { return *label_; }
  bool hasTitle() const { return hasTitle_; }
  QSize iconSize() const { return iconSize_; }

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void applyColors();

  shared::ui::ImageView* imageView_;
  shared::ui::Label* label_;
  bool hasTitle_;
  QSize iconSize_;
};

// One image filling the button; the owner sizes it.
class ImageButton : public shared::ui::Button {
 public:
  explicit ImageButton(QWidget* parent = nullptr);

  shared::ui::ImageView& imageView() { return *imageView_; }
  EdgeInsets insets;

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  shared::ui::ImageView* imageView_;
};

namespace ImageButtonStyle {
const Style<ImageButton>& baseStyle();
Style<ImageButton> imageTint(QColor color);
Style<ImageButton> image(QImage image);
}  // namespace ImageButtonStyle

}  // namespace app::ui
